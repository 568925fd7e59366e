// The PostgreSQL backend: how it connects, its spool, and (given a server in
// VORND_TEST_PG_CONNINFO, as postgres_hang_test.py does) its batches.

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>

#include "postgres_params.hpp"
#include "storage.hpp"
#include "temp_dir.hpp"

namespace vornd {
namespace {

// The options a connection made from the conninfo uses, as libpq reads them
// (nothing needs to answer: the connection is only started).
std::map<std::string, std::string> inEffect(const std::string& conninfo) {
  const ConnectionArrays params(conninfo);
  PGconn* c = PQconnectStartParams(params.keys.data(), params.values.data(), 1);
  std::map<std::string, std::string> out;
  if (!c) return out;
  PQconninfoOption* options = PQconninfo(c);
  for (PQconninfoOption* o = options; o && o->keyword; ++o)
    if (o->val) out[o->keyword] = o->val;
  PQconninfoFree(options);
  PQfinish(c);
  return out;
}

TEST(Postgres, ConnectionsBoundTheirWaitsUnlessTheConninfoSaysOtherwise) {
  const std::map<std::string, std::string> defaults{
      {"connect_timeout", "5"},
      {"keepalives", "1"},
      {"keepalives_idle", "10"},
      {"keepalives_interval", "5"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "15000"},
      {"options", "-c statement_timeout=8000"},
  };
  struct Case {
    const char* conninfo;
    std::map<std::string, std::string> differs;  // from the defaults
  };
  const Case cases[] = {
      {"host=/nonexistent dbname=punches", {}},
      {"host=/nonexistent connect_timeout=2 keepalives=0 tcp_user_timeout=0",
       {{"connect_timeout", "2"}, {"keepalives", "0"}, {"tcp_user_timeout", "0"}}},
      {"postgresql:///punches?host=/nonexistent&keepalives_idle=60", {{"keepalives_idle", "60"}}},
      {"host=/nonexistent options='-c search_path=vorn'",
       {{"options", "-c search_path=vorn -c statement_timeout=8000"}}},
      {"host=/nonexistent options='-c statement_timeout=0'", {{"options", "-c statement_timeout=0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto got = inEffect(c.conninfo);
    for (const auto& [k, v] : defaults) {
      auto want = c.differs.count(k) ? c.differs.at(k) : v;
      EXPECT_EQ(got[k], want) << k;
    }
    EXPECT_EQ(got["host"], "/nonexistent") << "the conninfo's own settings are kept";
  }
}

// No server at this address: everything goes to the spool.
constexpr const char* kNowhere = "host=/nonexistent port=1 dbname=punches connect_timeout=1";

std::vector<std::string> spooled(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT line || ':' || terminal || ':' || digits FROM spool ORDER BY seq", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(Postgres, WhileTheServerIsAwayABatchGoesToTheSpool) {
  test::TempDir dir;
  const std::string spool = dir / "spool.db";
  auto s = openPostgres(kNowhere, spool);
  EXPECT_EQ(s->storeBatch({rawRecord("a", 1, "0001", 1), rawRecord("a", 2, "0001", 1), rawRecord("a", 1, "0001", 2)}),
            (std::vector<bool>{true, true, false}))
      << "the same record twice in a batch is new once";
  EXPECT_EQ(s->storeBatch({rawRecord("a", 2, "0001", 3), rawRecord("a", 1, "0002", 3)}),
            (std::vector<bool>{false, true}))
      << "one already waiting is not new";
  EXPECT_EQ(spooled(spool), (std::vector<std::string>{"a:1:0001", "a:2:0001", "a:1:0002"}));
  EXPECT_THROW(s->count({}), StorageUnavailable) << "a read says the server is away";
  // A round's rows are kept for later, not an error.
  ExchangeStats st;
  st.line = "a";
  st.terminal = 1;
  st.exchanges = 4;
  EXPECT_NO_THROW(s->storeRound({st}, {TerminalStatus{"a", 1, "00", 5}}));
  EXPECT_EQ(s->stats().at(0).exchanges, 4u);
}

const char* server() { return std::getenv("VORND_TEST_PG_CONNINFO"); }

// More records than one insert's parameters can carry (each record takes a
// parameter per column), with duplicates: one already stored, one given
// twice.
TEST(PostgresServer, ABatchPastOneStatementsParameterLimitIsStored) {
  if (!server()) GTEST_SKIP() << "no server in VORND_TEST_PG_CONNINFO";
  test::TempDir dir;
  auto s = openPostgres(server(), dir / "spool.db");
  ASSERT_TRUE(s->store(rawRecord("big", 1, "000007", 1)));
  std::vector<Record> batch;
  for (int i = 0; i < 10000; ++i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06d", i);
    batch.push_back(rawRecord("big", 1, digits, 1000 + i));
  }
  batch.push_back(rawRecord("big", 1, "009000", 99));
  const auto fresh = s->storeBatch(batch);
  ASSERT_EQ(fresh.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool want = i != 7 && i != 10000;
    if (fresh[i] != want) ADD_FAILURE() << "record " << i << ": " << (want ? "not new" : "new");
  }
  RecordQuery q;
  q.line = "big";
  EXPECT_EQ(s->count(q), 10000u);
  const auto stored = s->records(q);
  ASSERT_EQ(stored.size(), 10000u);
  EXPECT_EQ(stored[0].digits, "000007");
  EXPECT_EQ(stored[1].digits, "000000") << "in the batch's order";
  EXPECT_EQ(stored.back().digits, "009999");
  // 000007 came first, so the batch's record i < 7 is the (i + 1)th stored,
  // and its record i > 7 the ith.
  EXPECT_EQ(stored[9000].digits, "009000");
  EXPECT_EQ(stored[9000].collected_ms, 1000 + 9000) << "the first of the two";
}

}  // namespace
}  // namespace vornd
