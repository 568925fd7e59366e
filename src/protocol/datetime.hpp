#pragma once
// The clock-setting payload (seven bytes of date and time) and the
// conversion of the host's date argument into the instant it names.

#include <cstdint>
#include <optional>
#include <string>

#include <vorn/cVornDll.hpp>

#include "protocol/frame.hpp"

namespace vorn::protocol {

struct DateTime {
  int64_t year = 1899;  // any year a local_seconds can name, far beyond what the frame can carry
  int32_t month = 12, day = 30;
  int32_t weekday = 7;  // 1 = Sunday ... 7 = Saturday
  int32_t hour = 0, minute = 0, second = 0;
};

// The instant a date argument names. Omitted: the host's present local date
// and time, read once. Raises 94 for Nulo, 13 for text that is no date, 5
// for text holding a NUL, 6 for a serial outside the automation date range.
// Text is tried in the host's LC_TIME short date and time forms, then in
// ISO 8601 (see cVornDll.hpp for the forms).
DateTime resolveDate(const std::optional<DataHora>& date);

// The instant from calendar fields (years 0 to 9999), with its weekday.
DateTime dateTimeOf(int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

// How many times this thread has looked up the host's LC_TIME.
uint64_t localeLookups();

// Appends the seven date-time bytes: day, month, year (weekday*16 + years
// since leap) hour, minute, second. Raises 5 for a year outside 2000..2159.
void appendDateTime(FrameBuilder& q, const DateTime& t);

}  // namespace vorn::protocol
