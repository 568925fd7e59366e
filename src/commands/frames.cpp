#include "commands/frames.hpp"

#include <string_view>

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

// Field sizes in digits, as the length bytes count them.
constexpr std::size_t DigitosCartao = 16;
constexpr std::size_t DigitosSenha = 6;
constexpr std::size_t DigitosCodigo = 6;
constexpr std::size_t DigitosTempo = 4;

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

std::string MontaRtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha) {
  return Quadro(Relogio, codigo::InsereCartao, 11)
      .digitos(Cartao, DigitosCartao, CampoCartao)
      .digitos(Senha, DigitosSenha, CampoSenha)
      .fecha();
}

std::string MontaRtRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  return Quadro(Relogio, codigo::RetiraCartao, 8).digitos(Cartao, DigitosCartao, CampoCartao).fecha();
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
    campos = DigitosExatos(Senha, DigitosSenha, CampoSenha);
  }
  if (!Cartao.empty() && TipoLiberacao == 3) {
    tamanho += 8;
    campos = DigitosExatos(Cartao, DigitosCartao, CampoCartao);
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
  Quadro q(Relogio, codigo::EnviaMsg, 16);
  q << std::string_view(texto).substr(0, 16);
  // The length byte counts 16: a shorter text is filled with blanks here too.
  for (std::size_t n = texto.size(); n < 16; ++n) q << ' ';
  return q.fecha();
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
  q.digitos(Cartao, DigitosCartao, CampoCartao) << ByteSimples(Limite, "access limit");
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
  // Entry 30, the 31st, is never sent.
  for (std::size_t i = 0; i < 30; ++i) {
    const auto nome = [i](const char* campo) { return [=] { return "holiday " + std::to_string(i + 1) + campo; }; };
    q << doisDigitos(lista[i].first, nome(" day (Dia)")) << doisDigitos(lista[i].second, nome(" month (Mes)"));
  }
  return q.fecha();
}

std::string MontaBaProgramaMsg(int32_t Relogio, int32_t msgNumero, const std::string& texto) {
  Quadro q(Relogio, codigo::ProgramaMsg, 17);
  q << NumeroParaBCD(msgNumero, "message number") << std::string_view(texto).substr(0, 16);
  for (std::size_t n = texto.size(); n < 16; ++n) q << ' ';
  return q.fecha();
}

std::string MontaBaProgramaAcionamento(int32_t Relogio, int32_t Tipo, const std::string& tempoAcionamento) {
  Quadro q(Relogio, codigo::Acionamento, 3);
  q << NumeroParaBCD(Tipo, "actuator type");
  return q.digitos(tempoAcionamento, DigitosTempo, "actuation time (tempoAcionamento)").fecha();
}

std::string MontaBaAlteraTurno(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 16>& horas) {
  Quadro q(Relogio, codigo::AlteraTurno, 17);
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

std::string MontaBaProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque,
                                  int32_t Tipo, int32_t Duracao, const std::array<int32_t, 7>& dias) {
  enum { Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo };
  Quadro q(Relogio, codigo::ProgramaSirene, 8);
  q << NumeroParaBCD(Codigo, "siren entry code");
  par(q, horaToque, "siren hour (horaToque)", minutoToque, "siren minute (minutoToque)");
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
  return Quadro(Relogio, codigo::InsereCodAlternativo, 11)
      .digitos(CodAlternativo, DigitosCodigo, CampoCodigo)
      .digitos(Cartao, DigitosCartao, CampoCartao)
      .fecha();
}

std::string MontaBaRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo) {
  return Quadro(Relogio, codigo::RetiraCodAlternativo, 3).digitos(CodAlternativo, DigitosCodigo, CampoCodigo).fecha();
}

std::string MontaBaProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto) {
  Quadro q(Relogio, codigo::ContadorAcesso, 2);
  par(q, Hora, "access counter hour (Hora)", Minuto, "access counter minute (Minuto)");
  return q.fecha();
}

std::string MontaBaProgramaAmostragem(int32_t Relogio, int32_t Amostragem) {
  return (Quadro(Relogio, codigo::ProgramaAmostragem, 1) << ByteSimples(Amostragem, "sampling value")).fecha();
}

std::string MontaBaProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                        int32_t mesFim) {
  Quadro q(Relogio, codigo::HorarioVerao, 4);
  par(q, diaInicio, "start day (diaInicio)", mesInicio, "start month (mesInicio)");
  par(q, diaFim, "end day (diaFim)", mesFim, "end month (mesFim)");
  return q.fecha();
}

}  // namespace vorn::comandos
