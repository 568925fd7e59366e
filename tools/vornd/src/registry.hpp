#pragma once
// What the workers know about their lines and terminals, for the HTTP side.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <vorn/exchange.hpp>

#include "storage.hpp"

namespace vornd {

struct TerminalView {
  ExchangeStats stats;
  std::string status;  // digits of the last status reply
  int64_t status_ms = 0;
};

struct LineView {
  std::string name, device;
  bool up = false;
  std::string error;  // why it is down, or the last error
  uint64_t exchanges = 0, timeouts = 0, records = 0, possible_losses = 0;
  vorn::LineLatency latency;  // what the line's instance has learnt of its latency
  std::map<int, TerminalView> terminals;
};

class Registry {
 public:
  void reset(const std::vector<LineView>& lines) {
    std::lock_guard l(m_);
    lines_.clear();
    for (const auto& v : lines) lines_[v.name] = v;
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

 private:
  mutable std::mutex m_;
  std::map<std::string, LineView> lines_;
};

}  // namespace vornd
