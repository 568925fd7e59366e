// The checkpointed and the deleting collection against a terminal scripted
// on the fake device: its buffer and two pointers, and replies dropped on
// request. Each case checks what the host stored against what the terminal
// held, and what went out on the wire.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include <vorn/collection.hpp>

#include "support/component_fixture.hpp"
#include "support/error_of.hpp"

#if defined(VORN_WITH_SIM)
#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>
#endif

namespace vorn {
namespace {

using test::FakeDevice;
using test::reply;

constexpr int Clock = 7;

// A terminal's record buffer as the simulator documents it: the pointer
// moves (and a deleting read removes its record) when the reply is sent.
struct Terminal {
  std::vector<std::string> records;  // payload bytes
  std::size_t pointer = 0, saved = 0;
  int requests = 0;
  std::vector<int> codes;
  std::set<int> dropReplyTo;  // request numbers (from 1) whose reply is lost
  // Request numbers whose reply is lost and another frame arrives in its
  // place: a late or repeated reply, a damaged record, another command's.
  std::map<int, std::string> replaceReplyTo;
  // Request numbers whose reply is replaced by pieces, each (ms after the
  // request, bytes): a frame split across reads, frames at their own times.
  std::map<int, std::vector<std::pair<int, std::string>>> piecesFor;
  int delayMs = 1;  // from a request to its reply
  bool refuseSave = false;
  bool mute = false;
  std::function<void(Terminal&)> afterDrop;  // e.g. change the buffer under the host
  // Answers in the order of the requests, as one terminal on the line does:
  // no reply goes out before the last piece of the one before it has.
  bool inOrder = false;
  std::chrono::steady_clock::time_point busyUntil{};

  static std::string status() { return std::string(13, '\x01'); }

  void answer(FakeDevice& d, const std::string& frame) {
    int code = static_cast<unsigned char>(frame[2]);
    codes.push_back(code);
    ++requests;
    std::string sent;
    switch (code) {
      case 0x0C: sent = refuseSave ? reply(Clock, 14) : reply(Clock, 15), saved = refuseSave ? saved : pointer; break;
      case 0x0D: pointer = saved, sent = reply(Clock, 15); break;
      case 0x0E: sent = pointer < records.size() ? reply(Clock, 0, records[pointer++]) : reply(Clock, 15); break;
      case 0x0F:
        if (pointer < records.size()) {
          sent = reply(Clock, 0, records[pointer]);
          records.erase(records.begin() + static_cast<std::ptrdiff_t>(pointer));
        } else {
          sent = reply(Clock, 15);
        }
        break;
      case 0x1F: sent = reply(Clock, 0, status()); break;
      default: sent = reply(Clock, 14);
    }
    if (mute) return;
    if (auto it = replaceReplyTo.find(requests); it != replaceReplyTo.end()) {
      deliver(d, it->second, delayMs);
      return;
    }
    if (auto it = piecesFor.find(requests); it != piecesFor.end()) {
      for (const auto& [ms, bytes] : it->second) deliver(d, bytes, ms);
      return;
    }
    if (dropReplyTo.count(requests)) {
      if (afterDrop) afterDrop(*this);
      return;
    }
    deliver(d, sent, delayMs);
  }

  void deliver(FakeDevice& d, const std::string& bytes, int ms) {
    if (inOrder) {
      const auto now = std::chrono::steady_clock::now();
      if (busyUntil > now)
        ms = std::max(ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(busyUntil - now).count()) + 1);
      busyUntil = std::max(busyUntil, now + std::chrono::milliseconds(ms));
    }
    d.deliver(bytes, ms);
  }
};

// Two BCD bytes per record: record n reads as its four digits.
std::string record(int n) {
  return std::string{static_cast<char>(n / 1000 % 10 * 16 + n / 100 % 10),
                     static_cast<char>(n / 10 % 10 * 16 + n % 10)};
}
std::string digits(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%04d", n);
  return b;
}

struct Store : RecordSink {
  std::vector<std::string> got;
  std::function<void(std::size_t)> onStore;
  void store(int32_t clock, uint64_t index, const std::string& d) override {
    EXPECT_EQ(clock, Clock);
    EXPECT_EQ(index, got.size());
    if (onStore) onStore(got.size());
    got.push_back(d);
  }
};

class Collection : public test::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    t = Terminal{};
    store = Store{};
    for (int i = 1; i <= 10; ++i) t.records.push_back(record(i));
    fake->onWrite = [this](FakeDevice& d, const std::string& f) { t.answer(d, f); };
    options = CollectionOptions{};
    options.checkpointEvery = 3;
    options.replyTimeoutMs = 20;
    options.retries = 4;
    // The request numbers below count from the first save: no opening
    // restore (the resume test and the default's own test turn it on).
    options.resume = false;
  }
  CollectionResult run(CollectionMode m) { return collect(*c, Clock, m, store, options); }
  std::vector<std::string> expected(std::initializer_list<int> which) {
    std::vector<std::string> v;
    for (int n : which) v.push_back(digits(n));
    return v;
  }
  std::vector<std::string> all() { return expected({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); }
  // A terminal answering 300 ms after each request, resumed from `pointer`
  // (restored and saved there), the caller's time-out 1000 ms, no
  // checkpoint before the end.
  void resumeOnASlowLink(std::size_t pointer) {
    options.resume = true;
    options.replyTimeoutMs = 1000;
    options.checkpointEvery = 64;
    t.delayMs = 300;
    t.saved = t.pointer = pointer;
  }

  Terminal t;
  Store store;
  CollectionOptions options;
};

TEST_F(Collection, KeepingStoresEveryRecordOnceInOrderWhateverReplyIsLost) {
  // Request 1 is the first save; 2.. the reads. Each set of losses is
  // checked on a fresh buffer: a read, a read right after a checkpoint, the
  // checkpoint's own acknowledge, a restore's acknowledge, two in a row.
  const std::vector<std::set<int>> cases{{}, {4}, {5}, {6}, {5, 6}, {2, 3, 9, 14}, {11, 12, 13}};
  for (const auto& drops : cases) {
    SCOPED_TRACE(::testing::PrintToString(drops));
    SetUp();
    t.dropReplyTo = drops;
    auto r = run(CollectionMode::Keeping);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    EXPECT_EQ(store.got, all());
    EXPECT_EQ(r.stored, 10u);
    EXPECT_EQ(t.records.size(), 10u) << "never deletes";
    EXPECT_EQ(std::count(t.codes.begin(), t.codes.end(), 0x0F), 0);
    EXPECT_EQ(r.failedExchanges, static_cast<int>(drops.size()));
    EXPECT_EQ(r.pointerBehind, 0u);
    EXPECT_EQ(t.pointer, 10u);
  }
}

TEST_F(Collection, KeepingCheckpointsEveryNStoredRecords) {
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.checkpoints, 1 + 3) << "the first save and one after records 3, 6 and 9";
  EXPECT_EQ(r.restores, 0);
  // save, 3 reads, save, ... and the read that finds nothing; right after a
  // record on a clean line that answers the read, so only nothing once more
  // ends it: no restore, record 10 not read again.
  std::vector<int> want{0x0C, 0x0E, 0x0E, 0x0E, 0x0C, 0x0E, 0x0E, 0x0E, 0x0C, 0x0E, 0x0E, 0x0E, 0x0C, 0x0E, 0x0E, 0x0E};
  EXPECT_EQ(t.codes, want);
}

// With no time-out given, a keeping read waits twice the bound learnt from
// the line once it has answered a few times, not the commands' 200 ms; the
// pointer commands keep the full time-out, and from the first reply that
// comes after its read gave up, so do the reads. The late reply is never
// taken, and every record is stored once.
TEST_F(Collection, KeepingReadsWaitTheLearntBoundUntilAReplyComesLate) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "a reply 150 ms late" : "clean");
    SetUp();
    for (int i = 11; i <= 20; ++i) t.records.push_back(record(i));
    options.replyTimeoutMs.reset();
    std::vector<int32_t> waited;  // each stored record's read time-out
    store.onStore = [&](std::size_t) { waited.push_back(c->lastExchange().replyTimeoutMs); };
    if (late) {
      // Request 18 reads record 13 (saves at 1, 5, 9, 13, 17): its reply comes
      // after the read gave up.
      t.dropReplyTo = {18};
      fake->onWrite = [this](FakeDevice& d, const std::string& f) {
        t.answer(d, f);
        if (t.requests == 18) d.deliver(reply(Clock, 0, record(13)), 150);
      };
    }
    auto r = run(CollectionMode::Keeping);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    std::vector<std::string> want;
    for (int i = 1; i <= 20; ++i) want.push_back(digits(i));
    EXPECT_EQ(store.got, want);
    ASSERT_EQ(waited.size(), 20u);
    EXPECT_GE(waited.front(), 200) << "nothing learnt yet";
    if (!late) {
      EXPECT_LT(waited.back(), 200);
    } else {
      EXPECT_GE(r.lateFrames, 1);
      EXPECT_LT(waited[11], 200) << "record 12, before the late reply";
      EXPECT_GE(waited.back(), 200) << "after it";
    }
  }
}

TEST_F(Collection, KeepingRestoresAndRereadsSinceTheCheckpoint) {
  t.dropReplyTo = {7};  // the reply carrying record 5, with record 4 stored since the checkpoint
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.restores, 1);
  EXPECT_EQ(r.reread, 1u) << "record 4 read again and found equal";
  std::vector<int> head(t.codes.begin(), t.codes.begin() + 10);
  EXPECT_EQ(head, (std::vector<int>{0x0C, 0x0E, 0x0E, 0x0E, 0x0C, 0x0E, 0x0E, 0x0D, 0x0E, 0x0E}));
  EXPECT_EQ(store.got, all());
}

// On a bad line the window between checkpoints shrinks with each failure;
// reading a long span again, the pointer is saved once a (shrunk) window
// of it is found equal, so that the next failure goes back only there
// rather than to the start of the span, read again until a pass meets no
// failure at all.
TEST_F(Collection, ReadingAgainSavesThePointerOnceAShrunkWindowIsFoundEqual) {
  options.checkpointEvery = 8;
  // Request 9 reads record 8 (a save at 1): lost; the window halves to 4.
  // Reading 1 to 4 again (requests 11 to 14), the pointer is saved (15);
  // request 17 reads record 6 again: lost, back to the save after 4.
  t.dropReplyTo = {9, 17};
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
  EXPECT_EQ(store.got, all());
  std::vector<int> head(t.codes.begin(), t.codes.begin() + 20);
  EXPECT_EQ(head, (std::vector<int>{0x0C, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0D,
                                    0x0E, 0x0E, 0x0E, 0x0E, 0x0C, 0x0E, 0x0E, 0x0D, 0x0E, 0x0E}));
  EXPECT_EQ(r.reread, 4u + 1 + 3) << "1 to 4, then 5, then 5 to 7 from the save after 4";
}

// A host that died after the terminal sent record 5 and before storing it
// (records 1 to 3 behind the saved pointer, 4 stored since): without
// `resume` the run starts past 5; with it, at the saved pointer, reading 4
// again, and a clean end or a stop leaves the saved pointer at the last
// record stored.
TEST_F(Collection, ResumeStartsAtTheSavedPointerAndSavesItAtACleanEnd) {
  struct Case {
    bool resume;
    int stopAfter;  // stored records before a stop request, 0 for none
    std::vector<int> got;
    std::size_t saved;
  };
  const std::vector<Case> cases{
      {false, 0, {6, 7, 8, 9, 10}, 8}, {true, 0, {4, 5, 6, 7, 8, 9, 10}, 10}, {true, 2, {4, 5}, 5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.resume) + " " + std::to_string(k.stopAfter));
    SetUp();
    t.saved = 3;
    t.pointer = 5;
    options.resume = k.resume;
    std::atomic<bool> stop{false};
    options.stop = &stop;
    store.onStore = [&](std::size_t n) { stop = k.stopAfter > 0 && static_cast<int>(n) + 1 >= k.stopAfter; };
    auto r = run(CollectionMode::Keeping);
    EXPECT_EQ(r.end, k.stopAfter ? CollectionResult::End::Stopped : CollectionResult::End::Done) << r.message;
    std::vector<std::string> want;
    for (int n : k.got) want.push_back(digits(n));
    EXPECT_EQ(store.got, want);
    EXPECT_EQ(t.saved, k.saved);
    EXPECT_EQ(t.codes.front(), k.resume ? 0x0D : 0x0C) << "a restore or a save goes first";
    EXPECT_EQ(r.restores, 0) << "the opening restore is not a re-read";
  }
}

// Resuming, a terminal with nothing new since the checkpoint is read once,
// the line then awaited quiet for the reading's time-out, not restored and
// read again; one with a new record reads "nothing left" twice after it,
// with no save right after the restore. A copy of the restore's
// acknowledge taken for "nothing left", the real record coming behind it,
// still gets that record read and stored.
TEST_F(Collection, ResumingATerminalWithNothingNewIsReadOnce) {
  const std::string ack = reply(Clock, 15);
  struct Case {
    const char* what;
    std::size_t pointer;                 // restored and saved pointer before the run
    std::map<int, std::string> replace;  // request number -> what arrives instead
    std::vector<int> codes;              // requests on the wire
    std::vector<std::string> got;
    std::size_t saved;
  };
  const std::vector<Case> cases{
      {"nothing new", 10, {}, {0x0D, 0x0E}, {}, 10},
      {"one new record", 9, {}, {0x0D, 0x0E, 0x0E, 0x0E, 0x0C}, {"0010"}, 10},
      {"the acknowledge again, the record behind it",
       9,
       {{2, ack + reply(Clock, 0, record(10))}},
       {0x0D, 0x0E, 0x0D, 0x0E, 0x0E, 0x0E, 0x0C},
       {"0010"},
       10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    options.resume = true;
    t.saved = t.pointer = k.pointer;
    t.replaceReplyTo = k.replace;
    auto r = run(CollectionMode::Keeping);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    EXPECT_EQ(store.got, k.got);
    EXPECT_EQ(t.codes, k.codes);
    EXPECT_EQ(t.saved, k.saved);
  }
}

// On a link of 300 ms, the end is confirmed without the late window (a long
// reply's wire time and the learnt allowance after the first "no record
// left"): the second reading goes once the terminal's own answer would
// have begun. A copy of the restore's acknowledge taken for "no record
// left", with the real record right behind it and split across two reads,
// is still counted late, not taken, and the record read and stored; so is
// one right behind a record.
TEST_F(Collection, KeepingConfirmsTheEndOnceARealAnswerWouldHaveBegun) {
  const std::string ack = reply(Clock, 15), tenth = reply(Clock, 0, record(10));
  struct Case {
    const char* what;
    std::size_t pointer;  // restored and saved pointer before the run
    std::map<int, std::vector<std::pair<int, std::string>>> pieces;
    std::vector<int> codes;
    std::vector<std::string> got;
  };
  const std::vector<Case> cases{
      {"clean", 7, {}, {0x0D, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C}, {"0008", "0009", "0010"}},
      {"the acknowledge again, the record behind it in two reads",
       9,
       {{2, {{300, ack + tenth.substr(0, 4)}, {315, tenth.substr(4)}}}},
       {0x0D, 0x0E, 0x0D, 0x0E, 0x0E, 0x0E, 0x0C},
       {"0010"}},
      {"an acknowledge right behind a record, the record behind it",
       8,
       {{3, {{300, ack}, {330, tenth}}}},
       {0x0D, 0x0E, 0x0E, 0x0E, 0x0D, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C},
       {"0009", "0010"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    resumeOnASlowLink(k.pointer);
    t.piecesFor = k.pieces;
    auto r = run(CollectionMode::Keeping);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    EXPECT_EQ(store.got, k.got);
    EXPECT_EQ(t.codes, k.codes);
    EXPECT_EQ(t.saved, 10u);
    if (k.pieces.empty()) {
      // The last two readings: the first answered 300 ms after its write,
      // the second written well within the late window after that (over
      // 500 ms here), and not before that answer came.
      ASSERT_GE(fake->writes.size(), 3u);
      const auto first = fake->writes[fake->writes.size() - 3].at, second = fake->writes[fake->writes.size() - 2].at;
      EXPECT_LT(second - first, std::chrono::milliseconds(300 + 300));
      EXPECT_GE(second - first, std::chrono::milliseconds(300));
    } else {
      EXPECT_GE(r.lateFrames, 1u);
    }
  }
}

// A punch lands between the two readings of "no record left", and the
// second is answered first by a copy of the first, the new record right
// behind it (within the bound a reply's first byte keeps): the closing
// save is held back (the pointer is past that record), and the run reads
// it from the checkpoint and stores it.
TEST_F(Collection, NoClosingSaveGoesOutBehindAFrameOfTheTerminal) {
  options.resume = true;
  options.replyTimeoutMs = 200;
  t.saved = t.pointer = 9;
  // Request 1 restores, 2 reads record 10, 3 finds nothing, 4 reads again.
  t.piecesFor = {{4, {{3, reply(Clock, 15)}, {8, reply(Clock, 0, record(11))}}}};
  fake->onWrite = [this](FakeDevice& d, const std::string& f) {
    if (t.requests == 3) t.records.push_back(record(11));
    t.answer(d, f);
  };
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
  EXPECT_EQ(store.got, expected({10, 11}));
  EXPECT_EQ(t.saved, 11u);
  EXPECT_GE(r.lateFrames, 1);
}

// An acknowledge met where a record's answer would come (a stray copy of
// one sent long before), taken for "no record left", with the terminal's
// real answer, the last record, coming after it later than the line has
// answered so far but well within the read's time-out. Right behind a
// record, the pointer is never saved past that record before it is
// stored: the answer comes while whatever the host sends next awaits its
// own reply, and a save there leaves the record behind the saved pointer,
// out of every later run's reach. Right at the resumed checkpoint, the
// run does not say Done with that record left unread.
TEST_F(Collection, KeepingSavesNoPointerPastAnAnswerStillComing) {
  const std::string ack = reply(Clock, 15), tenth = reply(Clock, 0, record(10));
  struct Case {
    const char* what;
    std::size_t pointer;  // restored and saved pointer before the run
    int request;          // the read of record 10 (1 restores)
  };
  const std::vector<Case> cases{{"right behind record 9", 8, 3}, {"right at the checkpoint", 9, 2}};
  for (const auto& k : cases) {
    for (const int lateMs : {650, 800}) {
      SCOPED_TRACE(std::string(k.what) + ", record 10 after " + std::to_string(lateMs) + " ms");
      SetUp();
      resumeOnASlowLink(k.pointer);
      t.piecesFor = {{k.request, {{300, ack}, {lateMs, tenth}}}};
      auto r = run(CollectionMode::Keeping);
      EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
      std::vector<std::string> want;
      for (std::size_t n = k.pointer + 1; n <= 10; ++n) want.push_back(digits(static_cast<int>(n)));
      EXPECT_EQ(store.got, want);
      EXPECT_LE(t.saved, k.pointer + store.got.size()) << "the saved pointer is past a record never stored";
    }
  }
}

// With deferClosingSave, a clean run ends on its first "no record left"
// right behind a record and leaves the save to the next run, which makes it
// in place of its restore only if the line carried nothing for the
// terminal since; otherwise it restores and reads the records again.
TEST_F(Collection, ADeferredSaveIsMadeByTheNextRunOnlyOverAQuietLine) {
  constexpr int Other = 3;
  struct Case {
    const char* what;
    std::function<void()> between;
    bool saves;
    int waitMs = 50;  // after `between`, against a deferredSaveAfterMs of 30
  };
  auto otherClockAnswers = [this](std::string extra) {
    return [this, extra] {
      auto keep = fake->onWrite;
      fake->onWrite = [extra](FakeDevice& d, const std::string&) {
        d.deliver(extra + reply(Other, 0, Terminal::status()), 3);
      };
      c->baSolicitaStatus(Other);
      EXPECT_EQ(c->chegaramDadosRelogio(Other), OK);
      fake->onWrite = keep;
    };
  };
  const std::vector<Case> cases{
      {"nothing between the runs", [] {}, true},
      {"another terminal's exchange, clean", otherClockAnswers(""), true},
      {"a frame of the terminal during another's exchange", otherClockAnswers(reply(Clock, 0, record(11))), false},
      {"a frame of the terminal between the runs",
       [this] {
         fake->deliver(reply(Clock, 0, record(11)), 1);
         EventLoop::current().runFor(std::chrono::milliseconds(10));
       },
       false},
      {"bytes that make no frame",
       [this] {
         fake->deliver(std::string("\x55\x13\x00", 3), 1);
         EventLoop::current().runFor(std::chrono::milliseconds(10));
       },
       false},
      {"a command to the terminal",
       [this] {
         c->baSolicitaStatus(Clock);
         EXPECT_EQ(c->chegaramDadosRelogio(Clock), OK);
       },
       false},
      {"the line opened again", [this] { ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1")); }, false},
      {"the next run sooner than deferredSaveAfterMs", [] {}, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    options.resume = true;
    options.deferClosingSave = true;
    options.deferredSaveAfterMs = 30;
    options.checkpointEvery = 64;
    auto first = run(CollectionMode::Keeping);
    EXPECT_EQ(first.end, CollectionResult::End::Done) << first.message;
    EXPECT_EQ(store.got, all());
    ASSERT_TRUE(first.saveDue.has_value());
    EXPECT_EQ(t.codes, (std::vector<int>{0x0D, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E}))
        << "a restore, ten records and one \"no record left\": no second reading, no save";
    EXPECT_EQ(t.saved, 0u);

    k.between();
    EventLoop::current().runFor(std::chrono::milliseconds(k.waitMs));
    t.records.push_back(record(11));
    t.codes.clear();
    store = Store{};
    options.saveDue = first.saveDue;
    auto second = run(CollectionMode::Keeping);
    EXPECT_EQ(second.end, CollectionResult::End::Done) << second.message;
    ASSERT_FALSE(t.codes.empty());
    if (k.saves) {
      EXPECT_EQ(t.codes.front(), 0x0C) << "the save in place of the restore";
      EXPECT_EQ(store.got, expected({11})) << "nothing read again";
      EXPECT_EQ(t.saved, 10u) << "saved where the first run ended, the second's own save left to the next";
    } else {
      EXPECT_EQ(t.codes.front(), 0x0D) << "a restore: the save might be past an answer that came";
      EXPECT_EQ(store.got, expected({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
    EXPECT_EQ(t.pointer, 11u);
  }
}

// Runs back to back, sooner than deferredSaveAfterMs: no left save is made
// while an answer may still come (here one behind a stray acknowledge,
// later than the line's bound); the next run restores and reads it.
TEST_F(Collection, ALeftSaveIsNotMadeWhileAnAnswerMayStillCome) {
  const std::string ack = reply(Clock, 15), tenth = reply(Clock, 0, record(10));
  for (const int lateMs : {650, 800}) {
    SCOPED_TRACE("record 10 after " + std::to_string(lateMs) + " ms");
    SetUp();
    resumeOnASlowLink(8);
    options.deferClosingSave = true;
    t.piecesFor = {{3, {{300, ack}, {lateMs, tenth}}}};
    std::vector<std::string> got;
    std::optional<DueSave> due;
    for (int n = 0; n < 3; ++n) {
      options.saveDue = due;
      store = Store{};
      auto r = run(CollectionMode::Keeping);
      EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
      EXPECT_LE(t.saved, 8 + got.size() + store.got.size()) << "the saved pointer is past a record never stored";
      got.insert(got.end(), store.got.begin(), store.got.end());
      due = r.saveDue;
    }
    // Record 9 read twice (the first run's end could not be saved), record
    // 10 once, the pointer saved behind both.
    EXPECT_EQ(got, (std::vector<std::string>{digits(9), digits(9), digits(10)}));
    EXPECT_EQ(t.saved, 10u);
  }
}

// A run that says Done has stored every record the terminal held: record
// 10's answer comes behind an acknowledge taken for "no record left" right
// after record 9 (a stray copy of one sent long before), in the same read or
// later, within the read's time-out. Saving at the end, the second reading
// meets it either way. Leaving the save to the next run, the end waits only
// until the answer would have begun: one in the same read is met there; one
// later than that is the one case such an end cannot see, and the next run
// (its mark moved) restores and reads it.
TEST_F(Collection, DoneMeansEveryRecordStoredWithTheSaveLeftToTheNextRun) {
  const std::string ack = reply(Clock, 15), tenth = reply(Clock, 0, record(10));
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> pieces;  // for the read of record 10
    bool seenByADeferredEnd;
  };
  const std::vector<Case> cases{
      {"right behind it, in the same read", {{300, ack + tenth}}, true},
      {"350 ms behind it", {{300, ack}, {650, tenth}}, false},
  };
  for (const auto& k : cases) {
    for (const bool defer : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (defer ? ", the save left to the next run" : ", saved at the end"));
      SetUp();
      resumeOnASlowLink(8);
      options.deferClosingSave = defer;
      options.deferredSaveAfterMs = 0;
      // Request 1 restores, 2 reads record 9, 3 reads record 10.
      t.piecesFor = {{3, k.pieces}};
      auto r = run(CollectionMode::Keeping);
      ASSERT_EQ(r.end, CollectionResult::End::Done) << r.message;
      EXPECT_LE(t.saved, 8 + store.got.size());
      if (!defer || k.seenByADeferredEnd) {
        EXPECT_EQ(store.got, expected({9, 10})) << "Done with record 10 held and not stored";
        continue;
      }
      EXPECT_EQ(store.got, expected({9}));
      ASSERT_TRUE(r.saveDue.has_value());
      EventLoop::current().runFor(std::chrono::milliseconds(1100));  // past the read's time-out
      options.saveDue = r.saveDue;
      store = Store{};
      t.codes.clear();
      r = run(CollectionMode::Keeping);
      EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
      ASSERT_FALSE(t.codes.empty());
      EXPECT_EQ(t.codes.front(), 0x0D) << "record 10 came: a restore, not the save";
      EXPECT_EQ(store.got, expected({9, 10}));
      EXPECT_LE(t.saved, 10u);
    }
  }
}

// Round after round with the save left to the next one, the terminal
// answering in order: record 10's answer comes behind an acknowledge taken
// for "no record left", later than the read's time-out. Saved at the end,
// the second reading's wait meets it (or gives up before it, and the run
// reads again from the checkpoint); the pointer is never saved past it
// before it is stored, and it is stored.
TEST_F(Collection, ADeferredSaveGoesOutBehindNoAnswerStillComing) {
  const std::string ack = reply(Clock, 15), tenth = reply(Clock, 0, record(10));
  for (const bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "the save left to the next run" : "saved at the end");
    SetUp();
    resumeOnASlowLink(8);
    t.inOrder = true;
    options.deferClosingSave = defer;
    // Request 1 restores, 2 reads record 9, 3 reads record 10: the read's
    // time-out is 1000 ms.
    t.piecesFor = {{3, {{300, ack}, {1500, tenth}}}};
    std::set<std::string> got;
    std::optional<DueSave> due;
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE("run " + std::to_string(n + 1));
      options.saveDue = due;
      store = Store{};
      auto r = run(CollectionMode::Keeping);
      got.insert(store.got.begin(), store.got.end());
      EXPECT_LE(t.saved, 8 + got.size()) << "the saved pointer is past a record never stored";
      due = r.saveDue;
    }
    EXPECT_EQ(got, (std::set<std::string>{digits(9), digits(10)}));
  }
}

TEST_F(Collection, KeepingStopsWhenTheBufferChangedUnderIt) {
  t.dropReplyTo = {7};
  t.afterDrop = [](Terminal& x) { x.records[3] = record(44); };
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::BufferChanged);
  EXPECT_NE(r.message.find("buffer changed"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("0044"), std::string::npos) << r.message;
  EXPECT_EQ(store.got, expected({1, 2, 3, 4}));
  EXPECT_EQ(t.codes.back(), 0x0E) << "nothing sent after the difference";

  // Fewer records than were read: changed too.
  SetUp();
  t.dropReplyTo = {7};
  t.afterDrop = [](Terminal& x) { x.records.resize(3); };
  r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::BufferChanged);
}

TEST_F(Collection, NoAnswerRefusalStopAndSinkFailureEndTheRun) {
  // A terminal that falls silent: bounded, with the count.
  t.dropReplyTo = {4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::NoAnswer);
  EXPECT_NE(r.message.find("4 exchanges in a row"), std::string::npos) << r.message;
  EXPECT_EQ(t.requests, 7) << "save, 2 reads, then 4 without an answer";
  EXPECT_EQ(store.got, expected({1, 2}));

  SetUp();
  t.refuseSave = true;
  r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Refused);
  EXPECT_EQ(t.requests, 1);

  // A stop set while a record is stored: that record is kept, nothing more is sent.
  SetUp();
  std::atomic<bool> stop{false};
  options.stop = &stop;
  store.onStore = [&](std::size_t n) { stop = n == 4; };
  r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Stopped);
  EXPECT_EQ(store.got, expected({1, 2, 3, 4, 5}));
  EXPECT_EQ(t.pointer, 5u);

  // A stop asked for while a reply is lost: the pointer is restored first.
  SetUp();
  std::atomic<bool> stopNow{false};
  options.stop = &stopNow;
  t.dropReplyTo = {6};
  t.afterDrop = [&](Terminal&) { stopNow = true; };
  r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Stopped);
  EXPECT_EQ(t.codes.back(), 0x0D);
  EXPECT_EQ(t.pointer, 3u) << "not past record 4, which was never received";
  EXPECT_EQ(store.got, expected({1, 2, 3}));

  // A sink that cannot store: no read after it, the pointer back to the checkpoint.
  SetUp();
  store.onStore = [](std::size_t n) {
    if (n == 4) throw std::runtime_error("No space left on device");
  };
  r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::SinkFailed);
  EXPECT_NE(r.message.find("No space left on device"), std::string::npos);
  EXPECT_EQ(t.codes.back(), 0x0D);
  EXPECT_EQ(t.pointer, 3u) << "record 5 is read again by the next run";
  EXPECT_EQ(r.pointerBehind, 1u);
}

// A caller follows a long run exchange by exchange: one call per request on
// the wire (the restore after a sink failure included), each with the
// totals so far and whether that request was answered.
TEST_F(Collection, TheExchangeHookSeesEveryRequestAsItEnds) {
  struct Case {
    const char* name;
    CollectionMode mode;
    std::set<int> drops;
    int sinkFailsAt;  // -1: never
    // Resuming at record 9, the reply to the read of record 10 (request 3)
    // replaced: "no record left", the record behind it, which holds the
    // closing save back.
    std::vector<std::pair<int, std::string>> read10{};
  };
  const std::string ack = reply(Clock, 15), tenth = reply(Clock, 0, record(10));
  for (const Case& k : {Case{"keeping, replies lost", CollectionMode::Keeping, {4, 9, 10}, -1},
                        Case{"deleting, a reply lost", CollectionMode::Deleting, {3}, -1},
                        Case{"keeping, the sink fails", CollectionMode::Keeping, {}, 4},
                        Case{"keeping, a save held back", CollectionMode::Keeping, {}, -1, {{1, ack}, {2, tenth}}}}) {
    SCOPED_TRACE(k.name);
    SetUp();
    t.dropReplyTo = k.drops;
    if (!k.read10.empty()) {
      options.resume = true;
      t.saved = t.pointer = 8;
      t.piecesFor = {{3, k.read10}};
    }
    if (k.sinkFailsAt >= 0)
      store.onStore = [n = static_cast<std::size_t>(k.sinkFailsAt)](std::size_t i) {
        if (i == n) throw std::runtime_error("No space left on device");
      };
    std::vector<int> requestsSeen;
    std::vector<uint64_t> totals;
    std::set<int> unanswered;
    options.exchanged = [&](const CollectionResult& sofar, const ExchangeReport& x) {
      requestsSeen.push_back(t.requests);
      totals.push_back(sofar.exchanges);
      if (x.end != ExchangeReport::End::Reply) unanswered.insert(t.requests);
    };
    auto r = run(k.mode);
    ASSERT_EQ(static_cast<int>(requestsSeen.size()), t.requests) << "once per request";
    for (std::size_t i = 0; i < requestsSeen.size(); ++i) {
      EXPECT_EQ(requestsSeen[i], static_cast<int>(i) + 1) << "called as each one ends, not later";
      EXPECT_EQ(totals[i], i + 1) << "with the totals so far";
    }
    EXPECT_EQ(r.exchanges, static_cast<uint64_t>(t.requests));
    EXPECT_EQ(unanswered, k.drops);
  }
}

TEST_F(Collection, TheHostsExchangesGoOnlyWhereNoReplyIsAwaited) {
  // The host beeps the same terminal whenever the run lets it: after a
  // reply lost only once the line was quiet for as long as it could still
  // come, never between a "no record left" and the reading that confirms
  // it; the run stores the same records. A terminal gone silent lets the
  // host in between its tries, not only once the run gave up on it.
  struct Case {
    const char* name;
    CollectionMode mode;
    std::set<int> drops;
    CollectionResult::End end = CollectionResult::End::Done;
  };
  std::set<int> silent;
  for (int n = 4; n <= 30; ++n) silent.insert(n);
  for (const Case& k :
       {Case{"keeping, clean", CollectionMode::Keeping, {}},
        Case{"keeping, replies lost", CollectionMode::Keeping, {4, 9, 10}},
        Case{"deleting, clean", CollectionMode::Deleting, {}},
        Case{"deleting, a reply lost", CollectionMode::Deleting, {3}},
        Case{"keeping, gone silent", CollectionMode::Keeping, silent, CollectionResult::End::NoAnswer},
        Case{"deleting, gone silent", CollectionMode::Deleting, silent, CollectionResult::End::NoAnswer}}) {
    SCOPED_TRACE(k.name);
    SetUp();
    t.dropReplyTo = k.drops;
    // What the terminal did with the last request of the run's: a lost
    // reply (and when it was written), or "no record left".
    bool lost = false, empty = false;
    std::chrono::steady_clock::time_point lostAt{};
    fake->onWrite = [&](FakeDevice& d, const std::string& f) {
      const int code = static_cast<unsigned char>(f[2]);
      if (code == 0x1C) {
        d.deliver(reply(Clock, 15), 1);
        return;
      }
      lost = t.dropReplyTo.count(t.requests + 1) > 0;
      if (lost) lostAt = std::chrono::steady_clock::now();
      empty = (code == 0x0E || code == 0x0F) && t.pointer >= t.records.size();
      t.answer(d, f);
    };
    int beeps = 0, afterLost = 0;
    std::vector<std::string> misplaced;
    options.between = [&] {
      // The reply time-out (20 ms) and a quiet line after it.
      if (lost && std::chrono::steady_clock::now() - lostAt < std::chrono::milliseconds(25))
        misplaced.push_back("right after lost request " + std::to_string(t.requests));
      if (empty) misplaced.push_back("after \"no record left\" at request " + std::to_string(t.requests));
      ++beeps;
      afterLost += lost;
      c->rtEnviaSinalSonoro(Clock, static_cast<EnSinalSonoro>(1));
    };
    auto r = run(k.mode);
    EXPECT_EQ(r.end, k.end) << r.message;
    EXPECT_EQ(misplaced, std::vector<std::string>{});
    if (k.end != CollectionResult::End::Done) {
      EXPECT_GE(afterLost, options.retries - 1) << "between the tries of a silent terminal";
      continue;
    }
    if (k.mode == CollectionMode::Keeping) EXPECT_EQ(store.got, all());
    else EXPECT_EQ(store.got.size() + r.possibleLosses.size(), 10u);
    EXPECT_GE(beeps, 9) << "between every two records read";
    EXPECT_EQ(r.exchanges, static_cast<uint64_t>(t.requests)) << "the host's exchanges are not the run's";
  }
}

TEST_F(Collection, DeletingReportsEveryExchangeThatMayHaveLostARecord) {
  t.dropReplyTo = {3, 7};  // the replies carrying records 3 and 7 (removed anyway)
  auto r = run(CollectionMode::Deleting);
  EXPECT_EQ(r.end, CollectionResult::End::Done);
  EXPECT_EQ(store.got, expected({1, 2, 4, 5, 6, 8, 9, 10}));
  ASSERT_EQ(r.possibleLosses.size(), 2u);
  EXPECT_EQ(r.possibleLosses[0].index, 2u);
  EXPECT_EQ(r.possibleLosses[1].index, 5u);
  EXPECT_EQ(r.possibleLosses[0].end, ExchangeReport::End::TimedOut);
  EXPECT_TRUE(t.records.empty());
  EXPECT_EQ(std::count(t.codes.begin(), t.codes.end(), 0x0F), 12)
      << "one attempt per request, nothing left asked twice";

  // The sink failing: the removed record is handed back, nothing more is sent.
  SetUp();
  store.onStore = [](std::size_t n) {
    if (n == 1) throw std::runtime_error("Input/output error");
  };
  r = run(CollectionMode::Deleting);
  EXPECT_EQ(r.end, CollectionResult::End::SinkFailed);
  EXPECT_EQ(r.unstored, digits(2));
  EXPECT_EQ(t.requests, 2);
}

// A reply that is not the answer to its request, in the place of the
// terminal's own: the terminal moved its pointer (or removed its record) all
// the same. Requests, from 1: a save, then reads of records 1 to 3, a save,
// 4 to 6 (requests 6 to 8), a save, 7 to 9 (10 to 12), a save, 10 (14).
struct InPlace {
  const char* what;
  int request;
  std::string frame;
  bool layout;    // the records' length (4) and sequence field (all 4 digits) given
  bool deleting;  // a case for a deleting run too
  // Keeping: what the result counts.
  int damaged, suspects, falseEnds;
};

std::vector<InPlace> inPlaceCases() {
  // A deleting run sends no pointer command whose acknowledge could come
  // late: no "nothing left" in place of its last record.
  return {
      {"the acknowledge of the save, for the terminal's last record", 14, reply(Clock, 15), false, false, 0, 0, 1},
      {"the acknowledge of the save, for the first read after it", 6, reply(Clock, 15), false, true, 0, 0, 1},
      {"nothing left for record 5, right after record 4", 7, reply(Clock, 15), false, true, 0, 0, 1},
      {"a copy of the reply before (record 4 again for record 5)", 7, reply(Clock, 0, record(4)), false, true, 0, 1, 0},
      {"a record with a digit above 9 (00A5: damage the checksum cannot see)", 7,
       reply(Clock, 0, std::string("\x00\xA5", 2)), false, true, 1, 0, 0},
      {"a status reply (13 bytes) for record 5", 7, reply(Clock, 0, std::string(13, '\x01')), false, true, 1, 0, 0},
      {"a late record 5 for record 7, a checkpoint between", 10, reply(Clock, 0, record(5)), true, true, 0, 1, 0},
  };
}

TEST_F(Collection, KeepingStoresNoReplyThatIsNotTheTerminalsNextRecord) {
  for (const auto& k : inPlaceCases()) {
    SCOPED_TRACE(k.what);
    SetUp();
    t.replaceReplyTo[k.request] = k.frame;
    if (k.layout) {
      options.recordDigits = 4;
      options.sequence = SequenceField{0, 4};
    }
    auto r = run(CollectionMode::Keeping);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    EXPECT_EQ(store.got, all()) << "each record once, in order, undamaged";
    EXPECT_EQ(t.pointer, 10u);
    EXPECT_EQ(r.pointerBehind, 0u);
    EXPECT_EQ(r.damagedReplies, k.damaged);
    EXPECT_EQ(r.suspects, k.suspects);
    EXPECT_EQ(r.falseEnds, k.falseEnds);
    EXPECT_TRUE(r.rejected.empty());
  }
}

TEST_F(Collection, DeletingStoresOrNamesEveryRecordTheTerminalRemoved) {
  for (const auto& k : inPlaceCases()) {
    SCOPED_TRACE(k.what);
    SetUp();
    // Without the saves, request n reads record n.
    if (!k.deleting) continue;
    const int request = k.request - (k.request - 1) / 4 - 1;
    t.replaceReplyTo[request] = k.frame;
    if (k.layout) {
      options.recordDigits = 4;
      options.sequence = SequenceField{0, 4};
    }
    auto r = run(CollectionMode::Deleting);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    EXPECT_TRUE(t.records.empty()) << "not ended while the terminal held records";
    // Every record removed is stored, or its place is a reported possible loss.
    std::vector<std::string> want = all();
    want.erase(want.begin() + (request - 1));
    EXPECT_EQ(store.got, want);
    EXPECT_EQ(r.possibleLosses.size(), 1u);
    if (!r.possibleLosses.empty()) {
      EXPECT_EQ(r.possibleLosses[0].index, static_cast<uint64_t>(request - 1));
    }
    for (const auto& x : store.got) EXPECT_EQ(x.find_first_not_of("0123456789"), std::string::npos) << x;
  }
}

// A terminal that sent its status twice, the copy in place of the first
// record of the run that follows: a status and a record share function 0,
// and nothing but the copy tells them apart. The copy is no record; the
// record the terminal removed for that read is named.
TEST_F(Collection, AStatusSentTwiceIsNoRecordOfTheRunAfterIt) {
  for (auto mode : {CollectionMode::Deleting, CollectionMode::Keeping}) {
    SCOPED_TRACE(mode == CollectionMode::Deleting ? "deleting" : "keeping");
    SetUp();
    c->baSolicitaStatus(Clock);
    ASSERT_EQ(c->chegaramDadosRelogio(Clock), OK);
    t.replaceReplyTo[t.requests + (mode == CollectionMode::Keeping ? 2 : 1)] = reply(Clock, 0, Terminal::status());
    auto r = run(mode);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    if (mode == CollectionMode::Keeping) {
      EXPECT_EQ(store.got, all());
      continue;
    }
    EXPECT_EQ(store.got, expected({2, 3, 4, 5, 6, 7, 8, 9, 10})) << "every record after it stored, the status not";
    ASSERT_EQ(r.possibleLosses.size(), 1u);
    EXPECT_EQ(r.possibleLosses[0].index, 0u);
    EXPECT_TRUE(t.records.empty());
  }
}

// What a deleting run's result says of each such reply: why it did not
// store it (its digits kept for a person) and where a record may be lost.
TEST_F(Collection, TheResultNamesRejectedRepliesAndTheirCauses) {
  using C = PossibleLoss::Cause;
  using R = RejectedRecord::Reason;
  t.replaceReplyTo[3] = reply(Clock, 0, std::string("\x00\xA5", 2));
  t.replaceReplyTo[5] = reply(Clock, 0, std::string(13, '\x01'));
  t.replaceReplyTo[7] = reply(Clock, 0, record(6));
  t.replaceReplyTo[9] = reply(Clock, 15);
  auto r = run(CollectionMode::Deleting);
  EXPECT_EQ(store.got, expected({1, 2, 4, 6, 8, 10}));
  ASSERT_EQ(r.rejected.size(), 3u);
  EXPECT_EQ(r.rejected[0].digits, "00:5");
  EXPECT_EQ(r.rejected[0].reason, R::NotDecimal);
  EXPECT_EQ(r.rejected[0].index, 2u);
  EXPECT_EQ(r.rejected[1].reason, R::WrongLength);
  EXPECT_EQ(r.rejected[1].digits, "01010101010101010101010101");
  EXPECT_EQ(r.rejected[2].reason, R::Repeat);
  std::vector<C> causes;
  for (const auto& l : r.possibleLosses) causes.push_back(l.cause);
  EXPECT_EQ(causes, (std::vector<C>{C::NotARecord, C::NotARecord, C::NotARecord, C::FalseEnd}));
  EXPECT_EQ(r.damagedReplies, 2);
  EXPECT_EQ(r.falseEnds, 1);
}

// A line that echoes each request, without echo suppression: the echo of a
// deleting read is byte for byte a "no record left", and the record the
// terminal removed comes after it, when the read has ended. The run ends
// (never done while every answer is in doubt), and every record the terminal
// removed is stored once, in order, or named. Once for one request, and for
// every request.
TEST_F(Collection, DeletingNamesEveryRecordThatCameAfterItsReadWasAnswered) {
  struct Case {
    const char* what;
    bool everyRequest;
    int recordAfterMs;  // 0: in the same read as the echo
  };
  const Case cases[] = {{"request 4 echoed, its record 40 ms after", false, 40},
                        {"request 4 echoed, its record in the same read", false, 0},
                        {"every request echoed, each record 40 ms after", true, 40},
                        {"every request echoed, each record in the same read", true, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    fake->onWrite = [this, k](FakeDevice& d, const std::string& f) {
      if (!k.everyRequest && t.requests + 1 != 4) return t.answer(d, f);
      const std::string echo = reply(Clock, 15);  // what the echo reads as
      const bool had = t.pointer < t.records.size();
      const std::string answer = had ? reply(Clock, 0, t.records[t.pointer]) : reply(Clock, 15);
      t.mute = true;
      t.answer(d, f);
      t.mute = false;
      if (k.recordAfterMs == 0) return d.deliver(echo + answer, 1);
      d.deliver(echo, 1);
      d.deliver(answer, k.recordAfterMs);
    };
    auto r = run(CollectionMode::Deleting);
    if (!k.everyRequest) {
      EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
      EXPECT_EQ(store.got, expected({1, 2, 3, 5, 6, 7, 8, 9, 10}));
      ASSERT_EQ(r.possibleLosses.size(), 1u);
      EXPECT_EQ(r.possibleLosses[0].cause, PossibleLoss::Cause::LateReply);
      EXPECT_EQ(r.possibleLosses[0].index, 3u);
    } else {
      EXPECT_NE(r.end, CollectionResult::End::Done) << "never done while every answer was in doubt";
    }
    // What is stored is the terminal's, in its order, once; every record
    // removed and not stored is named.
    EXPECT_TRUE(std::is_sorted(store.got.begin(), store.got.end())) << ::testing::PrintToString(store.got);
    EXPECT_EQ(std::adjacent_find(store.got.begin(), store.got.end()), store.got.end());
    for (const auto& g : store.got) EXPECT_LE(g, digits(10));
    const std::size_t removed = 10 - t.records.size();
    EXPECT_GE(store.got.size() + r.possibleLosses.size(), removed) << r.message;
  }
}

// The same line in keeping mode: every "no record left" is an echo with
// the real answer behind it, so the end is never confirmed. The run ends
// all the same, not done, with nothing stored twice or out of order, and
// the terminal's pointer past no record that was not stored.
TEST_F(Collection, KeepingEndsNotDoneWhenEveryEndIsInDoubt) {
  for (const int recordAfterMs : {40, 0}) {
    SCOPED_TRACE(recordAfterMs);
    SetUp();
    fake->onWrite = [this, recordAfterMs](FakeDevice& d, const std::string& f) {
      const std::size_t pointer = t.pointer;
      t.mute = true;
      t.answer(d, f);
      t.mute = false;
      const bool read = static_cast<unsigned char>(f[2]) == 0x0E;
      const std::string answer = read && t.pointer > pointer ? reply(Clock, 0, t.records[pointer]) : reply(Clock, 15);
      const std::string echo = reply(Clock, 15);
      if (!read) return d.deliver(answer, 1);
      if (recordAfterMs == 0) return d.deliver(echo + answer, 1);
      d.deliver(echo, 1);
      d.deliver(answer, recordAfterMs);
    };
    auto r = run(CollectionMode::Keeping);
    EXPECT_NE(r.end, CollectionResult::End::Done) << r.message;
    // The terminal's first records, in order, once; its pointer past none
    // that is not stored.
    std::vector<std::string> first = all();
    first.resize(std::min(first.size(), store.got.size()));
    EXPECT_EQ(store.got, first);
    EXPECT_LE(t.pointer, store.got.size());
  }
}

// Records that really are alike, and a terminal's own gap in its sequence:
// read again from the checkpoint, they are stored as the terminal holds them.
TEST_F(Collection, KeepingStoresWhatReadingAgainConfirms) {
  t.records[4] = record(4);                // records 4 and 5 alike
  t.records.erase(t.records.begin() + 7);  // no record 8
  options.recordDigits = 4;
  options.sequence = SequenceField{0, 4};
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
  EXPECT_EQ(store.got, expected({1, 2, 3, 4, 4, 6, 7, 9, 10}));
  EXPECT_EQ(r.suspects, 3) << "4 after 4, 6 after 4, 9 after 7";
}

// A record whose damage the checksum cannot see, the same at every reading,
// is a record the terminal holds: a keeping run stops at it, naming it.
TEST_F(Collection, KeepingStopsAtARecordThatIsAlwaysDamaged) {
  t.records[4] = std::string("\x00\xA5", 2);
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Rejected) << r.message;
  EXPECT_EQ(store.got, expected({1, 2, 3, 4}));
  ASSERT_EQ(r.rejected.size(), 1u);
  EXPECT_EQ(r.rejected[0].digits, "00:5");
  EXPECT_EQ(r.rejected[0].index, 4u);
  EXPECT_LE(t.pointer, 4u) << "not past the record that was not stored";
}

// A sink may throw anything: an int ends the run as a std::exception does,
// and the record stays within reach.
TEST_F(Collection, ASinkThrowingAnythingEndsTheRunWithTheRecordKept) {
  for (auto mode : {CollectionMode::Keeping, CollectionMode::Deleting}) {
    SetUp();
    store.onStore = [](std::size_t n) {
      if (n == 4) throw 42;
    };
    CollectionResult r;
    try {
      r = run(mode);
    } catch (...) {
      ADD_FAILURE() << "the sink's int escaped collect()";
      continue;
    }
    EXPECT_EQ(r.end, CollectionResult::End::SinkFailed);
    EXPECT_EQ(store.got, expected({1, 2, 3, 4}));
    if (mode == CollectionMode::Deleting) {
      EXPECT_EQ(r.unstored, digits(5));
    } else {
      EXPECT_EQ(t.pointer, 3u) << "back to the checkpoint: record 5 is read again next time";
    }
  }
}

// A sink that takes records at once and makes them durable when flushed,
// writing its calls into the same log as the frames on the wire.
struct Deferred : Store {
  std::vector<std::string>* log = nullptr;
  std::vector<std::string> durable;  // what flushes made durable, in order
  int flushes = 0;
  std::function<void(int)> onFlush;  // with the flush's number, from 1; may throw
  void store(int32_t clock, uint64_t index, const std::string& d) override {
    Store::store(clock, index, d);
    log->push_back("store " + d);
  }
  void flush() override {
    log->push_back("flush");
    if (onFlush) onFlush(++flushes);
    durable = got;
  }
};

// What goes on the wire and to the sink, in order: "store 0004", "flush",
// and each request by its command (save, restore, read, delete).
class DeferredCollection : public Collection {
 protected:
  void SetUp() override {
    Collection::SetUp();
    log.clear();
    sink = Deferred{};
    sink.log = &log;
    fake->onWrite = [this](FakeDevice& d, const std::string& f) {
      const int code = static_cast<unsigned char>(f[2]);
      log.push_back(code == 0x0C ? "save" : code == 0x0D ? "restore" : code == 0x0E ? "read" : "delete");
      t.answer(d, f);
    };
  }
  CollectionResult run(CollectionMode m) { return collect(*c, Clock, m, sink, options); }
  std::vector<std::string> log;
  Deferred sink;
};

// A record the sink took and has not flushed is passed by no pointer save
// and by no deleting request, and none is left unflushed when the run ends,
// however it ends; keeping flushes only where it saves, not per record.
TEST_F(DeferredCollection, NoCheckpointOrDeleteRequestPassesAnUnflushedRecord) {
  struct Case {
    const char* what;
    CollectionMode mode;
    std::set<int> drops;
    bool verify, resume;
    int stopAfter;  // stored records before a stop request, 0 for none
    CollectionResult::End end;
  };
  using E = CollectionResult::End;
  const Case cases[] = {
      {"keeping", CollectionMode::Keeping, {}, false, false, 0, E::Done},
      {"keeping, replies lost around checkpoints", CollectionMode::Keeping, {5, 6, 11}, false, false, 0, E::Done},
      {"keeping, verified", CollectionMode::Keeping, {}, true, false, 0, E::Done},
      {"keeping, resuming, a closing save", CollectionMode::Keeping, {}, false, true, 0, E::Done},
      {"keeping, stopped between checkpoints", CollectionMode::Keeping, {}, false, true, 5, E::Stopped},
      {"keeping, the terminal falls silent", CollectionMode::Keeping, {7, 8, 9, 10, 11}, false, false, 0, E::NoAnswer},
      {"deleting", CollectionMode::Deleting, {}, false, false, 0, E::Done},
      {"deleting, replies lost", CollectionMode::Deleting, {3, 7}, false, false, 0, E::Done},
      {"deleting, stopped", CollectionMode::Deleting, {}, false, false, 4, E::Stopped},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    t.dropReplyTo = k.drops;
    options.verify = k.verify;
    options.resume = k.resume;
    std::atomic<bool> stop{false};
    options.stop = &stop;
    sink.onStore = [&](std::size_t n) { stop = k.stopAfter > 0 && static_cast<int>(n) + 1 >= k.stopAfter; };
    auto r = run(k.mode);
    EXPECT_EQ(r.end, k.end) << r.message;
    std::size_t unflushed = 0;
    int saves = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      const std::string& e = log[i];
      if (e.rfind("store", 0) == 0) ++unflushed;
      if (e == "flush") unflushed = 0;
      if (e == "save") ++saves;
      if (e == "save" || e == "delete") {
        EXPECT_EQ(unflushed, 0u) << e << " at " << i << ": " << testing::PrintToString(log);
      }
    }
    EXPECT_EQ(unflushed, 0u) << "left unflushed at the end: " << testing::PrintToString(log);
    EXPECT_EQ(sink.durable, sink.got);
    EXPECT_EQ(r.stored, sink.got.size());
    if (k.mode == CollectionMode::Keeping) {
      EXPECT_LE(sink.flushes, saves + 1) << "a flush per save (and the end), not per record";
    }
  }
}

// A flush that throws ends the run SinkFailed before its next request: what
// it did not make durable is not counted as stored, the keeping pointer is
// back at the last checkpoint (the terminal's saved pointer past no record
// that is not durable), and the record a deleting terminal removed is
// handed back.
TEST_F(DeferredCollection, AFlushThatThrowsStopsTheRunWithNothingFalseCounted) {
  struct Case {
    const char* what;
    CollectionMode mode;
    int failingFlush;  // from 1
    bool throwsInt;
    std::size_t stored;  // counted, and durable
    std::size_t saved;   // keeping: the terminal's saved pointer
    std::optional<std::string> unstored;
  };
  const Case cases[] = {
      // Checkpoints after records 3, 6 and 9; the fourth flush is the end's.
      {"keeping, the first checkpoint", CollectionMode::Keeping, 1, false, 0, 0, std::nullopt},
      {"keeping, the second checkpoint", CollectionMode::Keeping, 2, false, 3, 3, std::nullopt},
      {"keeping, the end, thrown as an int", CollectionMode::Keeping, 4, true, 9, 9, std::nullopt},
      {"deleting, after record 3", CollectionMode::Deleting, 3, false, 2, 0, digits(3)},
      {"deleting, after the last record", CollectionMode::Deleting, 10, true, 9, 0, digits(10)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    sink.onFlush = [&](int n) {
      if (n != k.failingFlush) return;
      if (k.throwsInt) throw 28;
      throw std::runtime_error("database or disk is full");
    };
    auto r = run(k.mode);
    EXPECT_EQ(r.end, CollectionResult::End::SinkFailed) << r.message;
    if (!k.throwsInt) {
      EXPECT_NE(r.message.find("database or disk is full"), std::string::npos) << r.message;
    }
    EXPECT_EQ(r.stored, k.stored);
    EXPECT_EQ(sink.durable.size(), k.stored);
    EXPECT_EQ(r.unstored, k.unstored);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), k.mode == CollectionMode::Keeping ? "restore" : "flush") << "nothing read after it";
    if (k.mode == CollectionMode::Keeping) {
      EXPECT_EQ(t.saved, k.saved);
      EXPECT_EQ(t.pointer, k.saved) << "the next run reads again what was not made durable";
    } else {
      EXPECT_EQ(t.records.size(), 10 - k.stored - 1) << "nothing removed after the record not made durable";
    }
  }
}

// Verified: a record is stored once two readings agree, so a damaged copy
// the checksum cannot see (a decimal digit off by 8) is never stored.
TEST_F(Collection, VerifyStoresOnlyWhatTwoReadingsAgreeOn) {
  options.verify = true;
  t.replaceReplyTo[6] = reply(Clock, 0, record(84));  // record 4 with the top bit of a byte flipped
  auto r = run(CollectionMode::Keeping);
  EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
  EXPECT_EQ(store.got, all());
  EXPECT_GE(r.verifyExchanges, 10u) << "every record read a second time";
  EXPECT_EQ(t.pointer, 10u);

  // Without it the damaged copy is stored: the protocol's limit.
  SetUp();
  t.replaceReplyTo[6] = reply(Clock, 0, record(84));
  r = run(CollectionMode::Keeping);
  EXPECT_EQ(store.got[3], digits(84));
  EXPECT_EQ(r.verifyExchanges, 0u);
}

TEST_F(Collection, ResumeIsTheDefault) {
  t.saved = 3;
  t.pointer = 5;
  auto r = collect(*c, Clock, CollectionMode::Keeping, store, CollectionOptions{});
  EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
  EXPECT_EQ(store.got, expected({4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(Collection, OptionsOutOfRangeAreRefused) {
  CollectionOptions noCheckpoint, noRetry, noTime, noDigits, noSequence, sequencePast;
  noCheckpoint.checkpointEvery = 0;
  noRetry.retries = 0;
  noTime.replyTimeoutMs = 0;
  noDigits.recordDigits = 0;
  noSequence.sequence = SequenceField{0, 0};
  sequencePast.recordDigits = 36;
  sequencePast.sequence = SequenceField{32, 6};
  for (const auto& o : {noCheckpoint, noRetry, noTime, noDigits, noSequence, sequencePast}) {
    EXPECT_EQ(test::errorOf<Error>([&] { collect(*c, Clock, CollectionMode::Keeping, store, o); }),
              errc::InvalidArgument)
        << "accepted";
  }
  EXPECT_TRUE(fake->writes.empty());
}

#if defined(VORN_WITH_SIM)
// Against the simulator over a pseudo-terminal, each fault alone and all at
// once: a keeping run stores exactly the terminal's records, once, in
// order, undamaged, or ends not Done; a deleting run stores or names every
// record the terminal removed.
struct SimCase {
  const char* name;
  std::function<void(vornsim::Faults&)> faults;
  bool verify = false;
};

std::vector<SimCase> simCases() {
  return {
      {"late", [](vornsim::Faults& f) { f.lateReply = 0.1, f.lateReplyMs = 600; }},
      {"previous-reply", [](vornsim::Faults& f) { f.previousReply = 0.1; }},
      {"corrupt (verified)", [](vornsim::Faults& f) { f.corrupt = 0.25; }, true},
      {"echo", [](vornsim::Faults& f) { f.echo = 0.3; }},
      {"all with drops",
       [](vornsim::Faults& f) {
         f.lateReply = 0.05, f.lateReplyMs = 250, f.previousReply = 0.05, f.corrupt = 0.05, f.echo = 0.1, f.drop = 0.05;
       }},
  };
}

struct SimLine {
  static constexpr int Address = 4;
  // `deleting`: no echo (see below), and late replies within the retries:
  // the simulator holds the line while a reply is late, and a deleting
  // request is not asked twice.
  void start(const SimCase& k, int records, uint32_t seed, bool deleting = false) {
    vornsim::Config cfg;
    cfg.clocks = {Address};
    cfg.initialRecords = records;
    cfg.faults.seed = seed;
    k.faults(cfg.faults);
    if (deleting) cfg.faults.echo = 0, cfg.faults.lateReplyMs = 250;
    sim = std::make_unique<vornsim::Simulator>(cfg);
    auto path = sim->openPty();
    sim->start();
    line = std::make_unique<cVornDll>();
    ASSERT_TRUE(line->InitComPort(path, 9600, "N", 8, "1"));
    options = CollectionOptions{};
    options.replyTimeoutMs = 60;
    options.retries = 20;
    options.checkpointEvery = 8;
    options.verify = k.verify;
  }
  std::vector<std::string> held() { return sim->state()[std::to_string(Address)]["records"]; }
  std::unique_ptr<vornsim::Simulator> sim;
  std::unique_ptr<cVornDll> line;
  CollectionOptions options;
};

class CollectionOnTheSimulator : public ::testing::Test, public SimLine {};

struct Kept : RecordSink {
  std::vector<std::string> got;
  void store(int32_t, uint64_t, const std::string& d) override { got.push_back(d); }
};

// One keeping run on a line of its own (its own thread, simulator and
// instance): what went wrong, or nothing.
std::string keepingRun(const SimCase& k, bool layout) {
  SimLine line;
  line.start(k, 60, 77);
  if (!line.line || !line.line->PortOpen()) return "cannot open the line";
  if (layout) {
    line.options.recordDigits = 36;
    line.options.sequence = SequenceField{0, 6};
  }
  const auto want = line.held();
  Kept sink;
  auto r = collect(*line.line, SimLine::Address, CollectionMode::Keeping, sink, line.options);
  std::string bad;
  // Not Done is a failure here: every fault is within the retries.
  if (r.end != CollectionResult::End::Done)
    bad += "ended " + std::to_string(static_cast<int>(r.end)) + ": " + r.message + "; ";
  if (sink.got != want) {
    std::size_t i = 0;
    while (i < std::min(sink.got.size(), want.size()) && sink.got[i] == want[i]) ++i;
    bad += "stored " + std::to_string(sink.got.size()) + " of " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i) + ": " + (i < sink.got.size() ? sink.got[i] : "-") + " for " +
           (i < want.size() ? want[i] : "-") + "; late " + std::to_string(r.lateFrames) + ", suspects " +
           std::to_string(r.suspects) + ", damaged " + std::to_string(r.damagedReplies) + ", restores " +
           std::to_string(r.restores) + "; ";
  }
  if (line.sim->state()[std::to_string(SimLine::Address)]["pointer"] != 60)
    bad += "the terminal's pointer is not past the last record; ";
  line.sim->stop();
  return bad;
}

TEST(CollectionOnTheSimulatorKeeping, StoresExactlyTheTerminalsRecords) {
  // The cases run side by side: each waits on its simulator's faults.
  std::vector<std::pair<std::string, std::future<std::string>>> runs;
  for (const auto& k : simCases())
    for (bool layout : {false, true})
      runs.emplace_back(std::string(k.name) + (layout ? ", layout given" : ""),
                        std::async(std::launch::async, [k, layout] { return keepingRun(k, layout); }));
  for (auto& [name, run] : runs) EXPECT_EQ(run.get(), "") << name;
}

TEST_F(CollectionOnTheSimulator, DeletingStoresOrNamesEveryRecordRemoved) {
  for (const auto& k : simCases()) {
    // Deleting reads each record once: damage the checksum misses is the
    // protocol's limit. On a plain line the echo of a deleting request is
    // byte for byte the terminal's "no record left" (FE 04 0F 00 0B F0): only
    // echo suppression on the line tells them apart.
    if (k.verify || std::string(k.name) == "echo") continue;
    SCOPED_TRACE(k.name);
    start(k, 60, 78, true);
    options.recordDigits = 36;
    options.sequence = SequenceField{0, 6};
    Kept sink;
    auto r = collect(*line, Address, CollectionMode::Deleting, sink, options);
    EXPECT_EQ(r.end, CollectionResult::End::Done) << r.message;
    EXPECT_TRUE(sim->state()[std::to_string(Address)]["records"].empty());
    // Each record stored once and removed by the terminal (a late one may
    // come out of order); each removed and not stored counted in the
    // possible losses.
    std::set<std::string> removed, stored(sink.got.begin(), sink.got.end());
    for (const auto& rem : sim->removals()) removed.insert(rem.digits);
    EXPECT_EQ(stored.size(), sink.got.size()) << "a record stored twice";
    std::size_t missing = 0;
    for (const auto& d : removed) missing += stored.count(d) == 0;
    for (const auto& d : stored) EXPECT_EQ(removed.count(d), 1u) << d << " stored, never removed";
    EXPECT_LE(missing, r.possibleLosses.size()) << missing << " removed and not stored";
    sim->stop();
  }
}
#endif

}  // namespace
}  // namespace vorn
