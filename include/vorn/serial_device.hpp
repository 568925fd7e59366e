#pragma once
// The serial device a cVornDll drives: what one exchange needs of a line, and
// nothing more. Every call and every callback runs on the thread that owns the
// instance; received bytes and line loss are delivered through that thread's
// EventLoop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/error.hpp>
#include <vorn/export.hpp>

namespace vorn {

enum class ModemLine { DTR, RTS };

// How a half-duplex line's direction is switched (cVornDll::setDirectionControl).
enum class DirectionControl : int32_t {
  Dtr = 0,          // DTR, switched by us around each frame on a line of type 1
  Rts = 1,          // RTS, switched the same way
  KernelRs485 = 2,  // the driver's own RS-485 mode (RTS driven by the UART)
};

// The driver's RS-485 mode: RTS asserted while sending, with delays before
// and after the frame.
struct Rs485Settings {
  bool enabled = false;
  int32_t delayBeforeSendMs = 0;
  int32_t delayAfterSendMs = 0;
};

class VORN_API SerialDevice {
 public:
  using ReceiveHandler = std::function<void(std::string_view bytes)>;
  using LineLostHandler = std::function<void(const DeviceError& why)>;

  virtual ~SerialDevice() = default;

  // Opens the device at `path` with the line settings text
  // "baud,parity,data,stop" (blanks around the numbers allowed: " 9600,N, 8,1").
  // Raises DeviceError: InvalidPort, PortBusy, PermissionDenied,
  // NotSerialDevice, InvalidSettings or OpenFailed. Opening an open device
  // closes it first.
  virtual void open(const std::string& path, const std::string& settings) = 0;
  // Closes the device; nothing when it is closed. Never raises.
  virtual void close() noexcept = 0;
  virtual bool isOpen() const = 0;
  // Hands the bytes to the line. Waits, running the event loop, while the
  // line takes no more, within a bound. Raises DeviceError PortClosed, or
  // WriteFailed when the bytes could not all be written.
  virtual void write(std::string_view bytes) = 0;
  // Waits, running the event loop, until what write() handed over has left
  // the port.
  virtual void drain() = 0;
  // Drops what was received and not yet delivered, the driver's input queue
  // included.
  virtual void discardInput() = 0;
  // Asserts or drops a modem line. A device without that line ignores the
  // call; a driver that refuses it raises DeviceError LineControlFailed. A
  // setting made while closed is applied when the device opens.
  virtual void setModemLine(ModemLine line, bool on) = 0;
  // Turns the driver's RS-485 mode on or off on the open device. Raises
  // DeviceError LineControlFailed where the driver has none (a
  // pseudo-terminal, a network line: what this default does) or refuses it,
  // PortClosed when the device is closed. Closing restores what the driver
  // had before.
  virtual void setRs485(const Rs485Settings& settings);
  // Whether to ask the driver for its low-latency mode (a USB adapter then
  // hands received bytes on at once instead of after its latency timer) at
  // each open; on by default where a device has it. A driver that refuses is
  // tolerated; closing restores what it had. This default has no such mode.
  virtual void setLowLatency(bool on) { (void)on; }
  // Whether the open device's driver is in low-latency mode; nothing where
  // that is unknown (a pseudo-terminal, a network line, a closed device).
  virtual std::optional<bool> lowLatency() const { return std::nullopt; }
  // A round trip to the far end measured at open (a network line's
  // connect), from which the instance starts its estimate of the line's
  // latency; nothing where opening measures none.
  virtual std::optional<std::chrono::microseconds> probedRoundTrip() const { return std::nullopt; }
  // Received bytes, in pieces of a few KiB at most, one piece per loop event.
  virtual void onReceive(ReceiveHandler handler) = 0;
  // The line went away (adapter unplugged, peer closed): the device has
  // closed itself.
  virtual void onLineLost(LineLostHandler handler) = 0;
};

inline void SerialDevice::setRs485(const Rs485Settings& settings) {
  if (settings.enabled) throw DeviceError(errc::LineControlFailed, "this device has no RS-485 mode of its own");
}

// The POSIX serial device: termios on /dev/ttyS*, USB adapters and
// pseudo-terminals, opened exclusively.
VORN_API std::unique_ptr<SerialDevice> makePosixSerialDevice();

// The device cVornDll() uses: each open() picks the backend by the path.
//   tcp://host:port (or socket://host:port)  raw TCP to a device server; the
//                                            line settings are the server's
//   rfc2217://host:port                      Telnet with the COM-PORT-OPTION:
//                                            settings, DTR and RTS through it
//   anything else                            the POSIX serial device
// A network line connects within 3 s (DeviceError OpenFailed otherwise, or
// InvalidPort for an unknown host or a malformed address); a dropped
// connection is a lost line, and the next open() connects again.
VORN_API std::unique_ptr<SerialDevice> makeSystemSerialDevice();

}  // namespace vorn
