// The clock-setting frame and the conversions of the date argument.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "commands/frames.hpp"
#include "protocol/datetime.hpp"
#include "support/error_of.hpp"
#include "support/hex.hpp"

namespace vorn::protocol {
namespace {

using namespace std::chrono;
using commands::dateFrame;
using test::toHex;

local_seconds at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

int errorOf(int32_t clock, const std::optional<DataHora>& date) {
  return test::errorOf<RuntimeError>([&] { dateFrame(clock, date); });
}

TEST(DateTimeFrame, Examples) {
  struct Case {
    int clock;
    local_seconds when;
    const char* frame;
  } cases[] = {
      {1, at(2008, 2, 29, 17, 5, 9), "FE 01 05 07 29 02 08 60 17 05 09 5B F0"},
      {32, at(2023, 7, 16, 8, 30, 0), "FE 32 05 07 16 07 23 13 08 30 00 29 F0"},
      {5, at(2000, 1, 1), "FE 05 05 07 01 01 00 70 00 00 00 77 F0"},
      {0, at(2099, 12, 31, 23, 59, 59), "FE 00 05 07 31 12 99 53 23 59 59 48 F0"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(dateFrame(c.clock, DataHora{c.when})), c.frame);
}

TEST(DateTimeFrame, LeapPhaseAcrossTheCentury) {
  // Byte 7: weekday in the high nibble, years since the last leap year below.
  struct Case {
    int year;
    int phase;
    const char* yearBcd;
  } cases[] = {{2100, 4, "A0"}, {2101, 5, "A1"}, {2103, 7, "A3"}, {2104, 0, "A4"}, {2159, 3, "F9"}};
  for (const auto& c : cases) {
    auto frame = dateFrame(1, DataHora{at(c.year, 3, 1)});
    EXPECT_EQ(static_cast<unsigned char>(frame[7]) & 0x0F, c.phase) << c.year;
    EXPECT_EQ(toHex(frame.substr(6, 1)), c.yearBcd) << c.year;
  }
}

TEST(DateTimeFrame, Failures) {
  EXPECT_EQ(errorOf(1, DataHora{at(1999, 12, 31)}), 5);
  EXPECT_EQ(errorOf(1, DataHora{at(2160, 1, 1)}), 5);
  EXPECT_EQ(errorOf(1, DataHora{Vazio{}}), 5);  // 30 December 1899
  EXPECT_EQ(errorOf(1, DataHora{Nulo{}}), 94);
  EXPECT_EQ(errorOf(1, DataHora{std::string("not a date")}), 13);
  EXPECT_EQ(errorOf(1, DataHora{std::string("")}), 13);
  EXPECT_EQ(errorOf(1, DataHora{std::string("2023-02-30")}), 13);
  EXPECT_EQ(errorOf(1, DataHora{std::string("17:05:09")}), 5);  // a time alone is dated 1899
  EXPECT_EQ(errorOf(160, DataHora{at(2008, 2, 29)}), 5);
  // The date is converted before the address is encoded.
  EXPECT_EQ(errorOf(160, DataHora{Nulo{}}), 94);
}

TEST(DateArgument, Conversions) {
  struct Case {
    DataHora date;
    const char* expected;  // day month year weekday hour minute second
  } cases[] = {
      {std::string("2008-02-29"), "29/2/2008 w6 00:00:00"},
      {std::string("2008-02-29 17:05:09"), "29/2/2008 w6 17:05:09"},
      {std::string(" 2008-02-29T17:05:09 "), "29/2/2008 w6 17:05:09"},
      {std::string("17:05:09"), "30/12/1899 w7 17:05:09"},
      {0.0, "30/12/1899 w7 00:00:00"},
      {39507.7118055556, "29/2/2008 w6 17:05:00"},
      {-1.25, "29/12/1899 w6 06:00:00"},
      {2.5, "1/1/1900 w2 12:00:00"},
      {DataHora{Vazio{}}, "30/12/1899 w7 00:00:00"},
  };
  for (const auto& c : cases) {
    DateTime t = resolveDate(c.date);
    char text[64];
    std::snprintf(text, sizeof text, "%d/%d/%lld w%d %02d:%02d:%02d", t.day, t.month, static_cast<long long>(t.year),
                  t.weekday, t.hour, t.minute, t.second);
    EXPECT_EQ(std::string(text), c.expected);
  }
  EXPECT_THROW(resolveDate(DataHora{std::nan("")}), RuntimeError);
  EXPECT_THROW(resolveDate(DataHora{1e12}), RuntimeError);
}

TEST(DateArgument, LocalSecondsOfAnyYearAreExact) {
  // Against <chrono>'s own calendar wherever it holds the year.
  for (int64_t d = -11'000'000; d <= 11'000'000; d += 997) {
    const local_seconds t = local_days{days{d}} + hours{13} + minutes{7} + seconds{9};
    const year_month_day ymd{sys_days{days{d}}};
    const DateTime i = resolveDate(DataHora{t});
    ASSERT_EQ(i.year, static_cast<int>(ymd.year())) << d;
    ASSERT_EQ(i.month, static_cast<int32_t>(static_cast<unsigned>(ymd.month()))) << d;
    ASSERT_EQ(i.day, static_cast<int32_t>(static_cast<unsigned>(ymd.day()))) << d;
    ASSERT_EQ(i.weekday, static_cast<int32_t>(weekday{sys_days{days{d}}}.c_encoding()) + 1) << d;
    ASSERT_EQ(i.hour * 3600 + i.minute * 60 + i.second, 13 * 3600 + 7 * 60 + 9) << d;
  }
  // Beyond it, no wrap: 164 cycles of 400 years after 19 July 1936 (a Sunday).
  DateTime far = resolveDate(DataHora{local_seconds{local_days{year{1936} / 7 / 19} + days{146097 * 164}}});
  EXPECT_EQ(far.year, 67536);
  EXPECT_EQ(far.month, 7);
  EXPECT_EQ(far.day, 19);
  EXPECT_EQ(far.weekday, 1);
  // The extremes of the type convert (the sanitizer build checks the arithmetic).
  for (local_seconds t : {local_seconds::min(), local_seconds::max(), local_seconds{seconds{-1}}}) {
    DateTime i = resolveDate(DataHora{t});
    EXPECT_TRUE(i.month >= 1 && i.month <= 12 && i.day >= 1 && i.day <= 31 && i.hour >= 0 && i.hour <= 23);
  }
  EXPECT_EQ(resolveDate(DataHora{local_seconds{seconds{-1}}}).year, 1969);
}

// Runs `body` with the environment variable `name` set to `value` (unset for
// nullptr), restoring it after.
template <class F>
void withVariable(const char* name, const char* value, F body) {
  const char* old = std::getenv(name);
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (value) setenv(name, value, 1);
  else unsetenv(name);
  tzset();
  body();
  if (saved) setenv(name, saved->c_str(), 1);
  else unsetenv(name);
  tzset();
}

std::string asText(const DateTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%lld %02d:%02d:%02d", t.day, t.month, static_cast<long long>(t.year), t.hour,
                t.minute, t.second);
  return text;
}

TEST(DateArgument, IsoWithAZoneIsConvertedToLocalTime) {
  // A zone three hours behind UTC, with no summer time, named in POSIX form
  // so that no time-zone database is needed.
  withVariable("TZ", "BRT3", [] {
    struct Case {
      const char* text;
      const char* local;
    } cases[] = {
        {"2023-07-16T11:30:00Z", "16/7/2023 08:30:00"},
        {"2023-07-16t11:30z", "16/7/2023 08:30:00"},
        {"2023-07-16T13:30:00+02:00", "16/7/2023 08:30:00"},
        {"2023-07-16 06:30:00-0500", "16/7/2023 08:30:00"},
        {"2023-07-16T08:30-03", "16/7/2023 08:30:00"},
        {"2023-07-16T11:30:00.999Z", "16/7/2023 08:30:00"},
        {"2023-07-16T01:00:00Z", "15/7/2023 22:00:00"},
        {"2023-07-16T08:30:05", "16/7/2023 08:30:05"},  // no zone: already local
        {"2023-07-16T08:30:05,5", "16/7/2023 08:30:05"},
    };
    for (const auto& c : cases) EXPECT_EQ(asText(resolveDate(DataHora{std::string(c.text)})), c.local) << c.text;
    for (const char* bad : {"2023-07-16T08:30:00+2", "2023-07-16T08:30:00+02:60", "2023-07-16T08:30:00 Z",
                            "2023-07-16T08:30:00.", "2023-07-16T24:00:00Z", "2023-7-16", "2023-07-16TT08:30"}) {
      EXPECT_EQ(test::errorOf<RuntimeError>([&] { resolveDate(DataHora{std::string(bad)}); }), 13) << bad;
    }
  });
}

TEST(DateArgument, OmittedIsThePresentLocalTime) {
  // All seven fields come from one reading of the clock.
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t before = time(nullptr);
    DateTime t = resolveDate(std::nullopt);
    time_t after = time(nullptr);
    if (before != after) continue;  // a second boundary: read again
    struct tm local {};
    localtime_r(&before, &local);
    EXPECT_EQ(t.year, local.tm_year + 1900);
    EXPECT_EQ(t.month, local.tm_mon + 1);
    EXPECT_EQ(t.day, local.tm_mday);
    EXPECT_EQ(t.weekday, local.tm_wday + 1);
    EXPECT_EQ(t.hour, local.tm_hour);
    EXPECT_EQ(t.minute, local.tm_min);
    EXPECT_EQ(t.second, local.tm_sec);
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

// Runs `body` with LC_TIME set to `name`, restoring the environment after.
template <class F>
void withLocale(const char* name, F body) {
  const char* old = std::getenv("LC_ALL");
  std::string saved = old ? old : "";
  setenv("LC_ALL", name, 1);
  body();
  if (old) setenv("LC_ALL", saved.c_str(), 1);
  else unsetenv("LC_ALL");
}

TEST(DateArgument, RegionalFormatOfTheCLocale) {
  withLocale("C", [] {
    DateTime t = resolveDate(DataHora{std::string("02/29/08 17:05:09")});
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.year, 2008);
    EXPECT_EQ(t.hour, 17);
  });
}

// Builds locale `name` (e.g. "nl_NL") into a private directory, so that the
// machine's own configuration is left alone; the directory, or nothing with
// the reason in `reason` when no locale can be made here.
std::optional<std::filesystem::path> makeLocale(const char* name, std::string& reason) {
  namespace fs = std::filesystem;
  if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
    reason = "localedef is not installed";
    return std::nullopt;
  }
  fs::path dir = fs::temp_directory_path() / "vorn-locale-test";
  fs::create_directories(dir);
  const fs::path target = dir / (std::string(name) + ".UTF-8");
  std::string cmd = "localedef -i " + std::string(name) + " -f UTF-8 " + target.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 && !fs::exists(target / "LC_TIME")) {
    reason = std::string("the ") + name + " locale sources are not installed";
    return std::nullopt;
  }
  return dir;
}

TEST(DateArgument, RegionalFormatOfABrazilianLocale) {
  std::string reason;
  auto dir = makeLocale("pt_BR", reason);
  if (!dir) GTEST_SKIP() << reason;
  withVariable("LOCPATH", dir->c_str(), [] {
    withLocale("pt_BR.UTF-8", [] {
      DateTime t = resolveDate(DataHora{std::string("29/02/2008 17:05:09")});
      EXPECT_EQ(t.day, 29);
      EXPECT_EQ(t.month, 2);
      EXPECT_EQ(t.year, 2008);
      EXPECT_EQ(t.second, 9);
      EXPECT_EQ(toHex(dateFrame(1, DataHora{std::string("29/02/2008 17:05:09")})),
                "FE 01 05 07 29 02 08 60 17 05 09 5B F0");
    });
  });
}

TEST(DateArgument, RegionalFormsComeBeforeIso) {
  std::string reason;
  auto nl = makeLocale("nl_NL", reason);
  auto us = nl ? makeLocale("en_US", reason) : std::nullopt;
  if (!nl || !us) GTEST_SKIP() << reason;
  struct Case {
    const char* locale;
    const char* text;
    const char* instant;
  } cases[] = {
      // nl_NL: "%d-%m-%y" and "%T". ISO would read 16-07-23 as the year 16.
      {"nl_NL.UTF-8", "16-07-23", "16/7/2023 00:00:00"},
      {"nl_NL.UTF-8", "16-07-23 08:30:15", "16/7/2023 08:30:15"},
      {"nl_NL.UTF-8", "16-07-23 08:30", "16/7/2023 08:30:00"},
      {"nl_NL.UTF-8", "2023-07-16 08:30", "16/7/2023 08:30:00"},  // ISO still, after the regional forms
      // en_US: "%m/%d/%Y" and "%r" (12-hour clock).
      {"en_US.UTF-8", "07/16/2023 08:30:15 PM", "16/7/2023 20:30:15"},
      {"en_US.UTF-8", "07/16/2023", "16/7/2023 00:00:00"},
      {"en_US.UTF-8", "2023-07-16T20:30:15", "16/7/2023 20:30:15"},
      {"C", "07/16/23 20:30:15", "16/7/2023 20:30:15"},
  };
  withVariable("LOCPATH", nl->c_str(), [&] {
    for (const auto& c : cases)
      withLocale(c.locale, [&] {
        EXPECT_EQ(asText(resolveDate(DataHora{std::string(c.text)})), c.instant) << c.locale << " " << c.text;
      });
  });
}

TEST(DateArgument, TwoDigitYearsFollowTheAutomationWindow) {
  // A year of one or two digits in the regional short date: 00 to 29 are
  // 2000 to 2029, 30 to 99 are 1930 to 1999, whether the locale writes the
  // year with %y (C, nl_NL) or %Y (pt_BR, en_US). Four digits are taken as
  // written.
  std::string reason;
  auto dir = makeLocale("pt_BR", reason);
  if (dir && !makeLocale("nl_NL", reason)) dir.reset();
  if (dir && !makeLocale("en_US", reason)) dir.reset();
  if (!dir) GTEST_SKIP() << reason;
  struct Case {
    const char* locale;
    const char* text;
    const char* instant;
  } cases[] = {
      {"pt_BR.UTF-8", "16/07/00", "16/7/2000 00:00:00"},
      {"pt_BR.UTF-8", "16/07/29", "16/7/2029 00:00:00"},
      {"pt_BR.UTF-8", "16/07/30", "16/7/1930 00:00:00"},
      {"pt_BR.UTF-8", "16/07/99", "16/7/1999 00:00:00"},
      {"pt_BR.UTF-8", "16/07/23 08:30:15", "16/7/2023 08:30:15"},
      {"pt_BR.UTF-8", "16/07/5", "16/7/2005 00:00:00"},
      {"pt_BR.UTF-8", "16/07/0023", "16/7/23 00:00:00"},
      {"en_US.UTF-8", "7/16/00", "16/7/2000 00:00:00"},
      {"en_US.UTF-8", "7/16/29", "16/7/2029 00:00:00"},
      {"en_US.UTF-8", "7/16/30", "16/7/1930 00:00:00"},
      {"en_US.UTF-8", "7/16/99", "16/7/1999 00:00:00"},
      {"en_US.UTF-8", "7/16/23 08:30:15 PM", "16/7/2023 20:30:15"},
      {"nl_NL.UTF-8", "16-07-00", "16/7/2000 00:00:00"},
      {"nl_NL.UTF-8", "16-07-29", "16/7/2029 00:00:00"},
      {"nl_NL.UTF-8", "16-07-30", "16/7/1930 00:00:00"},
      {"nl_NL.UTF-8", "16-07-68", "16/7/1968 00:00:00"},
      {"nl_NL.UTF-8", "16-07-99 08:30", "16/7/1999 08:30:00"},
      {"C", "07/16/00", "16/7/2000 00:00:00"},
      {"C", "07/16/29", "16/7/2029 00:00:00"},
      {"C", "07/16/30 20:30:15", "16/7/1930 20:30:15"},
      {"C", "07/16/99", "16/7/1999 00:00:00"},
      {"C", "07/16/23", "16/7/2023 00:00:00"},
  };
  withVariable("LOCPATH", dir->c_str(), [&] {
    for (const auto& c : cases)
      withLocale(c.locale, [&] {
        EXPECT_EQ(asText(resolveDate(DataHora{std::string(c.text)})), c.instant) << c.locale << " " << c.text;
      });
    // What is sent: 2023 is set; 1930 is a year the frame cannot carry.
    withLocale("pt_BR.UTF-8", [] {
      EXPECT_EQ(toHex(dateFrame(32, DataHora{std::string("16/07/23 08:30:00")})),
                "FE 32 05 07 16 07 23 13 08 30 00 29 F0");
      EXPECT_EQ(errorOf(32, DataHora{std::string("16/07/30")}), 5);
    });
  });
}

TEST(DateArgument, AnIntegerSerialIsTheEqualDoubleSerial) {
  // Whole days from 30 December 1899, at 00:00, in every integer type a host
  // passes; the frame is that of the same serial as a double.
  struct Case {
    int64_t serial;
    const char* frame;
  } cases[] = {
      {36526, "FE 05 05 07 01 01 00 70 00 00 00 77 F0"},  // 1 January 2000
      {39507, "FE 05 05 07 29 02 08 60 00 00 00 44 F0"},  // 29 February 2008
      {45123, "FE 05 05 07 16 07 23 13 00 00 00 26 F0"},  // 16 July 2023
      {73050, "FE 05 05 07 31 12 99 53 00 00 00 6E F0"},  // 31 December 2099
      {73051, "FE 05 05 07 01 01 A0 64 00 00 00 43 F0"},  // 1 January 2100
  };
  for (const auto& c : cases) {
    const std::string asDouble = toHex(dateFrame(5, DataHora{static_cast<double>(c.serial)}));
    EXPECT_EQ(asDouble, c.frame) << c.serial;
    EXPECT_EQ(toHex(dateFrame(5, DataHora{c.serial})), asDouble) << c.serial;
    EXPECT_EQ(toHex(dateFrame(5, static_cast<int>(c.serial))), asDouble) << c.serial;
    EXPECT_EQ(toHex(dateFrame(5, static_cast<long>(c.serial))), asDouble) << c.serial;
    EXPECT_EQ(toHex(dateFrame(5, static_cast<long long>(c.serial))), asDouble) << c.serial;
  }
  // Outside the years 100 to 9999 where the double is; below 2000 not sendable.
  for (int64_t serial :
       {int64_t{-657435}, int64_t{2958466}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})
    EXPECT_EQ(errorOf(5, DataHora{serial}), 6) << serial;
  for (double serial : {-657435.0, 2958466.0}) EXPECT_EQ(errorOf(5, DataHora{serial}), 6) << serial;
  EXPECT_EQ(asText(resolveDate(DataHora{int64_t{-657434}})), "1/1/100 00:00:00");
  EXPECT_EQ(asText(resolveDate(DataHora{int64_t{2958465}})), "31/12/9999 00:00:00");
  EXPECT_EQ(asText(resolveDate(DataHora{int64_t{-1}})), "29/12/1899 00:00:00");
  EXPECT_EQ(errorOf(5, DataHora{36525}), 5);  // 31 December 1999
}

TEST(DateArgument, TheLocaleIsLookedUpOncePerEnvironment) {
  withLocale("C", [] {
    resolveDate(DataHora{std::string("2024-01-01")});
    const uint64_t before = localeLookups();
    for (int i = 0; i < 1000; ++i) resolveDate(DataHora{std::string("01/02/24 03:04:05")});
    EXPECT_EQ(localeLookups(), before);
    withLocale("POSIX", [] { resolveDate(DataHora{std::string("2024-01-01")}); });
    EXPECT_EQ(localeLookups(), before + 1) << "a changed environment is looked up again";
  });
}

}  // namespace
}  // namespace vorn::protocol
