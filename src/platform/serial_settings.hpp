#pragma once
// The line settings text, "baud,parity,data,stop" as " 9600,N, 8,1": numbers
// may carry blanks around them (the sign position of a positive number).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/termios2.hpp"

namespace vorn::platform {

using LineSettings = termios2::LineSettings;

// The settings the text names, or nothing when it names none we can use:
// a baud rate of 1 or more, parity N/E/O/M/S, 5 to 8 data bits, stop bits
// 1 or 2, or 1.5 with 5 data bits.
std::optional<LineSettings> parseSettings(std::string_view text);

// Bits on the wire per character, times ten: start, data, parity, stop
// (1.5 stop bits count as 15 tenths).
constexpr int64_t tenthBitsPerCharacter(const LineSettings& c) {
  return 10 * (1 + c.dataBits + (c.parity == 'N' ? 0 : 1)) + c.stopBitsTimes10;
}

// What `bytes` characters take on the wire at the line's settings, rounded up
// to the microsecond. A baud rate of 0 or less counts as 9600, the default.
constexpr std::chrono::microseconds wireTime(const LineSettings& c, std::size_t bytes) {
  const int64_t baud = c.baud > 0 ? c.baud : 9600;
  const int64_t tenthBits = tenthBitsPerCharacter(c) * static_cast<int64_t>(bytes);
  return std::chrono::microseconds{(tenthBits * 100'000 + baud - 1) / baud};
}

}  // namespace vorn::platform
