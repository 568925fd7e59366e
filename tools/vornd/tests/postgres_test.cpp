// The PostgreSQL backend: how it connects, its spool, and (given a server in
// VORND_TEST_PG_CONNINFO, as postgres_hang_test.py does) its batches.

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "command_jobs.hpp"
#include "schema.hpp"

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

// A publisher's cursor lives on the server: while it is away neither
// reading nor writing it pretends to work.
TEST(Postgres, WhileTheServerIsAwayTheCursorIsUnavailable) {
  test::TempDir dir;
  auto s = openPostgres(kNowhere, dir / "spool.db");
  EXPECT_THROW(s->cursor("mqtt"), StorageUnavailable);
  EXPECT_THROW(s->storeCursor("mqtt", 5), StorageUnavailable);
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

// Runs statements on the test server in `schemaName` (made if missing); the
// first column of the last one's rows.
std::vector<std::string> onServer(const std::string& schemaName, const std::string& sql) {
  std::vector<std::string> out;
  PGconn* c = PQconnectdb(server());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
    PQfinish(c);
    return out;
  }
  PGresult* r = PQexec(c, ("SET client_min_messages = warning; CREATE SCHEMA IF NOT EXISTS " + schemaName +
                           "; SET search_path = " + schemaName + ";\n" + sql)
                              .c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  else
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  return out;
}

// A store of the schema before versions, as that vornd made it on the
// server (text punch times and fields), with one punch time that is no
// date: opened, it is migrated in place, its records and ids kept.
TEST(PostgresServer, AStoreOfTheSchemaBeforeVersionsIsMigratedWhenOpened) {
  if (!server()) GTEST_SKIP() << "no server in VORND_TEST_PG_CONNINFO";
  test::TempDir dir;
  const std::string ns = "before_versions";
  onServer(ns, "DROP SCHEMA " + ns + " CASCADE");
  onServer(ns,
           "CREATE TABLE records(id BIGSERIAL PRIMARY KEY NOT NULL, line TEXT NOT NULL, terminal INTEGER NOT NULL, "
           "digits TEXT NOT NULL, collected_at BIGINT NOT NULL, punch_at TEXT, card TEXT, direction TEXT, fields TEXT, "
           "decode_error TEXT, UNIQUE(line, terminal, digits));"
           "CREATE INDEX records_collected_at ON records(collected_at);"
           "CREATE TABLE terminal_status(line TEXT NOT NULL, terminal INTEGER NOT NULL, digits TEXT NOT NULL, "
           "at BIGINT NOT NULL, PRIMARY KEY(line, terminal));"
           "INSERT INTO records(line, terminal, digits, collected_at, punch_at, card, direction, fields) VALUES "
           "('hall', 1, '1', 10, NULL, NULL, NULL, NULL), "
           "('hall', 2, '2', 20, '2026-12-23T08:30:15', '0001', '1', '{\"seq\":\"000042\",\"card\":\"0001\"}'), "
           "('hall', 2, '3', 30, '2026-02-30T08:00:00', '0002', '0', '{\"card\":\"0002\"}')");
  const std::string conninfo = std::string(server()) + " options='-c search_path=" + ns + "'";
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto s = openPostgres(conninfo, dir / "spool.db");
    if (open == 0) {
      Record r = rawRecord("hall", 2, "4", 40);
      r.punch_at = "2026-12-24T07:00:00";
      r.fields = R"({"card":"0003"})";
      ASSERT_TRUE(s->store(r));
    }
    const auto all = s->records({});
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)].id, i + 1);
    EXPECT_EQ(all[1].punch_at, "2026-12-23T08:30:15") << "read back as the ISO text it was";
    EXPECT_EQ(nlohmann::json::parse(all[1].fields), nlohmann::json::parse(R"({"seq":"000042","card":"0001"})"));
    EXPECT_EQ(all[2].punch_at, "");
    EXPECT_EQ(all[2].decode_error, "the punch time \"2026-02-30T08:00:00\" is not a date and time");
    EXPECT_EQ(all[3].punch_at, "2026-12-24T07:00:00");
    RecordQuery day;
    day.punch_from = "2026-12-23T00:00:00";
    day.punch_to = "2026-12-24T00:00:00";
    ASSERT_EQ(s->records(day).size(), 1u);
    EXPECT_EQ(s->records(day)[0].id, 2);
    RecordQuery page;
    page.after_id = 1;
    page.limit = 2;
    EXPECT_EQ(s->pageEnd(page).last_id, 3);
    EXPECT_TRUE(s->pageEnd(page).cut);
    std::vector<int64_t> streamed;
    s->eachRecord(page, [&](const Record& r) {
      streamed.push_back(r.id);
      return true;
    });
    EXPECT_EQ(streamed, (std::vector<int64_t>{2, 3}));
    SummaryWindow w;
    w.terminals = {{"hall", 2}};
    EXPECT_EQ(s->summary(w).terminals.at(0).last_punch_at, "2026-12-24T07:00:00");
  }
  EXPECT_EQ(onServer(ns, "SELECT data_type FROM information_schema.columns WHERE table_schema = '" + ns +
                             "' AND table_name = 'records' AND column_name IN ('punch_at', 'fields') "
                             "ORDER BY column_name"),
            (std::vector<std::string>{"jsonb", "timestamp without time zone"}));
  const auto indexes = onServer(ns, "SELECT indexname FROM pg_indexes WHERE schemaname = '" + ns +
                                        "' AND tablename = 'records' ORDER BY indexname");
  for (const char* want : {"records_punch_at", "records_line_terminal_id", "records_line_terminal_punch_at"})
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), want), indexes.end()) << want;
  EXPECT_EQ(onServer(ns, "SELECT value FROM store_meta WHERE key = 'schema_version'"),
            std::vector<std::string>{std::to_string(schema::kSchemaVersion)});
  EXPECT_EQ(onServer(ns, "SELECT value FROM store_meta WHERE key = 'time_zone'"),
            std::vector<std::string>{siteTimeZone()});
  // A newer schema's store is not written to: the records wait in the spool.
  onServer(ns, "UPDATE store_meta SET value = '99' WHERE key = 'schema_version'");
  auto s = openPostgres(conninfo, dir / "spool2.db");
  EXPECT_TRUE(s->store(rawRecord("hall", 1, "5", 50)));
  EXPECT_THROW(s->count({}), StorageUnavailable);
  EXPECT_EQ(onServer(ns, "SELECT count(*) FROM records"), std::vector<std::string>{"4"});
  EXPECT_EQ(spooled(dir / "spool2.db"), std::vector<std::string>{"hall:1:5"});
}

// What a publisher that follows the store relies on: its cursor kept on
// the server under its name (0 until stored, overwritten, another's apart,
// there for the next connection), and the records after an id in id order.
TEST(PostgresServer, ACursorAndTheRecordsAfterItFollowTheStore) {
  if (!server()) GTEST_SKIP() << "no server in VORND_TEST_PG_CONNINFO";
  test::TempDir dir;
  const std::string ns = "following";
  onServer(ns, "DROP SCHEMA " + ns + " CASCADE; CREATE SCHEMA " + ns);
  const std::string conninfo = std::string(server()) + " options='-c search_path=" + ns + "'";
  std::vector<int64_t> ids;
  {
    auto s = openPostgres(conninfo, dir / "spool.db");
    EXPECT_EQ(s->cursor("mqtt"), 0) << "never stored";
    const auto fresh = s->storeBatch({rawRecord("hall", 1, "01", 1), rawRecord("hall", 2, "02", 2),
                                      rawRecord("gate", 1, "03", 3), rawRecord("hall", 1, "04", 4)});
    ASSERT_EQ(fresh, (std::vector<bool>{true, true, true, true}));
    for (const Record& r : s->records({})) ids.push_back(r.id);
    ASSERT_EQ(ids.size(), 4u);
    s->storeCursor("mqtt", ids[0]);
    s->storeCursor("mqtt", ids[1]);
    s->storeCursor("other", ids[3]);
    EXPECT_EQ(s->cursor("mqtt"), ids[1]) << "the last stored wins";
    RecordQuery q;
    q.after_id = s->cursor("mqtt");
    std::vector<std::string> after;
    for (const Record& r : s->records(q)) after.push_back(r.digits);
    EXPECT_EQ(after, (std::vector<std::string>{"03", "04"}));
    q.limit = 1;
    ASSERT_EQ(s->records(q).size(), 1u);
    EXPECT_EQ(s->records(q)[0].id, ids[2]);
  }
  auto s = openPostgres(conninfo, dir / "spool2.db");
  EXPECT_EQ(s->cursor("mqtt"), ids[1]) << "kept by the server, not by the connection";
  EXPECT_EQ(s->cursor("other"), ids[3]);
  EXPECT_EQ(onServer(ns, "SELECT name || '=' || last_id FROM cursors ORDER BY name"),
            (std::vector<std::string>{"mqtt=" + std::to_string(ids[1]), "other=" + std::to_string(ids[3])}));
  RecordQuery q;
  q.after_id = ids[3];
  EXPECT_TRUE(s->records(q).empty()) << "nothing after the last";
  ASSERT_TRUE(s->store(rawRecord("hall", 2, "05", 5)));
  ASSERT_EQ(s->records(q).size(), 1u);
  EXPECT_GT(s->records(q)[0].id, ids[3]) << "a later record gets a greater id";
}

// The audit as the command jobs write it (a card sent with its password),
// stored on the server in one transaction per call and read back in id
// order after an id; the password is nowhere in the table.
TEST(PostgresServer, TheAuditIsStoredAndReadBackWithoutThePassword) {
  if (!server()) GTEST_SKIP() << "no server in VORND_TEST_PG_CONNINFO";
  test::TempDir dir;
  const std::string ns = "audited";
  onServer(ns, "DROP SCHEMA " + ns + " CASCADE; CREATE SCHEMA " + ns);
  const std::string conninfo = std::string(server()) + " options='-c search_path=" + ns + "'";
  const std::string password = "975310";
  std::vector<AuditEntry> entries;
  {
    CommandJobs jobs([&](const AuditEntry& a) { entries.push_back(a); });
    CommandQueue q("hall");
    // A line that is down ends each job at once: its entry is written as
    // for one that ran.
    q.setDown("the line is down");
    const nlohmann::json card{{"Cartao", std::string(16, '7')}, {"Senha", password}};
    jobs.start(q, {"rtInsereCartao", card, 2}, "write");
    jobs.start(q, {"rtRetiraCartao", {{"Cartao", std::string(16, '7')}}, 2}, "write");
    jobs.start(q, {"rtInsereCartao", card, 3}, "ops");
  }
  ASSERT_EQ(entries.size(), 3u);
  auto s = openPostgres(conninfo, dir / "spool.db");
  s->storeAudit({entries[0], entries[1]});
  s->storeAudit({entries[2]});
  const auto all = s->audit(0, 10);
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].method, entries[i].method);
    EXPECT_EQ(all[i].token, entries[i].token);
    EXPECT_EQ(all[i].terminal, entries[i].terminal);
    EXPECT_EQ(all[i].job, entries[i].job);
    EXPECT_EQ(all[i].at_ms, entries[i].at_ms);
    EXPECT_EQ(all[i].result, "failed");
    EXPECT_EQ(all[i].message, entries[i].message);
    EXPECT_EQ(nlohmann::json::parse(all[i].args), nlohmann::json::parse(entries[i].args));
    if (i > 0) {
      EXPECT_LT(all[i - 1].id, all[i].id);
    }
  }
  EXPECT_EQ(nlohmann::json::parse(all[0].args)["Senha"], "***");
  EXPECT_EQ(nlohmann::json::parse(all[0].args)["Cartao"], std::string(16, '7'));
  const auto later = s->audit(all[0].id, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, all[1].id);
  EXPECT_TRUE(s->audit(all[2].id, 10).empty());
  EXPECT_EQ(onServer(ns, "SELECT count(*) FROM audit WHERE audit::text LIKE '%" + password + "%'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(onServer(ns, "SELECT count(*) FROM audit WHERE args LIKE '%***%'"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace vornd
