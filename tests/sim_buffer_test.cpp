// The simulator's record buffer, its two pointers and its state file, driven
// through the library over a pseudo-terminal; the collections against it
// with its faults on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>
#include <vornsim/simulator.hpp>

namespace vorn {
namespace {

using namespace std::chrono;
using nlohmann::json;

// The simulator must be listening before the port is opened. Members are destroyed in reverse
// order, so the component goes first and closes the port while the simulator still exists.
struct Line {
  explicit Line(vornsim::Config cfg) : sim(cfg) {
    path = sim.openPty();
    sim.start();
    EXPECT_TRUE(c.InitComPort(path, 9600, "N", 8, "1"));
  }
  // Returns a copy of the state of terminal 1, the address used throughout these tests. It does
  // not follow later changes, so the tests ask again after each step.
  json terminal() { return sim.state()["1"]; }
  // One attempt, so that a dropped reply is not asked for again.
  std::string collect(bool deleting) {
    // Gives "lost" when no good reply came, "none" when the terminal answered without a record,
    // and otherwise the record's first six digits.
    c.setNextExchangeOptions({1, 100});
    deleting ? c.baColetaEliminando(1) : c.baColetaMantendo(1);
    if (c.chegaramDadosRelogio(1) != OK) return "lost";
    if (c.getFuncaoRelogio(1) != MensagemTemDados) return "none";
    return c.getDadosRelogio(1).substr(0, 6);  // the sequence field
  }
  vornsim::Simulator sim;
  std::string path;
  cVornDll c;
};

vornsim::Config fiveRecords() {
  vornsim::Config cfg;
  cfg.initialRecords = 5;
  return cfg;
}

TEST(SimulatorBuffer, PointerSaveRestoreAndRemovalAtThePointer) {
  Line l(fiveRecords());
  EXPECT_EQ(l.collect(false), "000001");
  l.c.baSalvaPonteiroColeta(1);
  EXPECT_EQ(l.collect(false), "000002");
  EXPECT_EQ(l.collect(true), "000003") << "a deleting collection takes the record at the pointer";
  // The keeping reads moved the pointer from 0 to 2. Removing 000003 at index 2 leaves it there,
  // where it now names 000004.
  EXPECT_EQ(l.terminal()["pointer"], 2);
  EXPECT_EQ(l.terminal()["saved_pointer"], 1);
  l.c.baRestauraPonteiroColeta(1);
  EXPECT_EQ(l.collect(false), "000002") << "restored to the saved pointer";
  EXPECT_EQ(l.collect(false), "000004") << "the removed record is gone";

  // A saved pointer at the removed record moves to the one after it.
  l.c.baSalvaPonteiroColeta(1);
  // The saved pointer was 3, at 000005. With that record gone, three are left and index 3 is past
  // the end, so the restore finds nothing to read.
  EXPECT_EQ(l.collect(true), "000005");
  l.c.baRestauraPonteiroColeta(1);
  EXPECT_EQ(l.collect(false), "none");
  EXPECT_EQ(l.terminal()["records"].size(), 3u);

  // A record appended while the pointer is past the last is the next one read.
  l.sim.appendRecord(1, "0000000000000042", 1);
  // The new record gets number 6 although 000005 was removed: sequence numbers are not used again.
  EXPECT_EQ(l.collect(false), "000006");
  EXPECT_EQ(l.collect(false), "none");
}

TEST(SimulatorBuffer, ALostReplyStillMovesThePointerAndRemovesTheRecord) {
  Line l(fiveRecords());
  auto f = vornsim::Faults{};
  // The next two replies are dropped, one for the keeping and one for the deleting collection. The
  // third request is answered.
  f.dropNext = 2;
  l.sim.setFaults(f);
  EXPECT_EQ(l.collect(false), "lost");
  EXPECT_EQ(l.terminal()["pointer"], 1) << "the terminal cannot know its reply was lost";
  EXPECT_EQ(l.collect(true), "lost");
  ASSERT_EQ(l.sim.removals().size(), 1u);
  // The removal is logged with the mark that its reply did not go out whole.
  EXPECT_FALSE(l.sim.removals()[0].intact);
  EXPECT_EQ(l.sim.removals()[0].digits.substr(0, 6), "000002");
  EXPECT_EQ(l.terminal()["records"].size(), 4u);
  EXPECT_EQ(l.collect(false), "000003");
}

// The parser throws on an absent or incomplete file, so a caller gets a count only from a whole
// state.
int recordsInFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  return static_cast<int>(json::parse(f)["1"]["records"].size());
}

TEST(SimulatorBuffer, StateFileWrittenWhenChangedAtMostEveryIntervalAndOnStop) {
  // The process id in the name keeps test runs at the same time from sharing a file.
  auto file = std::filesystem::temp_directory_path() / ("vorn-sim-buffer-" + std::to_string(::getpid()) + ".json");
  {
    auto cfg = fiveRecords();
    cfg.stateFile = file.string();
    // An hour cannot pass during the test, which leaves the first write and the one on stop.
    cfg.stateIntervalMs = 3'600'000;
    Line l(cfg);
    EXPECT_EQ(recordsInFile(file), 5) << "the first state is written at once";
    EXPECT_EQ(l.collect(true), "000001");
    EXPECT_EQ(l.collect(true), "000002");
    EXPECT_EQ(recordsInFile(file), 5) << "not rewritten after each frame";
    l.sim.stop();
    EXPECT_EQ(recordsInFile(file), 3) << "written when the line's thread stops";
  }
  {
    // The file still holds the three records of the block above. Reading 000001 and then counting
    // 4 shows that this simulator starts from its five initial records and not from that file.
    auto cfg = fiveRecords();
    cfg.stateFile = file.string();
    cfg.stateIntervalMs = 50;
    Line l(cfg);
    EXPECT_EQ(l.collect(true), "000001");
    // The write happens on the simulator's side at its own time, so the test polls until a
    // deadline.
    auto deadline = steady_clock::now() + 10s;
    while (recordsInFile(file) != 4 && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recordsInFile(file), 4) << "written within the interval while running";
  }
  std::filesystem::remove(file);
}

struct Kept : RecordSink {
  std::vector<std::string> got;
  void store(int32_t, uint64_t, const std::string& d) override { got.push_back(d); }
};

vornsim::Faults everyFault() {
  vornsim::Faults f;
  f.drop = 0.05, f.corrupt = 0.03, f.split = 0.1, f.garbage = 0.04, f.otherAddress = 0.02, f.stopMidFrame = 0.03;
  // A fixed seed gives the fault generator the same starting point in each run.
  f.seed = 15;
  return f;
}

TEST(SimulatorCollection, KeepingUnderEveryFaultStoresExactlyTheTerminalsRecords) {
  vornsim::Config cfg;
  cfg.initialRecords = 150;
  cfg.faults = everyFault();
  Line l(cfg);
  // Taken before the collection, as the reference for what must be stored and in which order.
  const auto held = l.terminal()["records"].get<std::vector<std::string>>();
  Kept k;
  CollectionOptions o;
  o.replyTimeoutMs = 60;
  auto r = collect(l.c, 1, CollectionMode::Keeping, k, o);
  EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
  ASSERT_EQ(k.got.size(), held.size());
  // Only a reply damaged where the checksum cannot see may differ.
  std::size_t differ = 0;
  // Each comparison adds 0 or 1. The size check above must come first, or the index could run past
  // `k.got`.
  for (std::size_t i = 0; i < held.size(); ++i) differ += k.got[i] != held[i];
  EXPECT_LE(differ, l.sim.counters().pastChecksum);
  // At least one restore shows that the faults did force a recovery.
  EXPECT_GT(r.restores, 0);
  EXPECT_EQ(l.terminal()["records"].size(), 150u) << "nothing deleted";
  EXPECT_EQ(l.terminal()["pointer"], 150);
}

TEST(SimulatorCollection, DeletingLossesEachMatchAReportedPossibleLoss) {
  vornsim::Config cfg;
  cfg.initialRecords = 150;
  cfg.faults = everyFault();
  Line l(cfg);
  Kept k;
  CollectionOptions o;
  o.replyTimeoutMs = 60;
  auto r = collect(l.c, 1, CollectionMode::Deleting, k, o);
  EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
  EXPECT_TRUE(l.terminal()["records"].empty());
  // Each record removed and not stored has a reported loss at its place.
  std::set<uint64_t> reported;
  for (const auto& p : r.possibleLosses) reported.insert(p.index);
  std::size_t stored = 0, lost = 0;
  // Walks both lists in order, `stored` being the next stored record to match. If 1, 2 and 3 were
  // removed but 1 and 3 stored, record 2 fails to match while `stored` is 1, so a loss must be
  // reported at index 1.
  for (const auto& rem : l.sim.removals()) {
    if (stored < k.got.size() && k.got[stored] == rem.digits) {
      ++stored;
      continue;
    }
    ++lost;
    EXPECT_TRUE(reported.count(stored)) << "record " << rem.digits << " lost unreported";
  }
  // A stored record that was damaged, repeated or out of order would stop the walk and leave
  // `stored` short.
  EXPECT_EQ(stored, k.got.size());
  EXPECT_GT(lost, 0u);
  // There may be more reports than losses, since a missing reply does not tell whether the record
  // was removed.
  EXPECT_GE(r.possibleLosses.size(), lost);
}

}  // namespace
}  // namespace vorn
