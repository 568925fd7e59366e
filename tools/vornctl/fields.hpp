#pragma once
// What a person may type for each field, checked before anything is sent:
// a parser per field shape, and a CLI11 validator built on it whose message
// names what is accepted. The parsers take only text the validator accepted.

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace vornctl {

// Exactly `n` digits 0-9. Not for a password: its message repeats the value.
CLI::Validator Digits(std::size_t n);
// A name from `names`, or one of their numbers; turned into the number.
CLI::Validator Choice(const std::map<std::string, int>& names);
// Clock addresses 0 to 32: "5", "1,2", "1-4".
CLI::Validator Addresses();
CLI::Validator DayMonth();       // DD/MM, a day the month has
CLI::Validator HourMinute();     // HH:MM, 00:00 to 23:59
CLI::Validator TimeWindow();     // HH:MM-HH:MM
CLI::Validator Weekdays();       // mon,tue,...,sun
CLI::Validator DisplayText();    // at most 16 characters
CLI::Validator MessageNumber();  // 0 to 21, 80 to 99
CLI::Validator Instant();        // YYYY-MM-DD[ HH:MM[:SS]], years 2000 to 2099
CLI::Validator GuardTimes();     // TX,RX in ms, 0 to 1000 each
CLI::Validator RecordLayout();   // "seq:6 date:DDMMYY ..." (records.hpp)

std::vector<int> addresses(const std::string& text);
std::optional<std::pair<int, int>> dayMonth(const std::string& text);
std::optional<std::pair<int, int>> hourMinute(const std::string& text);
std::optional<std::array<int, 4>> timeWindow(const std::string& text);
// Monday to Sunday: true where it is listed.
std::optional<std::array<bool, 7>> weekdays(const std::string& text);
std::optional<std::chrono::local_seconds> instant(const std::string& text);
std::optional<std::pair<int, int>> guardTimes(const std::string& text);

// Characters of a text as the display counts them: a UTF-8 sequence is one,
// and so is each byte that is not part of one.
std::size_t displayLength(const std::string& text);

// The name in `names` nearest to `typed`, or empty if none is near.
std::string nearest(const std::string& typed, const std::vector<std::string>& names);

}  // namespace vornctl
