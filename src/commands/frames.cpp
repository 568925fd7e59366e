#include "commands/frames.hpp"

#include <charconv>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"

namespace vorn::comandos {

using protocol::ByteOpcional;
using protocol::ByteSimples;
using protocol::DigitosParaBCD;
using protocol::NumeroParaBCD;
using protocol::ParMeiosBytes;
using protocol::Quadro;

namespace {

// FormataDoisDigitos into a buffer: the decimal text, "0" in front below 10.
char* doisDigitos(char* p, int32_t v) {
  if (v < 10) *p++ = '0';
  return std::to_chars(p, p + 12, v).ptr;
}

// Two numbers as decimal text of at least two digits each, packed: 8 and 30
// give 08 30. A value of 100 or more gives three digits and shifts what follows.
void parDeDoisDigitos(Quadro& q, int32_t a, int32_t b) {
  char texto[26];
  char* fim = doisDigitos(doisDigitos(texto, a), b);
  q.digitos(std::string_view(texto, static_cast<std::size_t>(fim - texto)));
}

}  // namespace

std::string MontaRtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha) {
  return Quadro(Relogio, codigo::InsereCartao, 11).digitos(Cartao).digitos(Senha).fecha();
}

std::string MontaRtRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  return Quadro(Relogio, codigo::RetiraCartao, 8).digitos(Cartao).fecha();
}

std::string MontaRtTipoAcionamento(int32_t Relogio, int32_t tipoAcionamento) {
  return (Quadro(Relogio, codigo::Acionamento, 1) << ByteSimples(tipoAcionamento, "actuator type")).fecha();
}

std::string MontaRtEnviaLiberacao(int32_t Relogio, int32_t TipoLiberacao, const std::string& Senha,
                                  const std::string& Cartao, int32_t Direcao) {
  // Encoded in wire order, the address first, although the length byte
  // depends on the fields that follow.
  NumeroParaBCD(Relogio, "clock address");
  const char liberacao = ByteSimples(TipoLiberacao, "release kind");
  int32_t tamanho = 1;
  std::string campos;
  if (!Senha.empty() && TipoLiberacao == 2) {
    tamanho = 4;
    campos = DigitosParaBCD(Senha);
  }
  if (!Cartao.empty() && TipoLiberacao == 3) {
    tamanho += 8;
    campos = DigitosParaBCD(Cartao);
  }
  if (Direcao != -1) {
    tamanho += 1;
    campos += ByteOpcional(Direcao, "direction");
  }
  return (Quadro(Relogio, codigo::EnviaLiberacao, tamanho) << liberacao << campos).fecha();
}

std::string MontaRtEnviaSinalSonoro(int32_t Relogio, int32_t SinalSonoro) {
  return (Quadro(Relogio, codigo::EnviaSinalSonoro, 1) << ByteSimples(SinalSonoro, "beep pattern")).fecha();
}

std::string MontaRtTipoViolacao(int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida) {
  return (Quadro(Relogio, codigo::TipoViolacao, 2) << ByteSimples(ViolacaoEntrada, "entrance violation signal")
                                                    << ByteSimples(ViolacaoSaida, "exit violation signal"))
      .fecha();
}

std::string MontaRtParametros(int32_t Relogio, const std::array<int32_t, 7>& valores) {
  Quadro q(Relogio, codigo::Parametros, 8);
  for (int32_t v : valores) q << ByteSimples(v, "access parameter");
  q << '\0';
  return q.fecha();
}

std::string MontaRtEnviaMsg(int32_t Relogio, const std::string& texto) {
  return (Quadro(Relogio, codigo::EnviaMsg, 16) << std::string_view(texto).substr(0, 16)).fecha();
}

std::string MontaRtLerTeclado(int32_t Relogio, int32_t Finalizador, int32_t Mascara, int32_t numeroDigitos) {
  return (Quadro(Relogio, codigo::LerTeclado, 3) << ByteSimples(Finalizador, "keypad terminator")
                                                  << ByteSimples(Mascara, "keypad mask")
                                                  << ByteSimples(numeroDigitos, "number of keypad digits"))
      .fecha();
}

std::string MontaBaInsereCartao(int32_t Relogio, const std::string& Cartao, int32_t Limite, int32_t NumeroMsg,
                                int32_t Jornada) {
  Quadro q(Relogio, codigo::InsereCartao, 11);
  q.digitos(Cartao) << ByteSimples(Limite, "access limit");
  int32_t mensagem = protocol::DeslocaEsquerda(NumeroMsg, 4);
  if (mensagem < 0 || mensagem > 255)
    protocol::argumentoInvalido("message number " + std::to_string(NumeroMsg) + " does not fit a half-byte");
  q << static_cast<char>(mensagem) << NumeroParaBCD(Jornada, "working-day code");
  return q.fecha();
}

std::string MontaBaLimpaProgramacao(int32_t Relogio, int32_t Lista) {
  return (Quadro(Relogio, codigo::LimpaLista, 1) << ByteSimples(Lista, "list selector")).fecha();
}

std::string MontaBaAtualizaFeriados(int32_t Relogio, const std::array<std::pair<int32_t, int32_t>, 31>& lista) {
  Quadro q(Relogio, codigo::AtualizaFeriados, 60);
  // The thirty entries are one digit text, packed as a whole: a stray
  // three-digit value shifts every digit after it.
  char texto[30 * 2 * 13];
  char* fim = texto;
  for (std::size_t i = 0; i < 30; ++i) fim = doisDigitos(doisDigitos(fim, lista[i].first), lista[i].second);
  q.digitos(std::string_view(texto, static_cast<std::size_t>(fim - texto)));
  return q.fecha();
}

std::string MontaBaProgramaMsg(int32_t Relogio, int32_t msgNumero, const std::string& texto) {
  return (Quadro(Relogio, codigo::ProgramaMsg, 17) << NumeroParaBCD(msgNumero, "message number")
                                                    << std::string_view(texto).substr(0, 16))
      .fecha();
}

std::string MontaBaProgramaAcionamento(int32_t Relogio, int32_t Tipo, const std::string& tempoAcionamento) {
  Quadro q(Relogio, codigo::Acionamento, 3);
  q << NumeroParaBCD(Tipo, "actuator type");
  return q.digitos(tempoAcionamento).fecha();
}

std::string MontaBaAlteraTurno(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 16>& horas) {
  Quadro q(Relogio, codigo::AlteraTurno, 17);
  q << NumeroParaBCD(Codigo, "shift code");
  // Each hour:minute pair is packed by itself.
  for (std::size_t i = 0; i < horas.size(); i += 2) parDeDoisDigitos(q, horas[i], horas[i + 1]);
  return q.fecha();
}

std::string MontaBaProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque,
                                  int32_t Tipo, int32_t Duracao, const std::array<int32_t, 7>& dias) {
  enum { Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo };
  Quadro q(Relogio, codigo::ProgramaSirene, 8);
  q << NumeroParaBCD(Codigo, "siren entry code");
  parDeDoisDigitos(q, horaToque, minutoToque);
  q << ParMeiosBytes(Tipo, dias[Domingo], "siren type and Sunday")
    << ParMeiosBytes(dias[Sabado], dias[Segunda], "Saturday and Monday")
    << NumeroParaBCD(Duracao, "siren duration")
    << ParMeiosBytes(dias[Terca], dias[Quarta], "Tuesday and Wednesday")
    << ParMeiosBytes(dias[Quinta], dias[Sexta], "Thursday and Friday");
  return q.fecha();
}

std::string MontaBaAlteraJornada(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 7>& dias) {
  Quadro q(Relogio, codigo::AlteraJornada, 8);
  q << NumeroParaBCD(Codigo, "working-day schedule code") << NumeroParaBCD(dias[6], "Sunday code");
  for (std::size_t i = 0; i < 6; ++i) q << NumeroParaBCD(dias[i], "weekday code");
  return q.fecha();
}

std::string MontaBaInsereCodAlternativo(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao) {
  return Quadro(Relogio, codigo::InsereCodAlternativo, 11).digitos(CodAlternativo).digitos(Cartao).fecha();
}

std::string MontaBaRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo) {
  return Quadro(Relogio, codigo::RetiraCodAlternativo, 3).digitos(CodAlternativo).fecha();
}

std::string MontaBaProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto) {
  Quadro q(Relogio, codigo::ContadorAcesso, 2);
  parDeDoisDigitos(q, Hora, Minuto);
  return q.fecha();
}

std::string MontaBaProgramaAmostragem(int32_t Relogio, int32_t Amostragem) {
  return (Quadro(Relogio, codigo::ProgramaAmostragem, 1) << ByteSimples(Amostragem, "sampling value")).fecha();
}

std::string MontaBaProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                        int32_t mesFim) {
  Quadro q(Relogio, codigo::HorarioVerao, 4);
  parDeDoisDigitos(q, diaInicio, mesInicio);
  parDeDoisDigitos(q, diaFim, mesFim);
  return q.fecha();
}

}  // namespace vorn::comandos
