// What a line writes of its statistics and status at a round's end: news at
// once, what idle polling moves by itself only along with something else or
// after the refresh interval.

#include "round_writes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vornd {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

ExchangeStats statsOf(int terminal) {
  ExchangeStats s;
  s.line = "hall";
  s.terminal = terminal;
  s.exchanges = 100;
  s.timeouts = 3;
  s.records = 40;
  s.errors = 1;
  s.last_contact_ms = 1000;
  s.last_error = "no answer";
  return s;
}

TEST(RoundWrites, NewsIsWrittenAtOnceAndIdlePollingWaits) {
  const auto t0 = steady_clock::now();
  using Stats = std::map<int, ExchangeStats>;
  // After terminals 1 and 2 were written at t0, with status "01" for 1:
  // what changed, when the round ends, and the terminals written.
  struct Case {
    const char* what;
    std::function<void(Stats&)> change;
    std::string status1;  // terminal 1's status read in the round; empty: none
    seconds after;
    bool everything;
    std::vector<int> stats;
    bool status;
  } cases[] = {
      {"nothing changed", [](Stats&) {}, "", seconds(10), false, {}, false},
      {"only what polling moves",
       [](Stats& s) {
         for (auto& [t, x] : s) {
           x.exchanges += 5;
           x.timeouts += 1;
           x.last_contact_ms += 1000;
         }
       },
       "",
       seconds(10),
       false,
       {},
       false},
      {"a terminal failing the same way again", [](Stats& s) { ++s[1].errors; }, "", seconds(10), false, {}, false},
      {"the same status read again", [](Stats&) {}, "01", seconds(10), false, {}, false},
      {"records stored: with the other's polling",
       [](Stats& s) {
         ++s[1].records;
         ++s[2].exchanges;
       },
       "",
       seconds(10),
       false,
       {1, 2},
       false},
      {"a possible loss", [](Stats& s) { ++s[2].possible_losses; }, "", seconds(10), false, {2}, false},
      {"a new error",
       [](Stats& s) {
         ++s[1].errors;
         s[1].last_error = "line lost";
       },
       "",
       seconds(10),
       false,
       {1},
       false},
      {"a new status, with polling", [](Stats& s) { ++s[2].exchanges; }, "02", seconds(10), false, {2}, true},
      {"polling, past the refresh", [](Stats& s) { ++s[2].exchanges; }, "", kRoutineRefresh, false, {2}, false},
      {"nothing changed, past the refresh", [](Stats&) {}, "", kRoutineRefresh * 2, false, {}, false},
      {"polling, at the stop", [](Stats& s) { ++s[1].exchanges; }, "", seconds(1), true, {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoundWrites w;
    Stats stats{{1, statsOf(1)}, {2, statsOf(2)}};
    w.statusRead({"hall", 1, "01", 5});
    std::vector<ExchangeStats> rows;
    std::vector<TerminalStatus> statuses;
    w.due(stats, false, rows, statuses, t0);
    ASSERT_EQ(rows.size(), 2u) << "never written: written";
    ASSERT_EQ(statuses.size(), 1u);
    w.written(rows, statuses, t0);

    c.change(stats);
    if (!c.status1.empty()) w.statusRead({"hall", 1, c.status1, 6});
    rows.clear();
    statuses.clear();
    w.due(stats, c.everything, rows, statuses, t0 + c.after);
    std::vector<int> got;
    for (const auto& r : rows) {
      got.push_back(r.terminal);
      EXPECT_TRUE(sameStats(r, stats[r.terminal])) << "the row as it is now";
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.stats);
    EXPECT_EQ(statuses.size(), c.status ? 1u : 0u);
    if (c.status && !statuses.empty()) {
      EXPECT_EQ(statuses[0].digits, c.status1);
    }
  }
}

// A round the store refused is offered again in full at the next; once
// taken, not again.
TEST(RoundWrites, WhatTheStoreRefusedIsDueAgain) {
  const auto t0 = steady_clock::now();
  RoundWrites w;
  std::map<int, ExchangeStats> stats{{1, statsOf(1)}};
  w.statusRead({"hall", 1, "01", 5});
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<ExchangeStats> rows;
    std::vector<TerminalStatus> statuses;
    w.due(stats, false, rows, statuses, t0);
    EXPECT_EQ(rows.size(), 1u) << attempt;
    EXPECT_EQ(statuses.size(), 1u) << attempt;
    if (attempt == 1) w.written(rows, statuses, t0);
  }
  std::vector<ExchangeStats> rows;
  std::vector<TerminalStatus> statuses;
  w.due(stats, false, rows, statuses, t0);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace vornd
