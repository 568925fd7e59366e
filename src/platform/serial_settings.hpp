#pragma once
// The line settings text, "baud,parity,data,stop" as " 9600,N, 8,1": numbers
// may carry blanks around them (the sign position of a positive number).

#include <optional>
#include <string_view>

#include "platform/termios2.hpp"

namespace vorn::platform {

// The settings the text names, or nothing when it names none we can use:
// a baud rate of 1 or more, parity N/E/O/M/S, 5 to 8 data bits, stop bits
// 1 or 2, or 1.5 with 5 data bits.
std::optional<termios2::LineSettings> parseSettings(std::string_view text);

// Bits on the wire per character: start, data, parity, stop.
double bitsPerCharacter(const termios2::LineSettings& c);

}  // namespace vorn::platform
