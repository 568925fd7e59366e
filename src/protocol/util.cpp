#include "protocol/util.hpp"

namespace vorn::protocol {

int32_t shiftLeft32(int32_t value, int16_t bits) {
  // Done on the unsigned pattern, so no signed product can overflow.
  auto pattern = static_cast<uint32_t>(value) << bits;
  return static_cast<int32_t>(pattern);
}

bool isLeapYear(int32_t year) {
  // The year is read as a 16-bit number; one that does not fit is no leap year.
  if (year < -32768 || year > 32767) return false;
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int32_t yearsSinceLeapYear(int32_t year) {
  int32_t y = year;
  // Below the 16-bit range no year counts as leap: stop there rather than
  // walk forever.
  while (!isLeapYear(y) && y > -32768) --y;
  return year - y;
}

}  // namespace vorn::protocol
