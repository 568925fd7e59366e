// Programming commands: stored by the terminal. Their rows set no reply
// time-out; each runs with the interval the last online command left.

#include "commands/command_table.hpp"
#include "commands/frames.hpp"
#include "component/component_state.hpp"

namespace vorn {

using namespace commands;
using commands::row;

void cVornDll::baInsereCartao(int32_t Relogio, const std::string& Cartao, EnLimite Limite, int32_t NumeroMsg,
                              int32_t Jornada) {
  d_->run(row("baInsereCartao"), baInsereCartaoFrame(Relogio, Cartao, Limite, NumeroMsg, Jornada), Relogio);
}

void cVornDll::baRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  // The frame of rtRetiraCartao.
  d_->run(row("baRetiraCartao"), cardRemovalFrame(Relogio, Cartao), Relogio);
}

void cVornDll::baLimpaProgramacao(int32_t Relogio, TipoLista Lista) {
  // Clearing the terminal's holidays leaves this component's own list alone.
  d_->run(row("baLimpaProgramacao"), baLimpaProgramacaoFrame(Relogio, Lista), Relogio);
}

// The whole array is passed, not holidayCount: with two holidays added to a fresh list, places 0
// and 1 hold them and the others are {0, 0}. Sending does not empty the list, so the same one can
// go to several clocks; ResetaFeriados starts a new one.
void cVornDll::baAtualizaFeriados(int32_t Relogio) {
  d_->run(row("baAtualizaFeriados"), baAtualizaFeriadosFrame(Relogio, d_->holidays), Relogio);
}

// Builds its frame with the same function and arguments as rtAtualizaData; the row passed to run()
// is what differs.
void cVornDll::baAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data) {
  d_->run(row("baAtualizaData"), dateFrame(Relogio, Data), Relogio);
}

void cVornDll::baProgramaMsg(int32_t Relogio, EnMensagem msgNumero, const std::string& msgDisplay) {
  d_->run(row("baProgramaMsg"), baProgramaMsgFrame(Relogio, msgNumero, msgDisplay), Relogio);
}

void cVornDll::baProgramaAcionamento(int32_t Relogio, EnTipoAcionamento Tipo, const std::string& tempoAcionamento) {
  d_->run(row("baProgramaAcionamento"), baProgramaAcionamentoFrame(Relogio, Tipo, tempoAcionamento), Relogio);
}

void cVornDll::baAlteraTurno(int32_t Relogio, int32_t Codigo, int32_t iHora1, int32_t iMinuto1, int32_t fHora1,
                             int32_t fMinuto1, int32_t iHora2, int32_t iMinuto2, int32_t fHora2, int32_t fMinuto2,
                             int32_t iHora3, int32_t iMinuto3, int32_t fHora3, int32_t fMinuto3, int32_t iHora4,
                             int32_t iMinuto4, int32_t fHora4, int32_t fMinuto4) {
  // Sixteen plain integers in four groups of start hour, start minute, end hour, end minute. Group
  // k, counted from 0, begins at index 4k, so iHora3 is at index 8. The compiler cannot catch two
  // of them changing places.
  d_->run(row("baAlteraTurno"),
          baAlteraTurnoFrame(Relogio, Codigo,
                             {iHora1, iMinuto1, fHora1, fMinuto1, iHora2, iMinuto2, fHora2, fMinuto2, iHora3, iMinuto3,
                              fHora3, fMinuto3, iHora4, iMinuto4, fHora4, fMinuto4}),
          Relogio);
}

void cVornDll::baProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque,
                                EnTipoSirene Tipo, int32_t Duracao, EnToqueSirene Segunda, EnToqueSirene Terca,
                                EnToqueSirene Quarta, EnToqueSirene Quinta, EnToqueSirene Sexta, EnToqueSirene Sabado,
                                EnToqueSirene Domingo) {
  // The week starts on Monday: Segunda is index 0 and Domingo index 6. A day counted from Sunday
  // as 0, as in tm_wday, maps to (day + 6) % 7: Sunday 0 becomes 6 and Monday 1 becomes 0.
  d_->run(row("baProgramaSirene"),
          baProgramaSireneFrame(Relogio, Codigo, horaToque, minutoToque, Tipo, Duracao,
                                {Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo}),
          Relogio);
}

void cVornDll::baLimpaBufferColeta(int32_t Relogio) {
  // A frame without payload is built from the clock and the row alone, so the row name is the only
  // thing that sets this method apart from the others of its shape. A wrong name would still
  // compile if it is in the table, and send another command.
  constexpr auto& c = row("baLimpaBufferColeta");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

void cVornDll::baSalvaPonteiroColeta(int32_t Relogio) {
  constexpr auto& c = row("baSalvaPonteiroColeta");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

void cVornDll::baRestauraPonteiroColeta(int32_t Relogio) {
  constexpr auto& c = row("baRestauraPonteiroColeta");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

// With a single attempt, a broken reply does not end the wait: the exchange listens on until its
// time-out, so that a record still on its way is not lost.
void cVornDll::baColetaEliminando(int32_t Relogio) {
  constexpr auto& c = row("baColetaEliminando");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

// Status and record replies share function 0, and the kind in the row tells them apart. It must
// therefore match what the command asks for.
void cVornDll::baColetaMantendo(int32_t Relogio) {
  constexpr auto& c = row("baColetaMantendo");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

void cVornDll::baAlteraJornada(int32_t Relogio, int32_t Codigo, int32_t Segunda, int32_t Terca, int32_t Quarta,
                               int32_t Quinta, int32_t Sexta, int32_t Sabado, int32_t Domingo) {
  // Same Monday-first order as baProgramaSirene, but each day holds a plain integer, not an
  // EnToqueSirene.
  d_->run(row("baAlteraJornada"),
          baAlteraJornadaFrame(Relogio, Codigo, {Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo}), Relogio);
}

// The alternative code comes before the card. Both are strings, so swapped arguments compile.
void cVornDll::baInsereCodAlternativo(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao) {
  d_->run(row("baInsereCodAlternativo"), baInsereCodAlternativoFrame(Relogio, CodAlternativo, Cartao), Relogio);
}

void cVornDll::baRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo) {
  d_->run(row("baRetiraCodAlternativo"), baRetiraCodAlternativoFrame(Relogio, CodAlternativo), Relogio);
}

void cVornDll::baIniciaBackUp(int32_t Relogio) {
  constexpr auto& c = row("baIniciaBackUp");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

void cVornDll::baProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto) {
  d_->run(row("baProgramaContadorAcesso"), baProgramaContadorAcessoFrame(Relogio, Hora, Minuto), Relogio);
}

void cVornDll::baProgramaAmostragem(int32_t Relogio, int32_t Amostragem) {
  d_->run(row("baProgramaAmostragem"), baProgramaAmostragemFrame(Relogio, Amostragem), Relogio);
}

void cVornDll::baProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                      int32_t mesFim) {
  // Each date is day first, then month, with no year: a start on 15 October is passed as 15, 10.
  d_->run(row("baProgramaHorarioVerao"), baProgramaHorarioVeraoFrame(Relogio, diaInicio, mesInicio, diaFim, mesFim),
          Relogio);
}

void cVornDll::baSolicitaStatus(int32_t Relogio) {
  // The reply is kept as the last status, so that a second copy of it arriving during a later
  // collection is dropped and not taken for a record.
  constexpr auto& c = row("baSolicitaStatus");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

}  // namespace vorn
