/*
 * Recognises device paths that name a network line and splits them into scheme, host and port.
 * Both functions walk the same prefix table, so a path that isNetworkPath accepts can still be
 * refused by parseDeviceUrl for what follows the prefix.
 */
#include "platform/device_url.hpp"

#include <charconv>

namespace vorn::platform {
namespace {

struct Prefix {
  std::string_view text;
  DeviceUrl::Scheme scheme;
};
constexpr Prefix Prefixes[] = {
    {"tcp://", DeviceUrl::Scheme::Tcp},
    {"socket://", DeviceUrl::Scheme::Tcp},
    {"rfc2217://", DeviceUrl::Scheme::Rfc2217},
};

}  // namespace

bool isNetworkPath(std::string_view path) {
  for (const auto& p : Prefixes)
    if (path.starts_with(p.text)) return true;
  return false;
}

std::optional<DeviceUrl> parseDeviceUrl(std::string_view path) {
  for (const auto& p : Prefixes) {
    if (!path.starts_with(p.text)) continue;
    std::string_view rest = path.substr(p.text.size());
    DeviceUrl url;
    url.scheme = p.scheme;
    std::string_view host;
    if (rest.starts_with('[')) {
      auto close = rest.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // For "[::1]:4000" close is 4, the host is "::1" and rest becomes ":4000".
      host = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      if (!rest.starts_with(':')) return std::nullopt;
    } else {
      auto colon = rest.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      host = rest.substr(0, colon);
      rest.remove_prefix(colon);
      if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs its brackets
    }
    // Both branches leave rest starting at the colon, so there is a character to drop.
    rest.remove_prefix(1);
    if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
    unsigned port = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // from_chars stops at the first non-digit without an error; comparing end refuses "4000/x".
    if (err != std::errc{} || end != rest.data() + rest.size() || rest.empty() || port < 1 || port > 65535)
      return std::nullopt;
    url.host = std::string(host);
    // Rebuilt from the number, so "04000" comes out as "4000".
    url.port = std::to_string(port);
    return url;
  }
  return std::nullopt;
}

}  // namespace vorn::platform
