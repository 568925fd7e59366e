#pragma once
// The frame routines of the commands: pure functions from arguments to the
// frame's bytes. Each raises RuntimeError 5 or 6 for a value it cannot encode,
// before anything is sent.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace vorn::comandos {

// Command codes on the wire.
namespace codigo {
inline constexpr int32_t InsereCartao = 0x00;
inline constexpr int32_t RetiraCartao = 0x01;
inline constexpr int32_t LimpaLista = 0x02;
inline constexpr int32_t AtualizaFeriados = 0x04;
inline constexpr int32_t AtualizaData = 0x05;
inline constexpr int32_t ProgramaMsg = 0x06;
inline constexpr int32_t Acionamento = 0x07;
inline constexpr int32_t AlteraTurno = 0x08;
inline constexpr int32_t ProgramaSirene = 0x09;
inline constexpr int32_t LimpaBufferColeta = 0x0B;
inline constexpr int32_t SalvaPonteiroColeta = 0x0C;
inline constexpr int32_t RestauraPonteiroColeta = 0x0D;
inline constexpr int32_t ColetaMantendo = 0x0E;
inline constexpr int32_t ColetaEliminando = 0x0F;
inline constexpr int32_t AlteraJornada = 0x10;
inline constexpr int32_t EnviaMsg = 0x11;
inline constexpr int32_t EnviaLiberacao = 0x12;
inline constexpr int32_t InsereCodAlternativo = 0x13;
inline constexpr int32_t RetiraCodAlternativo = 0x14;
inline constexpr int32_t IniciaBackUp = 0x15;
inline constexpr int32_t ContadorAcesso = 0x16;
inline constexpr int32_t EnviaSinalSonoro = 0x1C;
inline constexpr int32_t ProgramaAmostragem = 0x1D;
inline constexpr int32_t HorarioVerao = 0x1E;
inline constexpr int32_t SolicitaStatus = 0x1F;
inline constexpr int32_t TipoViolacao = 0x22;
inline constexpr int32_t Parametros = 0x23;
inline constexpr int32_t LerTeclado = 0x24;
}  // namespace codigo

// --- Online commands ---------------------------------------------------------
std::string MontaRtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha);
std::string MontaRtRetiraCartao(int32_t Relogio, const std::string& Cartao);
std::string MontaRtTipoAcionamento(int32_t Relogio, int32_t tipoAcionamento);
// Senha goes only with release kind 2, Cartao only with 3; Direcao -1 is left out.
std::string MontaRtEnviaLiberacao(int32_t Relogio, int32_t TipoLiberacao, const std::string& Senha,
                                  const std::string& Cartao, int32_t Direcao);
std::string MontaRtEnviaSinalSonoro(int32_t Relogio, int32_t SinalSonoro);
std::string MontaRtTipoViolacao(int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida);
// Seven values as plain bytes, then a byte 0.
std::string MontaRtParametros(int32_t Relogio, const std::array<int32_t, 7>& valores);
// `texto`: the display bytes, of which the first 16 are sent.
std::string MontaRtEnviaMsg(int32_t Relogio, const std::string& texto);
std::string MontaRtLerTeclado(int32_t Relogio, int32_t Finalizador, int32_t Mascara, int32_t numeroDigitos);

// --- Programming commands ------------------------------------------------------
std::string MontaBaInsereCartao(int32_t Relogio, const std::string& Cartao, int32_t Limite, int32_t NumeroMsg,
                                int32_t Jornada);
std::string MontaBaLimpaProgramacao(int32_t Relogio, int32_t Lista);
// Entries 0..29 of the list, day then month.
std::string MontaBaAtualizaFeriados(int32_t Relogio, const std::array<std::pair<int32_t, int32_t>, 31>& lista);
std::string MontaBaProgramaMsg(int32_t Relogio, int32_t msgNumero, const std::string& texto);
std::string MontaBaProgramaAcionamento(int32_t Relogio, int32_t Tipo, const std::string& tempoAcionamento);
// horas: the four windows as start hour, start minute, end hour, end minute.
std::string MontaBaAlteraTurno(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 16>& horas);
// dias: Monday to Sunday.
std::string MontaBaProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque,
                                  int32_t Tipo, int32_t Duracao, const std::array<int32_t, 7>& dias);
// dias: Monday to Sunday (Sunday goes first on the wire).
std::string MontaBaAlteraJornada(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 7>& dias);
std::string MontaBaInsereCodAlternativo(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao);
std::string MontaBaRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo);
std::string MontaBaProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto);
std::string MontaBaProgramaAmostragem(int32_t Relogio, int32_t Amostragem);
std::string MontaBaProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                        int32_t mesFim);

}  // namespace vorn::comandos
