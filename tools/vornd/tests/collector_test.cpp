// The collectors against the simulator with its faults on: the keeping
// collection stores every record exactly once and in order; the deleting one
// stores what it received and reports every exchange that may have cost one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>

#include "collector.hpp"
#include "log.hpp"
#include "temp_dir.hpp"
#include "worker.hpp"

namespace vornd {
namespace {

// Durable as soon as taken; a record it already has is not new.
struct VectorSink : RecordSink {
  std::vector<std::string> stored;
  uint64_t added = 0;
  void store(const std::string& d) override {
    if (std::find(stored.begin(), stored.end(), d) != stored.end()) return;
    stored.push_back(d);
    ++added;
  }
  void flush() override {}
  uint64_t fresh() override { return added; }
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
  // Replies after the time-out and copies of the reply before, which a
  // host meets as answers to its later requests.
  f.lateReply = 0.03;
  f.lateReplyMs = 300;
  f.previousReply = 0.03;
  f.seed = seed;
  return f;
}

// Terminals at `clocks` of the simulator, each holding `records` records.
vornsim::Config terminals(std::set<int> clocks, int records = 0) {
  vornsim::Config c;
  c.clocks = std::move(clocks);
  c.initialRecords = records;
  return c;
}

// The simulator serving its terminals on a pseudo-terminal at `path`.
struct SimulatedLine {
  vornsim::Simulator sim;
  std::string path;
  explicit SimulatedLine(const vornsim::Config& c) : sim(c), path(sim.openPty()) { sim.start(); }
};

TEST(CheckpointedCollector, EveryRecordOnceInOrderUnderFaults) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SimulatedLine line(terminals({3}, 60));
    vornsim::Simulator& sim = line.sim;
    sim.setFaults(everyFault(seed));
    VectorSink sink;
    auto collector = makeCheckpointedCollector(7, 40);
    std::atomic<bool> stop{false};
    CollectResult r;
    ExchangeCounters c;
    onLine(line.path, c, [&](vorn::cVornDll& dll) {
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
        if (std::find(sink.stored.begin(), sink.stored.end(), w) == sink.stored.end())
          diff += " missing " + w.substr(0, 6);
      for (const auto& g : sink.stored)
        if (std::find(want.begin(), want.end(), g) == want.end()) diff += " extra " + g;
      ADD_FAILURE() << "seed " << seed << ": stored " << sink.stored.size() << " of " << want.size() << diff;
    }
    EXPECT_GT(c.timeouts, 0u) << "the faults were felt";
  }
}

// Each round starts from the pointer the last one saved: a record the
// terminal's pointer passed after a clean round (its reply lost, or read by
// another host without a save) is still collected. A round sooner than its
// save may be made reads again what the last stored (the store has them);
// once the pointer is saved, a round that finds nothing new restores the
// pointer and reads once, nothing more.
TEST(CheckpointedCollector, EachRoundStartsFromTheSavedPointer) {
  SimulatedLine line(terminals({3}, 5));
  vornsim::Simulator& sim = line.sim;
  VectorSink sink;
  auto collector = makeCheckpointedCollector(4, 5);
  std::atomic<bool> stop{false};
  ExchangeCounters c;
  onLine(line.path, c, [&](vorn::cVornDll& dll) {
    CollectResult r = collector->collect(dll, 3, sink, c, stop);
    ASSERT_TRUE(r.complete) << r.error;
    sim.appendRecord(3, "0000000000000071", 1);
    sim.appendRecord(3, "0000000000000072", 1);
    dll.baColetaMantendo(3);
    ASSERT_EQ(dll.getFuncaoRelogio(3), vorn::MensagemTemDados) << "the pointer passed a record";
    r = collector->collect(dll, 3, sink, c, stop);
    ASSERT_TRUE(r.complete) << r.error;
    EXPECT_EQ(r.stored, 2u) << "the record passed, and the one after it";
    collector->saveAtTheEnd(3);
    r = collector->collect(dll, 3, sink, c, stop);
    ASSERT_TRUE(r.complete) << r.error;
    EXPECT_EQ(r.stored, 0u);
    EXPECT_EQ(r.received, 3u) << "records 5, 71 and 72 read again from the checkpoint after record 4: the "
                                 "round before left its save to a round at least 10 s later";
    const uint64_t before = c.exchanges;
    r = collector->collect(dll, 3, sink, c, stop);
    ASSERT_TRUE(r.complete) << r.error;
    EXPECT_EQ(r.stored, 0u);
    EXPECT_EQ(c.exchanges - before, 2u) << "a restore and a reading";
  });
  EXPECT_EQ(sink.stored, records(sim.state()["3"]));
}

// A round with records leaves its pointer save to the terminal's next
// round; one that a command to the terminal follows (its status request)
// saves at its own end.
TEST(CheckpointedCollector, ARoundLeavesItsSaveUnlessACommandFollows) {
  SimulatedLine line(terminals({3}, 5));
  vornsim::Simulator& sim = line.sim;
  VectorSink sink;
  auto collector = makeCheckpointedCollector(64, 5);
  std::atomic<bool> stop{false};
  ExchangeCounters c;
  onLine(line.path, c, [&](vorn::cVornDll& dll) {
    CollectResult r = collector->collect(dll, 3, sink, c, stop);
    ASSERT_TRUE(r.complete) << r.error;
    EXPECT_TRUE(collector->saveDue(3));
    EXPECT_EQ(sim.state()["3"]["saved_pointer"], 0) << "left to the next round";
    sim.appendRecord(3, "0000000000000071", 1);
    collector->saveAtTheEnd(3);
    r = collector->collect(dll, 3, sink, c, stop);
    ASSERT_TRUE(r.complete) << r.error;
    EXPECT_EQ(r.stored, 1u);
    EXPECT_FALSE(collector->saveDue(3));
    EXPECT_EQ(sim.state()["3"]["saved_pointer"], 6) << "saved at the end";
  });
  EXPECT_EQ(sink.stored, records(sim.state()["3"]));
}

TEST(CheckpointedCollector, ASilentTerminalEndsWithNoAnswer) {
  SimulatedLine line(terminals({1}));
  VectorSink sink;
  auto collector = makeCheckpointedCollector(8, 3);
  std::atomic<bool> stop{false};
  ExchangeCounters c;
  onLine(line.path, c, [&](vorn::cVornDll& dll) {
    CollectResult r = collector->collect(dll, 7, sink, c, stop);
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.answered);
    EXPECT_NE(r.error.find("no answer: 3 exchanges"), std::string::npos) << r.error;
  });
}

TEST(DeletingCollector, StoresWhatArrivedAndReportsEveryPossibleLoss) {
  SimulatedLine line(terminals({2}, 80));
  vornsim::Simulator& sim = line.sim;
  vornsim::Faults f;
  f.drop = 0.1;
  f.seed = 11;
  sim.setFaults(f);
  VectorSink sink;
  auto collector = makeDeletingCollector(20);
  std::atomic<bool> stop{false};
  ExchangeCounters c;
  CollectResult r;
  onLine(line.path, c, [&](vorn::cVornDll& dll) { r = collector->collect(dll, 2, sink, c, stop); });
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

// Not derived from std::exception, as a store's own error type may be.
struct DiskGone {};

// A sink that throws once, at its `failAt`-th record (counting from 1).
struct FailingOnceSink : VectorSink {
  int calls = 0, failAt = 0;
  bool nonStd = false;
  void store(const std::string& d) override {
    if (++calls == failAt) {
      if (nonStd) throw DiskGone{};
      throw StorageError("sqlite: database or disk is full");
    }
    VectorSink::store(d);
  }
};

// A store failing in the middle of a round: in keeping mode the next round
// reads the records again from the checkpoint; in deleting mode the record
// the terminal removed is handed back by name. Either way the collection
// stops at the failure, and no record is silently dropped.
TEST(Collectors, AStoreFailingMidRunLosesNoRecordSilently) {
  struct Case {
    const char* name;
    bool deleting, nonStd;
  };
  for (const Case& k : {Case{"keeping, StorageError", false, false}, Case{"keeping, a non-std type", false, true},
                        Case{"deleting, StorageError", true, false}, Case{"deleting, a non-std type", true, true}}) {
    SCOPED_TRACE(k.name);
    SimulatedLine line(terminals({4}, 20));
    vornsim::Simulator& sim = line.sim;
    const auto want = records(sim.state()["4"]);
    FailingOnceSink sink;
    sink.failAt = 6;
    sink.nonStd = k.nonStd;
    auto collector = k.deleting ? makeDeletingCollector(5) : makeCheckpointedCollector(4, 5);
    std::atomic<bool> stop{false};
    ExchangeCounters c;
    CollectResult failed, after;
    std::size_t leftAfterFailure = 0;
    onLine(line.path, c, [&](vorn::cVornDll& dll) {
      failed = collector->collect(dll, 4, sink, c, stop);
      leftAfterFailure = records(sim.state()["4"]).size();
      after = collector->collect(dll, 4, sink, c, stop);
    });
    EXPECT_TRUE(failed.storeFailed);
    EXPECT_FALSE(failed.complete);
    EXPECT_FALSE(failed.error.empty());
    ASSERT_TRUE(after.complete) << after.error;
    EXPECT_TRUE(failed.possibleLosses.empty() && after.possibleLosses.empty()) << "a clean line";
    if (k.deleting) {
      ASSERT_TRUE(failed.unstored.has_value()) << "the record in flight is named";
      EXPECT_EQ(*failed.unstored, want[5]);
      EXPECT_EQ(failed.unstoredPosition, 5u);
      EXPECT_EQ(leftAfterFailure, want.size() - 6) << "nothing deleted after the failure";
      std::vector<std::string> all = sink.stored;
      all.insert(all.begin() + static_cast<std::ptrdiff_t>(failed.unstoredPosition), *failed.unstored);
      EXPECT_EQ(all, want);
    } else {
      EXPECT_FALSE(failed.unstored.has_value());
      EXPECT_EQ(sink.stored, want) << "every record once, in order";
      EXPECT_EQ(leftAfterFailure, want.size()) << "keeping mode deletes nothing";
    }
  }
}

// A store that keeps what the worker gives it and can stop the worker at a
// record of its choosing, as a SIGTERM or a reload would at any moment.
struct RecordingStore : Storage {
  std::mutex m;
  std::condition_variable changed;
  std::vector<Record> stored;
  std::map<int, TerminalStatus> status;
  std::function<void(const Record&)> onStore;
  // A store that fails from its `failAt`-th record (counting from 1) until
  // `failing` is cleared, probes included; with `hasSpool`, what it could
  // not take goes to `spooled`.
  int calls = 0, failAt = 0;
  bool failing = false, hasSpool = false;
  std::vector<Record> spooled;
  std::vector<std::chrono::steady_clock::time_point> failedProbes;
  bool store(const Record& r) override {
    std::lock_guard l(m);
    if (++calls == failAt) failing = true;
    if (failing) throw StorageError("sqlite: database or disk is full");
    stored.push_back(r);
    if (onStore) onStore(r);
    changed.notify_all();
    return true;
  }
  void storeStatus(const TerminalStatus& s) override {
    std::lock_guard l(m);
    status[s.terminal] = s;
    changed.notify_all();
  }
  void storeStats(const ExchangeStats&) override {}
  std::vector<Record> records(const RecordQuery&) override { return stored; }
  uint64_t count(const RecordQuery&) override { return stored.size(); }
  std::vector<TerminalStatus> statuses() override { return {}; }
  void probe() override {
    std::lock_guard l(m);
    if (!failing) return;
    failedProbes.push_back(std::chrono::steady_clock::now());
    changed.notify_all();
    throw StorageError("sqlite: database or disk is full");
  }
  bool spool(const Record& r) override {
    std::lock_guard l(m);
    if (hasSpool) spooled.push_back(r);
    return hasSpool;
  }
  template <typename P>
  bool waitFor(P pred) {
    std::unique_lock l(m);
    return changed.wait_for(l, std::chrono::seconds(60), pred);
  }
};

// A line's worker over a store of the test's, as the service runs one: the
// test sets what differs in `line` and `config`, then starts it. The line
// is the simulator's terminals, or a device of the test's without one.
template <typename Store = RecordingStore>
struct WorkerRig {
  std::optional<SimulatedLine> terminals;
  LineConfig line;
  Config config;
  Store store;
  Registry registry;
  std::optional<StoreWriter> writer;
  std::optional<LineWorker> worker;

  explicit WorkerRig(const vornsim::Config& simulated, std::string name = "hall")
      : terminals(std::in_place, simulated) {
    line.name = std::move(name);
    line.device = terminals->path;
    line.terminals.assign(simulated.clocks.begin(), simulated.clocks.end());
  }
  WorkerRig(std::string name, std::string device) {
    line.name = std::move(name);
    line.device = std::move(device);
    line.terminals = {1};
  }
  vornsim::Simulator& sim() { return terminals->sim; }
  // A round and a status request every second, for tests that want many.
  void quickRounds() {
    config.collect_interval = std::chrono::seconds(1);
    config.status_interval = std::chrono::seconds(1);
  }
  void start() {
    config.lines = {line};
    writer.emplace(store);
    worker.emplace(config, line, *writer, registry);
    worker->start();
  }
  void stop() {
    worker->requestStop();
    worker->join();
  }
};

// A reload hands the registry the new lines: what stays keeps its counters
// and state, what went is dropped, what came is as given; a line's totals
// are its terminals' sums.
TEST(Registry, MergeKeepsWhatStaysAndDropsWhatWent) {
  auto terminal = [](int t, uint64_t exchanges, uint64_t records) {
    TerminalView v;
    v.stats.terminal = t;
    v.stats.exchanges = exchanges;
    v.stats.records = records;
    return v;
  };
  LineView hall, dock;
  hall.name = "hall";
  hall.device = "/dev/ttyS0";
  hall.terminals = {{1, terminal(1, 10, 5)}, {2, terminal(2, 20, 7)}};
  dock.name = "dock";
  Registry r;
  r.merge({hall, dock});
  r.update("hall", [](LineView& v) {
    v.up = true;
    v.up_since_ms = 1234;
    v.terminals[2].activity = TerminalActivity::Answering;
    v.terminals[2].stats.exchanges = 25;
  });
  LineView hall2, gate;
  hall2.name = "hall";
  hall2.device = "/dev/ttyUSB0";
  hall2.terminals = {{2, terminal(2, 0, 0)}, {3, terminal(3, 4, 1)}};  // 2 as the store had it
  gate.name = "gate";
  r.merge({hall2, gate});
  auto lines = r.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "gate");
  const LineView& h = lines[1];
  EXPECT_EQ(h.name, "hall");
  EXPECT_EQ(h.device, "/dev/ttyUSB0");
  EXPECT_TRUE(h.up);
  EXPECT_EQ(h.up_since_ms, 1234);
  ASSERT_EQ(h.terminals.size(), 2u);
  EXPECT_EQ(h.terminals.at(2).stats.exchanges, 25u) << "the running count, not the one given";
  EXPECT_EQ(h.terminals.at(2).activity, TerminalActivity::Answering);
  EXPECT_EQ(h.terminals.at(3).stats.exchanges, 4u);
  EXPECT_EQ(h.exchanges, 29u);
  EXPECT_EQ(h.records, 8u);
  EXPECT_EQ(r.stats("hall").at(2).exchanges, 25u);
  EXPECT_TRUE(r.stats("dock").empty());
}

// Each terminal's status row is written before its records are collected:
// a run stopped during a line's first round (a stop, a reload, a long
// stretch of silent terminals before the round ends) still leaves a status
// row for every terminal that was reached.
TEST(LineWorker, AStatusRowForEachTerminalReachedEvenWhenTheRoundIsCutShort) {
  WorkerRig<> w(terminals({1, 2}, 5));
  w.line.layout = "seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1";
  RecordingStore& store = w.store;
  // The first record of terminal 2 ends the run mid-round.
  store.onStore = [&](const Record& r) {
    if (r.terminal == 2) w.worker->requestStop();
  };
  w.start();
  ASSERT_TRUE(store.waitFor([&] { return !store.stored.empty() && store.stored.back().terminal == 2; }));
  w.worker->join();
  std::lock_guard l(store.m);
  EXPECT_EQ(store.status.count(1), 1u) << "terminal 1 was reached";
  EXPECT_EQ(store.status.count(2), 1u) << "terminal 2 was reached";
  // The line's layout decoded every record on the way in.
  for (const auto& r : store.stored) {
    EXPECT_TRUE(r.decode_error.empty()) << r.digits << ": " << r.decode_error;
    EXPECT_EQ(r.card, r.digits.substr(18, 16));
    EXPECT_EQ(r.punch_at.size(), 19u) << r.punch_at;
  }
}

// The status page counts a terminal's records as they are stored, not only
// when its collection ends. Records are committed by the store's writer
// and counted once committed, so the count lags the terminal a little:
// what matters is that it rises while most of the records are still on
// the terminal.
TEST(LineWorker, TheRegistryCountsRecordsWhileTheyAreCollected) {
  constexpr int kRecords = 400;
  WorkerRig<> w(terminals({1}, kRecords));
  RecordingStore& store = w.store;
  w.start();
  auto shown = [&] {
    auto lines = w.registry.snapshot();  // the worker's only line
    return lines.size() == 1 && lines[0].terminals.count(1) ? lines[0].terminals.at(1).stats.records : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shown() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::size_t storedThen = 0;
  {
    std::lock_guard l(store.m);
    storedThen = store.stored.size();
  }
  w.stop();
  EXPECT_GE(shown(), 8u) << "counted within 30 s";
  EXPECT_LT(storedThen, static_cast<std::size_t>(kRecords)) << "counted only once the collection was over";
}

// A store whose first commit waits until `release` holds (or 20 s have
// passed), keeping the size of every commit.
struct HeldStore : RecordingStore {
  std::function<bool()> release;
  bool released = false;
  std::vector<std::size_t> batches;
  std::vector<bool> storeBatch(const std::vector<Record>& rs) override {
    bool first;
    {
      std::lock_guard l(m);
      first = batches.empty();
      batches.push_back(rs.size());
    }
    if (first) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!released && std::chrono::steady_clock::now() < until) {
        released = release();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return Storage::storeBatch(rs);
  }
};

// A line hands its records to the store's writer and goes on reading while
// they are committed: the records it reads during a commit go in the next
// one together, each once and in the terminal's order.
TEST(LineWorker, ALineGoesOnReadingWhileItsRecordsAreCommitted) {
  WorkerRig<HeldStore> w(terminals({1}, 40));
  const auto want = records(w.sim().state()["1"]);
  HeldStore& store = w.store;
  // The first commit (record 1) is held until the terminal sends record 7:
  // the line has handed over records 2 to 6 by then.
  store.release = [&] { return w.sim().state()["1"]["pointer"].get<int>() >= 7; };
  w.start();
  ASSERT_TRUE(store.waitFor([&] { return store.stored.size() >= want.size(); }));
  w.stop();
  std::lock_guard l(store.m);
  EXPECT_TRUE(store.released) << "the terminal sent no more records while the first was being committed";
  ASSERT_GE(store.batches.size(), 2u);
  EXPECT_GE(store.batches[1], 5u) << "records 2 to 6 at least, in one commit";
  std::vector<std::string> got;
  for (const auto& r : store.stored) got.push_back(r.digits);
  EXPECT_EQ(got, want);
}

// Waits, with a deadline, until `pred` holds of the worker's line as the
// registry shows it; returns the view it held of (or the last one seen).
template <typename P>
LineView waitForLine(const Registry& registry, P pred, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  LineView v;
  for (;;) {
    auto lines = registry.snapshot();
    if (!lines.empty()) v = lines[0];
    if ((!lines.empty() && pred(v)) || std::chrono::steady_clock::now() > until) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A terminal as the view shows it; an empty one before its worker named it.
TerminalView shown(const LineView& v, int terminal) {
  auto it = v.terminals.find(terminal);
  return it == v.terminals.end() ? TerminalView{} : it->second;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A long collection shows on the status page while it goes on: the
// terminal's exchanges, records and last contact grow with each exchange,
// and it is "collecting", not waiting for the round to end.
TEST(LineWorker, CountersAndLastContactRiseDuringOneCollection) {
  vornsim::Config slow = terminals({1}, 40);
  slow.replyDelayMs = 5;  // the reads take a while: the contact times differ
  WorkerRig<> w(slow);
  RecordingStore& store = w.store;
  int64_t atTheFifth = 0;
  std::optional<TerminalView> atTheThirtieth;
  store.onStore = [&](const Record&) {
    if (store.stored.size() == 5) atTheFifth = shown(w.registry.snapshot()[0], 1).stats.last_contact_ms;
    if (store.stored.size() == 30) atTheThirtieth = shown(w.registry.snapshot()[0], 1);
  };
  w.start();
  ASSERT_TRUE(store.waitFor([&] { return store.stored.size() >= 30; }));
  w.stop();
  std::lock_guard l(store.m);
  ASSERT_TRUE(atTheThirtieth.has_value());
  const TerminalView& tv = *atTheThirtieth;
  EXPECT_GE(tv.stats.exchanges, 30u) << "the status request and every read so far";
  EXPECT_EQ(tv.stats.records, 29u);
  EXPECT_GT(tv.stats.last_contact_ms, atTheFifth) << "contact is the last exchange, not the status before the round";
  EXPECT_EQ(tv.activity, TerminalActivity::Collecting);
  EXPECT_GT(tv.activity_since_ms, 0);
}

// A terminal that answered and then fails, its replies all too late or all
// damaged, or a deleting read without its reply: "failing" with the reason
// in words and the failure counted, never "answering" with no error.
TEST(LineWorker, ATerminalWhoseExchangesFailIsFailingWithItsReason) {
  struct Case {
    const char* name;
    CollectionMode mode;
    vornsim::Faults faults;
    const char* words;
    bool gaveUp;  // the collection ended on an error (else: a possible loss)
  };
  vornsim::Faults late, damaged, oneLost;
  late.misbehavingAddresses = {{1, "late"}};
  damaged.corrupt = 1.0;
  oneLost.dropNext = 1;
  for (const Case& k :
       {Case{"every reply late", CollectionMode::Checkpointed, late, "no answer", true},
        Case{"every reply damaged", CollectionMode::Checkpointed, damaged, "no answer", true},
        Case{"a deleting read unanswered", CollectionMode::Deleting, oneLost, "possible loss", false}}) {
    SCOPED_TRACE(k.name);
    WorkerRig<> w(terminals({1}, 3));
    w.config.mode = k.mode;
    w.config.collect_interval = std::chrono::seconds(2);
    w.config.max_failures = 3;
    w.start();
    LineView v = waitForLine(w.registry, [](const LineView& x) {
      return shown(x, 1).stats.records == 3 && shown(x, 1).activity == TerminalActivity::Answering;
    });
    ASSERT_EQ(shown(v, 1).activity, TerminalActivity::Answering) << shown(v, 1).reason;
    w.sim().setFaults(k.faults);
    w.sim().appendRecord(1, "0000000000000077", 1);
    v = waitForLine(w.registry, [](const LineView& x) { return shown(x, 1).activity == TerminalActivity::Failing; });
    w.stop();
    const TerminalView& tv = shown(v, 1);
    EXPECT_EQ(tv.activity, TerminalActivity::Failing) << tv.reason;
    EXPECT_NE(tv.reason.find(k.words), std::string::npos) << tv.reason;
    if (k.gaveUp) {
      EXPECT_GE(tv.stats.errors, 1u);
      EXPECT_EQ(tv.stats.last_error, tv.reason);
      EXPECT_GE(tv.stats.timeouts, 3u);
    } else {
      EXPECT_GE(tv.stats.possible_losses, 1u);
      EXPECT_GE(tv.stats.timeouts, 1u);
    }
  }
}

// A terminal that never answers since its line came up is absent: said once
// in the log, whatever the number of rounds, its reason in words; the one
// that answers is not disturbed.
TEST(LineWorker, AnAbsentTerminalIsLoggedOnceOverManyRounds) {
  WorkerRig<> w(terminals({1}, 2));
  w.line.terminals = {1, 9};  // 9 is not on the line
  w.quickRounds();
  w.config.max_failures = 2;
  testing::internal::CaptureStderr();
  w.start();
  // Each round asks 9 for its records at least twice: four rounds or more.
  LineView v = waitForLine(w.registry, [](const LineView& x) { return shown(x, 9).stats.exchanges >= 10; });
  w.stop();
  std::string log = testing::internal::GetCapturedStderr();
  const TerminalView& absent = shown(v, 9);
  ASSERT_GE(absent.stats.exchanges, 10u) << log;
  EXPECT_EQ(absent.activity, TerminalActivity::Absent);
  EXPECT_NE(absent.reason.find("no answer since the line came up"), std::string::npos) << absent.reason;
  EXPECT_EQ(absent.stats.last_contact_ms, 0);
  EXPECT_EQ(occurrences(log, "terminal 9"), 1u) << log;
  EXPECT_EQ(occurrences(log, "<4>line hall: terminal 9: absent: no answer since the line came up"), 1u) << log;
  const TerminalActivity other = shown(v, 1).activity;
  EXPECT_TRUE(other == TerminalActivity::Answering || other == TerminalActivity::Collecting) << static_cast<int>(other);
}

// An absent terminal that starts answering is said to answer, once, and is
// no longer absent.
TEST(LineWorker, AnAbsentTerminalThatAnswersIsLoggedAgain) {
  WorkerRig<> w(terminals({1}, 2));
  vornsim::Faults mute;
  mute.drop = 1.0;
  w.sim().setFaults(mute);
  w.quickRounds();
  w.config.max_failures = 2;
  testing::internal::CaptureStderr();
  w.start();
  LineView absent = waitForLine(w.registry, [](const LineView& x) { return shown(x, 1).stats.timeouts >= 6; });
  w.sim().setFaults({});
  LineView back = waitForLine(w.registry, [](const LineView& x) { return shown(x, 1).stats.records == 2; });
  w.stop();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown(absent, 1).activity, TerminalActivity::Absent) << log;
  EXPECT_EQ(shown(back, 1).stats.records, 2u) << log;
  EXPECT_NE(shown(back, 1).activity, TerminalActivity::Absent);
  EXPECT_EQ(occurrences(log, "line hall: terminal 1: absent"), 1u) << log;
  EXPECT_EQ(occurrences(log, "<5>line hall: terminal 1 answers"), 1u) << log;
}

// A command queued while the line waits between its rounds (here a round
// an hour) goes out at once, and a stop ends that wait at once too. The
// commands go one after another, each queued just after the one before it
// went: a wait that looked at the queue once a second would hold each of
// them most of that second, the five some four seconds at the least.
TEST(LineWorker, ACommandQueuedBetweenRoundsGoesOutAtOnce) {
  using namespace std::chrono;
  WorkerRig<> w(terminals({1}));
  w.config.collect_interval = hours(1);
  w.start();
  waitForLine(w.registry, [](const LineView& x) { return shown(x, 1).activity == TerminalActivity::Answering; });
  constexpr int kCommands = 5;
  const auto start = steady_clock::now();
  for (int i = 0; i < kCommands; ++i) {
    auto answer = w.worker->commands()->submit({"rtEnviaMsg", {{"msgDisplay", "hello " + std::to_string(i)}}, 1});
    ASSERT_EQ(answer.wait_for(seconds(30)), std::future_status::ready) << "command " << i << " still queued";
    EXPECT_EQ(answer.get().result, "answered") << "command " << i;
  }
  const double took = duration<double>(steady_clock::now() - start).count();
  EXPECT_LT(took, 2.5) << kCommands << " commands took " << took << " s";
  EXPECT_NE(w.sim().state()["1"]["display"].get<std::string>().find("hello 4"), std::string::npos)
      << w.sim().state()["1"].dump();
  const auto stopAt = steady_clock::now();
  w.stop();
  const double stopping = duration<double>(steady_clock::now() - stopAt).count();
  EXPECT_LT(stopping, 5.0) << "the stop waited " << stopping << " s";
}

// A line that cannot be opened says why, as the library found it, in the
// registry (number and words) and in the log once per cause, not at every
// try of its back-off; it is down since its first try.
TEST(LineWorker, ALineThatCannotOpenShowsItsCauseLoggedOnce) {
  test::TempDir dir;
  {
    std::ofstream plain(dir / "plain-file");
    plain << "not a tty\n";
  }
  struct Case {
    const char* name;
    std::string device;
    int32_t number;
    const char* words;
  };
  for (const Case& k : {Case{"missing", dir / "ttyUSB9", 8002, "does not exist"},
                        Case{"a directory", dir.path.string(), 8004, "Is a directory"},
                        Case{"a plain file", dir / "plain-file", 8009, "is not a serial device"}}) {
    SCOPED_TRACE(k.name);
    WorkerRig<> w("gate", k.device);
    testing::internal::CaptureStderr();
    w.start();
    // The second failure says 2 s: two tries made.
    LineView v =
        waitForLine(w.registry, [](const LineView& x) { return x.error.find("next try in 2 s") != std::string::npos; });
    w.stop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(v.up);
    EXPECT_GT(v.up_since_ms, 0);
    EXPECT_EQ(v.open_error, k.number) << v.error;
    EXPECT_NE(v.error.find(k.words), std::string::npos) << v.error;
    EXPECT_NE(v.error.find("next try in 2 s"), std::string::npos) << v.error;
    EXPECT_EQ(occurrences(log, "line gate: "), 1u) << log;
    EXPECT_NE(log.find(k.words), std::string::npos) << log;
  }
}

// With the line's status layout, each status reply gives the terminal's
// backlog: the simulator's records left (held, past its pointer).
TEST(LineWorker, TheStatusLayoutGivesEachTerminalsBacklog) {
  WorkerRig<> w(terminals({1, 2}, 12));
  w.line.status_layout = "flags:2 left:4 pointer:4 clock:12 firmware:4";
  w.quickRounds();
  RecordingStore& store = w.store;
  std::optional<LineView> atTheFirst;
  store.onStore = [&](const Record&) {
    if (store.stored.size() == 1) atTheFirst = w.registry.snapshot()[0];
  };
  w.start();
  // Collected: the next status reply finds nothing left.
  LineView after = waitForLine(
      w.registry, [](const LineView& x) { return shown(x, 1).stats.records == 12 && shown(x, 1).backlog == 0; });
  w.stop();
  std::lock_guard l(store.m);
  ASSERT_TRUE(atTheFirst.has_value());
  EXPECT_EQ(shown(*atTheFirst, 1).backlog, 12) << "asked before its records";
  EXPECT_GT(shown(*atTheFirst, 1).backlog_ms, 0);
  EXPECT_EQ(shown(*atTheFirst, 2).backlog, -1) << "not asked yet";
  EXPECT_EQ(shown(after, 1).backlog, 0);
  EXPECT_GE(shown(after, 1).backlog_ms, shown(*atTheFirst, 1).backlog_ms);
}

// Deleting mode with a store that fails for a while: the record in flight
// goes to the spool (or, without one, to the log in full at error level),
// nothing more is deleted while the store fails, the store is probed with a
// growing back-off, and collection resumes once it works.
TEST(LineWorker, DeletingStopsWhileTheStoreFailsAndTheRecordInFlightIsKept) {
  for (bool hasSpool : {true, false}) {
    SCOPED_TRACE(hasSpool ? "with a spool" : "without a spool");
    WorkerRig<> w(terminals({1}, 12), "dock");
    vornsim::Simulator& sim = w.sim();
    const auto want = records(sim.state()["1"]);
    w.config.mode = CollectionMode::Deleting;
    w.config.collect_interval = std::chrono::seconds(1);
    RecordingStore& store = w.store;
    store.failAt = 4;
    store.hasSpool = hasSpool;
    testing::internal::CaptureStderr();
    w.start();
    ASSERT_TRUE(store.waitFor([&] { return store.failedProbes.size() >= 2; }));
    std::size_t leftWhileFailing = records(sim.state()["1"]).size();
    {
      std::lock_guard l(store.m);
      store.failing = false;
    }
    ASSERT_TRUE(store.waitFor([&] { return store.stored.size() + 1 >= want.size(); }));
    w.stop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(leftWhileFailing, want.size() - 4) << "nothing deleted after the record that failed";
    EXPECT_TRUE(records(sim.state()["1"]).empty());
    // The back-off grows: 1 s to the first probe, 2 s to the second.
    EXPECT_GE(std::chrono::duration<double>(store.failedProbes[1] - store.failedProbes[0]).count(), 1.5);
    std::vector<std::string> got;
    for (const auto& r : store.stored) got.push_back(r.digits);
    if (hasSpool) {
      ASSERT_EQ(store.spooled.size(), 1u);
      EXPECT_EQ(store.spooled[0].digits, want[3]);
      EXPECT_EQ(store.spooled[0].terminal, 1);
    } else {
      EXPECT_TRUE(store.spooled.empty());
      EXPECT_NE(log.find("<3>line dock: terminal 1: record " + want[3] + " (record 4 of the round)"), std::string::npos)
          << log;
    }
    got.insert(got.begin() + 3, want[3]);
    EXPECT_EQ(got, want) << "every record stored, spooled or named, once, in order";
  }
}

}  // namespace
}  // namespace vornd
