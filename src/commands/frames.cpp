/*
 * Builds the request frames of the clock commands, one function per frame layout. Each function
 * looks up its row in the command table at compile time, opens a FrameBuilder through start with
 * the row's code and length, appends the fields in wire order and returns the finished string.
 * Field order is therefore the protocol itself, and the bytes appended have to add up to the row's
 * length, apart from the release command, whose length is computed here. The functions share no
 * mutable state, so calls are independent of one another.
 */
#include "commands/frames.hpp"

#include <string_view>

#include "commands/command_table.hpp"
#include "commands/field_digits.hpp"
#include "protocol/datetime.hpp"
#include "protocol/display_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"

namespace vorn::commands {

using protocol::bcdByte;
using protocol::digitField;
using protocol::FrameBuilder;
using protocol::nibblePair;
using protocol::optionalByte;
using protocol::plainByte;
using protocol::twoDigitByte;

namespace {

using commands::row;

// A frame with the code and length byte of the command's row.
FrameBuilder start(int32_t Relogio, const commands::Command& c) {
  // VariableLength is -1 and cannot go out as a byte, so 0 holds the place until the caller
  // replaces it with setLength, which has to happen before finish.
  return FrameBuilder(Relogio, c.code, c.length == commands::VariableLength ? 0 : c.length);
}

constexpr std::string_view CardField = "card number (Cartao)";
constexpr std::string_view PasswordField = "password (Senha)";
constexpr std::string_view AlternateCodeField = "alternate code (CodAlternativo)";

// twoDigitByte with the field's name built only when it is needed.
template <class NameFn>
char twoDigitByteNamed(int32_t value, NameFn name) {
  // The name is built for a value outside 0 to 99 only. This call hands twoDigitByte the bad value
  // with its name and drops the result; values in range go on to the call below, where the name
  // stays empty.
  if (value < 0 || value > 99) twoDigitByte(value, name());
  return twoDigitByte(value, {});
}

// An hour:minute or day/month pair: each value is two digits, one byte.
void pairOfTwoDigits(FrameBuilder& q, int32_t a, std::string_view fieldA, int32_t b, std::string_view fieldB) {
  // Chained << operands are evaluated left to right, so a is checked before b and their bytes keep
  // that order.
  q << twoDigitByte(a, fieldA) << twoDigitByte(b, fieldB);
}

}  // namespace

// Fits rows of length 0 only: nothing is appended after the header, so a row with a larger length
// would announce bytes that do not follow.
std::string frameWithoutPayload(int32_t Relogio, const commands::Command& command) {
  return start(Relogio, command).finish();
}

std::string dateFrame(int32_t Relogio, const std::optional<DataHora>& Data) {
  // The date's own errors (13, 94, 6) come before the address's.
  const protocol::DateTime t = protocol::resolveDate(Data);
  // The baAtualizaData row has the same code (0x05) and length (7), so the frame bytes are the
  // same for both commands.
  FrameBuilder q = start(Relogio, row("rtAtualizaData"));
  protocol::appendDateTime(q, t);
  return q.finish();
}

// Sixteen card digits take 8 bytes and six password digits 3, which gives the row's length of 11.
// The row's password range {12, 3} relies on the card coming first: the 8 card bytes are bytes 4
// to 11.
std::string rtInsereCartaoFrame(int32_t Relogio, const std::string& Cartao, const std::string& Senha) {
  return start(Relogio, row("rtInsereCartao"))
      .digits(Cartao, CardDigits, CardField)
      .digits(Senha, PasswordDigits, PasswordField)
      .finish();
}

// The rt row stands for baRetiraCartao too, whose code (0x01) and length (8) are equal; if the two
// rows ever differ, this function follows the rt one.
std::string cardRemovalFrame(int32_t Relogio, const std::string& Cartao) {
  return start(Relogio, row("rtRetiraCartao")).digits(Cartao, CardDigits, CardField).finish();
}

std::string rtTipoAcionamentoFrame(int32_t Relogio, int32_t tipoAcionamento) {
  return (start(Relogio, row("rtTipoAcionamento")) << plainByte(tipoAcionamento, "actuator type")).finish();
}

// The length starts at 1 for the kind byte and grows with each field present: kind 2 with a
// password and a direction gives 1 + 3 + 1 = 5, kind 3 with a card and no direction 1 + 8 = 9. A
// password given with another kind than 2, or a card with another than 3, is left out without an
// error.
std::string rtEnviaLiberacaoFrame(int32_t Relogio, int32_t TipoLiberacao, const std::string& Senha,
                                  const std::string& Cartao, int32_t Direcao) {
  // Encoded in wire order, the address first; the length byte, which
  // depends on the fields that follow, is set once they are known.
  FrameBuilder q = start(Relogio, row("rtEnviaLiberacao"));
  q << plainByte(TipoLiberacao, "release kind");
  int32_t length = 1;
  if (!Senha.empty() && TipoLiberacao == 2) {
    length += 3;
    // The password has to follow the kind byte directly, since the row's range {5, 3} is what
    // marks its position in the frame.
    q.digits(Senha, PasswordDigits, PasswordField);
  }
  if (!Cartao.empty() && TipoLiberacao == 3) {
    length += 8;
    q.digits(Cartao, CardDigits, CardField);
  }
  // -1 means no direction: the byte is left out altogether, not sent as zero.
  if (Direcao != -1) {
    length += 1;
    q << optionalByte(Direcao, "direction");
  }
  return q.setLength(length).finish();
}

std::string rtEnviaSinalSonoroFrame(int32_t Relogio, int32_t SinalSonoro) {
  return (start(Relogio, row("rtEnviaSinalSonoro")) << plainByte(SinalSonoro, "beep pattern")).finish();
}

std::string rtTipoViolacaoFrame(int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida) {
  return (start(Relogio, row("rtTipoViolacao")) << plainByte(ViolacaoEntrada, "entrance violation signal")
                                                << plainByte(ViolacaoSaida, "exit violation signal"))
      .finish();
}

std::string rtParametrosFrame(int32_t Relogio, const std::array<int32_t, 7>& values) {
  FrameBuilder q = start(Relogio, row("rtParametros"));
  for (int32_t v : values) q << plainByte(v, "access parameter");
  // Seven parameters fill 7 of the row's 8 bytes; this zero is the eighth.
  q << '\0';
  return q.finish();
}

std::string rtEnviaMsgFrame(int32_t Relogio, const std::string& msgDisplay) {
  FrameBuilder q = start(Relogio, row("rtEnviaMsg"));
  return (q << protocol::displayBytes(msgDisplay)).finish();
}

std::string rtLerTecladoFrame(int32_t Relogio, int32_t Finalizador, int32_t Mascara, int32_t numeroDigitos) {
  return (start(Relogio, row("rtLerTeclado"))
          << plainByte(Finalizador, "keypad terminator") << plainByte(Mascara, "keypad mask")
          << plainByte(numeroDigitos, "number of keypad digits"))
      .finish();
}

std::string baInsereCartaoFrame(int32_t Relogio, const std::string& Cartao, int32_t Limite, int32_t NumeroMsg,
                                int32_t Jornada) {
  FrameBuilder q = start(Relogio, row("baInsereCartao"));
  q.digits(Cartao, CardDigits, CardField) << plainByte(Limite, "access limit");
  // The message number travels in the high half of its byte, the low half being zero: 15 becomes
  // 240 and fits, 16 becomes 256 and is refused, and -1 becomes -16 and is refused.
  int32_t shiftedMessage = protocol::shiftLeft32(NumeroMsg, 4);
  if (shiftedMessage < 0 || shiftedMessage > 255)
    protocol::invalidArgument("message number " + std::to_string(NumeroMsg) + " does not fit a half-byte");
  q << static_cast<char>(shiftedMessage) << bcdByte(Jornada, "working-day code");
  return q.finish();
}

std::string baLimpaProgramacaoFrame(int32_t Relogio, int32_t Lista) {
  return (start(Relogio, row("baLimpaProgramacao")) << plainByte(Lista, "list selector")).finish();
}

// Thirty day and month pairs of one byte each make the row's 60 bytes, so the loop bound and the
// table length have to change together.
std::string baAtualizaFeriadosFrame(int32_t Relogio, const std::array<std::pair<int32_t, int32_t>, 31>& holidays) {
  FrameBuilder q = start(Relogio, row("baAtualizaFeriados"));
  // Entry 30, the 31st, is never sent.
  for (std::size_t i = 0; i < 30; ++i) {
    // Entries are numbered from 1 in error texts: a bad day at index 0 is reported as "holiday 1
    // day (Dia)".
    const auto name = [i](const char* field) { return [=] { return "holiday " + std::to_string(i + 1) + field; }; };
    q << twoDigitByteNamed(holidays[i].first, name(" day (Dia)"))
      << twoDigitByteNamed(holidays[i].second, name(" month (Mes)"));
  }
  return q.finish();
}

std::string baProgramaMsgFrame(int32_t Relogio, int32_t msgNumero, const std::string& msgDisplay) {
  FrameBuilder q = start(Relogio, row("baProgramaMsg"));
  q << bcdByte(msgNumero, "message number");
  return (q << protocol::displayBytes(msgDisplay)).finish();
}

std::string baProgramaAcionamentoFrame(int32_t Relogio, int32_t Tipo, const std::string& tempoAcionamento) {
  FrameBuilder q = start(Relogio, row("baProgramaAcionamento"));
  q << bcdByte(Tipo, "actuator type");
  return q.digits(tempoAcionamento, ActuationTimeDigits, "actuation time (tempoAcionamento)").finish();
}

std::string baAlteraTurnoFrame(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 16>& horas) {
  FrameBuilder q = start(Relogio, row("baAlteraTurno"));
  q << bcdByte(Codigo, "shift code");
  // The parentheses stay open here because the window number and the closing one are added below.
  static constexpr std::string_view names[] = {"start hour (iHora", "start minute (iMinuto", "end hour (fHora",
                                               "end minute (fMinuto"};
  for (std::size_t i = 0; i < horas.size(); ++i)
    q << twoDigitByteNamed(horas[i], [i] {
      // Four values make a window, so index 6 gives window 6 / 4 + 1 = 2 and name 6 % 4 = 2: "end
      // hour (fHora2) of window 2".
      const std::string window = std::to_string(i / 4 + 1);
      return std::string(names[i % 4]) + window + ") of window " + window;
    });
  return q.finish();
}

std::string baProgramaSireneFrame(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque, int32_t Tipo,
                                  int32_t Duracao, const std::array<int32_t, 7>& dias) {
  // The positions in dias: Monday is 0 and Sunday 6.
  enum { Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };
  FrameBuilder q = start(Relogio, row("baProgramaSirene"));
  q << bcdByte(Codigo, "siren entry code");
  pairOfTwoDigits(q, horaToque, "siren hour (horaToque)", minutoToque, "siren minute (minutoToque)");
  // Days share bytes in wire order, not calendar order: Sunday sits with the type, Saturday with
  // Monday, and the duration byte comes before the remaining days. With code, hour and minute this
  // makes 8 bytes.
  q << nibblePair(Tipo, dias[Sunday], "siren type and Sunday")
    << nibblePair(dias[Saturday], dias[Monday], "Saturday and Monday") << bcdByte(Duracao, "siren duration")
    << nibblePair(dias[Tuesday], dias[Wednesday], "Tuesday and Wednesday")
    << nibblePair(dias[Thursday], dias[Friday], "Thursday and Friday");
  return q.finish();
}

std::string baAlteraJornadaFrame(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 7>& dias) {
  FrameBuilder q = start(Relogio, row("baAlteraJornada"));
  // Sunday is last in dias but first on the wire, so it is sent ahead of the loop, which adds
  // entries 0 to 5.
  q << bcdByte(Codigo, "working-day schedule code") << bcdByte(dias[6], "Sunday code");
  for (std::size_t i = 0; i < 6; ++i) q << bcdByte(dias[i], "weekday code");
  return q.finish();
}

// The alternate code goes before the card. Swapping them would still give 3 + 8 = 11 bytes, so the
// length would not reveal the mistake.
std::string baInsereCodAlternativoFrame(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao) {
  return start(Relogio, row("baInsereCodAlternativo"))
      .digits(CodAlternativo, AlternateCodeDigits, AlternateCodeField)
      .digits(Cartao, CardDigits, CardField)
      .finish();
}

std::string baRetiraCodAlternativoFrame(int32_t Relogio, const std::string& CodAlternativo) {
  return start(Relogio, row("baRetiraCodAlternativo"))
      .digits(CodAlternativo, AlternateCodeDigits, AlternateCodeField)
      .finish();
}

std::string baProgramaContadorAcessoFrame(int32_t Relogio, int32_t Hora, int32_t Minuto) {
  FrameBuilder q = start(Relogio, row("baProgramaContadorAcesso"));
  pairOfTwoDigits(q, Hora, "access counter hour (Hora)", Minuto, "access counter minute (Minuto)");
  return q.finish();
}

std::string baProgramaAmostragemFrame(int32_t Relogio, int32_t Amostragem) {
  return (start(Relogio, row("baProgramaAmostragem")) << plainByte(Amostragem, "sampling value")).finish();
}

std::string baProgramaHorarioVeraoFrame(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                        int32_t mesFim) {
  FrameBuilder q = start(Relogio, row("baProgramaHorarioVerao"));
  // Both dates go day first, then month, one byte per value, for 4 bytes in all.
  pairOfTwoDigits(q, diaInicio, "start day (diaInicio)", mesInicio, "start month (mesInicio)");
  pairOfTwoDigits(q, diaFim, "end day (diaFim)", mesFim, "end month (mesFim)");
  return q.finish();
}

}  // namespace vorn::commands
