#pragma once
// What the workers know about their lines and terminals, for the HTTP side.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vorn/exchange.hpp>

#include "storage.hpp"

namespace vornd {

// What a terminal is doing, as its worker saw it last. The HTTP side adds
// what follows from the clock and the config: "silent" (no contact for
// silent_after), "behind" (backlog at or over the warning level) and
// "line down" (its line is not open).
enum class TerminalActivity {
  Waiting,     // not reached yet since its line came up
  Answering,   // its last exchange was answered
  Collecting,  // its records are being read now
  Failing,     // its exchanges fail while the line is up: `reason` says how
  Absent,      // never answered since its line came up
};

struct TerminalView {
  ExchangeStats stats;  // updated with every exchange, not only at a round's end
  std::string status;   // digits of the last status reply
  int64_t status_ms = 0;
  TerminalActivity activity = TerminalActivity::Waiting;
  int64_t activity_since_ms = 0;  // when `activity` last changed
  std::string reason;             // why it is failing or absent
  // Records left on the terminal, read from the status reply with the line's
  // status layout; -1 when there is no layout or no status yet.
  int64_t backlog = -1;
  int64_t backlog_ms = 0;
};

struct LineView {
  std::string name, device;
  bool up = false;
  int64_t up_since_ms = 0;  // when `up` last changed
  std::string error;        // why it is down, or the last error
  // Why the line did not open, as the library reported it (its error
  // number, 0 while open): busy, missing, no permission, not a serial device.
  int32_t open_error = 0;
  // Why the store refuses records from this line, when it does (a failing
  // store, or a database file deleted or replaced under vornd); empty otherwise.
  std::string store_problem;
  uint64_t exchanges = 0, timeouts = 0, records = 0, possible_losses = 0;
  vorn::LineLatency latency;  // what the line's instance has learnt of its latency
  std::map<int, TerminalView> terminals;
};

// What the MQTT publisher shows of itself.
struct MqttState {
  bool connected = false;
  int64_t cursor = 0;     // the last record id acknowledged
  int64_t published = 0;  // the last record id handed to the broker
  uint64_t messages = 0;  // record messages acknowledged since it started
  std::string error;      // why it is not connected, when it is not
};

class Registry {
 public:
  void reset(const std::vector<LineView>& lines) {
    std::lock_guard l(m_);
    lines_.clear();
    for (const auto& v : lines) lines_[v.name] = v;
  }
  // Takes the lines of a new configuration (a start, a reload): a line or a
  // terminal that stays keeps all that is known of it, its counters above
  // all (they never go back); new ones come as given, the others go.
  void merge(const std::vector<LineView>& lines) {
    std::lock_guard l(m_);
    std::map<std::string, LineView> next;
    for (const auto& v : lines) {
      auto old = lines_.find(v.name);
      if (old == lines_.end()) {
        next[v.name] = v;
        continue;
      }
      LineView kept = std::move(old->second);
      kept.device = v.device;
      std::map<int, TerminalView> terminals;
      for (const auto& [t, tv] : v.terminals) {
        auto o = kept.terminals.find(t);
        terminals[t] = o == kept.terminals.end() ? tv : std::move(o->second);
      }
      kept.terminals = std::move(terminals);
      next[v.name] = std::move(kept);
    }
    for (auto& [name, v] : next) total(v);
    lines_ = std::move(next);
  }
  // The counters of a line's terminals as shown now: a line's worker goes on
  // from them.
  std::map<int, ExchangeStats> stats(const std::string& line) const {
    std::lock_guard l(m_);
    std::map<int, ExchangeStats> out;
    if (auto it = lines_.find(line); it != lines_.end())
      for (const auto& [t, tv] : it->second.terminals) out[t] = tv.stats;
    return out;
  }
  // A line's totals, from its terminals' counters.
  static void total(LineView& v) {
    v.exchanges = v.timeouts = v.records = v.possible_losses = 0;
    for (const auto& [t, tv] : v.terminals) {
      v.exchanges += tv.stats.exchanges;
      v.timeouts += tv.stats.timeouts;
      v.records += tv.stats.records;
      v.possible_losses += tv.stats.possible_losses;
    }
  }
  template <typename F>
  void update(const std::string& line, F&& f) {
    std::lock_guard l(m_);
    f(lines_[line]);
  }
  std::vector<LineView> snapshot() const {
    std::lock_guard l(m_);
    std::vector<LineView> out;
    for (const auto& [k, v] : lines_) out.push_back(v);
    return out;
  }
  // The MQTT publisher's state while one runs; nothing otherwise.
  void setMqtt(std::optional<MqttState> s) {
    std::lock_guard l(m_);
    mqtt_ = std::move(s);
  }
  std::optional<MqttState> mqtt() const {
    std::lock_guard l(m_);
    return mqtt_;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, LineView> lines_;
  std::optional<MqttState> mqtt_;
};

}  // namespace vornd
