/*
 * Turns the live views of the lines and a summary read from the store into two reports: a JSON
 * document, and metrics in the Prometheus text format. Both go through askStore(), which turns a
 * StorageError into a text, so the live part is still reported while the store is failing. The
 * JSON asks for the local day, the last 24 hours and the latest records, and gives each terminal
 * one state; the metrics ask just for each terminal's latest. No state is kept between calls, and
 * the caller passes in the current time.
 */
#include "summary.hpp"

#include <time.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include <vorn/version.hpp>

namespace vornd {

namespace {

constexpr int64_t kHourMs = 3600000;

// The longest format used here gives 19 characters, well within the buffer. localtime_r fills the
// caller's own tm, so concurrent calls do not share a result.
std::string localText(int64_t ms, const char* format) {
  time_t t = static_cast<time_t>(ms / 1000);
  tm lt{};
  localtime_r(&t, &lt);
  char b[32];
  std::strftime(b, sizeof b, format, &lt);
  return b;
}

// The start of the local day or hour holding `ms`, `days` days later.
int64_t localStart(int64_t ms, bool day, int days = 0) {
  time_t t = static_cast<time_t>(ms / 1000);
  tm lt{};
  localtime_r(&t, &lt);
  if (day) lt.tm_hour = 0;
  lt.tm_min = lt.tm_sec = 0;
  // mktime normalizes a day past the month's end: 31 January plus 1 becomes 1 February. Stepping
  // the calendar rather than adding 24 hours gives the right midnight when a clock change makes
  // the day 23 or 25 hours long.
  lt.tm_mday += days;
  // Has mktime work out whether summer time applies at the new time, which may differ from what
  // localtime_r found for `ms`.
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt)) * 1000;
}

// A stored punch time ("YYYY-MM-DDTHH:MM:SS", local) as Unix ms; 0 when it
// is not one.
int64_t punchMs(const std::string& iso) {
  tm lt{};
  int n = 0;
  // %n stores how many characters were read and does not count as a conversion. Six conversions
  // with n equal to the length rule out trailing text: a time with a "Z" after it reads 19 of 20
  // characters and gives 0, as does an empty string.
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &lt.tm_year, &lt.tm_mon, &lt.tm_mday, &lt.tm_hour,
                  &lt.tm_min, &lt.tm_sec, &n) != 6 ||
      static_cast<std::size_t>(n) != iso.size())
    return 0;
  // tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. The text carries no
  // offset, so mktime is left to decide on summer time.
  lt.tm_year -= 1900;
  lt.tm_mon -= 1;
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt)) * 1000;
}

// Part minutes are dropped. 119 minutes stay "119 min", while 7500000 ms, or 125 minutes, become
// "2 h 5 min".
std::string minutes(int64_t ms) {
  int64_t m = ms / 60000;
  if (m < 120) return std::to_string(m) + " min";
  return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

// A terminal with no contact at all is silent whatever the threshold. Otherwise the age must
// exceed it: with 60 s, a contact 60000 ms old is not silent yet and one 60001 ms old is.
bool isSilent(const Config& c, const TerminalView& t, int64_t now) {
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(c.silent_after).count();
  return t.stats.last_contact_ms == 0 || now - t.stats.last_contact_ms > after;
}

// A backlog equal to the warning already counts. The first test turns the check off at 0; without
// it a terminal with an empty backlog would be behind.
bool isBehind(const Config& c, const TerminalView& t) {
  return c.backlog_warning > 0 && t.backlog >= c.backlog_warning;
}

// What the store says, or why it could not say it.
struct Stored {
  std::optional<StoreSummary> summary;
  std::string error;
  // Points into summary->terminals, so that vector must stay unchanged while the map is used.
  // Moving a Stored keeps the pointers good, as the elements stay where they are; a copy's map
  // would still point into the original.
  std::map<std::pair<std::string, int>, const TerminalRecords*> byTerminal;
};

// Takes the window by value: the terminals of every line are added to this copy and the caller's
// window stays as it was. Exceptions other than StorageError pass through.
Stored askStore(Storage& s, SummaryWindow w, const std::vector<LineView>& lines) {
  for (const auto& l : lines)
    for (const auto& [t, v] : l.terminals) w.terminals.emplace_back(l.name, t);
  Stored out;
  try {
    // Set only when the store answered, so whether `summary` has a value doubles as the sign of
    // success for both reports.
    out.summary = s.summary(w);
    for (const auto& t : out.summary->terminals) out.byTerminal[{t.line, t.terminal}] = &t;
  } catch (const StorageError& e) {
    out.error = e.what();
  }
  return out;
}

// A default-constructed json is null, so a missing text is told apart from a real one.
nlohmann::json orNull(const std::string& s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); }

nlohmann::json recordJson(const Record& r) {
  return {{"line", r.line},
          {"terminal", r.terminal},
          {"digits", r.digits},
          {"collected_ms", r.collected_ms},
          {"punch_at", orNull(r.punch_at)},
          {"card", orNull(r.card)},
          {"direction", orNull(r.direction)},
          {"decode_error", orNull(r.decode_error)}};
}

// The durations count microseconds: a smoothed 1500 is given as 1.5 ms.
nlohmann::json latencyJson(const vorn::LineLatency& l) {
  return {{"smoothed_ms", static_cast<double>(l.smoothed.count()) / 1000.0},
          {"spread_ms", static_cast<double>(l.spread.count()) / 1000.0},
          {"samples", l.samples},
          {"reply_bound_ms", l.replyBoundMs}};
}

}  // namespace

// The first match wins, so the order is the ranking. A line that is down accounts for all its
// terminals and hides their own troubles; a known failure or absence goes before silence, and
// silence before a backlog. A terminal that is collecting but has reached the backlog warning is
// therefore shown as behind.
TerminalState terminalState(const Config& c, const LineView& l, const TerminalView& t, int64_t now) {
  if (!l.up) return {"line down", l.up_since_ms, l.error.empty() ? "the line is not open" : l.error};
  switch (t.activity) {
    case TerminalActivity::Failing:
      return {"failing", t.activity_since_ms,
              !t.reason.empty()             ? t.reason
              : !t.stats.last_error.empty() ? t.stats.last_error
                                            : "its exchanges fail"};
    case TerminalActivity::Absent:
      return {"absent", t.activity_since_ms, t.reason.empty() ? "it never answered since the line came up" : t.reason};
    default: break;
  }
  if (isSilent(c, t, now)) {
    // Without any contact, the silence is dated from when the line came up. Otherwise it is dated
    // from the last contact, not from when the threshold passed: 10 minutes after it, with a
    // threshold of 5, the reason reads "no contact for 10 min (silent after 5 min)".
    if (t.stats.last_contact_ms == 0) return {"silent", l.up_since_ms, "never heard from"};
    return {"silent", t.stats.last_contact_ms,
            "no contact for " + minutes(now - t.stats.last_contact_ms) + " (silent after " +
                minutes(std::chrono::duration_cast<std::chrono::milliseconds>(c.silent_after).count()) + ")"};
  }
  if (isBehind(c, t))
    return {"behind", t.backlog_ms,
            std::to_string(t.backlog) + " records wait on the terminal (warning at " +
                std::to_string(c.backlog_warning) + ")"};
  // Failing and Absent have returned above, so the default covers just the remaining quiet states.
  switch (t.activity) {
    case TerminalActivity::Collecting: return {"collecting", t.activity_since_ms, ""};
    case TerminalActivity::Answering: return {"answering", t.activity_since_ms, ""};
    default: return {"waiting", t.activity_since_ms, ""};
  }
}

SummaryWindow summaryWindow(int64_t now, std::size_t latest) {
  SummaryWindow w;
  w.day_from_ms = localStart(now, true);
  w.day_to_ms = localStart(now, true, 1);
  w.day_from = localText(w.day_from_ms, "%Y-%m-%dT%H:%M:%S");
  w.day_to = localText(w.day_to_ms, "%Y-%m-%dT%H:%M:%S");
  const int64_t hour = localStart(now, false);
  // The window is 24 hours with the current one last. At 14:35 `hour` is 14:00, the first hour
  // starts 23 hours before that, and hours_to is 15:00, the end of the hour still running.
  w.hours_from_ms = hour - 23 * kHourMs;
  for (int i = 0; i < 24; ++i) w.hours.push_back(localText(w.hours_from_ms + i * kHourMs, "%Y-%m-%dT%H"));
  w.hours_to = localText(hour + kHourMs, "%Y-%m-%dT%H:%M:%S");
  w.latest = latest;
  return w;
}

// Live values are written whether or not the store answered. What comes from the store starts as
// null and is filled in afterwards, so a reader can tell an unknown value from a real zero.
nlohmann::json summaryJson(const Config& c, Storage& s, const std::vector<LineView>& lines, int64_t now) {
  const SummaryWindow window = summaryWindow(now, 20);
  Stored stored = askStore(s, window, lines);
  const bool db = stored.summary.has_value();
  nlohmann::json out = {{"now_ms", now},
                        {"silent_after_s", c.silent_after.count()},
                        {"backlog_warning", c.backlog_warning},
                        {"database_error", orNull(stored.error)},
                        {"today_from_ms", window.day_from_ms}};
  nlohmann::json ls = nlohmann::json::array(), ts = nlohmann::json::array();
  for (const auto& l : lines) {
    ls.push_back({{"name", l.name},
                  {"device", l.device},
                  {"up", l.up},
                  {"since_ms", l.up_since_ms},
                  {"error", orNull(l.error)},
                  {"open_error", l.open_error},
                  {"store_problem", orNull(l.store_problem)},
                  {"exchanges", l.exchanges},
                  {"timeouts", l.timeouts},
                  {"records", l.records},
                  {"possible_losses", l.possible_losses},
                  {"latency", latencyJson(l.latency)}});
    for (const auto& [n, t] : l.terminals) {
      TerminalState st = terminalState(c, l, t, now);
      nlohmann::json j = {
          {"line", l.name},
          {"terminal", n},
          {"state", st.name},
          {"since_ms", st.since_ms},
          {"reason", orNull(st.reason)},
          {"last_contact_ms", t.stats.last_contact_ms},
          {"backlog", t.backlog < 0 ? nlohmann::json() : nlohmann::json(t.backlog)},
          {"backlog_ms", t.backlog_ms},
          {"latency_ms", l.latency.samples ? nlohmann::json(static_cast<double>(l.latency.smoothed.count()) / 1000.0)
                                           : nlohmann::json()},
          {"exchanges", t.stats.exchanges},
          {"timeouts", t.stats.timeouts},
          {"errors", t.stats.errors},
          {"possible_losses", t.stats.possible_losses},
          {"last_error", orNull(t.stats.last_error)},
          {"last_status", orNull(t.status)},
          {"last_status_ms", t.status_ms},
          {"records_today", nullptr},
          {"last_punch_at", nullptr},
          {"last_record_ms", nullptr}};
      // A failed store query leaves the map empty, so each terminal then keeps the three nulls set
      // above.
      auto it = stored.byTerminal.find({l.name, n});
      if (it != stored.byTerminal.end()) {
        const TerminalRecords& r = *it->second;
        j["records_today"] = r.today;
        j["last_punch_at"] = orNull(r.last_punch_at);
        // A 0 here stands for nothing stored and would otherwise read as a time in 1970.
        j["last_record_ms"] = r.last_collected_ms ? nlohmann::json(r.last_collected_ms) : nlohmann::json();
      }
      ts.push_back(std::move(j));
    }
  }
  out["lines"] = std::move(ls);
  out["terminals"] = std::move(ts);
  // Both keys are present in every answer: null says that the store could not be read, which an
  // empty array would not show.
  out["per_hour"] = nullptr;
  out["latest"] = nullptr;
  if (db) {
    nlohmann::json hours = nlohmann::json::array();
    // The counts are matched to the hours by position, so a backend's summary() must return one
    // count for each hour asked, in the same order. Nothing here checks the length.
    for (std::size_t i = 0; i < window.hours.size(); ++i)
      hours.push_back({{"hour", window.hours[i]},
                       {"from_ms", window.hours_from_ms + static_cast<int64_t>(i) * kHourMs},
                       {"punches", stored.summary->per_hour[i]}});
    out["per_hour"] = std::move(hours);
    nlohmann::json latest = nlohmann::json::array();
    for (const auto& r : stored.summary->latest) latest.push_back(recordJson(r));
    out["latest"] = std::move(latest);
  }
  return out;
}

// Escapes the three characters that the Prometheus text format does not take as they are in a
// label value. Working one character at a time keeps the backslashes it adds from being escaped
// again.
std::string labelValue(const std::string& v) {
  std::string o;
  for (char c : v) {
    if (c == '\\') o += "\\\\";
    else if (c == '"') o += "\\\"";
    else if (c == '\n') o += "\\n";
    else o += c;
  }
  return o;
}

// Built one metric at a time, with a loop over the lines inside each, because the format wants all
// samples of a metric together under its HELP and TYPE lines.
std::string metricsText(const Config& c, Storage& s, const std::vector<LineView>& lines, int64_t now,
                        const std::optional<MqttState>& mqtt) {
  // Only each terminal's latest from the store: two index look-ups each.
  SummaryWindow w;
  Stored stored = askStore(s, w, lines);
  std::ostringstream o;
  // Fixed decimals are needed: the stream's default of six significant digits would shorten a Unix
  // time such as 1700000000.123 to 1.7e+09.
  auto number = [](double v, const char* format) {
    char b[48];
    std::snprintf(b, sizeof b, format, v);
    return std::string(b);
  };
  auto family = [&](const char* name, const char* type, const char* help) {
    o << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  };
  auto lineLabel = [](const LineView& l) { return "{line=\"" + labelValue(l.name) + "\"}"; };
  auto termLabel = [](const LineView& l, int t) {
    return "{line=\"" + labelValue(l.name) + "\",terminal=\"" + std::to_string(t) + "\"}";
  };
  using LineValue = std::function<std::string(const LineView&)>;
  using TermValue = std::function<std::string(const LineView&, int, const TerminalView&)>;  // empty: no sample
  auto perLine = [&](const char* name, const char* type, const char* help, const LineValue& v) {
    family(name, type, help);
    for (const auto& l : lines) o << name << lineLabel(l) << " " << v(l) << "\n";
  };
  auto perTerminal = [&](const char* name, const char* type, const char* help, const TermValue& v) {
    family(name, type, help);
    for (const auto& l : lines)
      for (const auto& [n, t] : l.terminals) {
        std::string value = v(l, n, t);
        // An empty value leaves out the terminal's sample, so an unknown is not reported as 0. The
        // HELP and TYPE lines are written even so.
        if (!value.empty()) o << name << termLabel(l, n) << " " << value << "\n";
      }
  };
  // Formats the integer directly, as number() would go through a double, which is exact only up to
  // 2^53.
  auto count = [](uint64_t v) { return std::to_string(v); };

  family("vornd_build_info", "gauge", "The running vornd's version.");
  o << "vornd_build_info{version=\"" << labelValue(VORN_VERSION) << "\"} 1\n";
  family("vornd_database_up", "gauge", "Whether the last query of the store succeeded.");
  // Tells how the askStore() call above went; a count() that fails further down does not change
  // it.
  o << "vornd_database_up " << (stored.summary ? 1 : 0) << "\n";

  perLine("vornd_line_up", "gauge", "Whether the line is open.", [](const LineView& l) { return l.up ? "1" : "0"; });
  // Microseconds to seconds: 2500 gives 0.002500.
  perLine("vornd_line_latency_seconds", "gauge", "The line's smoothed reply latency, as learnt.",
          [&](const LineView& l) { return number(static_cast<double>(l.latency.smoothed.count()) / 1e6, "%.6f"); });
  perLine("vornd_exchanges_total", "counter", "Exchanges with terminals.",
          [&](const LineView& l) { return count(l.exchanges); });
  perLine("vornd_timeouts_total", "counter", "Exchanges that ended on the reply time-out.",
          [&](const LineView& l) { return count(l.timeouts); });
  perLine("vornd_records_total", "counter", "New records stored.", [&](const LineView& l) { return count(l.records); });
  perLine("vornd_possible_losses_total", "counter", "Deleting requests without a valid reply.",
          [&](const LineView& l) { return count(l.possible_losses); });

  perTerminal("vornd_terminal_up", "gauge", "Whether the terminal answers: its line up, heard within silent_after.",
              [&](const LineView& l, int, const TerminalView& t) {
                // Zero in the same cases where terminalState() says line down, failing, absent or
                // silent; a terminal that is behind is still up. A change to those cases there
                // needs the same change here.
                bool up = l.up && !isSilent(c, t, now) && t.activity != TerminalActivity::Failing &&
                          t.activity != TerminalActivity::Absent;
                return std::string(up ? "1" : "0");
              });
  // Looks at the last contact alone, so a terminal on a closed line turns silent here too, while
  // the JSON calls it "line down".
  perTerminal(
      "vornd_terminal_silent", "gauge", "Whether the terminal was unheard for silent_after.",
      [&](const LineView&, int, const TerminalView& t) { return std::string(isSilent(c, t, now) ? "1" : "0"); });
  perTerminal("vornd_terminal_last_contact_timestamp_seconds", "gauge", "When the terminal last answered (0: never).",
              [&](const LineView&, int, const TerminalView& t) {
                return number(static_cast<double>(t.stats.last_contact_ms) / 1000.0, "%.3f");
              });
  perTerminal("vornd_terminal_last_punch_timestamp_seconds", "gauge",
              "The latest punch time stored for the terminal (its collection time without a layout).",
              [&](const LineView& l, int n, const TerminalView&) {
                auto it = stored.byTerminal.find({l.name, n});
                if (it == stored.byTerminal.end()) return std::string();
                int64_t ms = punchMs(it->second->last_punch_at);
                // Falls back to the collection time when the punch time is empty or does not
                // parse. With neither, the sample is left out instead of pointing to 1970.
                if (!ms) ms = it->second->last_collected_ms;
                return ms ? number(static_cast<double>(ms) / 1000.0, "%.3f") : std::string();
              });
  perTerminal("vornd_terminal_backlog", "gauge", "Records left on the terminal, from its last status.",
              [&](const LineView&, int, const TerminalView& t) {
                // A negative backlog means that none is known; the JSON gives null for it.
                return t.backlog < 0 ? std::string() : std::to_string(t.backlog);
              });
  perTerminal("vornd_terminal_exchanges_total", "counter", "Exchanges with the terminal.",
              [&](const LineView&, int, const TerminalView& t) { return count(t.stats.exchanges); });
  perTerminal("vornd_terminal_timeouts_total", "counter", "The terminal's exchanges that ended on the time-out.",
              [&](const LineView&, int, const TerminalView& t) { return count(t.stats.timeouts); });
  perTerminal("vornd_terminal_errors_total", "counter", "The terminal's exchanges without a valid reply.",
              [&](const LineView&, int, const TerminalView& t) { return count(t.stats.errors); });
  perTerminal("vornd_terminal_possible_losses_total", "counter",
              "Deleting requests to the terminal without a valid reply.",
              [&](const LineView&, int, const TerminalView& t) { return count(t.stats.possible_losses); });
  family("vornd_backlog_warning", "gauge", "The backlog at which a terminal is shown as behind (0: never).");
  o << "vornd_backlog_warning " << c.backlog_warning << "\n";
  // Without a publisher's state the whole group is left out, headers included, so that nothing
  // reads as a broken connection.
  if (const auto m = mqtt) {
    family("vornd_mqtt_connected", "gauge", "Whether the MQTT publisher is connected to its broker.");
    o << "vornd_mqtt_connected " << (m->connected ? 1 : 0) << "\n";
    family("vornd_mqtt_cursor", "gauge", "The last record id the broker acknowledged.");
    o << "vornd_mqtt_cursor " << m->cursor << "\n";
    family("vornd_mqtt_acknowledged_total", "counter", "Record messages the broker acknowledged.");
    o << "vornd_mqtt_acknowledged_total " << m->messages << "\n";
    // Counted along the row ids from the cursor: what it costs grows with
    // the lag alone.
    try {
      // With the cursor at 940 and ids stored without gaps up to 1000, the lag is 60. The query's
      // default limit does not cap it in the SQLite backend, whose count() applies just the
      // filters.
      RecordQuery after;
      after.after_id = m->cursor;
      // Counted before the header is written: if the store throws, the metric is missing as a
      // whole and the rest of the text is still returned.
      const uint64_t lag = s.count(after);
      family("vornd_mqtt_lag_records", "gauge", "Records stored and not yet acknowledged by the broker.");
      o << "vornd_mqtt_lag_records " << lag << "\n";
    } catch (const StorageError&) {
    }
  }
  return o.str();
}

}  // namespace vornd
