// The collectors against the simulator with its faults on: the keeping
// collection stores every record exactly once and in order; the deleting one
// stores what it received and reports every exchange that may have cost one.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>

#include "collector.hpp"

namespace vornd {
namespace {

struct VectorSink : RecordSink {
  std::vector<std::string> stored;
  bool store(const std::string& d) override {
    for (const auto& s : stored)
      if (s == d) return false;
    stored.push_back(d);
    return true;
  }
};

std::vector<std::string> records(const nlohmann::json& terminal) {
  std::vector<std::string> out;
  for (const auto& r : terminal["records"]) out.push_back(r.get<std::string>());
  return out;
}

// Runs `body` on a thread of its own, with a cVornDll created there.
template <typename F>
void onLine(const std::string& path, ExchangeCounters& c, F&& body) {
  std::thread th([&] {
    (void)c;
    auto dll = std::make_unique<vorn::cVornDll>();
    ASSERT_TRUE(dll->InitComPort(path, 9600, "N", 8, "1"));
    body(*dll);
  });
  th.join();
}

// Every fault but corruption: the checksum has 7 bits, so a flipped top bit
// passes unseen unless it makes a digit above 9 (a 0 that becomes 8 does
// not); no host can tell such a record from the real one.
vornsim::Faults everyFault(uint32_t seed) {
  vornsim::Faults f;
  f.drop = 0.08;
  f.split = 0.1;
  f.garbage = 0.05;
  f.stopMidFrame = 0.05;
  f.seed = seed;
  return f;
}

TEST(CheckpointedCollector, EveryRecordOnceInOrderUnderFaults) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    vornsim::Config cfg;
    cfg.clocks = {3};
    cfg.initialRecords = 60;
    vornsim::Simulator sim(cfg);
    std::string path = sim.openPty();
    sim.start();
    sim.setFaults(everyFault(seed));
    VectorSink sink;
    auto collector = makeCheckpointedCollector(7, 40);
    std::atomic<bool> stop{false};
    CollectResult r;
    ExchangeCounters c;
    onLine(path, c, [&](vorn::cVornDll& dll) {
      // Several rounds, as the service makes them: later ones find nothing new.
      for (int round = 0; round < 3; ++round) {
        r = collector->collect(dll, 3, sink, c, stop);
        ASSERT_TRUE(r.complete) << "seed " << seed << ": " << r.error;
      }
      sim.appendRecord(3, "0000000000000077", 1);
      r = collector->collect(dll, 3, sink, c, stop);
      ASSERT_TRUE(r.complete) << r.error;
      EXPECT_EQ(r.stored, 1u) << "only the new record";
    });
    sim.setFaults({});
    auto want = records(sim.state()["3"]);
    if (sink.stored != want) {
      std::string diff;
      for (const auto& w : want)
        if (std::find(sink.stored.begin(), sink.stored.end(), w) == sink.stored.end()) diff += " missing " + w.substr(0, 6);
      for (const auto& g : sink.stored)
        if (std::find(want.begin(), want.end(), g) == want.end()) diff += " extra " + g;
      ADD_FAILURE() << "seed " << seed << ": stored " << sink.stored.size() << " of " << want.size() << diff;
    }
    EXPECT_GT(c.retried, 0u) << "the faults were felt";
  }
}

TEST(CheckpointedCollector, ASilentTerminalEndsWithNoAnswer) {
  vornsim::Config cfg;
  cfg.clocks = {1};
  vornsim::Simulator sim(cfg);
  std::string path = sim.openPty();
  sim.start();
  VectorSink sink;
  auto collector = makeCheckpointedCollector(8, 3);
  std::atomic<bool> stop{false};
  ExchangeCounters c;
  onLine(path, c, [&](vorn::cVornDll& dll) {
    CollectResult r = collector->collect(dll, 7, sink, c, stop);
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.answered);
    EXPECT_NE(r.error.find("no acknowledge after 3"), std::string::npos) << r.error;
  });
}

TEST(DeletingCollector, StoresWhatArrivedAndReportsEveryPossibleLoss) {
  vornsim::Config cfg;
  cfg.clocks = {2};
  cfg.initialRecords = 80;
  vornsim::Simulator sim(cfg);
  std::string path = sim.openPty();
  sim.start();
  vornsim::Faults f;
  f.drop = 0.1;
  f.seed = 11;
  sim.setFaults(f);
  VectorSink sink;
  auto collector = makeDeletingCollector(20);
  std::atomic<bool> stop{false};
  ExchangeCounters c;
  CollectResult r;
  onLine(path, c, [&](vorn::cVornDll& dll) { r = collector->collect(dll, 2, sink, c, stop); });
  ASSERT_TRUE(r.complete) << r.error;
  EXPECT_TRUE(records(sim.state()["2"]).empty());
  std::set<std::string> stored(sink.stored.begin(), sink.stored.end());
  std::size_t lost = 0;
  for (const auto& rm : sim.removals()) {
    if (rm.intact) {
      EXPECT_TRUE(stored.count(rm.digits)) << "a record whose reply arrived is stored";
    }
    if (!stored.count(rm.digits)) ++lost;
  }
  EXPECT_GT(lost, 0u) << "the dropped replies cost records";
  EXPECT_GE(r.possibleLosses.size(), lost) << "each lost record was reported";
  EXPECT_EQ(sink.stored.size() + lost, 80u);
}

}  // namespace
}  // namespace vornd
