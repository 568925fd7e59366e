#include "protocol/datetime.hpp"

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/util.hpp"

namespace vorn::protocol {

void appendDateTime(FrameBuilder& q, const DateTime& t) {
  // The year byte is bcdByte(year - 2000): 2000..2099 as BCD,
  // 2100..2159 as 0xA0..0xF9; no other year has a byte.
  if (t.year < 2000 || t.year > 2159)
    invalidArgument("year " + std::to_string(t.year) + " cannot be sent (2000 to 2159)");
  const auto year = static_cast<int32_t>(t.year);
  const char weekdayAndLeap = static_cast<char>(yearsSinceLeapYear(year) + shiftLeft32(t.weekday, 4));
  q << bcdByte(t.day, "day") << bcdByte(t.month, "month") << bcdByte(year - 2000, "year (from 2000)") << weekdayAndLeap
    << bcdByte(t.hour, "hour") << bcdByte(t.minute, "minute") << bcdByte(t.second, "second");
}

}  // namespace vorn::protocol
