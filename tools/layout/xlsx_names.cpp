/*
 * Formats a time for a DateTime cell and builds the export's file name.
 */
#include <cstdio>
#include <ctime>

#include "xlsx_book.hpp"

namespace vorn::layout {

std::string isoUtcFromMs(int64_t ms) {
  // Rounds down for times before 1970, so the rest stays 0 to 999: -1 gives second -1 and 999 ms.
  const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const auto rest = static_cast<int>(ms - secs * 1000);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, rest);
  return out;
}

std::string xlsxFileName(std::string_view part) {
  std::string name = "vorn-records";
  if (!part.empty()) {
    name += '-';
    // Cut to 64 bytes before replacement, which keeps the length.
    for (char c : part.substr(0, 64)) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
      name += safe ? c : '_';
    }
  }
  return name + ".xlsx";
}

}  // namespace vorn::layout
