#pragma once
// A subcommand that is one command: its method and argument letters come
// from the command's row in the command table, and what is typed for each
// argument from a short list of fields. The method's parameters are checked
// against the row's letters when it compiles, the fields against them when
// the subcommand is added.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <vorn/cVornDll.hpp>

#include "commands.hpp"
#include "commands/command_table.hpp"

namespace vornctl {

// One method argument after the clock, as parsed.
using Value = std::variant<int32_t, std::string>;
using Values = std::vector<Value>;

namespace rows {

// The index of the row of `method`; a name with no row does not compile.
consteval std::size_t indexOf(std::string_view method) {
  for (std::size_t i = 0; i < vorn::commands::table.size(); ++i)
    if (vorn::commands::table[i].method == method) return i;
  throw "no such command";
}

// A parameter of the C++ method: I an integer (or an enumeration), S a text.
template <typename T>
constexpr char letterOf() {
  return std::is_same_v<std::decay_t<T>, std::string> ? 'S' : 'I';
}

// Whether the parameters after the clock fit the row's letters after its
// 'i': 7 is seven integers, F sixteen; s, t and o are texts.
template <typename... A>
consteval bool matches(std::string_view letters) {
  constexpr char params[] = {letterOf<A>()..., '\0'};
  std::size_t p = 0;
  for (char c : letters.substr(1)) {
    int count = c == '7' ? 7 : c == 'F' ? 16 : 1;
    char want = c == 's' || c == 't' || c == 'o' ? 'S' : c == 'i' || c == '7' || c == 'F' ? 'I' : '?';
    for (int k = 0; k < count; ++k, ++p)
      if (p >= sizeof...(A) || params[p] != want) return false;
  }
  return p == sizeof...(A);
}

template <typename T>
T take(const Values& v, std::size_t i) {
  if constexpr (std::is_same_v<T, std::string>) return std::get<std::string>(v[i]);
  else return static_cast<T>(std::get<int32_t>(v[i]));
}

template <auto M>
struct Method;
template <typename... A, void (vorn::cVornDll::*M)(int32_t, A...)>
struct Method<M> {
  template <std::size_t Row>
  static constexpr bool fits = matches<A...>(vorn::commands::table[Row].arguments);
  static void call(vorn::cVornDll& c, int32_t clock, const Values& v) {
    callWith(c, clock, v, std::index_sequence_for<A...>{});
  }
  template <std::size_t... I>
  static void callWith(vorn::cVornDll& c, int32_t clock, const Values& v, std::index_sequence<I...>) {
    (c.*M)(clock, take<std::decay_t<A>>(v, I)...);
  }
};

}  // namespace rows

// A command's row and a call of its method with the parsed values.
struct RowCall {
  const vorn::commands::Command* row = nullptr;
  void (*call)(vorn::cVornDll&, int32_t, const Values&) = nullptr;
};

template <std::size_t Row, auto M>
constexpr RowCall rowCall() {
  static_assert(rows::Method<M>::template fits<Row>, "the method's parameters do not fit its row's argument letters");
  return {&vorn::commands::table[Row], &rows::Method<M>::call};
}

// The row of method `m` and a call of it: a name with no row does not compile.
#define VORNCTL_ROW(m) ::vornctl::rowCall<::vornctl::rows::indexOf(#m), &::vorn::cVornDll::m>()

// What is typed for one or more of the method's arguments.
struct Field {
  enum Shape {
    Number,         // an integer in [low, high]                       i
    Choice,         // a name from `names`, or its number              i
    Flag,           // present: `on`, absent: `off`                    i
    MessageNumber,  // 0 to 21, 80 to 99                               i
    HourMinute,     // HH:MM: hour, minute                             ii
    DayMonth,       // DD/MM: day, month                               ii
    Digits,         // exactly `low` digits                            s
    Text,           // display text, at most 16 characters             t
    Numbers,        // `high`... seven integers in [low, 99]           7
    Windows,        // one to four HH:MM-HH:MM: sixteen integers       F
    Weekdays,       // mon,...,sun: seven on/off                       7
  };
  Shape shape;
  const char* name;  // "value" a required argument, "--digits" an option
  const char* help;
  int low = 0, high = 0;
  const std::map<std::string, int>* names = nullptr;
  const char* initial = nullptr;  // an option's default as typed
  int on = 1, off = 0;

  // The row letters the field fills.
  std::string_view letters() const;
};

Field number(const char* name, const char* help, int low, int high, const char* initial = nullptr);
Field choice(const char* name, const char* help, const std::map<std::string, int>& names,
             const char* initial = nullptr);
Field flag(const char* name, const char* help, int on, int off);
Field messageNumber(const char* name, const char* help);
Field hourMinute(const char* name, const char* help);
Field dayMonth(const char* name, const char* help);
Field digits(const char* name, const char* help, int count);
Field text(const char* name, const char* help);
Field sevenNumbers(const char* name, const char* help, int low, int high);
Field windows(const char* name, const char* help);
Field weekdays(const char* name, const char* help, const char* initial);

// A subcommand of one command to one clock.
struct RowCommand {
  using Confirm = std::function<std::string(int clock, const Values&)>;
  using Check = std::function<void(const Values&)>;
  RowCommand() = default;
  RowCommand(RowCall c, std::vector<Field> f = {}, std::vector<std::size_t> o = {}, Confirm q = {}, Check k = {})
      : call(c), fields(std::move(f)), order(std::move(o)), confirm(std::move(q)), check(std::move(k)) {}

  RowCall call;
  std::vector<Field> fields;       // in command-line order, after the clock
  std::vector<std::size_t> order;  // the fields in the method's argument order, when that differs
  Confirm confirm;                 // a destructive command's question; empty for none
  Check check;                     // a rule across fields; throws a Failure
};

// Adds the clock, the fields and the callback that plans the command to
// `sub`, named `path` in the output; `c` (a table entry) outlives the app. A std::logic_error if the fields do not
// fill the row's arguments, or the row is not one a subcommand can send as
// it is (a collection, whose records `collect` reads, or a password).
void addRowCommand(CLI::App* sub, const std::string& path, Plan& plan, const RowCommand& c);

}  // namespace vornctl
