/*
 * Cuts a settings text at its commas, then checks the four fields from left to right and gives up
 * at the first that fails.
 */
#include "platform/serial_settings.hpp"

#include <charconv>
#include <vector>

namespace vorn::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int32_t> integer(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  // from_chars stops at the first character that is no digit, so the comparison with the end is
  // what rejects "96x0". A value past int32_t comes back as an error.
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<LineSettings> parseSettings(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto comma = text.find(',');
    // The last field is pushed before the loop ends, so "9600,N,8,1," gives a fifth, empty field
    // and fails the count.
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (fields.size() != 4) return std::nullopt;

  termios2::LineSettings c;
  auto baud = integer(fields[0]);
  if (!baud || *baud < 1) return std::nullopt;
  c.baud = *baud;

  auto parity = trim(fields[1]);
  if (parity.size() != 1) return std::nullopt;
  char p = parity[0];
  if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
  if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S') return std::nullopt;
  c.parity = p;

  auto dataBits = integer(fields[2]);
  if (!dataBits || *dataBits < 5 || *dataBits > 8) return std::nullopt;
  c.dataBits = *dataBits;

  auto stop = trim(fields[3]);
  // Compared as text, so "1.0" is refused. 1.5 needs the data bits set above: "9600,N,5,1.5" gives
  // 15.
  if (stop == "1") c.stopBitsTimes10 = 10;
  else if (stop == "2") c.stopBitsTimes10 = 20;
  else if (stop == "1.5" && c.dataBits == 5) c.stopBitsTimes10 = 15;
  else return std::nullopt;
  return c;
}

}  // namespace vorn::platform
