#pragma once
// The frame routines of the commands: pure functions from arguments to the
// frame's bytes, with the code and length byte of the command's row in the
// command table. Each checks its fields in wire order (the address first) and
// raises RuntimeError 5 or 6 for a value it cannot encode, before anything is
// sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <vorn/cVornDll.hpp>

#include "commands/command_table.hpp"

namespace vorn::commands {

// A frame with no payload, for the commands of length 0.
std::string frameWithoutPayload(int32_t Relogio, const commands::Command& command);
// The clock-setting frame of rtAtualizaData and baAtualizaData: day, month,
// year, weekday and years since a leap year, hour, minute, second. Raises 5
// for an address or a year (2000..2159) it cannot encode; the date's own
// errors come first.
std::string dateFrame(int32_t Relogio, const std::optional<DataHora>& Data);

// --- Online commands ---------------------------------------------------------
std::string rtInsereCartaoFrame(int32_t Relogio, const std::string& Cartao, const std::string& Senha);
std::string cardRemovalFrame(int32_t Relogio, const std::string& Cartao);
std::string rtTipoAcionamentoFrame(int32_t Relogio, int32_t tipoAcionamento);
// Senha goes only with release kind 2, Cartao only with 3; Direcao -1 is left out.
std::string rtEnviaLiberacaoFrame(int32_t Relogio, int32_t TipoLiberacao, const std::string& Senha,
                                  const std::string& Cartao, int32_t Direcao);
std::string rtEnviaSinalSonoroFrame(int32_t Relogio, int32_t SinalSonoro);
std::string rtTipoViolacaoFrame(int32_t Relogio, int32_t ViolacaoEntrada, int32_t ViolacaoSaida);
// Seven values as plain bytes, then a byte 0.
std::string rtParametrosFrame(int32_t Relogio, const std::array<int32_t, 7>& values);
// The display text as displayBytes reads it: 16 bytes, cut or filled with blanks.
std::string rtEnviaMsgFrame(int32_t Relogio, const std::string& msgDisplay);
std::string rtLerTecladoFrame(int32_t Relogio, int32_t Finalizador, int32_t Mascara, int32_t numeroDigitos);

// --- Programming commands ------------------------------------------------------
std::string baInsereCartaoFrame(int32_t Relogio, const std::string& Cartao, int32_t Limite, int32_t NumeroMsg,
                                int32_t Jornada);
std::string baLimpaProgramacaoFrame(int32_t Relogio, int32_t Lista);
// Entries 0..29 of the list, day then month.
std::string baAtualizaFeriadosFrame(int32_t Relogio, const std::array<std::pair<int32_t, int32_t>, 31>& holidays);
std::string baProgramaMsgFrame(int32_t Relogio, int32_t msgNumero, const std::string& msgDisplay);
std::string baProgramaAcionamentoFrame(int32_t Relogio, int32_t Tipo, const std::string& tempoAcionamento);
// horas: the four windows as start hour, start minute, end hour, end minute.
std::string baAlteraTurnoFrame(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 16>& horas);
// dias: Monday to Sunday.
std::string baProgramaSireneFrame(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque, int32_t Tipo,
                                  int32_t Duracao, const std::array<int32_t, 7>& dias);
// dias: Monday to Sunday (Sunday goes first on the wire).
std::string baAlteraJornadaFrame(int32_t Relogio, int32_t Codigo, const std::array<int32_t, 7>& dias);
std::string baInsereCodAlternativoFrame(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao);
std::string baRetiraCodAlternativoFrame(int32_t Relogio, const std::string& CodAlternativo);
std::string baProgramaContadorAcessoFrame(int32_t Relogio, int32_t Hora, int32_t Minuto);
std::string baProgramaAmostragemFrame(int32_t Relogio, int32_t Amostragem);
std::string baProgramaHorarioVeraoFrame(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                        int32_t mesFim);

}  // namespace vorn::commands
