/*
 * Turns a layout text into a checked list of fields, then uses that list to cut a record's digits
 * into named values. parseLayout() fixes the widths and the pattern letters that decode() relies
 * on. decode() and sequenceField() walk the fields in order and add up their widths to find where
 * a field starts, so field order is digit order.
 */
#include "layout.hpp"

#include <algorithm>
#include <sstream>

namespace vorn::layout {

namespace {

bool allDigits(const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; }

// Case tells the two kinds apart: M is a month, m a minute.
bool isDatePattern(const std::string& p) { return p.find_first_of("DMY") != std::string::npos; }

// One letter's digits out of a pattern's value ("DDMMYY", "251226", 'M' -> "12").
std::string part(const std::string& pattern, const std::string& value, char letter) {
  // Needs a value at least as long as the pattern; decode() cuts it to the field's width, which
  // for a pattern is its length.
  std::string r;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == letter) r += value[i];
  return r;
}

}  // namespace

std::optional<Layout> parseLayout(const std::string& text, std::string* why) {
  auto fail = [&](const std::string& m) -> std::optional<Layout> {
    if (why) *why = m;
    return std::nullopt;
  };
  Layout l;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    auto colon = item.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size())
      return fail("\"" + item + "\" is not NAME:DIGITS or NAME:PATTERN");
    Layout::Field f{item.substr(0, colon), item.substr(colon + 1), 0};
    if (allDigits(f.pattern)) {
      // Four or more digits become "0", which the range check below refuses, so stoul() never
      // meets a number too large for it.
      f.width = std::stoul(f.pattern.size() > 3 ? "0" : f.pattern);
      f.pattern.clear();
      if (f.width < 1 || f.width > 64) return fail("\"" + item + "\": a field has 1 to 64 digits");
    } else {
      if (f.pattern.find_first_not_of("DMYhms") != std::string::npos)
        return fail("\"" + item + "\": a pattern is made of D, M, Y (date) or h, m, s (time)");
      bool date = isDatePattern(f.pattern), time = f.pattern.find_first_of("hms") != std::string::npos;
      if (date && time) return fail("\"" + item + "\": a pattern is a date or a time, not both");
      // Letters are counted, not their order, so YYYYMMDD passes as well as DDMMYY; part() picks
      // them out wherever they stand.
      auto count = [&](char c) { return std::count(f.pattern.begin(), f.pattern.end(), c); };
      if (date && (count('D') != 2 || count('M') != 2 || (count('Y') != 2 && count('Y') != 4)))
        return fail("\"" + item + "\": a date has DD, MM and YY or YYYY");
      if (time && (count('h') != 2 || count('m') != 2 || (count('s') != 0 && count('s') != 2)))
        return fail("\"" + item + "\": a time has hh, mm and perhaps ss");
      f.width = f.pattern.size();
    }
    for (const auto& g : l.fields)
      if (g.name == f.name && f.name != "-") return fail("field \"" + f.name + "\" is named twice");
    l.width += f.width;
    l.fields.push_back(std::move(f));
  }
  if (l.fields.empty()) return fail("no field given");
  return l;
}

Decoded decode(const Layout& layout, const std::string& digits) {
  Decoded d;
  // With the lengths equal, the widths add up to the record's end and substr() below stays inside
  // it.
  d.fits = digits.size() == layout.width;
  if (!d.fits) return d;
  std::size_t at = 0;
  std::string date, time;
  for (const auto& f : layout.fields) {
    std::string v = digits.substr(at, f.width);
    at += f.width;
    if (f.name == "-") continue;
    if (!f.pattern.empty() && isDatePattern(f.pattern) && date.empty()) {
      std::string y = part(f.pattern, v, 'Y');
      // A two-digit year is taken as 20YY: 251226 under DDMMYY gives 2026-12-25.
      date = (y.size() == 2 ? "20" + y : y) + "-" + part(f.pattern, v, 'M') + "-" + part(f.pattern, v, 'D');
    } else if (!f.pattern.empty() && time.empty()) {
      std::string s = part(f.pattern, v, 's');
      time = part(f.pattern, v, 'h') + ":" + part(f.pattern, v, 'm') + ":" + (s.empty() ? "00" : s);
    }
    d.fields.emplace_back(f.name, std::move(v));
  }
  if (!date.empty() && !time.empty()) d.timestamp = date + "T" + time;
  return d;
}

// Fields before it count towards the offset, skipped ones too: "-:2 seq:6" gives offset 2, width
// 6. A "seq" that is a pattern or wider than 18 digits gives nothing.
std::optional<Span> sequenceField(const Layout& layout) {
  std::size_t at = 0;
  for (const auto& f : layout.fields) {
    if (f.name == "seq" && f.pattern.empty() && f.width <= 18) return Span{at, f.width};
    at += f.width;
  }
  return std::nullopt;
}

}  // namespace vorn::layout
