#pragma once
// The serial device the component drives. Operations follow the classic
// serial-control model: properties set before opening, Output to send, an
// OnComm event with CommEvent telling what happened, Input to take what was
// received.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <vorn/export.hpp>

namespace vorn {

// Codes returned by SerialDevice::CommEvent().
namespace comm_event {
inline constexpr int16_t Received = 2;    // data waiting in Input()
inline constexpr int16_t HangUp = 1101;   // the line went away (adapter unplugged, peer closed); the port is now closed
inline constexpr int16_t ReadError = 1102;  // a fatal read error; the port is now closed
}  // namespace comm_event

class VORN_API SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  // Selects port N, which names /dev/ttyS<N-1>. Raises DeviceError for N < 1.
  virtual void CommPort(int16_t port) = 0;
  // Selects a device by path instead of by number.
  virtual void DevicePath(const std::string& path) = 0;
  // Line settings text "baud,parity,data,stop" (blanks around numbers allowed).
  // Raises DeviceError (InvalidSettings) for values the device cannot use.
  virtual void Settings(const std::string& settings) = 0;
  virtual void RThreshold(int16_t count) = 0;
  virtual void Handshaking(int32_t mode) = 0;
  virtual void InputMode(int32_t mode) = 0;
  virtual void InputLen(int16_t length) = 0;
  virtual void NullDiscard(bool discard) = 0;

  virtual bool PortOpen() const = 0;
  // Opens (true) or closes (false) the port. Opening raises DeviceError for a
  // missing, busy or unusable port.
  virtual void PortOpen(bool open) = 0;
  // Asserts (true) or drops DTR. Kept and applied on open while closed.
  virtual void DTREnable(bool enable) = 0;
  // Sends the bytes of the frame, one per character. Raises DeviceError
  // (PortClosed) on a closed port.
  virtual void Output(const std::string& bytes) = 0;
  // Number of received characters waiting.
  virtual int16_t InBufferCount() const = 0;
  // Takes every waiting character.
  virtual std::string Input() = 0;
  // Code of the event being reported (comm_event).
  virtual int16_t CommEvent() const = 0;
  // The handler called, through the event loop, for each event.
  virtual void OnComm(std::function<void()> handler) = 0;
  // Waits, running the event loop, until what Output wrote has left the port.
  virtual void drain() = 0;
};

// The POSIX serial device: termios on /dev/ttyS*, USB adapters and
// pseudo-terminals, opened exclusively.
VORN_API std::unique_ptr<SerialDevice> makePosixSerialDevice();

}  // namespace vorn
