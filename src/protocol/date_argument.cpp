// Conversion of the host's date argument: a local date-time, an automation
// date serial, or text (the locale's short date and time forms, then
// ISO 8601).

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/datetime.hpp"
#include "protocol/errors.hpp"

namespace vorn::protocol {
namespace {

using namespace std::chrono;

// Day 0 of the automation date serial, 30 December 1899, in days from
// 1 January 1970.
constexpr int64_t SerialEpochDays = -25569;

// The proleptic Gregorian date of a day count from 1970-01-01, in 64-bit
// arithmetic: exact for every day a local_seconds can name, where the
// calendar types of <chrono> hold only the years -32767 to 32767 and wrap.
DateTime fromDays(int64_t days, int64_t secondsOfDay) {
  const int64_t z = days + 719468;  // from 1 March of the year 0
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  DateTime t;
  t.day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  const int64_t ds = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday; 0 = Sunday
  t.weekday = static_cast<int32_t>(ds) + 1;
  t.hour = static_cast<int32_t>(secondsOfDay / 3600);
  t.minute = static_cast<int32_t>(secondsOfDay / 60 % 60);
  t.second = static_cast<int32_t>(secondsOfDay % 60);
  return t;
}

int64_t daysOf(int64_t year, int32_t month, int32_t day) {
  return sys_days{std::chrono::year{static_cast<int>(year)} / std::chrono::month{static_cast<unsigned>(month)} /
                  std::chrono::day{static_cast<unsigned>(day)}}
      .time_since_epoch()
      .count();
}

DateTime fromLocal(local_seconds when) {
  // Floor division on the count itself: no conversion that could overflow,
  // local_seconds::min() and max() included.
  const int64_t s = when.time_since_epoch().count();
  int64_t days = s / 86400;
  int64_t rest = s % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return fromDays(days, rest);
}

DateTime now() {
  time_t t = time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  return dateTimeOf(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Automation serial: whole days from 30 December 1899, the fraction the time
// of day; for a negative serial the fraction still counts forward from the
// start of its day (-1.25 is 29 December 1899, 06:00).
DateTime fromSerial(double serial) {
  if (std::isnan(serial)) fail(errc::TypeMismatch, "type mismatch: the date serial is not a number");
  // Also catches the infinities, before any conversion to an integer.
  if (!(serial >= -657434.0 && serial < 2958466.0))
    overflow("date serial " + std::to_string(serial) + " lies outside the years 100 to 9999");
  double whole = std::trunc(serial);
  auto seconds = static_cast<int64_t>(std::llround(std::fabs(serial - whole) * 86400.0));
  int64_t day = SerialEpochDays + static_cast<int64_t>(whole);
  if (seconds >= 86400) {
    day += 1;
    seconds -= 86400;
  }
  return fromDays(day, seconds);
}

// A whole-day serial, over the same days as the double form.
DateTime fromWholeSerial(int64_t serial) {
  if (serial < -657434 || serial > 2958465)
    overflow("date serial " + std::to_string(serial) + " lies outside the years 100 to 9999");
  return fromDays(SerialEpochDays + serial, 0);
}

// --- Text --------------------------------------------------------------------

// Longer texts are no date, whatever they hold: they are not parsed at all.
constexpr std::size_t LongestDateText = 256;

// The host's LC_TIME, looked up once per thread and per environment
// (LC_ALL, LC_TIME, LANG, LOCPATH): newlocale is costly and, with LOCPATH
// set, glibc never frees what it loads.
struct HostLocale {
  std::string key;
  locale_t loc = static_cast<locale_t>(nullptr);
  uint64_t lookups = 0;
  ~HostLocale() {
    if (loc != static_cast<locale_t>(nullptr)) freelocale(loc);
  }
};

HostLocale& cacheLocale() {
  thread_local HostLocale cache;
  return cache;
}

locale_t hostLocale() {
  auto& cache = cacheLocale();
  std::string key;
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG", "LOCPATH"}) {
    const char* v = std::getenv(name);
    key += v ? v : "\x01";  // unset differs from empty
    key += '\0';
  }
  if (cache.loc != static_cast<locale_t>(nullptr) && key == cache.key) return cache.loc;
  if (cache.loc != static_cast<locale_t>(nullptr)) freelocale(cache.loc);
  ++cache.lookups;
  cache.loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (cache.loc == static_cast<locale_t>(nullptr))
    cache.loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  cache.key = std::move(key);
  return cache.loc;
}

bool validTime(int32_t h, int32_t mi, int32_t s) {
  return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

bool validDate(int64_t a, int32_t m, int32_t d) {
  return a >= 0 && a <= 9999 &&
         year_month_day{year{static_cast<int>(a)}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

// A year written with one or two digits is read in the automation
// conversion's window: 00 to 29 are 2000 to 2029, 30 to 99 are 1930 to 1999.
// strptime would read it as the year itself under %Y (16/07/23 as the year
// 23) and in its own window under %y (30 as 2030).
int textYear(int value, int digits) {
  if (digits > 2) return value;
  return value < 30 ? 2000 + value : 1900 + value;
}

// Where the format reads its year: the position of a plain %Y or %y, with %D
// and %F spelled out first so that the year they hold is found too.
struct YearSplit {
  std::string before, after;
  int maxDigits = 0;  // 4 for %Y, 2 for %y; 0 when the format reads no year
};

YearSplit splitAtYear(std::string_view format) {
  std::string f;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char c = format[i + 1];
      if (c == 'D') f += "%m/%d/%y";
      else if (c == 'F') f += "%Y-%m-%d";
      else f.append(format.substr(i, 2));
      ++i;
    } else {
      f += format[i];
    }
  }
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (f[i + 1] == 'Y' || f[i + 1] == 'y') return {f.substr(0, i), f.substr(i + 2), f[i + 1] == 'Y' ? 4 : 2};
    ++i;  // %% and every other conversion, modifiers (%Ey, %Oy) included
  }
  return {std::move(f), {}, 0};
}

// The year at `p` as strptime reads a number (blanks skipped, then at most
// `maxDigits` digits), in the window above when short; the text after it,
// or nullptr when no digit is there.
const char* readYear(const char* p, int maxDigits, int& year) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  int value = 0, digits = 0;
  for (; digits < maxDigits && *p >= '0' && *p <= '9'; ++digits, ++p) value = value * 10 + (*p - '0');
  if (digits == 0) return nullptr;
  year = textYear(value, digits);
  return p;
}

// The whole text with one strptime format of the locale; fields the format
// lacks keep the base date 30 December 1899 and midnight. The year, when the
// format has one, is read here rather than by strptime (see textYear).
bool tryLocale(const std::string& text, const char* format, locale_t loc, DateTime& out) {
  struct tm fields {};
  fields.tm_year = 1899 - 1900;
  fields.tm_mon = 11;
  fields.tm_mday = 30;
  const YearSplit split = splitAtYear(format);
  const char* rest = text.c_str();
  if (!split.before.empty()) rest = strptime_l(rest, split.before.c_str(), &fields, loc);
  if (rest != nullptr && split.maxDigits > 0) {
    int year = 0;
    rest = readYear(rest, split.maxDigits, year);
    fields.tm_year = year - 1900;
    if (rest != nullptr && !split.after.empty()) rest = strptime_l(rest, split.after.c_str(), &fields, loc);
  }
  if (rest == nullptr || *rest != '\0') return false;
  if (!validDate(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday) ||
      !validTime(fields.tm_hour, fields.tm_min, fields.tm_sec))
    return false;
  out = dateTimeOf(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                   fields.tm_sec);
  return true;
}

// A strict reader of fixed-width ISO 8601 fields.
struct Reader {
  std::string_view t;
  std::size_t p = 0;
  bool atEnd() const { return p == t.size(); }
  bool at(char c) const { return p < t.size() && t[p] == c; }
  bool skip(char c) {
    if (!at(c)) return false;
    ++p;
    return true;
  }
  bool digits(int n, int32_t& v) {
    if (t.size() - p < static_cast<std::size_t>(n)) return false;
    v = 0;
    for (int i = 0; i < n; ++i, ++p) {
      if (t[p] < '0' || t[p] > '9') return false;
      v = v * 10 + (t[p] - '0');
    }
    return true;
  }
};

// YYYY-MM-DD, YYYY-MM-DD(T| )HH:MM[:SS[.fraction]][Z|+HH[:MM]|-HH[:MM]],
// HH:MM[:SS]. With Z or an offset, the instant is converted to local time.
bool tryIso(std::string_view text, DateTime& out) {
  Reader l{text};
  int32_t a = 0, m = 12, d = 30, h = 0, mi = 0, s = 0;
  bool hasDate = false;
  Reader start = l;
  if (l.digits(4, a) && l.skip('-') && l.digits(2, m) && l.skip('-') && l.digits(2, d)) {
    hasDate = true;
    if (l.atEnd()) {
      if (!validDate(a, m, d)) return false;
      out = dateTimeOf(a, m, d, 0, 0, 0);
      return true;
    }
    if (!(l.skip('T') || l.skip('t') || l.skip(' '))) return false;
  } else {
    l = start;
    a = 1899;
  }
  if (!(l.digits(2, h) && l.skip(':') && l.digits(2, mi))) return false;
  if (l.skip(':')) {
    if (!l.digits(2, s)) return false;
    if (l.skip('.') || l.skip(',')) {
      // A fraction of a second is read and dropped: the terminal counts whole seconds.
      int32_t digit;
      if (!l.digits(1, digit)) return false;
      while (l.digits(1, digit)) {
      }
    }
  }
  if (!validTime(h, mi, s) || (hasDate && !validDate(a, m, d))) return false;
  if (l.atEnd()) {
    out = dateTimeOf(a, m, d, h, mi, s);
    return true;
  }
  if (!hasDate) return false;  // a zone needs a date to say which day it is
  int64_t offset = 0;
  if (!(l.skip('Z') || l.skip('z'))) {
    int sign = l.skip('+') ? 1 : l.skip('-') ? -1 : 0;
    int32_t oh = 0, om = 0;
    if (sign == 0 || !l.digits(2, oh)) return false;
    if (!l.atEnd()) {
      l.skip(':');
      if (!l.digits(2, om)) return false;
    }
    if (oh > 23 || om > 59) return false;
    offset = sign * (int64_t{oh} * 3600 + om * 60);
  }
  if (!l.atEnd()) return false;
  const time_t utc = static_cast<time_t>(daysOf(a, m, d) * 86400 + h * 3600 + mi * 60 + s - offset);
  struct tm local {};
  if (localtime_r(&utc, &local) == nullptr) return false;
  out = dateTimeOf(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return true;
}

std::string_view trimmed(std::string_view s) {
  auto i = s.find_first_not_of(" \t");
  if (i == std::string_view::npos) return {};
  auto f = s.find_last_not_of(" \t");
  return s.substr(i, f - i + 1);
}

[[noreturn]] void notADate(std::string_view original) {
  // Quoted in part only: the text may be of any length.
  std::string quoted(original.substr(0, 40));
  if (original.size() > 40) quoted += "...";
  fail(errc::TypeMismatch, "type mismatch: the text \"" + quoted + "\" is not a date or time");
}

DateTime fromText(const std::string& original) {
  // A NUL would end the text early for the parser: refused, not cut.
  if (std::memchr(original.data(), '\0', original.size()) != nullptr)
    invalidArgument("the date text (Data) holds a NUL byte");
  if (original.size() > LongestDateText) notADate(original);
  const std::string text(trimmed(original));
  DateTime t;
  if (!text.empty()) {
    // The host's regional forms first: in a "%d-%m-%y" locale 16-07-23 is
    // 16 July 2023, not the year 16.
    if (locale_t loc = hostLocale(); loc != static_cast<locale_t>(nullptr)) {
      const std::string dateFormat = nl_langinfo_l(D_FMT, loc);
      const std::string timeFormat = nl_langinfo_l(T_FMT, loc);
      for (const std::string& f : {dateFormat + " " + timeFormat, dateFormat + " %H:%M", dateFormat, timeFormat})
        if (!f.empty() && f != " " && tryLocale(text, f.c_str(), loc, t)) return t;
    }
    if (tryIso(text, t)) return t;
  }
  notADate(original);
}

}  // namespace

uint64_t localeLookups() { return cacheLocale().lookups; }

DateTime dateTimeOf(int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  return fromDays(daysOf(year, month, day), int64_t{hour} * 3600 + minute * 60 + second);
}

DateTime resolveDate(const std::optional<DataHora>& date) {
  if (!date) return now();
  return std::visit(
      [](const auto& v) -> DateTime {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Vazio>) {
          return fromDays(SerialEpochDays, 0);
        } else if constexpr (std::is_same_v<T, Nulo>) {
          fail(errc::InvalidUseOfNull, "invalid use of null: the date is null");
        } else if constexpr (std::is_same_v<T, local_seconds>) {
          return fromLocal(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return fromSerial(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return fromWholeSerial(v);
        } else {
          return fromText(v);
        }
      },
      *date);
}

}  // namespace vorn::protocol
