#pragma once
// Device paths that name a network line: tcp://host:port (socket:// too, the
// name pyserial users know) and rfc2217://host:port. A host may be a name, an
// IPv4 address or an IPv6 address in brackets.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform {

struct DeviceUrl {
  enum class Scheme { Tcp, Rfc2217 } scheme = Scheme::Tcp;
  std::string host;
  std::string port;
};

// Whether the path starts with a scheme of ours ("tcp://", ...).
bool isNetworkPath(std::string_view path);
// The parts of a network path, or nothing when it is not a well-formed one
// (no host, a port outside 1..65535, anything after the port).
std::optional<DeviceUrl> parseDeviceUrl(std::string_view path);

}  // namespace vorn::platform
