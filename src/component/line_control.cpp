// Opening, configuring and closing the line; the link type and DTR.

#include "component/component_state.hpp"
#include "platform/serial_settings.hpp"

namespace vorn {
namespace {

// A number with one leading sign position: a blank for zero and positive
// values, a minus sign for negative ones.
std::string withSign(int32_t n) { return n < 0 ? std::to_string(n) : " " + std::to_string(n); }

// The settings of a line that opened with `text`. A device of the host's own
// may take a text we do not parse: its bytes then count at the longest
// framing (8 data bits, parity, 2 stop bits), so that no deadline is short.
platform::LineSettings settingsOf(const std::string& text, int32_t baud) {
  // A text that parses is used whole, even where its baud rate differs from the `baud` argument.
  if (auto parsed = platform::parseSettings(text)) return *parsed;
  // Twelve bits a byte with the start bit: 1.25 ms at the fallback of 9600 baud, used when `baud`
  // is zero or negative.
  return {.baud = baud > 0 ? baud : 9600, .parity = 'E', .dataBits = 8, .stopBitsTimes10 = 20};
}

}  // namespace

// Returns false in every case, so that a caller can record the error and fail in one return
// statement.
bool cVornDll::State::refuseOpen(int32_t number, std::string message) {
  lastOpenError = {number, std::move(message)};
  return false;
}

// A busy line is refused before anything is touched. Past that check the old port is closed first,
// so a failed open leaves the line closed, not on its earlier port.
bool cVornDll::State::openPort(const std::string& path, int32_t BaudRate, const std::string& Parity, int32_t ByteSize,
                               const std::string& StopBit) {
  if (exchange.busy())
    return refuseOpen(errc::CommandInProgress, "a command on this line is still waiting for its reply");
  try {
    exchange.device().close();
    // withSign puts a blank before numbers that are not negative: 9600, "N", 8, "1" gives "
    // 9600,N, 8,1".
    const std::string settings = withSign(BaudRate) + "," + Parity + "," + withSign(ByteSize) + "," + StopBit;
    exchange.device().open(path, settings);
    // setDirectionControl only stores the direction while the port is closed; the driver learns of
    // the RS-485 mode here.
    if (exchange.direction() == DirectionControl::KernelRs485) {
      try {
        applyRs485(true);
      } catch (...) {
        // A port whose driver refuses the mode must not stay open after openPort has returned
        // false. The rethrow lets the handlers below record the reason.
        exchange.device().close();
        throw;
      }
    }
    // Only an open that succeeded changes the framing from which the exchange works out its wire
    // times.
    exchange.setLineSettings(settingsOf(settings, BaudRate));
    lastOpenError = {};
    return true;
  } catch (const Error& e) {
    // An Error keeps its own number; whatever else is thrown is reported as OpenFailed.
    return refuseOpen(e.number(), e.what());
  } catch (const std::exception& e) {
    return refuseOpen(errc::OpenFailed, e.what());
  } catch (...) {
    return refuseOpen(errc::OpenFailed, "the port could not be opened");
  }
}

void cVornDll::State::applyRs485(bool on) { exchange.device().setRs485({on, exchange.guardTx(), exchange.guardRx()}); }

bool cVornDll::InitComPort(int32_t Port, int32_t BaudRate, const std::string& Parity, int32_t ByteSize,
                           const std::string& StopBit) {
  d_->checkThread();
  // The port number is a 16-bit value; port N names /dev/ttyS<N-1>.
  if (Port < -32768 || Port > 32767 || Port < 1) {
    // A bad number closes the current port too, as a failed open would, unless a command is still
    // waiting on it. The error is InvalidPort in both cases.
    if (!d_->exchange.busy()) d_->exchange.device().close();
    return d_->refuseOpen(errc::InvalidPort, "invalid port number " + std::to_string(Port) + " (1 to 32767)");
  }
  return d_->openPort("/dev/ttyS" + std::to_string(Port - 1), BaudRate, Parity, ByteSize, StopBit);
}

bool cVornDll::InitComPort(const std::string& Dispositivo, int32_t BaudRate, const std::string& Parity,
                           int32_t ByteSize, const std::string& StopBit) {
  d_->checkThread();
  return d_->openPort(Dispositivo, BaudRate, Parity, ByteSize, StopBit);
}

OpenError cVornDll::lastOpenError() const {
  d_->checkThread();
  // Holds the outcome of the latest attempt to open: a successful one resets it to a default
  // OpenError.
  return d_->lastOpenError;
}

bool cVornDll::PortOpen() {
  d_->checkThread();
  return d_->exchange.device().isOpen();
}

void cVornDll::ClosePort() {
  d_->checkThread();
  // A waiting command runs the thread's event loop, so a handler called from that loop can get
  // here in the middle of an exchange. Closing then would take the port from under the command.
  if (d_->exchange.busy())
    throw RuntimeError(errc::CommandInProgress, "a command on this line is still waiting for its reply");
  d_->exchange.device().close();
}

void cVornDll::setTipoComunicacao(int32_t Tipo) {
  d_->checkThread();
  // Not refused during a command: type 1 ends a guard wait in progress, and type 0 raises DTR at
  // once.
  d_->exchange.setLinkType(Tipo);
}

void cVornDll::setTempoDTR(int32_t Tx, int32_t Rx) {
  d_->checkThread();
  d_->exchange.setGuardTimes(Tx, Rx);
  // In this mode the driver holds its own copy of the guard times, so an open port must be given
  // the new ones. A closed port gets them from openPort.
  if (d_->exchange.direction() == DirectionControl::KernelRs485 && d_->exchange.device().isOpen()) d_->applyRs485(true);
}

void cVornDll::setLowLatency(bool on) {
  d_->checkThread();
  d_->exchange.device().setLowLatency(on);
}

void cVornDll::setEchoSuppression(bool on) {
  d_->checkThread();
  // Each attempt reads this setting to decide how many received bytes to drop as its echo; a
  // change must not fall between two attempts of one command.
  if (d_->exchange.busy())
    throw RuntimeError(errc::CommandInProgress, "a command on this line is still waiting for its reply");
  d_->exchange.setEchoSuppression(on);
}

void cVornDll::setDirectionControl(DirectionControl d) {
  d_->checkThread();
  // An enum class can hold any value of its underlying type through a cast, so unknown values are
  // turned away before the line or the stored direction changes.
  if (d != DirectionControl::Dtr && d != DirectionControl::Rts && d != DirectionControl::KernelRs485)
    throw RuntimeError(errc::InvalidArgument,
                       "invalid argument: unknown direction control " + std::to_string(static_cast<int32_t>(d)));
  if (d_->exchange.busy())
    throw RuntimeError(errc::CommandInProgress, "a command on this line is still waiting for its reply");
  const bool open = d_->exchange.device().isOpen();
  // The driver is switched before the direction is stored: if it throws, the old direction stays
  // in force. The test below also needs the old value, to turn the mode off only when leaving it.
  // Going from Dtr to Rts makes neither call.
  if (open && d == DirectionControl::KernelRs485) d_->applyRs485(true);
  if (open && d != DirectionControl::KernelRs485 && d_->exchange.direction() == DirectionControl::KernelRs485)
    d_->applyRs485(false);
  d_->exchange.setDirection(d);
}

DirectionControl cVornDll::directionControl() const {
  d_->checkThread();
  return d_->exchange.direction();
}

}  // namespace vorn
