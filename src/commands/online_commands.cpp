// Online commands: carried out by the terminal at once. Each sets the reply
// time-out, which stays in force for the programming commands that follow.

#include "commands/frames.hpp"
#include "component/component_state.hpp"
#include "protocol/datetime.hpp"
#include "protocol/display_text.hpp"
#include "protocol/frame.hpp"

namespace vorn {

namespace {
// Passed by the online commands other than the two card commands and rtLimpaListaControle.
constexpr int32_t TimeoutPadrao = 200;
constexpr int32_t TimeoutCartao = 400;
// Ten times the default. A programming command sent right after rtLimpaListaControle therefore
// starts with 2000 in force, not 200.
constexpr int32_t TimeoutLimpaLista = 2000;
}  // namespace

using namespace comandos;

// The frame is built while the arguments are evaluated, so an error raised by a field leaves
// executa uncalled.
void cVornDll::rtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha) {
  d_->executa(MontaRtInsereCartao(Relogio, Cartao, Senha), Relogio, TimeoutCartao, ComandoConfirmado);
}

void cVornDll::rtRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  d_->executa(MontaRtRetiraCartao(Relogio, Cartao), Relogio, TimeoutCartao, ComandoConfirmado);
}

void cVornDll::rtLimpaListaControle(int32_t Relogio) {
  d_->executa(protocol::MontaQuadro(Relogio, codigo::LimpaLista), Relogio, TimeoutLimpaLista, ComandoConfirmado);
}

void cVornDll::rtAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data) {
  d_->executa(protocol::MontaAtualizaData(Relogio, Data), Relogio, TimeoutPadrao, ComandoConfirmado);
}

void cVornDll::rtTipoAcionamento(int32_t Relogio, EnTipoAcinamento tipoAcionamento) {
  d_->executa(MontaRtTipoAcionamento(Relogio, tipoAcionamento), Relogio, TimeoutPadrao, ComandoConfirmado);
}

// Address and code are the whole input of this frame. It passes ComandoColeta where the confirmed
// commands pass ComandoConfirmado, and it leaves out the last argument that rtColetaEliminando
// sets.
void cVornDll::rtColetaMantendo(int32_t Relogio) {
  d_->executa(protocol::MontaQuadro(Relogio, codigo::ColetaMantendo), Relogio, TimeoutPadrao, ComandoColeta);
}

void cVornDll::rtColetaEliminando(int32_t Relogio) {
  // One attempt: a second one could remove a record whose reply was lost.
  d_->executa(protocol::MontaQuadro(Relogio, codigo::ColetaEliminando), Relogio, TimeoutPadrao, ComandoColeta, true);
}

void cVornDll::rtEnviaMsg(int32_t Relogio, const std::string& msgDisplay) {
  // The address is encoded first, then the text.
  protocol::NumeroParaBCD(Relogio, "clock address");
  // TextoDisplay runs as an argument, before the builder can look at the address. The separate
  // call above, whose result is dropped, is what makes a bad address win over a bad text when both
  // are wrong.
  d_->executa(MontaRtEnviaMsg(Relogio, protocol::TextoDisplay(msgDisplay)), Relogio, TimeoutPadrao,
              ComandoConfirmado);
}

void cVornDll::rtEnviaLiberacao(int32_t Relogio, EnTipoLiberacao TipoLiberacao, const std::optional<std::string>& Senha,
                                const std::optional<std::string>& Cartao, std::optional<EnDirecao> Direcao) {
  // Absent options become plain values here: an omitted password or card becomes an empty string
  // and an omitted direction becomes NaoLibera. The builder cannot tell these from the same values
  // given explicitly.
  d_->executa(MontaRtEnviaLiberacao(Relogio, TipoLiberacao, Senha.value_or(""), Cartao.value_or(""),
                                    Direcao.value_or(NaoLibera)),
              Relogio, TimeoutPadrao, ComandoConfirmado);
}

void cVornDll::rtEnviaSinalSonoro(int32_t Relogio, EnSinalSonoro SinalSonoro) {
  d_->executa(MontaRtEnviaSinalSonoro(Relogio, SinalSonoro), Relogio, TimeoutPadrao, ComandoConfirmado);
}

void cVornDll::rtTipoViolacao(int32_t Relogio, EnViolacao ViolacaoEntrada, EnViolacao ViolacaoSaida) {
  d_->executa(MontaRtTipoViolacao(Relogio, ViolacaoEntrada, ViolacaoSaida), Relogio, TimeoutPadrao,
              ComandoConfirmado);
}

void cVornDll::rtParametros(int32_t Relogio, EnLibEntradaSaida tipoLiberacaoEntrada,
                            EnLibEntradaSaida tipoLiberacaoSaida, EnHabilitar ConsultaPorSenha,
                            EnHabilitar ConsultaporMestre, EnPermissoesLocais PermissoesLocais,
                            int32_t DigitosDoCartao) {
  // The order of this list is the order of the values in the frame. The fifth is fixed at 0 and
  // has no parameter, so PermissoesLocais is the sixth value and DigitosDoCartao the seventh.
  // Swapping two entries would still compile.
  d_->executa(MontaRtParametros(Relogio, {tipoLiberacaoEntrada, tipoLiberacaoSaida, ConsultaPorSenha,
                                          ConsultaporMestre, 0, PermissoesLocais, DigitosDoCartao}),
              Relogio, TimeoutPadrao, ComandoConfirmado);
}

void cVornDll::rtLerTeclado(int32_t Relogio, EnFinalizador Finalizador, EnMascara Mascara, int32_t numeroDigitos) {
  d_->executa(MontaRtLerTeclado(Relogio, Finalizador, Mascara, numeroDigitos), Relogio, TimeoutPadrao,
              ComandoConfirmado);
}

}  // namespace vorn
