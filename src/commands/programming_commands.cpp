// Programming commands: stored by the terminal. They never set the reply
// time-out; each runs with the interval the last online command left.

#include "commands/frames.hpp"
#include "component/component_state.hpp"
#include "protocol/datetime.hpp"
#include "protocol/display_text.hpp"
#include "protocol/frame.hpp"

namespace vorn {

using namespace comandos;

namespace {
// Passed in the place where the online commands give a number, so the call carries no time-out of
// its own. After rtInsereCartao, for example, the commands below run with 400.
constexpr std::nullopt_t SemTimeout = std::nullopt;
}  // namespace

void cVornDll::baInsereCartao(int32_t Relogio, const std::string& Cartao, EnLimite Limite, int32_t NumeroMsg,
                              int32_t Jornada) {
  // Frame building comes first, as an argument, so a value that cannot be encoded is raised before
  // executa is entered.
  d_->executa(MontaBaInsereCartao(Relogio, Cartao, Limite, NumeroMsg, Jornada), Relogio, SemTimeout,
              ComandoConfirmado);
}

// Shares its builder with rtRetiraCartao, so a change to that frame changes both commands. The two
// calls differ only in the time-out argument.
void cVornDll::baRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  d_->executa(MontaRtRetiraCartao(Relogio, Cartao), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baLimpaProgramacao(int32_t Relogio, TipoLista Lista) {
  // Clearing the terminal's holidays leaves this component's own list alone.
  d_->executa(MontaBaLimpaProgramacao(Relogio, Lista), Relogio, SemTimeout, ComandoConfirmado);
}

// The holidays come from the component's own list as it stands at the time of the call, not from
// an argument. The list has 31 entries but the frame takes 0 to 29, so entry 30 is not sent.
void cVornDll::baAtualizaFeriados(int32_t Relogio) {
  d_->executa(MontaBaAtualizaFeriados(Relogio, d_->ListaFeriados), Relogio, SemTimeout, ComandoConfirmado);
}

// Uses the same builder as rtAtualizaData and hands on an absent date unchanged, so both commands
// treat it alike.
void cVornDll::baAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data) {
  d_->executa(protocol::MontaAtualizaData(Relogio, Data), Relogio, SemTimeout, ComandoConfirmado);
}

// The first two calls are made only for the errors they raise. They fix the order in which bad
// arguments are reported: address, message number, then text. Without them the text would be
// converted first, as an argument of the builder.
void cVornDll::baProgramaMsg(int32_t Relogio, EnMensagem msgNumero, const std::string& msgDisplay) {
  protocol::NumeroParaBCD(Relogio, "clock address");
  protocol::NumeroParaBCD(msgNumero, "message number");
  d_->executa(MontaBaProgramaMsg(Relogio, msgNumero, protocol::TextoDisplay(msgDisplay)), Relogio, SemTimeout,
              ComandoConfirmado);
}

void cVornDll::baProgramaAcionamento(int32_t Relogio, EnTipoAcinamento Tipo, const std::string& tempoAcionamento) {
  d_->executa(MontaBaProgramaAcionamento(Relogio, Tipo, tempoAcionamento), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baAlteraTurno(int32_t Relogio, int32_t Codigo, int32_t iHora1, int32_t iMinuto1, int32_t fHora1,
                             int32_t fMinuto1, int32_t iHora2, int32_t iMinuto2, int32_t fHora2, int32_t fMinuto2,
                             int32_t iHora3, int32_t iMinuto3, int32_t fHora3, int32_t fMinuto3, int32_t iHora4,
                             int32_t iMinuto4, int32_t fHora4, int32_t fMinuto4) {
  // The four windows are flattened to four values each, so window n starts at index 4 * (n - 1).
  // Window 3 takes indexes 8 to 11, with iHora3 at 8 and fMinuto3 at 11. All sixteen are plain
  // integers, so a wrong order would compile unnoticed.
  d_->executa(MontaBaAlteraTurno(Relogio, Codigo,
                                 {iHora1, iMinuto1, fHora1, fMinuto1, iHora2, iMinuto2, fHora2, fMinuto2, iHora3,
                                  iMinuto3, fHora3, fMinuto3, iHora4, iMinuto4, fHora4, fMinuto4}),
              Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baProgramaSirene(int32_t Relogio, int32_t Codigo, int32_t horaToque, int32_t minutoToque,
                                EnTipoSirene Tipo, int32_t Duracao, EnToqueSirene Segunda, EnToqueSirene Terca,
                                EnToqueSirene Quarta, EnToqueSirene Quinta, EnToqueSirene Sexta,
                                EnToqueSirene Sabado, EnToqueSirene Domingo) {
  // The days go in parameter order, with Segunda at index 0 and Domingo at index 6, as the builder
  // expects.
  d_->executa(MontaBaProgramaSirene(Relogio, Codigo, horaToque, minutoToque, Tipo, Duracao,
                                    {Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo}),
              Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baLimpaBufferColeta(int32_t Relogio) {
  d_->executa(protocol::MontaQuadro(Relogio, codigo::LimpaBufferColeta), Relogio, SemTimeout, ComandoConfirmado);
}

// No pointer value passes through here or through baRestauraPonteiroColeta: each sends just the
// address and its command code.
void cVornDll::baSalvaPonteiroColeta(int32_t Relogio) {
  d_->executa(protocol::MontaQuadro(Relogio, codigo::SalvaPonteiroColeta), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baRestauraPonteiroColeta(int32_t Relogio) {
  d_->executa(protocol::MontaQuadro(Relogio, codigo::RestauraPonteiroColeta), Relogio, SemTimeout,
              ComandoConfirmado);
}

void cVornDll::baColetaEliminando(int32_t Relogio) {
  // One attempt: a second one could remove a record whose reply was lost.
  d_->executa(protocol::MontaQuadro(Relogio, codigo::ColetaEliminando), Relogio, SemTimeout, ComandoColeta, true);
}

void cVornDll::baColetaMantendo(int32_t Relogio) {
  // Same code and reply kind as rtColetaMantendo, but the wait depends on what ran before: 2000
  // after rtLimpaListaControle, 200 after an rtColetaMantendo.
  d_->executa(protocol::MontaQuadro(Relogio, codigo::ColetaMantendo), Relogio, SemTimeout, ComandoColeta);
}

void cVornDll::baAlteraJornada(int32_t Relogio, int32_t Codigo, int32_t Segunda, int32_t Terca, int32_t Quarta,
                               int32_t Quinta, int32_t Sexta, int32_t Sabado, int32_t Domingo) {
  // Keep Domingo last here. The builder takes Monday to Sunday and moves Sunday to the front
  // itself, so reordering this list would shift the days on the wire.
  d_->executa(MontaBaAlteraJornada(Relogio, Codigo, {Segunda, Terca, Quarta, Quinta, Sexta, Sabado, Domingo}),
              Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baInsereCodAlternativo(int32_t Relogio, const std::string& CodAlternativo, const std::string& Cartao) {
  // The alternative code goes before the card. Both are strings, so the compiler would not notice
  // a swap.
  d_->executa(MontaBaInsereCodAlternativo(Relogio, CodAlternativo, Cartao), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baRetiraCodAlternativo(int32_t Relogio, const std::string& CodAlternativo) {
  d_->executa(MontaBaRetiraCodAlternativo(Relogio, CodAlternativo), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baIniciaBackUp(int32_t Relogio) {
  d_->executa(protocol::MontaQuadro(Relogio, codigo::IniciaBackUp), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baProgramaContadorAcesso(int32_t Relogio, int32_t Hora, int32_t Minuto) {
  d_->executa(MontaBaProgramaContadorAcesso(Relogio, Hora, Minuto), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baProgramaAmostragem(int32_t Relogio, int32_t Amostragem) {
  d_->executa(MontaBaProgramaAmostragem(Relogio, Amostragem), Relogio, SemTimeout, ComandoConfirmado);
}

void cVornDll::baProgramaHorarioVerao(int32_t Relogio, int32_t diaInicio, int32_t mesInicio, int32_t diaFim,
                                      int32_t mesFim) {
  // Start comes before end, and day before month in each pair. A period from 15 October to 20
  // February is passed as 15, 10, 20, 2.
  d_->executa(MontaBaProgramaHorarioVerao(Relogio, diaInicio, mesInicio, diaFim, mesFim), Relogio, SemTimeout,
              ComandoConfirmado);
}

void cVornDll::baSolicitaStatus(int32_t Relogio) {
  // The one command in this file that expects ComandoStatus instead of a confirmation or a
  // collected record.
  d_->executa(protocol::MontaQuadro(Relogio, codigo::SolicitaStatus), Relogio, SemTimeout, ComandoStatus);
}

}  // namespace vorn
