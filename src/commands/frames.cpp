#include "commands/frames.hpp"

#include <string_view>

#include "commands/command_table.hpp"
#include "commands/field_digits.hpp"
#include "protocol/datetime.hpp"
#include "protocol/display_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"

namespace vorn::comandos {

using protocol::ByteOpcional;
using protocol::ByteSimples;
using protocol::DigitosExatos;
using protocol::DoisDigitos;
using protocol::NumeroParaBCD;
using protocol::ParMeiosBytes;
using protocol::Quadro;

namespace {

using commands::row;

// A frame with the code and length byte of the command's row.
Quadro abre(int32_t Relogio, const commands::Command& c) {
  return Quadro(Relogio, c.code, c.length == commands::VariableLength ? 0 : c.length);
}

constexpr std::size_t DigitosCartao = commands::CardDigits;
constexpr std::size_t DigitosSenha = commands::PasswordDigits;
constexpr std::size_t DigitosCodigo = commands::AlternateCodeDigits;
constexpr std::size_t DigitosTempo = commands::ActuationTimeDigits;

constexpr std::string_view CampoCartao = "card number (Cartao)";
constexpr std::string_view CampoSenha = "password (Senha)";
constexpr std::string_view CampoCodigo = "alternate code (CodAlternativo)";

// DoisDigitos with the field's name built only when it is needed.
template <class Nome>
char doisDigitos(int32_t valor, Nome nome) {
  if (valor < 0 || valor > 99) DoisDigitos(valor, nome());
  return DoisDigitos(valor, {});
}

// An hour:minute or day/month pair: each value is two digits, one byte.
void par(Quadro& q, int32_t a, std::string_view campoA, int32_t b, std::string_view campoB) {
  q << DoisDigitos(a, campoA) << DoisDigitos(b, campoB);
}

}  // namespace

std::string MontaSemPayload(int32_t Relogio, const commands::Command& comando) {
  return abre(Relogio, comando).fecha();
}

std::string MontaAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data) {
  // The date's own errors (13, 94, 6) come before the address's.
  const protocol::Instante t = protocol::ConverteDataHora(Data);
  Quadro q = abre(Relogio, row("rtAtualizaData"));
  protocol::AnexaDataHora(q, t);
  return q.fecha();
}

std::string MontaRtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha) {
  return abre(Relogio, row("rtInsereCartao"))
      .digitos(Cartao, DigitosCartao, CampoCartao)
      .digitos(Senha, DigitosSenha, CampoSenha)
      .fecha();
}

std::string MontaRtRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  return abre(Relogio, row("rtRetiraCartao")).digitos(Cartao, DigitosCartao, CampoCartao).fecha();
}

std::string MontaRtTipoAcionamento(int32_t Relogio, int32_t tipoAcionamento) {
  return (abre(Relogio, row("rtTipoAcionamento")) << ByteSimples(tipoAcionamento, "actuator type")).fecha();
}

std::string MontaRtEnviaLiberacao(int32_t Relogio, int32_t TipoLiberacao, const std::string& Senha,
                                  const std::string& Cartao, int32_t Direcao) {
  // Encoded in wire order, the address first; the length byte, which
  // depends on the fields that follow, is set once they are known.
  Quadro q = abre(Relogio, row("rtEnviaLiberacao"));
  q << ByteSimples(TipoLiberacao, "release kind");
  int32_t tamanho = 1;
  if (!Senha.empty() && TipoLiberacao == 2) {
    tamanho += 3;
    q.digitos(Senha, DigitosSenha, CampoSenha);
  }
  if (!Cartao.empty() && TipoLiberacao == 3) {
    tamanho += 8;
    q.digitos(Cartao, DigitosCartao, CampoCartao);
  }
  if (Direcao != -1) {
    tamanho += 1;
    q << ByteOpcional(Direcao, "direction");
  }
  return q.tamanho(tamanho).fecha();
}

std::string MontaRtEnviaSinalSonoro(int32_t Relogio, int32_t SinalSonoro) {
  return (abre(Relogio, row("rtEnviaSinalSonoro")) << ByteSimples(SinalSonoro, "beep pattern")).fecha();
}

std::string MontaRtTipoViolacao(int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida) {
  return (abre(Relogio, row("rtTipoViolacao")) << ByteSimples(ViolacaoEntrada, "entrance violation signal")
                                               << ByteSimples(ViolacaoSaida, "exit violation signal"))
      .fecha();
}

std::string MontaRtParametros(int32_t Relogio, const std::array<int32_t, 7>& valores) {
  Quadro q = abre(Relogio, row("rtParametros"));
  for (int32_t v : valores) q << ByteSimples(v, "access parameter");
  q << '\0';
  return q.fecha();
}

std::string MontaRtEnviaMsg(int32_t Relogio, const std::string& msgDisplay) {
  Quadro q = abre(Relogio, row("rtEnviaMsg"));
  return (q << protocol::TextoDisplay(msgDisplay)).fecha();
}

std::string MontaRtLerTeclado(int32_t Relogio, int32_t Finalizador, int32_t Mascara, int32_t numeroDigitos) {
  return (abre(Relogio, row("rtLerTeclado"))
          << ByteSimples(Finalizador, "keypad terminator") << ByteSimples(Mascara, "keypad mask")
          << ByteSimples(numeroDigitos, "number of keypad digits"))
      .fecha();
}

std::string MontaBaInsereCartao(int32_t Relogio, const std::string& Cartao, int32_t Limite, int32_t NumeroMsg,
                                int32_t Jornada) {
  Quadro q = abre(Relogio, row("baInsereCartao"));
  q.digitos(Cartao, DigitosCartao, CampoCartao) << ByteSimples(Limite, "access limit");
  int32_t mensagem = protocol::DeslocaEsquerda(NumeroMsg, 4);
  if (mensagem < 0 || mensagem > 255)
    protocol::argumentoInvalido("message number " + std::to_string(NumeroMsg) + " does not fit a half-byte");
  q << static_cast<char>(mensagem) << NumeroParaBCD(Jornada, "working-day code");
  return q.fecha();
}

std::string MontaBaLimpaProgramacao(int32_t Relogio, int32_t Lista) {
  return (abre(Relogio, row("baLimpaProgramacao")) << ByteSimples(Lista, "list selector")).fecha();
}

std::string MontaBaAtualizaFeriados(int32_t Relogio, const std::array<std::pair<int32_t, int32_t>, 31>& lista) {
  Quadro q = abre(Relogio, row("baAtualizaFeriados"));
  // Entry 30, the 31st, is never sent.
  for (std::size_t i = 0; i < 30; ++i) {
    const auto nome = [i](const char* campo) { return [=] { return "holiday " + std::to_string(i + 1) + campo; }; };
    q << doisDigitos(lista[i].first, nome(" day (Dia)")) << doisDigitos(lista[i].second, nome(" month (Mes)"));
  }
  return q.fecha();
}

std::string MontaBaProgramaMsg(int32_t Relogio, int32_t msgNumero, const std::string& msgDisplay) {
  Quadro q = abre(Relogio, row("baProgramaMsg"));
  q << NumeroParaBCD(msgNumero, "message number");
  return (q << protocol::TextoDisplay(msgDisplay)).fecha();
}

std::string MontaBaProgramaAcionamento(int32_t Relogio, int32_t Tipo, const std::string& tempoAcionamento) {
  Quadro q = abre(Relogio, row("baProgramaAcionamento"));
  q << NumeroParaBCD(Tipo, "actuator type");
  return q.digitos(tempoAcionamento, DigitosTempo, "actuation time (tempoAcionamento)").fecha();
}

std::string MontaBaAlteraTurno(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 16>& horas) {
  Quadro q = abre(Relogio, row("baAlteraTurno"));
  q << NumeroParaBCD(Codigo, "shift code");
  static constexpr std::string_view nomes[] = {"start hour (iHora", "start minute (iMinuto", "end hour (fHora",
                                               "end minute (fMinuto"};
  for (std::size_t i = 0; i < horas.size(); ++i)
    q << doisDigitos(horas[i], [i] {
      const std::string janela = std::to_string(i / 4 + 1);
      return std::string(nomes[i % 4]) + janela + ") of window " + janela;
    });
  return q.fecha();
}

std::string MontaBaProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque, int32_t Tipo,
                                  int32_t Duracao, const std::array<int32_t, 7>& dias) {
  enum { Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo };
  Quadro q = abre(Relogio, row("baProgramaSirene"));
  q << NumeroParaBCD(Codigo, "siren entry code");
  par(q, horaToque, "siren hour (horaToque)", minutoToque, "siren minute (minutoToque)");
  q << ParMeiosBytes(Tipo, dias[Domingo], "siren type and Sunday")
    << ParMeiosBytes(dias[Sabado], dias[Segunda], "Saturday and Monday") << NumeroParaBCD(Duracao, "siren duration")
    << ParMeiosBytes(dias[Terca], dias[Quarta], "Tuesday and Wednesday")
    << ParMeiosBytes(dias[Quinta], dias[Sexta], "Thursday and Friday");
  return q.fecha();
}

std::string MontaBaAlteraJornada(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 7>& dias) {
  Quadro q = abre(Relogio, row("baAlteraJornada"));
  q << NumeroParaBCD(Codigo, "working-day schedule code") << NumeroParaBCD(dias[6], "Sunday code");
  for (std::size_t i = 0; i < 6; ++i) q << NumeroParaBCD(dias[i], "weekday code");
  return q.fecha();
}

std::string MontaBaInsereCodAlternativo(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao) {
  return abre(Relogio, row("baInsereCodAlternativo"))
      .digitos(CodAlternativo, DigitosCodigo, CampoCodigo)
      .digitos(Cartao, DigitosCartao, CampoCartao)
      .fecha();
}

std::string MontaBaRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo) {
  return abre(Relogio, row("baRetiraCodAlternativo")).digitos(CodAlternativo, DigitosCodigo, CampoCodigo).fecha();
}

std::string MontaBaProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto) {
  Quadro q = abre(Relogio, row("baProgramaContadorAcesso"));
  par(q, Hora, "access counter hour (Hora)", Minuto, "access counter minute (Minuto)");
  return q.fecha();
}

std::string MontaBaProgramaAmostragem(int32_t Relogio, int32_t Amostragem) {
  return (abre(Relogio, row("baProgramaAmostragem")) << ByteSimples(Amostragem, "sampling value")).fecha();
}

std::string MontaBaProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                        int32_t mesFim) {
  Quadro q = abre(Relogio, row("baProgramaHorarioVerao"));
  par(q, diaInicio, "start day (diaInicio)", mesInicio, "start month (mesInicio)");
  par(q, diaFim, "end day (diaFim)", mesFim, "end month (mesFim)");
  return q.fecha();
}

}  // namespace vorn::comandos
