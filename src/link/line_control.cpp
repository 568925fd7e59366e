// Opening, configuring and closing the line; the link type and DTR.

#include <functional>

#include "component/component_state.hpp"

namespace vorn {
namespace {

// A number with one leading sign position: a blank for zero and positive
// values, a minus sign for negative ones.
std::string comSinal(int32_t n) {
  return n < 0 ? std::to_string(n) : " " + std::to_string(n);
}

}  // namespace

// Closes the line if it is open, lets the caller's callback choose the port, then applies the
// settings before opening. The result is true only if each step ran without throwing.
bool cVornDll::Estado::configuraPorta(const std::function<void()>& selecionaPorta, int32_t BaudRate,
                                      const std::string& Parity, int32_t ByteSize, const std::string& StopBit) {
  try {
    if (PortaSerial->PortOpen()) PortaSerial->PortOpen(false);
    selecionaPorta();
    PortaSerial->RThreshold(1);
    // For 9600, "N", 8 and "1" the string is " 9600,N, 8,1".
    PortaSerial->Settings(comSinal(BaudRate) + "," + Parity + "," + comSinal(ByteSize) + "," + StopBit);
    PortaSerial->Handshaking(0);
    PortaSerial->InputMode(0);
    PortaSerial->InputLen(0);
    PortaSerial->NullDiscard(false);
    PortaSerial->PortOpen(true);
    // Reached only after the open succeeded, so a failed attempt keeps the earlier rate. Zero or a
    // negative rate is stored as 9600.
    BaudLinha = BaudRate > 0 ? BaudRate : 9600;
    return true;
  } catch (...) {
    // The reason is dropped here, and a line that was open before the call has already been
    // closed.
    return false;
  }
}

bool cVornDll::InitComPort(int32_t Port, int32_t BaudRate, const std::string& Parity, int32_t ByteSize,
                           const std::string& StopBit) {
  return d_->configuraPorta(
      [&] {
        // Checked before the narrowing cast, which would turn 40000 into -25536. Thrown inside the
        // callback, it reaches the caller as false.
        if (Port < -32768 || Port > 32767) throw DeviceError(errc::InvalidPort, "port number out of range");
        d_->PortaSerial->CommPort(static_cast<int16_t>(Port));
      },
      BaudRate, Parity, ByteSize, StopBit);
}

bool cVornDll::InitComPort(const std::string& Dispositivo, int32_t BaudRate, const std::string& Parity,
                           int32_t ByteSize, const std::string& StopBit) {
  return d_->configuraPorta([&] { d_->PortaSerial->DevicePath(Dispositivo); }, BaudRate, Parity, ByteSize,
                            StopBit);
}

bool cVornDll::PortOpen() { return d_->PortaSerial->PortOpen(); }

void cVornDll::ClosePort() {
  if (d_->PortaSerial->PortOpen()) d_->PortaSerial->PortOpen(false);
}

void cVornDll::setTipoComunicacao(int32_t Tipo) {
  d_->TipoComunicacao = Tipo;
  // Types other than 0 and 1 are only stored.
  if (Tipo == 0) d_->setLinhaDTR(-1);
  if (Tipo == 1) d_->tmDTR->Enabled(false);  // ends a guard-time wait in progress
}

void cVornDll::setTempoDTR(int32_t Tx, int32_t Rx) {
  d_->TempoDTRTx = Tx;
  d_->TempoDTRRx = Rx;
}

// Any nonzero value, -1 included, raises DTR.
void cVornDll::Estado::setLinhaDTR(int16_t Ligada) { PortaSerial->DTREnable(Ligada != 0); }

// Disabling itself on its first tick makes the timer one-shot.
void cVornDll::Estado::tmDTR_Timer() { tmDTR->Enabled(false); }

}  // namespace vorn
