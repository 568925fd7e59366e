#pragma once
// What a line's worker writes to the store of its terminals' statistics and
// status, round by round.

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "storage.hpp"

namespace vornd {

// How long a terminal's statistics row may lag behind when all that moved
// is what polling moves by itself (see RoundWrites): at most this much of
// that is lost to a crash. A clean stop writes everything.
inline constexpr auto kRoutineRefresh = std::chrono::minutes{5};

inline bool sameStats(const ExchangeStats& a, const ExchangeStats& b) {
  return std::tie(a.exchanges, a.timeouts, a.records, a.errors, a.possible_losses, a.last_contact_ms, a.last_error) ==
         std::tie(b.exchanges, b.timeouts, b.records, b.errors, b.possible_losses, b.last_contact_ms, b.last_error);
}

// What a line writes of its terminals' statistics and status at the end of
// each round, in one transaction, so that an idle line does not write at
// all (each commit is a sync, and on a small box's flash, wear):
// - news goes at once: records stored, a possible loss, a new last error,
//   and a status reply whose digits differ from the stored ones (they carry
//   the terminal's clock, so each one read does; the status interval bounds
//   how often);
// - what every round moves by itself on an idle line (the exchange and
//   time-out counters, the last contact, the error counter of a terminal
//   failing the same way again) waits until the round writes something
//   anyway, or until kRoutineRefresh has passed since the row was written.
class RoundWrites {
 public:
  void statusRead(const TerminalStatus& s) { statuses_[s.terminal] = s; }

  // The rows due; `everything`: all that differ from what was written.
  void due(const std::map<int, ExchangeStats>& stats, bool everything, std::vector<ExchangeStats>& rows,
           std::vector<TerminalStatus>& statuses, std::chrono::steady_clock::time_point now) const {
    for (const auto& [t, s] : statuses_)
      if (auto w = statusWritten_.find(t); w == statusWritten_.end() || w->second != s.digits) statuses.push_back(s);
    // Once anything is written, the rest that changed goes with it, at no
    // sync of its own: a line's rows keep written together.
    bool writing = everything || !statuses.empty();
    std::vector<ExchangeStats> routine;
    for (const auto& [t, s] : stats) {
      auto w = written_.find(t);
      if (w == written_.end()) {
        rows.push_back(s);
        writing = true;
        continue;
      }
      const ExchangeStats& was = w->second.stats;
      if (sameStats(was, s)) continue;
      const bool news =
          s.records != was.records || s.possible_losses != was.possible_losses || s.last_error != was.last_error;
      if (news || now - w->second.at >= kRoutineRefresh) {
        rows.push_back(s);
        writing = true;
      } else {
        routine.push_back(s);
      }
    }
    if (writing) rows.insert(rows.end(), routine.begin(), routine.end());
  }

  // The rows the store took.
  void written(const std::vector<ExchangeStats>& rows, const std::vector<TerminalStatus>& statuses,
               std::chrono::steady_clock::time_point now) {
    for (const ExchangeStats& s : rows) written_[s.terminal] = {s, now};
    for (const TerminalStatus& s : statuses) statusWritten_[s.terminal] = s.digits;
  }

 private:
  struct Written {
    ExchangeStats stats;
    std::chrono::steady_clock::time_point at;
  };
  std::map<int, Written> written_;
  std::map<int, TerminalStatus> statuses_;    // the latest read of each terminal
  std::map<int, std::string> statusWritten_;  // the digits the store holds
};

}  // namespace vornd
