// The text form of the date argument: either a real instant, or error 13
// (error 5 for a text holding a NUL). And under the host's locale (run.sh
// runs this target under several, built with localedef): a date written in
// that locale's own short date and time forms reads back as that date.

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "protocol/datetime.hpp"

namespace {

locale_t hostLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

void checkAnyText(const std::string& text) {
  try {
    auto t = vorn::protocol::resolveDate(vorn::DataHora{text});
    using namespace std::chrono;
    if (t.year < -32767 || t.year > 32767) std::abort();  // text names the years 0 to 9999 only
    year_month_day ymd{year{static_cast<int>(t.year)}, month{static_cast<unsigned>(t.month)},
                       day{static_cast<unsigned>(t.day)}};
    if (!ymd.ok() || t.weekday < 1 || t.weekday > 7 || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
        t.second < 0 || t.second > 59)
      std::abort();
    if (static_cast<unsigned>(weekday{sys_days{ymd}}.c_encoding()) + 1 != static_cast<unsigned>(t.weekday))
      std::abort();
  } catch (const vorn::RuntimeError& e) {
    const bool nul = text.find('\0') != std::string::npos;
    if (e.number() != (nul ? 5 : 13)) std::abort();
  }
}

// A date from six bytes, written as the locale writes it, reads back whole.
// Years 1930 to 2029: the hundred a two-digit year names (00 to 29 are 2000
// to 2029, 30 to 99 are 1930 to 1999), and that a four-digit form names too.
void checkRoundTrip(const uint8_t* data) {
  using namespace std::chrono;
  const int yearNumber = 1930 + data[0] % 100, monthNumber = 1 + data[1] % 12;
  const unsigned lastDay =
      static_cast<unsigned>((year{yearNumber} / month{static_cast<unsigned>(monthNumber)} / last).day());
  const int dayNumber = 1 + static_cast<int>(data[2] % lastDay), hour = data[3] % 24, minute = data[4] % 60,
            second = data[5] % 60;
  tm fields{};
  fields.tm_year = yearNumber - 1900;
  fields.tm_mon = monthNumber - 1;
  fields.tm_mday = dayNumber;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_wday = static_cast<int>(weekday{sys_days{year{yearNumber} / monthNumber / dayNumber}}.c_encoding());
  locale_t loc = hostLocale();
  const std::string format = std::string(nl_langinfo_l(D_FMT, loc)) + " " + nl_langinfo_l(T_FMT, loc);
  char text[256];
  if (strftime_l(text, sizeof text, format.c_str(), &fields, loc) == 0) return;
  vorn::protocol::DateTime t;
  try {
    t = vorn::protocol::resolveDate(vorn::DataHora{std::string(text)});
  } catch (const vorn::RuntimeError&) {
    std::abort();  // the locale's own form refused
  }
  if (t.year != yearNumber || t.month != monthNumber || t.day != dayNumber || t.hour != hour || t.minute != minute ||
      t.second != second)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkAnyText(std::string(reinterpret_cast<const char*>(data), size));
  if (size >= 6) checkRoundTrip(data);
  return 0;
}
