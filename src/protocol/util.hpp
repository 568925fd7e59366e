#pragma once
// Numeric helpers of the frame builders.

#include <cstdint>
#include <string>

namespace vorn::protocol {

// The 32-bit pattern of `value` shifted left by `bits` (1 to 30), bits past
// bit 31 lost: value * 2^bits modulo 2^32, as a signed value.
int32_t shiftLeft32(int32_t value, int16_t bits);
// Gregorian leap year.
bool isLeapYear(int32_t year);
// Years since the most recent leap year (0 in a leap year; 2100 gives 4).
int32_t yearsSinceLeapYear(int32_t year);

}  // namespace vorn::protocol
