#pragma once
// What the status page and Prometheus read: the registry's view of each
// terminal, with what follows from the clock and the config, and what the
// store counts. Kept apart from the HTTP server so that a test can give the
// time.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "registry.hpp"
#include "storage.hpp"

namespace vornd {

// A terminal's state as shown, by precedence: its line is down; it fails;
// it never answered since its line came up; it has been unheard for
// silent_after; it holds backlog_warning records or more; it is being read;
// it answers; it was not reached yet.
struct TerminalState {
  std::string name;      // "line down", "failing", "absent", "silent", "behind", "collecting", "answering", "waiting"
  int64_t since_ms = 0;  // 0: not known
  std::string reason;    // why, for every state but answering, collecting and waiting
};
TerminalState terminalState(const Config& c, const LineView& l, const TerminalView& t, int64_t now_ms);

// The store's window for `now`: today, the 24 hours up to the end of the
// current one (local time), and the latest `latest` records.
SummaryWindow summaryWindow(int64_t now_ms, std::size_t latest);

// GET /api/summary. A store that cannot be reached leaves the store's parts
// null and names the outage in "database_error"; everything from memory is
// there all the same.
nlohmann::json summaryJson(const Config& c, Storage& s, const std::vector<LineView>& lines, int64_t now_ms);

// GET /metrics, in Prometheus' text exposition format.
std::string metricsText(const Config& c, Storage& s, const std::vector<LineView>& lines, int64_t now_ms,
                        const std::optional<MqttState>& mqtt = std::nullopt);
// A label value as the exposition format writes it: backslash, double
// quote and newline escaped.
std::string labelValue(const std::string& v);

}  // namespace vornd
