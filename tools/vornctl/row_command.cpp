/*
 * Builds a CLI11 subcommand from a RowCommand. Each field becomes an option or a positional
 * argument whose parsed value lands in a Slot, and the callback turns the slots into one flat list
 * of values in the method's order. The fields' letters are compared with the row when the
 * subcommand is added, so a table entry that does not fit throws before anything is parsed. The
 * callback only fills the plan; the command itself goes out when plan.work is run with a Session.
 */
#include "row_command.hpp"

#include <memory>
#include <stdexcept>

#include "fields.hpp"

namespace vornctl {

// The letters must agree with what append() pushes for the same shape: one value for "i", "s" or
// "t", two for "ii", seven for "7", sixteen for "F". The method's parameters are later taken from
// the list by position, so a difference would shift all that follow.
std::string_view Field::letters() const {
  switch (shape) {
    case Number:
    case Choice:
    case Flag:
    case MessageNumber: return "i";
    case HourMinute:
    case DayMonth: return "ii";
    case Digits: return "s";
    case Text: return "t";
    case Numbers:
    case Weekdays: return "7";
    case Windows: return "F";
  }
  return "?";
}

Field number(const char* name, const char* help, int low, int high, const char* initial) {
  return {.shape = Field::Number, .name = name, .help = help, .low = low, .high = high, .initial = initial};
}
Field choice(const char* name, const char* help, const std::map<std::string, int>& names, const char* initial) {
  return {.shape = Field::Choice, .name = name, .help = help, .names = &names, .initial = initial};
}
Field flag(const char* name, const char* help, int on, int off) {
  return {.shape = Field::Flag, .name = name, .help = help, .on = on, .off = off};
}
Field messageNumber(const char* name, const char* help) {
  return {.shape = Field::MessageNumber, .name = name, .help = help};
}
Field hourMinute(const char* name, const char* help) {
  return {.shape = Field::HourMinute, .name = name, .help = help};
}
Field dayMonth(const char* name, const char* help) { return {.shape = Field::DayMonth, .name = name, .help = help}; }
// The count goes in both bounds; addField() reads `low`.
Field digits(const char* name, const char* help, int count) {
  return {.shape = Field::Digits, .name = name, .help = help, .low = count, .high = count};
}
Field text(const char* name, const char* help) { return {.shape = Field::Text, .name = name, .help = help}; }
Field sevenNumbers(const char* name, const char* help, int low, int high) {
  return {.shape = Field::Numbers, .name = name, .help = help, .low = low, .high = high};
}
Field windows(const char* name, const char* help) { return {.shape = Field::Windows, .name = name, .help = help}; }
Field weekdays(const char* name, const char* help, const char* initial) {
  return {.shape = Field::Weekdays, .name = name, .help = help, .initial = initial};
}

namespace {

// What the command line leaves for one field.
struct Slot {
  // The field's shape decides which member is used; the others keep their defaults.
  int number = 0;
  bool on = false;
  std::string text;
  std::vector<int> numbers;
  std::vector<std::string> texts;
};

// The name alone decides: "--digits" is an option, "value" a positional argument, which addField()
// makes required.
bool isOption(const Field& f) { return f.name[0] == '-'; }

void addField(CLI::App* sub, const Field& f, Slot& s) {
  CLI::Option* o = nullptr;
  switch (f.shape) {
    case Field::Number:
      // The default goes into the slot first: it is the value used when the option is not typed,
      // and capture_default_str() below reads it from there for the help.
      if (f.initial) s.number = std::stoi(f.initial);
      o = sub->add_option(f.name, s.number, f.help)->check(CLI::Range(f.low, f.high));
      break;
    case Field::Choice:
      if (f.initial) s.number = f.names->at(f.initial);
      o = sub->add_option(f.name, s.number, f.help)->transform(Choice(*f.names));
      break;
    // Returns before the code for required arguments and defaults, since an absent flag is a value
    // too: append() sends `off` for it.
    case Field::Flag: sub->add_flag(f.name, s.on, f.help); return;
    case Field::MessageNumber: o = sub->add_option(f.name, s.number, f.help)->check(MessageNumber()); break;
    case Field::HourMinute: o = sub->add_option(f.name, s.text, f.help)->check(HourMinute()); break;
    case Field::DayMonth: o = sub->add_option(f.name, s.text, f.help)->check(DayMonth()); break;
    case Field::Digits:
      o = sub->add_option(f.name, s.text, f.help)->check(Digits(static_cast<std::size_t>(f.low)));
      break;
    case Field::Text: o = sub->add_option(f.name, s.text, f.help)->check(DisplayText()); break;
    case Field::Numbers:
      o = sub->add_option(f.name, s.numbers, f.help)->expected(7)->check(CLI::Range(f.low, f.high));
      break;
    // Takes any number of windows; the limit of four is kept in append().
    case Field::Windows: o = sub->add_option(f.name, s.texts, f.help)->check(TimeWindow()); break;
    case Field::Weekdays:
      s.text = f.initial;
      o = sub->add_option(f.name, s.text, f.help)->check(Weekdays());
      break;
  }
  if (!isOption(f)) o->required();
  else if (f.shape == Field::Choice) o->default_str(f.initial);
  else if (f.initial) o->capture_default_str();
}

// The field's values, in the method's order.
void append(const Field& f, const Slot& s, Values& v) {
  switch (f.shape) {
    case Field::Number:
    case Field::Choice:
    case Field::MessageNumber: v.emplace_back(int32_t{s.number}); return;
    case Field::Flag: v.emplace_back(int32_t{s.on ? f.on : f.off}); return;
    case Field::HourMinute: {
      // The dereference has no fallback: the text must have passed the check set in addField().
      auto hm = *hourMinute(s.text);
      v.emplace_back(int32_t{hm.first});
      v.emplace_back(int32_t{hm.second});
      return;
    }
    case Field::DayMonth: {
      auto dm = *dayMonth(s.text);
      v.emplace_back(int32_t{dm.first});
      v.emplace_back(int32_t{dm.second});
      return;
    }
    case Field::Digits:
    case Field::Text: v.emplace_back(s.text); return;
    case Field::Numbers:
      for (int n : s.numbers) v.emplace_back(int32_t{n});
      return;
    case Field::Windows: {
      if (s.texts.size() > 4)
        throw Failure{ExitBadArguments,
                      std::string(f.name) + ": " + std::to_string(s.texts.size()) + " given, a shift has 1 to 4"};
      // The array starts at zero and is pushed whole, so the method gets sixteen integers however
      // many windows were typed: two windows fill places 0 to 7, and 8 to 15 stay 0.
      std::array<int32_t, 16> times{};
      for (std::size_t i = 0; i < s.texts.size(); ++i) {
        auto w = *timeWindow(s.texts[i]);
        for (std::size_t k = 0; k < 4; ++k) times[i * 4 + k] = w[k];
      }
      for (int32_t t : times) v.emplace_back(t);
      return;
    }
    case Field::Weekdays: {
      const auto days = *weekdays(s.text);
      for (bool day : days) v.emplace_back(int32_t{day ? vorn::Ligado : vorn::Desligado});
      return;
    }
  }
}

}  // namespace

void addRowCommand(CLI::App* sub, const std::string& path, Plan& plan, const RowCommand& c) {
  const auto& row = *c.call.row;
  // The row's letters begin with the clock's "i", which no field stands for. A number and an hour
  // and minute after it give "i" + "i" + "ii" = "iiii".
  std::string letters = "i";
  // `order[i]` is the index of the field that fills place i: with order {1, 0} the second field
  // typed is sent first. An order that is not empty needs an entry for every field.
  for (std::size_t i = 0; i < c.fields.size(); ++i) letters += c.fields[c.order.empty() ? i : c.order[i]].letters();
  if (letters != row.arguments)
    throw std::logic_error(path + ": the fields give \"" + letters + "\", " + std::string(row.method) + " takes \"" +
                           std::string(row.arguments) + "\"");
  if (row.kind == vorn::commands::Kind::Collection || row.secret.count > 0)
    throw std::logic_error(path + ": " + std::string(row.method) + " needs a subcommand of its own");

  struct State {
    int clock = 0;
    std::vector<Slot> slots;
  };
  // The options write into the slots after this function has returned; the callback's copy of the
  // pointer keeps them alive.
  auto state = std::make_shared<State>();
  state->slots.resize(c.fields.size());  // sized once: the options hold references into it
  clockArgument(sub, state->clock);
  for (std::size_t i = 0; i < c.fields.size(); ++i) addField(sub, c.fields[i], state->slots[i]);

  // `plan` and `c` are held by reference, so both must still exist when the command line is
  // parsed.
  sub->callback([&plan, &c, path, state] {
    Values values;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      std::size_t k = c.order.empty() ? i : c.order[i];
      append(c.fields[k], state->slots[k], values);
    }
    // Runs before the plan is touched, so a Failure thrown here leaves no question and no work
    // behind. It sees the values in the method's order, not as typed.
    if (c.check) c.check(values);
    const int clock = state->clock;
    if (c.confirm) plan.confirm = c.confirm(clock, values);
    // The clock and values are copied, so the work no longer depends on the slots.
    plan.work = [&c, path, clock, values](Session& s) {
      // The call holds the command in two forms: a function that runs the method on a line, and
      // below the same values as JSON, in the order namedArguments() expects. The function refers
      // to this lambda's copies, so it must not be kept after the lambda's end.
      Call call{std::string(c.call.row->method), {}, [&](vorn::cVornDll& line) { c.call.call(line, clock, values); }};
      for (const auto& v : values) std::visit([&](const auto& x) { call.args.emplace_back(x); }, v);
      return s.command(path, clock, call);
    };
  });
}

}  // namespace vornctl
