// The SQLite backend: duplicates ignored, durable on return, queries.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <tuple>

#include "decoded.hpp"
#include "schema.hpp"
#include "storage.hpp"
#include "summary.hpp"
#include "temp_dir.hpp"

namespace vornd {
namespace {

Record rec(const std::string& line, int t, const std::string& digits, int64_t ms) {
  return rawRecord(line, t, digits, ms);
}

// A record as read back: with the row id the store gave it.
Record stored(Record r, int64_t id) {
  r.id = id;
  return r;
}

TEST(SqliteStorage, AReReadRecordIsNotStoredTwice) {
  test::TempDir dir;
  auto s = openSqlite(dir / "r.db");
  EXPECT_TRUE(s->store(rec("a", 1, "000001", 1000)));
  EXPECT_TRUE(s->store(rec("a", 2, "000001", 1000))) << "another terminal";
  EXPECT_TRUE(s->store(rec("b", 1, "000001", 1000))) << "another line";
  EXPECT_FALSE(s->store(rec("a", 1, "000001", 2000))) << "the same record read again later";
  auto all = s->records({});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], stored(rec("a", 1, "000001", 1000), 1)) << "the first reading is kept";
}

TEST(SqliteStorage, ARecordIsOnDiskWhenStoreReturns) {
  test::TempDir dir;
  std::string path = dir / "r.db";
  pid_t pid = ::fork();
  if (pid == 0) {
    auto s = openSqlite(path);
    s->store(rec("a", 1, "42", 1));
    ::_exit(0);  // no destructor, no close: what a crash leaves
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto s = openSqlite(path);
  ASSERT_EQ(s->records({}).size(), 1u);
  EXPECT_FALSE(s->store(rec("a", 1, "42", 5))) << "still a duplicate after reopening";

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A probe is a real write taken back: the store's records are as before,
// and SQLite, which has no spool, does not claim to keep a record in one.
TEST(SqliteStorage, AProbeLeavesNothingAndThereIsNoSpool) {
  test::TempDir dir;
  auto s = openSqlite(dir / "r.db");
  ASSERT_TRUE(s->store(rec("a", 1, "000001", 1000)));
  EXPECT_NO_THROW(s->probe());
  EXPECT_NO_THROW(s->probe()) << "twice: nothing of the first is left to collide with";
  ASSERT_TRUE(s->store(rec("a", 1, "000002", 1001)));
  auto all = s->records({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].digits, "000001");
  EXPECT_EQ(all[1].digits, "000002");
  EXPECT_FALSE(s->spool(rec("a", 1, "000003", 1002)));
  EXPECT_EQ(s->count({}), 2u);
}

TEST(SqliteStorage, QueriesFilterByTimeLineAndTerminal) {
  test::TempDir dir;
  auto s = openSqlite(dir / "r.db");
  s->store(rec("a", 1, "1", 100));
  s->store(rec("a", 2, "2", 200));
  s->store(rec("b", 1, "3", 300));
  s->store(rec("a", 1, "4", 400));
  auto q = [](std::optional<int64_t> from, std::optional<int64_t> to, std::optional<std::string> line,
              std::optional<int> terminal, std::size_t limit = 100000) {
    RecordQuery r;
    r.from_ms = from;
    r.to_ms = to;
    r.line = line;
    r.terminal = terminal;
    r.limit = limit;
    return r;
  };
  const auto none = std::nullopt;
  struct Case {
    RecordQuery q;
    std::vector<std::string> digits;
  } cases[] = {
      {q(none, none, none, none), {"1", "2", "3", "4"}},
      {q(200, none, none, none), {"2", "3", "4"}},
      {q(200, 400, none, none), {"2", "3"}},
      {q(none, none, "a", none), {"1", "2", "4"}},
      {q(none, none, "a", 1), {"1", "4"}},
      {q(none, none, none, 1, 2), {"1", "3"}},
      {q(none, none, "zz", none), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : s->records(c.q)) got.push_back(r.digits);
    EXPECT_EQ(got, c.digits);
    if (c.q.limit > 4) {
      EXPECT_EQ(s->count(c.q), c.digits.size());
    }
  }
}

TEST(SqliteStorage, StatusKeepsTheLatestAndStatisticsAreReplaced) {
  test::TempDir dir;
  auto s = openSqlite(dir / "r.db");
  s->storeStatus({"a", 1, "00", 1});
  s->storeStatus({"a", 1, "11", 2});
  ExchangeStats x;
  x.line = "a";
  x.terminal = 1;
  x.exchanges = 5;
  x.last_error = "x";
  EXPECT_NO_THROW(s->storeStats(x));
  x.exchanges = 9;
  EXPECT_NO_THROW(s->storeStats(x));
  auto st = s->statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].digits, "11");
}

// vornd continues from the stored counters at its next start: every field of
// the latest row of each terminal comes back, after the store was reopened.
TEST(SqliteStorage, StatisticsReadBackAfterReopeningAsLastStored) {
  test::TempDir dir;
  ExchangeStats a;
  a.line = "hall";
  a.terminal = 2;
  a.exchanges = 40;
  a.timeouts = 3;
  a.records = 30;
  a.errors = 2;
  a.possible_losses = 1;
  a.last_contact_ms = 1767000000123;
  a.last_error = "no answer: 5 exchanges in a row";
  ExchangeStats b;
  b.line = "dock";
  b.terminal = 7;
  b.exchanges = 1;
  {
    auto s = openSqlite(dir / "r.db");
    EXPECT_TRUE(s->stats().empty()) << "a new store has none";
    s->storeStats(a);
    a.exchanges = 41;  // the later row replaces the earlier
    s->storeStats(a);
    s->storeStats(b);
  }
  auto got = openSqlite(dir / "r.db")->stats();
  ASSERT_EQ(got.size(), 2u);
  auto same = [](const ExchangeStats& x, const ExchangeStats& y) {
    return std::tie(x.line, x.terminal, x.exchanges, x.timeouts, x.records, x.errors, x.possible_losses,
                    x.last_contact_ms, x.last_error) == std::tie(y.line, y.terminal, y.exchanges, y.timeouts, y.records,
                                                                 y.errors, y.possible_losses, y.last_contact_ms,
                                                                 y.last_error);
  };
  EXPECT_TRUE(same(got[0], b)) << "ordered by line: dock first";
  EXPECT_TRUE(same(got[1], a)) << got[1].exchanges << " " << got[1].last_error;
}

// What each record of a batch was, in order: new, or already stored (by an
// earlier batch or earlier in the same one).
TEST(SqliteStorage, ABatchSaysOfEachRecordWhetherItWasNew) {
  test::TempDir dir;
  auto s = openSqlite(dir / "r.db");
  struct Case {
    const char* what;
    std::vector<Record> batch;
    std::vector<bool> fresh;
  } cases[] = {
      {"all new, one twice",
       {rec("a", 1, "1", 10), rec("a", 2, "1", 11), rec("a", 1, "1", 12), rec("b", 1, "1", 13)},
       {true, true, false, true}},
      {"stored by the batch before",
       {rec("a", 2, "1", 20), rec("a", 1, "2", 21), rec("b", 1, "1", 22)},
       {false, true, false}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s->storeBatch(c.batch), c.fresh) << c.what;
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& r : s->records({}))
    got.emplace_back(r.line + std::to_string(r.terminal) + ":" + r.digits, r.collected_ms);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a1:1", 10}, {"a2:1", 11}, {"b1:1", 13}, {"a1:2", 21}}))
      << "in order, each as first given";
}

// A row refused by the database (here by a trigger an operator might have
// added) fails its whole batch or round: the rows before it are not
// stored either, and a record of it is new when it comes again.
TEST(SqliteStorage, ABatchOrARoundThatFailsLeavesNothing) {
  test::TempDir dir;
  const std::string path = dir / "r.db";
  auto s = openSqlite(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_record BEFORE INSERT ON records WHEN NEW.digits = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER refuse_status BEFORE INSERT ON terminal_status WHEN NEW.digits = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::vector<Record> batch{rec("a", 1, "1", 1), rec("a", 1, "2", 2), rec("a", 1, "bad", 3)};
  EXPECT_THROW(s->storeBatch(batch), StorageError);
  EXPECT_EQ(s->count({}), 0u);
  ExchangeStats x;
  x.line = "a";
  x.terminal = 1;
  x.exchanges = 7;
  EXPECT_THROW(s->storeRound({x}, {{"a", 1, "00", 1}, {"a", 2, "bad", 1}}), StorageError);
  EXPECT_TRUE(s->stats().empty());
  EXPECT_TRUE(s->statuses().empty());

  ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse_record; DROP TRIGGER refuse_status", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(s->storeBatch(batch), (std::vector<bool>{true, true, true})) << "none was taken the first time";
  EXPECT_NO_THROW(s->storeRound({x}, {{"a", 1, "00", 1}, {"a", 2, "bad", 1}}));
  ASSERT_EQ(s->stats().size(), 1u);
  EXPECT_EQ(s->stats()[0].exchanges, 7u);
  EXPECT_EQ(s->statuses().size(), 2u);
}

// Given nothing, a round or a batch does not even begin a transaction: it
// goes through while another process holds the write lock (a transaction
// begun there would wait for it and fail after the busy time-out).
TEST(SqliteStorage, NothingGivenNothingIsWritten) {
  test::TempDir dir;
  const std::string path = dir / "r.db";
  auto s = openSqlite(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NO_THROW(s->storeRound({}, {}));
  EXPECT_NO_THROW(EXPECT_TRUE(s->storeBatch({}).empty()));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Holds the first row of the next SELECT of records, on whichever connection
// runs it, until released: a read open, mid-iteration.
struct ReadGate {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false, holding = false, released = false;
  static ReadGate* current;

  static int onRow(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    ReadGate& g = *current;
    if (!sql || std::string_view(sql).substr(0, 6) != "SELECT" || !std::strstr(sql, " FROM records")) return 0;
    std::unique_lock lock(g.m);
    if (!g.armed) return 0;
    g.armed = false;
    g.holding = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.released; });
    return 0;
  }
  // Run by SQLite on every connection opened while the gate is installed.
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_ROW, &ReadGate::onRow, nullptr);
    return SQLITE_OK;
  }
  ReadGate() {
    current = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&ReadGate::install));
  }
  ~ReadGate() {
    release();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&ReadGate::install));
  }
  bool waitHolding() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};
ReadGate* ReadGate::current = nullptr;

// A query of the API in progress does not hold up a commit: the batch
// completes while the read has a row in hand, and that read still sees the
// store as it was when it began.
TEST(SqliteStorage, ACommitProceedsWhileAReadIsOpen) {
  test::TempDir dir;
  ReadGate gate;
  auto s = openSqlite(dir / "r.db");
  ASSERT_EQ(s->storeBatch({rec("a", 1, "1", 1), rec("a", 1, "2", 2)}), (std::vector<bool>{true, true}));
  {
    std::lock_guard lock(gate.m);
    gate.armed = true;
  }
  auto read = std::async(std::launch::async, [&] { return s->records({}).size(); });
  ASSERT_TRUE(gate.waitHolding()) << "the read never reached its first row";
  auto write = std::async(std::launch::async, [&] { return s->storeBatch({rec("a", 1, "3", 3)}); });
  // Generous: a commit takes milliseconds; behind the read it never ends.
  const bool committed = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  gate.release();
  EXPECT_TRUE(committed) << "the commit waited for the read";
  EXPECT_EQ(write.get(), std::vector<bool>{true});
  EXPECT_EQ(read.get(), 2u) << "the open read sees the store as it began";
  EXPECT_EQ(s->count({}), 3u);
}

// The simulator's record: sequence, date, time, card, direction, one digit unused.
const char* kPunchLayout = "seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1";

Record decoded(const std::string& digits) {
  Record r = rec("a", 1, digits, 7);
  applyLayout(r, *vorn::layout::parseLayout(kPunchLayout));
  return r;
}

TEST(DecodedRecord, TheLayoutFillsTheColumnsAndAMisfitKeepsItsDigits) {
  struct Case {
    std::string digits;
    std::string punch_at, card, direction, fields, error;
  } cases[] = {
      {"000042231226083015123456789012345610", "2026-12-23T08:30:15", "1234567890123456", "1",
       R"({"card":"1234567890123456","date":"231226","dir":"1","seq":"000042","time":"083015"})", ""},
      {"00004223122608301512345678901234561", "", "", "", "", "the record has 35 digits, the layout 36"},
      {"", "", "", "", "", "the record has 0 digits, the layout 36"},
  };
  for (const auto& c : cases) {
    Record r = decoded(c.digits);
    EXPECT_EQ(r.digits, c.digits) << "the raw digits stay";
    EXPECT_EQ(r.punch_at, c.punch_at) << c.digits;
    EXPECT_EQ(r.card, c.card) << c.digits;
    EXPECT_EQ(r.direction, c.direction) << c.digits;
    EXPECT_EQ(r.fields, c.fields) << c.digits;
    EXPECT_EQ(r.decode_error, c.error) << c.digits;
  }
}

// The decoded columns come back as stored, NULL as empty, in both the store
// and the spool (the spool file is read with PostgreSQL's backend below).
TEST(SqliteStorage, DecodedColumnsAreStoredWithTheRecord) {
  test::TempDir dir;
  auto s = openSqlite(dir / "r.db");
  const Record fits = decoded("000042231226083015123456789012345610");
  const Record misfit = decoded("0042");
  const Record raw = rec("b", 1, "0042", 8);
  for (const auto& r : {fits, misfit, raw}) EXPECT_TRUE(s->store(r));
  EXPECT_EQ(s->records({}), (std::vector<Record>{stored(fits, 1), stored(misfit, 2), stored(raw, 3)}));
}

// A store made before the decoded columns existed gains them on open, its
// records kept.
TEST(SqliteStorage, AnOlderStoreGainsTheDecodedColumns) {
  test::TempDir dir;
  std::string path = dir / "r.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE records(id INTEGER PRIMARY KEY, line TEXT NOT NULL, terminal INTEGER NOT NULL, "
                         "digits TEXT NOT NULL, collected_at INTEGER NOT NULL, UNIQUE(line, terminal, digits));"
                         "INSERT INTO records(line, terminal, digits, collected_at) VALUES('a', 1, '1', 5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto s = openSqlite(path);
  const Record r = decoded("000042231226083015123456789012345610");
  EXPECT_TRUE(s->store(r));
  EXPECT_EQ(s->records({}), (std::vector<Record>{stored(rec("a", 1, "1", 5), 1), stored(r, 2)}));
}

// A record at `ms` whose terminal's clock said `punchMs` (0: no layout).
Record punched(const std::string& digits, int64_t ms, int64_t punchMs) {
  Record r = rec("hall", 1, digits, ms);
  if (punchMs) {
    time_t t = static_cast<time_t>(punchMs / 1000);
    tm lt{};
    localtime_r(&t, &lt);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &lt);
    r.punch_at = b;
    r.card = "00000000000000" + digits.substr(0, 2);
    r.direction = "1";
  }
  return r;
}

// The day and the hours go by punch time, by collection time for a record
// without one; the latest come newest first.
TEST(SqliteStorage, TheSummaryCountsByPunchTime) {
  test::TempDir dir;
  auto s = openSqlite(dir / "r.db");
  const int64_t hour = 3600000;
  // Half past noon: two hours before is still today, and 20 hours before
  // yesterday.
  const int64_t now = summaryWindow(1767000000000, 0).day_from_ms + 12 * hour + 1800000;
  SummaryWindow w = summaryWindow(now, 3);
  w.terminals = {{"hall", 1}, {"hall", 2}};
  struct Case {
    const char* digits;
    int64_t collected, punch;
  } cases[] = {
      {"10", now - 1000, now - 20 * hour},       // punched yesterday, collected now: not today
      {"11", now - 900, now - hour},             // punched an hour ago
      {"12", now - 800, now - hour + 60000},     // the same hour
      {"13", now - 700, 0},                      // no punch time, collected now
      {"14", now - 26 * hour, 0},                // no punch time, collected two days ago
      {"15", now - 600, now - 30 * hour},        // punched before the window
      {"16", now - 500, now - 2 * hour - 1000},  // punched two hours ago
  };
  for (const auto& c : cases) ASSERT_TRUE(s->store(punched(c.digits, c.collected, c.punch)));
  s->store(rec("hall", 2, "99", now - 5 * hour));
  StoreSummary got = s->summary(w);
  ASSERT_EQ(got.terminals.size(), 2u);
  EXPECT_EQ(got.terminals[0].today, 4u) << "11, 12, 13 and 16";
  EXPECT_EQ(got.terminals[0].last_punch_at, punched("x", 0, now - hour + 60000).punch_at);
  EXPECT_EQ(got.terminals[0].last_collected_ms, now - 500);
  EXPECT_EQ(got.terminals[1].today, 1u);
  EXPECT_EQ(got.terminals[1].last_punch_at, "");
  ASSERT_EQ(got.per_hour.size(), 24u);
  std::vector<uint64_t> want(24, 0);
  want[23] = 1;  // 13, collected in the current hour
  want[22] = 2;  // 11 and 12
  want[21] = 1;  // 16
  want[3] = 1;   // 10, punched 20 h ago
  want[18] = 1;  // terminal 2's, collected 5 h ago
  EXPECT_EQ(got.per_hour, want);
  ASSERT_EQ(got.latest.size(), 3u);
  EXPECT_EQ(got.latest[0], rec("hall", 2, "99", now - 5 * hour)) << "the last stored first";
  EXPECT_EQ(got.latest[1].digits, "16");
  EXPECT_EQ(got.latest[1].card, "0000000000000016");
  EXPECT_EQ(got.latest[2].digits, "15");
}

// Each of the summary's statements searches an index, or reads only the
// rows it returns: none scans a table, whose size would set its cost. The
// counts come from the hour tables, a terminal's latest from an index that
// holds all it reads.
TEST(SqliteStorage, TheSummarySearchesIndexes) {
  test::TempDir dir;
  std::string path = dir / "r.db";
  openSqlite(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const auto& sql = schema::summarySql(schema::Dialect::Sqlite);
  struct Case {
    const std::string& statement;
    std::string plan;  // a part of it
  } cases[] = {
      {sql.punchedPerTerminal, "SEARCH punch_hours USING INDEX"},
      {sql.unpunchedPerTerminal, "SEARCH collect_hours USING INDEX"},
      {sql.punchedPerHour, "SEARCH punch_hours USING INDEX"},
      {sql.unpunchedPerHour, "SEARCH collect_hours USING INDEX"},
      {sql.lastOfTerminal, "SEARCH records USING COVERING INDEX records_line_terminal_collected_at"},
      {sql.latest, "SCAN records"},  // in the row id's order, stopping at the limit
  };
  for (const auto& c : cases) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + c.statement).c_str(), -1, &st, nullptr), SQLITE_OK)
        << c.statement;
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "; ";
    sqlite3_finalize(st);
    EXPECT_NE(plan.find(c.plan), std::string::npos) << c.statement << "\n" << plan;
    if (&c.statement == &sql.latest) {
      EXPECT_EQ(plan, "SCAN records; ");
      continue;
    }
    for (const char* table : {"records", "punch_hours", "collect_hours"})
      EXPECT_EQ(plan.find(std::string("SCAN ") + table), std::string::npos) << c.statement << "\n" << plan;
    if (&c.statement == &sql.lastOfTerminal) {
      EXPECT_NE(plan.find("COVERING INDEX records_line_terminal_punch_at"), std::string::npos) << plan;
    }
  }
  sqlite3_close(db);
}

// The hour counts of a store made before them start from its records; its
// probe's record and a re-read record count nowhere; opening it again
// counts nothing twice.
TEST(SqliteStorage, AnOlderStoreGainsItsHourCounts) {
  test::TempDir dir;
  std::string path = dir / "r.db";
  const int64_t now = summaryWindow(1767000000000, 0).day_from_ms + 12 * 3600000;
  {
    auto s = openSqlite(path);
    s->store(punched("20", now - 1000, now - 60000));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER records_hours; DROP TABLE punch_hours; DROP TABLE collect_hours", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  SummaryWindow w = summaryWindow(now, 0);
  w.terminals = {{"hall", 1}};
  for (int open = 0; open < 2; ++open) {
    auto s = openSqlite(path);
    if (open == 0) {
      s->store(punched("21", now - 900, 0));
      EXPECT_FALSE(s->store(punched("21", now - 800, 0)));
      s->probe();
    }
    StoreSummary got = s->summary(w);
    EXPECT_EQ(got.terminals[0].today, 2u) << "open " << open;
    EXPECT_EQ(got.per_hour[23] + got.per_hour[22], 2u) << "open " << open;
  }
}

TEST(SqliteStorage, AnUnusablePathIsAnError) { EXPECT_THROW(openSqlite("/nonexistent-dir/r.db"), StorageError); }

// What an operator (or a clean-up script) can do to the database file while
// vornd has it open; each leaves vornd writing to a file no later start reads.
struct LostFile {
  const char* what;
  std::function<void(const test::TempDir&, const std::string& path)> act;
};
const LostFile kLostFiles[] = {
    {"deleted", [](const test::TempDir&, const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); }},
    {"moved away", [](const test::TempDir& d,
                      const std::string& p) { ASSERT_EQ(std::rename(p.c_str(), (d / "moved.db").c_str()), 0); }},
    {"another renamed over it",
     [](const test::TempDir& d, const std::string& p) {
       openSqlite(d / "other.db")->store(rawRecord("x", 9, "other", 1));
       ASSERT_EQ(std::rename((d / "other.db").c_str(), p.c_str()), 0);
     }},
};

void expectRefused(const std::function<void()>& write, const std::string& what) {
  try {
    write();
    ADD_FAILURE() << what << ": taken";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("was deleted or replaced while vornd ran"), std::string::npos)
        << what << ": " << e.what();
  }
}

TEST(SqliteStorage, AFileDeletedOrReplacedUnderItIsRefusedUntilARestart) {
  for (const auto& c : kLostFiles) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir / "r.db";
    auto s = openSqlite(path);
    ASSERT_TRUE(s->store(rec("a", 1, "1", 1)));
    c.act(dir, path);
    expectRefused([&] { s->store(rec("a", 1, "2", 2)); }, "store");
    expectRefused([&] { s->probe(); }, "probe");
    expectRefused([&] { s->storeStatus({"a", 1, "00", 3}); }, "status");
    if (!std::filesystem::exists(path)) openSqlite(path);  // a file at the path again
    expectRefused([&] { s->store(rec("a", 1, "3", 4)); }, "store, later");
    s.reset();
    auto next = openSqlite(path);
    EXPECT_TRUE(next->store(rec("a", 1, "4", 5))) << "a new start is on the file the path names";
    EXPECT_NO_THROW(next->probe());
  }
}

#ifdef VORND_HAVE_POSTGRES
// With the server unreachable from the start, records go to the spool, which
// keeps them in order across a restart; a record already spooled is not
// spooled twice. (Forwarding to a real server: tests/e2e_postgres_test.py.)
TEST(PostgresStorage, WithoutTheServerRecordsWaitInTheSpoolInOrder) {
  test::TempDir dir;
  const std::string nowhere = "host=" + (dir / "no-socket-here") + " port=1";
  const std::string spool = dir / "spool.db";
  {
    auto s = openPostgres(nowhere, spool);
    EXPECT_TRUE(s->store(rec("a", 1, "3", 10)));
    EXPECT_TRUE(s->store(rec("a", 1, "1", 11)));
    EXPECT_FALSE(s->store(rec("a", 1, "3", 12))) << "read again while spooled";
    EXPECT_NO_THROW(s->storeStatus({"a", 1, "00", 1})) << "kept until the server is back";
    EXPECT_THROW(s->records({}), StorageUnavailable) << "queries need the server";
    EXPECT_TRUE(s->store(decoded("000042231226083015123456789012345610")));
    EXPECT_NO_THROW(s->probe()) << "the spool takes records; the probe's own is gone";
  }
  {
    auto s = openPostgres(nowhere, spool);
    EXPECT_TRUE(s->store(rec("b", 2, "2", 13)));
    EXPECT_FALSE(s->store(rec("a", 1, "1", 14))) << "the spool outlives the process";
    EXPECT_TRUE(s->spool(rec("c", 3, "9", 15))) << "a record the store could not take, kept in order";
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(spool.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT line || terminal || ':' || digits || ifnull(':' || card || ':' || punch_at, '') FROM spool ORDER BY seq",
      -1, &st, nullptr);
  std::vector<std::string> got;
  while (sqlite3_step(st) == SQLITE_ROW) got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a1:3", "a1:1", "a1:000042231226083015123456789012345610:1234567890123456:2026-12-23T08:30:15",
                     "b2:2", "c3:9"}));
}

// The latest status of a terminal, given while the server is away, outlives a
// restart in the spool until the server has it.
TEST(PostgresStorage, AStatusGivenWhileTheServerIsAwayOutlivesARestart) {
  test::TempDir dir;
  const std::string nowhere = "host=" + (dir / "no-socket-here") + " port=1";
  const std::string spool = dir / "spool.db";
  ExchangeStats x;
  x.line = "a";
  x.terminal = 1;
  x.exchanges = 9;
  openPostgres(nowhere, spool)->storeStatus({"a", 1, "0012", 5});
  {
    auto s = openPostgres(nowhere, spool);  // reads it back, keeps it again
    s->storeStats(x);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(spool.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT (SELECT line || terminal || ':' || digits || ':' || at FROM terminal_status) || ' ' || "
                     "(SELECT exchanges FROM exchange_stats)",
                     -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "a1:0012:5 9");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A database deleted while open leaves its log and index behind. The next
// start makes a new file; SQLite would drop the old log, which may hold the
// last records of the deleted file: it is set aside instead.
TEST(SqliteStorage, ANewFileInTheDeletedOnesPlaceStartsClean) {
  test::TempDir dir;
  const std::string path = dir / "r.db";
  {
    auto s = openSqlite(path);
    for (int i = 0; i < 50; ++i) s->store(rec("a", 1, std::to_string(i), i));
    ASSERT_EQ(std::remove(path.c_str()), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(path + "-wal")) << "what the test is about: a log left behind";
  const auto oldLog = std::filesystem::file_size(path + "-wal");
  auto s = openSqlite(path);
  EXPECT_EQ(s->count({}), 0u);
  EXPECT_TRUE(s->store(rec("a", 1, "1", 100))) << "not a duplicate of a record of the deleted file";
  EXPECT_NO_THROW(s->probe());
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.path().filename().string().rfind("r.db-wal.lost-", 0) == 0) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u) << "the old log is kept, under a name of its own";
  EXPECT_EQ(std::filesystem::file_size(aside[0]), oldLog);
}

// A report or a backup still reading the deleted file holds its index: the
// new file must not take it for its own (the first write failed with a disk
// I/O error). The reader is a process of its own, forked before this one
// opens the file, as SQLite's locks are not to be carried across a fork.
TEST(SqliteStorage, ANewFileOpensWhileAReaderHoldsTheDeletedOne) {
  test::TempDir dir;
  const std::string path = dir / "r.db";
  int go[2], ready[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    char c = 0;
    bool ok = ::read(go[0], &c, 1) == 1;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 50;
    sqlite3_finalize(st);
    c = ok ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) < 0) ok = false;
    sqlite3_close(db);
    ::_exit(ok ? 0 : 1);
  }
  auto s = openSqlite(path);
  for (int i = 0; i < 50; ++i) s->store(rec("a", 1, std::to_string(i), i));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y') << "the reader has the old file open";
  ASSERT_EQ(std::remove(path.c_str()), 0);
  s.reset();

  try {
    s = openSqlite(path);
    EXPECT_EQ(s->count({}), 0u);
    EXPECT_TRUE(s->store(rec("a", 1, "1", 100)));
    EXPECT_NO_THROW(s->probe());
  } catch (const StorageError& e) {
    ADD_FAILURE() << "the new file: " << e.what();
  }
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {go[0], go[1], ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// The spool is refused as the SQLite store is: a record spooled to a lost
// file would be gone at the next start.
TEST(PostgresStorage, ASpoolDeletedOrReplacedUnderItIsRefused) {
  for (const auto& c : kLostFiles) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string nowhere = "host=" + (dir / "no-socket-here") + " port=1";
    const std::string path = dir / "r.db";
    auto s = openPostgres(nowhere, path);
    ASSERT_TRUE(s->store(rec("a", 1, "1", 1)));
    c.act(dir, path);
    expectRefused([&] { s->store(rec("a", 1, "2", 2)); }, "store");
    expectRefused([&] { s->spool(rec("a", 1, "3", 3)); }, "spool");
    expectRefused([&] { s->probe(); }, "probe");
  }
}

// While the server is away, the counters a stopped vornd kept in the spool
// are what the next start continues from; with none kept, that the server
// is away is said, not an empty list that would restart every count at zero.
TEST(PostgresStorage, StatisticsKeptInTheSpoolAreReadBackWhileTheServerIsAway) {
  test::TempDir dir;
  const std::string nowhere = "host=" + (dir / "no-socket-here") + " port=1";
  const std::string spool = dir / "spool.db";
  EXPECT_THROW(openPostgres(nowhere, spool)->stats(), StorageUnavailable);
  ExchangeStats x;
  x.line = "a";
  x.terminal = 3;
  x.exchanges = 12;
  x.records = 4;
  x.last_error = "no answer";
  openPostgres(nowhere, spool)->storeStats(x);
  auto got = openPostgres(nowhere, spool)->stats();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "a");
  EXPECT_EQ(got[0].terminal, 3);
  EXPECT_EQ(got[0].exchanges, 12u);
  EXPECT_EQ(got[0].records, 4u);
  EXPECT_EQ(got[0].last_error, "no answer");
}

TEST(PostgresStorage, AnUnusableSpoolIsAnError) {
  EXPECT_THROW(openPostgres("host=/nonexistent-dir", "/nonexistent-dir/spool.db"), StorageError);
}

// libpq quotes a malformed conninfo in its messages: its password would go
// to the log at every reconnection.
TEST(PostgresStorage, AMalformedConninfoIsAnErrorThatDoesNotQuoteIt) {
  test::TempDir dir;
  for (const std::string conninfo :
       {"host=db password=s3cret trailing", "postgresql://vornd:s3cret@[db/records", "host=db passwrd=s3cret"}) {
    SCOPED_TRACE(conninfo);
    try {
      openPostgres(conninfo, dir / "spool.db");
      ADD_FAILURE() << "opened";
    } catch (const StorageError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("conninfo"), std::string::npos) << e.what();
    }
  }
}
#endif

}  // namespace
}  // namespace vornd
