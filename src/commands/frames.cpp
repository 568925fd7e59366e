#include "commands/frames.hpp"

#include <string_view>

#include "commands/command_table.hpp"
#include "protocol/datetime.hpp"
#include "protocol/display_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"

namespace vorn::comandos {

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
FrameBuilder abre(int32_t Relogio, const commands::Command& c) {
  return FrameBuilder(Relogio, c.code, c.length == commands::VariableLength ? 0 : c.length);
}

// Field sizes in digits, as the length bytes count them.
constexpr std::size_t DigitosCartao = 16;
constexpr std::size_t DigitosSenha = 6;
constexpr std::size_t DigitosCodigo = 6;
constexpr std::size_t DigitosTempo = 4;

constexpr std::string_view CampoCartao = "card number (Cartao)";
constexpr std::string_view CampoSenha = "password (Senha)";
constexpr std::string_view CampoCodigo = "alternate code (CodAlternativo)";

// twoDigitByte with the field's name built only when it is needed.
template <class Nome>
char doisDigitos(int32_t valor, Nome nome) {
  if (valor < 0 || valor > 99) twoDigitByte(valor, nome());
  return twoDigitByte(valor, {});
}

// An hour:minute or day/month pair: each value is two digits, one byte.
void par(FrameBuilder& q, int32_t a, std::string_view campoA, int32_t b, std::string_view campoB) {
  q << twoDigitByte(a, campoA) << twoDigitByte(b, campoB);
}

}  // namespace

std::string MontaSemPayload(int32_t Relogio, const commands::Command& comando) {
  return abre(Relogio, comando).finish();
}

std::string MontaAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data) {
  // The date's own errors (13, 94, 6) come before the address's.
  const protocol::DateTime t = protocol::resolveDate(Data);
  FrameBuilder q = abre(Relogio, row("rtAtualizaData"));
  protocol::appendDateTime(q, t);
  return q.finish();
}

std::string MontaRtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha) {
  return abre(Relogio, row("rtInsereCartao"))
      .digits(Cartao, DigitosCartao, CampoCartao)
      .digits(Senha, DigitosSenha, CampoSenha)
      .finish();
}

std::string MontaRtRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  return abre(Relogio, row("rtRetiraCartao")).digits(Cartao, DigitosCartao, CampoCartao).finish();
}

std::string MontaRtTipoAcionamento(int32_t Relogio, int32_t tipoAcionamento) {
  return (abre(Relogio, row("rtTipoAcionamento")) << plainByte(tipoAcionamento, "actuator type")).finish();
}

std::string MontaRtEnviaLiberacao(int32_t Relogio, int32_t TipoLiberacao, const std::string& Senha,
                                  const std::string& Cartao, int32_t Direcao) {
  // Encoded in wire order, the address first; the length byte, which
  // depends on the fields that follow, is set once they are known.
  FrameBuilder q = abre(Relogio, row("rtEnviaLiberacao"));
  q << plainByte(TipoLiberacao, "release kind");
  int32_t tamanho = 1;
  if (!Senha.empty() && TipoLiberacao == 2) {
    tamanho += 3;
    q.digits(Senha, DigitosSenha, CampoSenha);
  }
  if (!Cartao.empty() && TipoLiberacao == 3) {
    tamanho += 8;
    q.digits(Cartao, DigitosCartao, CampoCartao);
  }
  if (Direcao != -1) {
    tamanho += 1;
    q << optionalByte(Direcao, "direction");
  }
  return q.setLength(tamanho).finish();
}

std::string MontaRtEnviaSinalSonoro(int32_t Relogio, int32_t SinalSonoro) {
  return (abre(Relogio, row("rtEnviaSinalSonoro")) << plainByte(SinalSonoro, "beep pattern")).finish();
}

std::string MontaRtTipoViolacao(int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida) {
  return (abre(Relogio, row("rtTipoViolacao")) << plainByte(ViolacaoEntrada, "entrance violation signal")
                                               << plainByte(ViolacaoSaida, "exit violation signal"))
      .finish();
}

std::string MontaRtParametros(int32_t Relogio, const std::array<int32_t, 7>& valores) {
  FrameBuilder q = abre(Relogio, row("rtParametros"));
  for (int32_t v : valores) q << plainByte(v, "access parameter");
  q << '\0';
  return q.finish();
}

std::string MontaRtEnviaMsg(int32_t Relogio, const std::string& msgDisplay) {
  FrameBuilder q = abre(Relogio, row("rtEnviaMsg"));
  return (q << protocol::displayBytes(msgDisplay)).finish();
}

std::string MontaRtLerTeclado(int32_t Relogio, int32_t Finalizador, int32_t Mascara, int32_t numeroDigitos) {
  return (abre(Relogio, row("rtLerTeclado"))
          << plainByte(Finalizador, "keypad terminator") << plainByte(Mascara, "keypad mask")
          << plainByte(numeroDigitos, "number of keypad digits"))
      .finish();
}

std::string MontaBaInsereCartao(int32_t Relogio, const std::string& Cartao, int32_t Limite, int32_t NumeroMsg,
                                int32_t Jornada) {
  FrameBuilder q = abre(Relogio, row("baInsereCartao"));
  q.digits(Cartao, DigitosCartao, CampoCartao) << plainByte(Limite, "access limit");
  int32_t mensagem = protocol::shiftLeft32(NumeroMsg, 4);
  if (mensagem < 0 || mensagem > 255)
    protocol::invalidArgument("message number " + std::to_string(NumeroMsg) + " does not fit a half-byte");
  q << static_cast<char>(mensagem) << bcdByte(Jornada, "working-day code");
  return q.finish();
}

std::string MontaBaLimpaProgramacao(int32_t Relogio, int32_t Lista) {
  return (abre(Relogio, row("baLimpaProgramacao")) << plainByte(Lista, "list selector")).finish();
}

std::string MontaBaAtualizaFeriados(int32_t Relogio, const std::array<std::pair<int32_t, int32_t>, 31>& lista) {
  FrameBuilder q = abre(Relogio, row("baAtualizaFeriados"));
  // Entry 30, the 31st, is never sent.
  for (std::size_t i = 0; i < 30; ++i) {
    const auto nome = [i](const char* campo) { return [=] { return "holiday " + std::to_string(i + 1) + campo; }; };
    q << doisDigitos(lista[i].first, nome(" day (Dia)")) << doisDigitos(lista[i].second, nome(" month (Mes)"));
  }
  return q.finish();
}

std::string MontaBaProgramaMsg(int32_t Relogio, int32_t msgNumero, const std::string& msgDisplay) {
  FrameBuilder q = abre(Relogio, row("baProgramaMsg"));
  q << bcdByte(msgNumero, "message number");
  return (q << protocol::displayBytes(msgDisplay)).finish();
}

std::string MontaBaProgramaAcionamento(int32_t Relogio, int32_t Tipo, const std::string& tempoAcionamento) {
  FrameBuilder q = abre(Relogio, row("baProgramaAcionamento"));
  q << bcdByte(Tipo, "actuator type");
  return q.digits(tempoAcionamento, DigitosTempo, "actuation time (tempoAcionamento)").finish();
}

std::string MontaBaAlteraTurno(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 16>& horas) {
  FrameBuilder q = abre(Relogio, row("baAlteraTurno"));
  q << bcdByte(Codigo, "shift code");
  static constexpr std::string_view nomes[] = {"start hour (iHora", "start minute (iMinuto", "end hour (fHora",
                                               "end minute (fMinuto"};
  for (std::size_t i = 0; i < horas.size(); ++i)
    q << doisDigitos(horas[i], [i] {
      const std::string janela = std::to_string(i / 4 + 1);
      return std::string(nomes[i % 4]) + janela + ") of window " + janela;
    });
  return q.finish();
}

std::string MontaBaProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque, int32_t Tipo,
                                  int32_t Duracao, const std::array<int32_t, 7>& dias) {
  enum { Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo };
  FrameBuilder q = abre(Relogio, row("baProgramaSirene"));
  q << bcdByte(Codigo, "siren entry code");
  par(q, horaToque, "siren hour (horaToque)", minutoToque, "siren minute (minutoToque)");
  q << nibblePair(Tipo, dias[Domingo], "siren type and Sunday")
    << nibblePair(dias[Sabado], dias[Segunda], "Saturday and Monday") << bcdByte(Duracao, "siren duration")
    << nibblePair(dias[Terca], dias[Quarta], "Tuesday and Wednesday")
    << nibblePair(dias[Quinta], dias[Sexta], "Thursday and Friday");
  return q.finish();
}

std::string MontaBaAlteraJornada(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 7>& dias) {
  FrameBuilder q = abre(Relogio, row("baAlteraJornada"));
  q << bcdByte(Codigo, "working-day schedule code") << bcdByte(dias[6], "Sunday code");
  for (std::size_t i = 0; i < 6; ++i) q << bcdByte(dias[i], "weekday code");
  return q.finish();
}

std::string MontaBaInsereCodAlternativo(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao) {
  return abre(Relogio, row("baInsereCodAlternativo"))
      .digits(CodAlternativo, DigitosCodigo, CampoCodigo)
      .digits(Cartao, DigitosCartao, CampoCartao)
      .finish();
}

std::string MontaBaRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo) {
  return abre(Relogio, row("baRetiraCodAlternativo")).digits(CodAlternativo, DigitosCodigo, CampoCodigo).finish();
}

std::string MontaBaProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto) {
  FrameBuilder q = abre(Relogio, row("baProgramaContadorAcesso"));
  par(q, Hora, "access counter hour (Hora)", Minuto, "access counter minute (Minuto)");
  return q.finish();
}

std::string MontaBaProgramaAmostragem(int32_t Relogio, int32_t Amostragem) {
  return (abre(Relogio, row("baProgramaAmostragem")) << plainByte(Amostragem, "sampling value")).finish();
}

std::string MontaBaProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                        int32_t mesFim) {
  FrameBuilder q = abre(Relogio, row("baProgramaHorarioVerao"));
  par(q, diaInicio, "start day (diaInicio)", mesInicio, "start month (mesInicio)");
  par(q, diaFim, "end day (diaFim)", mesFim, "end month (mesFim)");
  return q.finish();
}

}  // namespace vorn::comandos
