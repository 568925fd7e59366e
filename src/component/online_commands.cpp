// Online commands: carried out by the terminal at once. Each sets the reply
// time-out of its row, which stays in force for the programming commands
// that follow.

#include "commands/command_table.hpp"
#include "commands/frames.hpp"
#include "component/component_state.hpp"

namespace vorn {

using namespace commands;
using commands::row;

// The frame is an argument of run(), so it is complete before run() starts: an exception from the
// builder leaves the line and the reply time-out as they were. Relogio goes in twice, once for the
// address in the frame and once for the clock whose reply is awaited.
void cVornDll::rtInsereCartao(int32_t Relogio, const std::string& Cartao, const std::string& Senha) {
  d_->run(row("rtInsereCartao"), rtInsereCartaoFrame(Relogio, Cartao, Senha), Relogio);
}

void cVornDll::rtRetiraCartao(int32_t Relogio, const std::string& Cartao) {
  d_->run(row("rtRetiraCartao"), cardRemovalFrame(Relogio, Cartao), Relogio);
}

void cVornDll::rtLimpaListaControle(int32_t Relogio) {
  // The row is needed twice, for the frame and for run(). As a constexpr reference it is looked up
  // at compile time, so a name that row() cannot resolve there stops the build.
  constexpr auto& c = row("rtLimpaListaControle");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

// An absent Data is handed on as absent; dateFrame decides what is sent for it.
void cVornDll::rtAtualizaData(int32_t Relogio, const std::optional<DataHora>& Data) {
  d_->run(row("rtAtualizaData"), dateFrame(Relogio, Data), Relogio);
}

void cVornDll::rtTipoAcionamento(int32_t Relogio, EnTipoAcionamento tipoAcionamento) {
  d_->run(row("rtTipoAcionamento"), rtTipoAcionamentoFrame(Relogio, tipoAcionamento), Relogio);
}

void cVornDll::rtColetaMantendo(int32_t Relogio) {
  constexpr auto& c = row("rtColetaMantendo");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

// Exchange::run gives a request marked as deleting one attempt by default, against three for
// others, since the terminal removes a record after sending it.
void cVornDll::rtColetaEliminando(int32_t Relogio) {
  constexpr auto& c = row("rtColetaEliminando");
  d_->run(c, frameWithoutPayload(Relogio, c), Relogio);
}

void cVornDll::rtEnviaMsg(int32_t Relogio, const std::string& msgDisplay) {
  d_->run(row("rtEnviaMsg"), rtEnviaMsgFrame(Relogio, msgDisplay), Relogio);
}

void cVornDll::rtEnviaLiberacao(int32_t Relogio, EnTipoLiberacao TipoLiberacao, const std::optional<std::string>& Senha,
                                const std::optional<std::string>& Cartao, std::optional<EnDirecao> Direcao) {
  // Omitted texts become empty and an omitted direction becomes NaoLibera, so the frame builder
  // cannot tell an omitted argument from one passed with that value.
  d_->run(row("rtEnviaLiberacao"),
          rtEnviaLiberacaoFrame(Relogio, TipoLiberacao, Senha.value_or(""), Cartao.value_or(""),
                                Direcao.value_or(NaoLibera)),
          Relogio);
}

void cVornDll::rtEnviaSinalSonoro(int32_t Relogio, EnSinalSonoro SinalSonoro) {
  d_->run(row("rtEnviaSinalSonoro"), rtEnviaSinalSonoroFrame(Relogio, SinalSonoro), Relogio);
}

// Both arguments have the same type, so the compiler does not notice entry and exit being swapped.
void cVornDll::rtTipoViolacao(int32_t Relogio, EnViolacao ViolacaoEntrada, EnViolacao ViolacaoSaida) {
  d_->run(row("rtTipoViolacao"), rtTipoViolacaoFrame(Relogio, ViolacaoEntrada, ViolacaoSaida), Relogio);
}

void cVornDll::rtParametros(int32_t Relogio, EnLibEntradaSaida tipoLiberacaoEntrada,
                            EnLibEntradaSaida tipoLiberacaoSaida, EnHabilitar ConsultaPorSenha,
                            EnHabilitar ConsultaPorMestre, EnPermissoesLocais PermissoesLocais,
                            int32_t DigitosDoCartao) {
  // The braces fill the parameters by position. The fifth place is fixed at 0, as this method has
  // no argument for it; the two after it are PermissoesLocais and DigitosDoCartao.
  d_->run(row("rtParametros"),
          rtParametrosFrame(Relogio, {tipoLiberacaoEntrada, tipoLiberacaoSaida, ConsultaPorSenha, ConsultaPorMestre, 0,
                                      PermissoesLocais, DigitosDoCartao}),
          Relogio);
}

void cVornDll::rtLerTeclado(int32_t Relogio, EnFinalizador Finalizador, EnMascara Mascara, int32_t numeroDigitos) {
  d_->run(row("rtLerTeclado"), rtLerTecladoFrame(Relogio, Finalizador, Mascara, numeroDigitos), Relogio);
}

}  // namespace vorn
