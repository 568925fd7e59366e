#pragma once
// Errors raised by vorn to its host.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <vorn/export.hpp>

namespace vorn {

// Numbers of the run-time errors a command or query can raise.
namespace errc {
inline constexpr int32_t InvalidArgument = 5;      // a value that cannot become a byte 0 to 255
inline constexpr int32_t Overflow = 6;             // an arithmetic overflow while encoding
inline constexpr int32_t SubscriptOutOfRange = 9;  // a clock address outside 0..32 in a query, a 32nd holiday
inline constexpr int32_t TypeMismatch = 13;        // a date argument that is no date
inline constexpr int32_t InvalidUseOfNull = 94;    // a null date argument

// Numbers of the serial device's errors (DeviceError).
inline constexpr int32_t PortClosed = 8001;         // an operation that needs an open port met a closed one
inline constexpr int32_t InvalidPort = 8002;        // a port number or device path that names no usable device
inline constexpr int32_t InvalidSettings = 8003;    // settings text the device cannot use
inline constexpr int32_t OpenFailed = 8004;         // the device could not be opened or configured
inline constexpr int32_t PortBusy = 8005;           // another program holds the port
inline constexpr int32_t WriteFailed = 8006;        // the driver refused the frame or the line went away while writing
inline constexpr int32_t LineControlFailed = 8007;  // the driver refused a modem-line change
inline constexpr int32_t PermissionDenied = 8008;   // no permission to open the device (see the dialout group)
inline constexpr int32_t NotSerialDevice = 8009;    // the path names something that is not a serial device
inline constexpr int32_t LineLost = 8010;           // the line went away during a command

// Numbers of the errors a misuse of an instance raises (RuntimeError).
inline constexpr int32_t CommandInProgress = 8101;  // a command on an instance that is waiting for a reply
inline constexpr int32_t WrongThread = 8102;        // a call from a thread other than the instance's own
}  // namespace errc

// Base of every error vorn raises; number() is the error's number.
class VORN_API Error : public std::runtime_error {
 public:
  Error(int32_t number, const std::string& message) : std::runtime_error(message), number_(number) {}
  int32_t number() const noexcept { return number_; }

 private:
  int32_t number_;
};

// A numbered run-time error (5, 6, 9, 13 or 94 for an argument; 8101 and 8102
// for a call the instance cannot take now): raised before anything is sent and
// before any state changes.
class VORN_API RuntimeError : public Error {
 public:
  using Error::Error;
};

// An error of the serial device (numbers 8001 to 8010 above).
class VORN_API DeviceError : public Error {
 public:
  using Error::Error;
};

}  // namespace vorn
