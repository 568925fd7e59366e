#include <vorn/cVornDll.hpp>

#include "component/component_state.hpp"
#include "protocol/errors.hpp"

namespace vorn {

EstadoTransacao& transacao() {
  thread_local EstadoTransacao estado;
  return estado;
}

cVornDll::Estado::Estado(std::unique_ptr<SerialDevice> dispositivo) : PortaSerial(std::move(dispositivo)) {
  PortaSerial->OnComm([this] { PortaSerial_OnComm(); });
  tmDTR = timers::CLiteTimer::criar();
  tmDTR->Interval(0);
  tmDTR->Timer = [this] { tmDTR_Timer(); };
  tmTimeoutResposta = timers::CLiteTimer::criar();
  tmTimeoutResposta->Interval(200);
  tmTimeoutResposta->Timer = [this] { tmTimeoutResposta_Timer(); };
  tmLimiteResposta = timers::CLiteTimer::criar();
  tmLimiteResposta->Interval(0);
  tmLimiteResposta->Timer = [this] { tmLimiteResposta_Timer(); };
}

cVornDll::Estado::~Estado() {
  // The device first (it closes the port), then the timers, each of which
  // stops itself.
  PortaSerial.reset();
  tmTimeoutResposta.reset();
  tmLimiteResposta.reset();
  tmDTR.reset();
}

EstadoRelogio& cVornDll::Estado::entrada(int32_t Relogio) {
  if (Relogio < 0 || Relogio >= QuantidadeRelogios)
    protocol::falha(errc::SubscriptOutOfRange,
                    "subscript out of range: clock " + std::to_string(Relogio) + " is not 0 to 32");
  return Relogios[static_cast<std::size_t>(Relogio)];
}

cVornDll::cVornDll() : cVornDll(makePosixSerialDevice()) {}

cVornDll::cVornDll(std::unique_ptr<SerialDevice> device) {
  if (!device) throw std::invalid_argument("cVornDll needs a serial device");
  d_ = std::make_unique<Estado>(std::move(device));
}

cVornDll::~cVornDll() = default;

EnResposta cVornDll::chegaramDadosRelogio(int32_t Relogio) {
  return static_cast<EnResposta>(d_->entrada(Relogio).Resposta);
}

std::string cVornDll::getDadosRelogio(int32_t Relogio) {
  auto& e = d_->entrada(Relogio);
  std::string dados = e.Dados;
  e.Resposta = Aguardando;
  return dados;
}

FuncaoRelogio cVornDll::getFuncaoRelogio(int32_t Relogio) {
  return static_cast<FuncaoRelogio>(d_->entrada(Relogio).Funcao);
}

}  // namespace vorn
