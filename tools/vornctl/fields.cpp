/*
 * Turns typed text into values and refuses whatever does not have the expected shape. The parsers
 * return nothing on a mismatch, and the validators for dates, times, days and guard times call the
 * matching parser and turn that into a message, so checking and later parsing follow one rule.
 * CLI11 takes an empty message as acceptance. Two small helpers read the digits beneath these
 * parsers, and a separate function suggests the closest known name for a mistyped one. Nothing is
 * kept between calls.
 */
#include "fields.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <vornsim/simulator.hpp>

#include "records.hpp"

namespace vornctl {

namespace {

// A number of exactly `width` digits (any width if 0).
std::optional<int> number(std::string_view t, std::size_t width = 0) {
  // At most nine digits means at most 999999999, which fits an int, so the conversion below cannot
  // overflow and its result needs no check.
  if (t.empty() || (width && t.size() != width) || t.size() > 9) return std::nullopt;
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// Two numbers of two digits around a separator.
std::optional<std::pair<int, int>> pair(std::string_view t, char sep) {
  // The length is tested before t[2] is read. "05/12" gives 5 and 12, while "5/12" is refused:
  // both sides need their leading zero.
  if (t.size() != 5 || t[2] != sep) return std::nullopt;
  auto a = number(t.substr(0, 2), 2), b = number(t.substr(3), 2);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// `month` must be 1 to 12, as it indexes the table directly; dayMonth tests that first.
int daysIn(int month) {
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // a holiday on 29/02 is kept
  return days[month - 1];
}

const char* const DayNames[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

CLI::Validator check(std::function<std::string(const std::string&)> f, std::string description) {
  // CLI11 hands the validator a text it may rewrite. Passing it on as const means the checks built
  // here leave it as typed; Choice builds its own validator because it does rewrite it.
  return CLI::Validator([f = std::move(f)](std::string& t) { return f(t); }, std::move(description));
}

}  // namespace

CLI::Validator Digits(std::size_t n) {
  return check(
      [n](const std::string& t) -> std::string {
        bool ok = t.size() == n && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok) return {};
        return "must be exactly " + std::to_string(n) + " digits 0-9, not \"" + t + "\"";
      },
      std::to_string(n) + " DIGITS");
}

CLI::Validator Choice(const std::map<std::string, int>& names) {
  return CLI::Validator(
      [names](std::string& t) -> std::string {
        // A known name is replaced by its number, so what CLI11 converts afterwards is numeric.
        // The match is exact, including case.
        auto it = names.find(t);
        if (it != names.end()) {
          t = std::to_string(it->second);
          return {};
        }
        // A number is accepted if it equals one of the listed values and stays as typed, so "07"
        // passes where 7 is listed.
        auto n = number(t);
        for (const auto& [name, v] : names)
          if (n && *n == v) return {};
        std::string list;
        for (const auto& [name, v] : names) list += (list.empty() ? "" : ", ") + name + " (" + std::to_string(v) + ")";
        return "\"" + t + "\" is not one of: " + list;
      },
      "NAME");
}

CLI::Validator Addresses() {
  return check(
      [](const std::string& t) -> std::string {
        try {
          // Called for its exception alone; the parsed result is dropped, and addresses() parses
          // the text again later.
          vornsim::parseAddresses(t);
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
        return {};
      },
      "ADDRESSES");
}

CLI::Validator RecordLayout() {
  return check(
      [](const std::string& t) -> std::string {
        std::string why;
        return parseLayout(t, &why) ? std::string() : why;
      },
      "LAYOUT");
}

std::vector<int> addresses(const std::string& text) {
  // Text that has not been through the validator can throw std::invalid_argument here.
  auto s = vornsim::parseAddresses(text);
  return {s.begin(), s.end()};
}

std::optional<std::pair<int, int>> dayMonth(const std::string& text) {
  auto p = pair(text, '/');
  // The month is tested before daysIn is called, and the order matters because that call indexes
  // an array. 31/04 is refused and 29/02 accepted.
  if (!p || p->second < 1 || p->second > 12 || p->first < 1 || p->first > daysIn(p->second)) return std::nullopt;
  return p;
}

std::optional<std::pair<int, int>> hourMinute(const std::string& text) {
  auto p = pair(text, ':');
  // number() takes digits alone, so neither part can be negative and the upper limits are enough.
  if (!p || p->first > 23 || p->second > 59) return std::nullopt;
  return p;
}

std::optional<std::array<int, 4>> timeWindow(const std::string& text) {
  // Eleven characters are two times of five around the dash: "08:00-17:30" gives 8, 0, 17, 30. The
  // two times are not compared, so "22:00-06:00" is accepted too.
  if (text.size() != 11 || text[5] != '-') return std::nullopt;
  auto a = hourMinute(text.substr(0, 5)), b = hourMinute(text.substr(6));
  if (!a || !b) return std::nullopt;
  return std::array{a->first, a->second, b->first, b->second};
}

std::optional<std::array<bool, 7>> weekdays(const std::string& text) {
  std::array<bool, 7> r{};
  std::string_view rest = text;
  if (rest.empty()) return std::nullopt;
  // Each pass takes the name up to the next comma. "mon,wed" sets places 0 and 2; a repeated day
  // sets the same place again. A trailing or doubled comma leaves an empty name, which matches no
  // day and refuses the whole text.
  for (;;) {
    auto comma = rest.find(',');
    auto name = rest.substr(0, comma);
    auto it = std::find(std::begin(DayNames), std::end(DayNames), name);
    if (it == std::end(DayNames)) return std::nullopt;
    r[static_cast<std::size_t>(it - std::begin(DayNames))] = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return r;
}

std::optional<std::chrono::local_seconds> instant(const std::string& text) {
  using namespace std::chrono;
  // YYYY-MM-DD, then optionally a space or T and HH:MM, then optionally :SS.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
  // The length test above guarantees at least 10 characters, so the fixed positions of the date
  // exist.
  auto y = number(std::string_view(text).substr(0, 4), 4);
  if (!y || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto m = number(std::string_view(text).substr(5, 2), 2), d = number(std::string_view(text).substr(8, 2), 2);
  if (!m || !d || *y < 2000 || *y > 2099) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Catches what the digit checks let through, such as month 13 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  if (text.size() > 10) {
    if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
    auto hm = hourMinute(text.substr(11, 5));
    if (!hm) return std::nullopt;
    h = hm->first, mi = hm->second;
    if (text.size() == 19) {
      auto sec = number(std::string_view(text).substr(17, 2), 2);
      if (text[16] != ':' || !sec || *sec > 59) return std::nullopt;
      s = *sec;
    }
  }
  // A local time with no zone attached. A date alone means midnight, and HH:MM alone means second
  // 0.
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

std::optional<std::pair<int, int>> guardTimes(const std::string& text) {
  auto comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  // A second comma ends up in the right-hand part and is refused there as a non-digit, and so is a
  // space: "5,10" passes, "5, 10" does not.
  auto tx = number(std::string_view(text).substr(0, comma)), rx = number(std::string_view(text).substr(comma + 1));
  if (!tx || !rx || *tx > 1000 || *rx > 1000) return std::nullopt;
  return std::pair{*tx, *rx};
}

std::size_t displayLength(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    auto c = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the length of a UTF-8 sequence; a byte that cannot
    // start one counts as length 1.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The length is checked against the end of the text before the continuation bytes are read. If
    // the sequence is cut short or broken, just one byte is consumed, and the next pass judges the
    // following byte afresh. The bytes 42 C3 89 count as 2 characters; 42 C3 also counts as 2.
    bool whole = i + len <= text.size();
    for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
    i += whole ? len : 1;
  }
  return n;
}

CLI::Validator DayMonth() {
  return check(
      [](const std::string& t) -> std::string {
        return dayMonth(t) ? "" : "\"" + t + "\" is not a date: DD/MM, month 01 to 12, a day the month has";
      },
      "DD/MM");
}

CLI::Validator HourMinute() {
  return check(
      [](const std::string& t) -> std::string {
        return hourMinute(t) ? "" : "\"" + t + "\" is not a time: HH:MM, 00:00 to 23:59";
      },
      "HH:MM");
}

CLI::Validator TimeWindow() {
  return check(
      [](const std::string& t) -> std::string {
        return timeWindow(t) ? "" : "\"" + t + "\" is not a window: HH:MM-HH:MM, times 00:00 to 23:59";
      },
      "HH:MM-HH:MM");
}

CLI::Validator Weekdays() {
  return check(
      [](const std::string& t) -> std::string {
        return weekdays(t) ? "" : "\"" + t + "\" is not a list of days: one or more of mon,tue,wed,thu,fri,sat,sun";
      },
      "DAYS");
}

CLI::Validator DisplayText() {
  return check(
      [](const std::string& t) -> std::string {
        auto n = displayLength(t);
        return n <= 16 ? "" : "has " + std::to_string(n) + " characters: the display shows at most 16";
      },
      "TEXT");
}

CLI::Validator MessageNumber() {
  return check(
      [](const std::string& t) -> std::string {
        auto n = number(t);
        return n && (*n <= 21 || (*n >= 80 && *n <= 99)) ? ""
                                                         : "\"" + t + "\" is not a message number: 0 to 21 or 80 to 99";
      },
      "NUMBER");
}

CLI::Validator Instant() {
  return check(
      [](const std::string& t) -> std::string {
        return instant(t) ? ""
                          : "\"" + t +
                                "\" is not an instant: YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS, "
                                "years 2000 to 2099";
      },
      "INSTANT");
}

CLI::Validator GuardTimes() {
  return check(
      [](const std::string& t) -> std::string {
        return guardTimes(t) ? "" : "\"" + t + "\" is not TX,RX: two times in ms, 0 to 1000 each";
      },
      "TX,RX");
}

std::string nearest(const std::string& typed, const std::vector<std::string>& names) {
  std::string best;
  // The limit grows with the typed length: up to 2 edits for 8 letters or fewer, 3 for 9 to 11.
  // Names further away are not suggested.
  std::size_t bestDistance = std::max<std::size_t>(2, typed.size() / 3) + 1;
  for (const auto& name : names) {
    // Levenshtein distance, one row at a time.
    std::vector<std::size_t> row(name.size() + 1);
    for (std::size_t j = 0; j <= name.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= typed.size(); ++i) {
      // `diagonal` is the previous row's value one column to the left. Since the row is
      // overwritten in place, each old value is saved in `up` before it is replaced.
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= name.size(); ++j) {
        std::size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (typed[i - 1] == name[j - 1] ? 0 : 1)});
        diagonal = up;
      }
    }
    // An abbreviation counts as distance 1 whatever is missing: "hol" is 5 edits from "holidays"
    // and would otherwise be out of reach.
    bool prefix = !typed.empty() && name.rfind(typed, 0) == 0;
    std::size_t d = prefix ? 1 : row[name.size()];
    // Strictly less, so on a tie the earlier name in the list stays.
    if (d < bestDistance) bestDistance = d, best = name;
  }
  return best;
}

}  // namespace vornctl
