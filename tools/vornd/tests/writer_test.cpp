// The store's one writer against a backend that can be held in a commit and
// made to fail: what lines hand over while a commit runs goes out together in
// the next one, a failing commit fails every line that had records in it, and
// nothing handed over is dropped at stop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "writer.hpp"

namespace vornd {
namespace {

using namespace std::chrono_literals;

struct FakeBackend : Storage {
  std::mutex m;
  std::condition_variable changed;
  bool held = false;  // commits wait while set
  int entered = 0;    // commits begun
  int failAt = 0;     // the commit (from 1) that throws
  std::string failure = "sqlite: database or disk is full";
  std::vector<std::vector<Record>> batches;  // as committed
  std::set<std::tuple<std::string, int, std::string>> kept;
  std::vector<std::thread::id> writers;  // the thread of every write
  std::vector<std::size_t> roundRows;    // rows of each storeRound

  std::vector<bool> storeBatch(const std::vector<Record>& rs) override {
    std::unique_lock l(m);
    const int commit = ++entered;
    changed.notify_all();
    changed.wait(l, [&] { return !held; });
    writers.push_back(std::this_thread::get_id());
    if (commit == failAt) throw StorageError(failure);
    batches.push_back(rs);
    std::vector<bool> fresh;
    for (const Record& r : rs) fresh.push_back(kept.insert({r.line, r.terminal, r.digits}).second);
    return fresh;
  }
  bool store(const Record& r) override { return storeBatch({r}).at(0); }
  void storeRound(const std::vector<ExchangeStats>& stats, const std::vector<TerminalStatus>& statuses) override {
    std::lock_guard l(m);
    writers.push_back(std::this_thread::get_id());
    roundRows.push_back(stats.size() + statuses.size());
  }
  void storeStatus(const TerminalStatus& s) override { storeRound({}, {s}); }
  void storeStats(const ExchangeStats& s) override { storeRound({s}, {}); }
  std::vector<Record> records(const RecordQuery&) override { return {}; }
  uint64_t count(const RecordQuery&) override {
    std::lock_guard l(m);
    return kept.size();
  }
  std::vector<TerminalStatus> statuses() override { return {}; }
  void probe() override {}

  void hold(bool on) {
    {
      std::lock_guard l(m);
      held = on;
    }
    changed.notify_all();
  }
  template <typename P>
  bool waitFor(P pred) {
    std::unique_lock l(m);
    return changed.wait_for(l, 30s, pred);
  }
  std::size_t committed() {
    std::lock_guard l(m);
    std::size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

Record rec(const std::string& line, int n) { return rawRecord(line, 1, std::to_string(1000 + n), n); }

// Holds the writer in a first commit (one record of line "first"), so that
// whatever is handed over meanwhile waits for the next.
void holdInFirstCommit(FakeBackend& backend, StoreWriter::Lane& first) {
  backend.hold(true);
  first.add(rec("first", 0));
  ASSERT_TRUE(backend.waitFor([&] { return backend.entered == 1; }));
}

// Lines that hand records over while a commit runs share the next one; each
// line's flush returns once its own records are committed, and counts those
// the store did not have already.
TEST(StoreWriter, LinesRunningTogetherShareCommits) {
  FakeBackend backend;
  StoreWriter writer(backend);
  StoreWriter::Lane first(writer);
  holdInFirstCommit(backend, first);
  constexpr int Lines = 6, Each = 20;
  std::mutex m;
  int handedOver = 0;
  std::condition_variable allHanded;
  std::vector<std::thread> lines;
  std::vector<uint64_t> fresh(Lines);
  std::vector<std::size_t> committedAtFlush(Lines);
  for (int i = 0; i < Lines; ++i) {
    lines.emplace_back([&, i] {
      StoreWriter::Lane lane(writer);
      const std::string name = "line" + std::to_string(i);
      for (int n = 0; n < Each; ++n) lane.add(rec(name, n));
      lane.add(rec(name, 0));  // read again: not new
      {
        std::lock_guard l(m);
        ++handedOver;
      }
      allHanded.notify_all();
      lane.flush();
      committedAtFlush[static_cast<std::size_t>(i)] = backend.committed();
      fresh[static_cast<std::size_t>(i)] = lane.fresh();
    });
  }
  {
    std::unique_lock l(m);
    ASSERT_TRUE(allHanded.wait_for(l, 30s, [&] { return handedOver == Lines; }));
  }
  backend.hold(false);
  for (auto& t : lines) t.join();
  first.flush();
  EXPECT_EQ(first.fresh(), 1u);
  std::lock_guard l(backend.m);
  ASSERT_EQ(backend.batches.size(), 2u) << "the held commit, then one for every line";
  EXPECT_EQ(backend.batches[1].size(), static_cast<std::size_t>(Lines * (Each + 1)));
  EXPECT_EQ(writer.commits(), 2u);
  for (int i = 0; i < Lines; ++i) {
    EXPECT_EQ(fresh[static_cast<std::size_t>(i)], static_cast<uint64_t>(Each)) << "line " << i;
    EXPECT_EQ(committedAtFlush[static_cast<std::size_t>(i)], 1u + Lines * (Each + 1)) << "line " << i;
  }
  // Each line's records in the order it handed them over.
  for (int i = 0; i < Lines; ++i) {
    std::vector<std::string> got;
    for (const Record& r : backend.batches[1])
      if (r.line == "line" + std::to_string(i)) got.push_back(r.digits);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(Each + 1));
    for (int n = 0; n < Each; ++n) EXPECT_EQ(got[static_cast<std::size_t>(n)], std::to_string(1000 + n));
  }
}

// A commit that fails fails every line whose records were in it: each one's
// flush throws the store's message, none of those records counts as new, and
// the line takes no more records; a line whose records went in another
// commit is not touched.
TEST(StoreWriter, AFailingCommitFailsEveryLineInItAndCountsNothing) {
  FakeBackend backend;
  StoreWriter writer(backend);
  StoreWriter::Lane first(writer), a(writer), b(writer);
  holdInFirstCommit(backend, first);
  for (int n = 0; n < 3; ++n) a.add(rec("a", n));
  b.add(rec("b", 0));
  {
    std::lock_guard l(backend.m);
    backend.failAt = 2;  // a's and b's, queued behind the held one
  }
  backend.hold(false);
  first.flush();
  for (auto* lane : {&a, &b}) {
    try {
      lane->flush();
      ADD_FAILURE() << "flush returned";
    } catch (const StorageError& e) {
      EXPECT_STREQ(e.what(), "sqlite: database or disk is full");
    }
    EXPECT_EQ(lane->fresh(), 0u);
    EXPECT_THROW(lane->add(rec("a", 9)), StorageError) << "no record taken after a failure";
  }
  EXPECT_EQ(first.fresh(), 1u);
  EXPECT_EQ(backend.committed(), 1u) << "only the first line's record";
  // The store works again: a new lane's records go in.
  StoreWriter::Lane again(writer);
  again.add(rec("a", 0));
  again.flush();
  EXPECT_EQ(again.fresh(), 1u);
}

// stop() commits everything handed over before it, even while a commit is
// held up; what comes after is refused. Rounds and single writes go through
// the writer's thread, never the caller's.
TEST(StoreWriter, StopCommitsWhatWasHandedOverAndEveryWriteIsTheWritersThread) {
  FakeBackend backend;
  std::optional<StoreWriter> writer(std::in_place, backend);
  StoreWriter::Lane first(*writer), lane(*writer);
  holdInFirstCommit(backend, first);
  for (int n = 0; n < 50; ++n) lane.add(rec("a", n));
  std::thread stopping([&] { writer->stop(); });
  // Once the stop is under way a lane is refused; what one took before it
  // counts among what must be committed.
  StoreWriter::Lane late(*writer);
  std::size_t takenLate = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  try {
    for (; std::chrono::steady_clock::now() < until; ++takenLate) late.add(rec("late", static_cast<int>(takenLate)));
  } catch (const StorageError& e) {
    EXPECT_STREQ(e.what(), "the store is closed");
  }
  backend.hold(false);
  stopping.join();
  ASSERT_EQ(backend.committed(), 51u + takenLate) << "nothing handed over is dropped";
  lane.flush();
  EXPECT_EQ(lane.fresh(), 50u);
  EXPECT_THROW(lane.add(rec("a", 99)), StorageError);
  EXPECT_THROW(writer->store(rec("a", 99)), StorageError);
  EXPECT_THROW(writer->storeStats({}), StorageError);
  writer.reset();

  // A running writer: store() and the rounds wait for their commit, on the
  // writer's thread.
  FakeBackend second;
  StoreWriter w(second);
  EXPECT_TRUE(w.store(rec("b", 1)));
  EXPECT_FALSE(w.store(rec("b", 1))) << "already stored";
  EXPECT_EQ(w.storeBatch({rec("b", 1), rec("b", 2)}), (std::vector<bool>{false, true}));
  w.storeRound({ExchangeStats{}, ExchangeStats{}}, {TerminalStatus{}});
  w.storeStatus({});
  w.storeRound({}, {});
  std::lock_guard l(second.m);
  EXPECT_EQ(second.roundRows, (std::vector<std::size_t>{3, 1})) << "an empty round writes nothing";
  ASSERT_EQ(second.writers.size(), 5u);
  for (const auto& id : second.writers) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(std::set<std::thread::id>(second.writers.begin(), second.writers.end()).size(), 1u) << "one thread";
}

}  // namespace
}  // namespace vornd
