#pragma once
// Internal: the network serial device (tcp:// and rfc2217:// paths).

#include <chrono>
#include <memory>

#include <vorn/serial_device.hpp>

namespace vorn::platform {

struct NetworkTimeouts {
  std::chrono::milliseconds connect{3000};  // resolving and connecting
  std::chrono::milliseconds answer{1000};   // the server's answer to a line setting
  // The server's answer to a modem-line switch: short, since some servers
  // never give it; after one goes unanswered, none is awaited again.
  std::chrono::milliseconds control{50};
};

std::unique_ptr<SerialDevice> makeNetworkSerialDevice(NetworkTimeouts timeouts = {});

}  // namespace vorn::platform
