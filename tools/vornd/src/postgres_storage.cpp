// PostgreSQL backend with a local spool. A record is stored in PostgreSQL
// (each batch in one transaction; the server's synchronous commit makes it
// durable) when the server is up and the spool is empty; otherwise it is
// appended to the spool, an SQLite file with a full sync on every commit. A
// forwarding thread reconnects with back-off and moves the spool to the
// server in the order it was written, deleting each batch from the spool only
// after its commit. A batch whose commit went through but whose reply was
// lost is sent again; the unique key (line, terminal, digits) makes the
// second copy a no-op, so each record lands once. The spool refuses writes
// once its file was deleted or replaced under vornd, as the SQLite backend.
//
// Nothing waits on the server without a bound: every statement is sent
// without blocking and its answer awaited on the socket with a deadline. A
// server that does not answer in time (stopped, or a network that lost the
// peer without a word) counts as gone: the connection is dropped and the
// records go to the spool. The server's own statement_timeout, and TCP
// keepalives and tcp_user_timeout, cut its side short as well. The HTTP
// API's reads go through a connection of their own, so that a read never
// waits behind a write, nor a write behind a read.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include "file_identity.hpp"
#include "log.hpp"
#include "postgres_params.hpp"
#include "sqlite_statement.hpp"
#include "storage.hpp"

namespace vornd {
namespace {

using namespace std::chrono;

using namespace schema;

// The tables, made and brought to this vornd's schema once per connection,
// in one transaction; the advisory lock keeps two collectors starting
// together from racing to create them. A store of an older vornd has its
// punch times and fields turned from text to timestamp and jsonb; a punch
// time that is no date (stored before vornd checked them) becomes NULL,
// its text kept in decode_error. A store of a newer vornd is refused.
std::string pgSchema() {
  std::string s = "BEGIN;\nSELECT pg_advisory_xact_lock(74170017);\n";
  s += create(Dialect::Postgres, storeMeta()) + ";\n";
  s += "DO $v$ BEGIN\n"
       "IF (SELECT value::int FROM store_meta WHERE key = 'schema_version') > " +
       std::to_string(kSchemaVersion) +
       " THEN\n"
       "  RAISE EXCEPTION 'the store has schema version %, newer than this vornd''s " +
       std::to_string(kSchemaVersion) +
       ": use a newer vornd', (SELECT value FROM store_meta WHERE key = 'schema_version');\n"
       "END IF;\nEND $v$;\n";
  for (const Table* t : storeTables()) {
    s += create(Dialect::Postgres, *t) + ";\n";
    for (const auto& c : t->columns)
      if (c.nullable) s += addColumn(Dialect::Postgres, *t, c) + ";\n";
  }
  s += "DO $m$ BEGIN\n"
       "IF (SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema() AND "
       "table_name = 'records' AND column_name = 'punch_at') = 'text' THEN\n"
       "  CREATE FUNCTION pg_temp.vornd_timestamp(t text) RETURNS timestamp LANGUAGE plpgsql AS $f$\n"
       "  BEGIN\n"
       "    IF t !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$' OR substr(t, 12, 2) > '23' THEN\n"
       "      RETURN NULL;\n"
       "    END IF;\n"
       "    RETURN t::timestamp;\n"
       "  EXCEPTION WHEN others THEN RETURN NULL;\n"
       "  END $f$;\n"
       "  UPDATE records SET decode_error = coalesce(decode_error || '; ', '') || 'the punch time \"' || punch_at || "
       "'\" is not a date and time', punch_at = NULL WHERE punch_at IS NOT NULL AND "
       "pg_temp.vornd_timestamp(punch_at) IS NULL;\n"
       "  ALTER TABLE records ALTER COLUMN punch_at TYPE timestamp USING pg_temp.vornd_timestamp(punch_at), "
       "ALTER COLUMN fields TYPE jsonb USING fields::jsonb;\n"
       "END IF;\nEND $m$;\n";
  for (const Table* t : storeTables())
    if (!t->indexes.empty()) s += createIndexes(*t) + ";\n";
  std::string zone;
  for (char c : siteTimeZone()) zone += c == '\'' ? std::string("''") : std::string(1, c);
  s += "INSERT INTO store_meta(key, value) VALUES ('schema_version', '" + std::to_string(kSchemaVersion) +
       "') ON CONFLICT (key) DO UPDATE SET value = excluded.value;\n"
       "INSERT INTO store_meta(key, value) VALUES ('time_zone', '" +
       zone + "') ON CONFLICT (key) DO NOTHING;\n";
  // The hour counts, filled from the records held when they are new, and
  // their trigger, all under the lock.
  s += "DO $c$ BEGIN\nIF to_regclass('punch_hours') IS NULL THEN\n" + hourCountsCreate(Dialect::Postgres) +
       ";\nEND IF;\nEND $c$;\n" + hourCountsTrigger(Dialect::Postgres) + ";\n";
  return s + "COMMIT;\n";
}

const std::string& insertRecord() {
  static const std::string s = insert(Dialect::Postgres, schema::records(), OnDuplicate::Ignore);
  return s;
}

Value param(std::string v) { return {Value::Text, 0, std::move(v)}; }

// The server went away (or is going): the caller spools and reconnects.
struct ServerDown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// libpq's messages span lines; a log entry is one.
std::string oneLine(std::string m) {
  std::string out;
  for (char c : m) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// How long vornd waits on the server. A statement that has no answer within
// its deadline (the server's statement_timeout is shorter, so a server that
// runs but is slow says so first) counts as a server gone away.
constexpr auto kStatementTimeout = 8s;
constexpr auto kDeadline = 10s;
// Making the tables may count every record already held (a store made by an
// older vornd): it has longer, and no statement_timeout of its own.
constexpr auto kSchemaDeadline = 120s;

// What every connection sets unless the conninfo (or, for options, the
// PGOPTIONS environment) sets it: a bound on connecting, and TCP keepalives
// and tcp_user_timeout so that a peer lost without a word is noticed.
constexpr std::pair<const char*, const char*> kConnectionDefaults[] = {
    {"connect_timeout", "5"},     {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "15000"},
};

std::string errorOf(PGconn* c, const PGresult* r = nullptr) {
  const char* m = r ? PQresultErrorMessage(r) : nullptr;
  return oneLine(m && *m ? m : PQerrorMessage(c));
}

// Waits until the connection's socket is ready for `events`; ServerDown at
// the deadline.
void awaitSocket(PGconn* c, short events, steady_clock::time_point deadline, milliseconds limit) {
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= 0ms)
      throw ServerDown("no answer within " + std::to_string(duration_cast<seconds>(limit).count()) + " s");
    pollfd p{PQsocket(c), events, 0};
    if (p.fd < 0) throw ServerDown(errorOf(c));
    const int n = ::poll(&p, 1, static_cast<int>(std::min<milliseconds>(left, 1000ms).count()));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw ServerDown(std::string("poll: ") + std::strerror(errno));
  }
}

// Runs a statement (or, without parameters, a script of several) and waits
// for its answer until `limit`; ServerDown when the connection is lost, the
// server is shutting down or does not answer in time, StorageError for
// anything else. After a ServerDown the connection is unusable: the caller
// drops it.
Result run(PGconn* c, const std::string& sql, const std::vector<Value>& params = {}, milliseconds limit = kDeadline) {
  const auto deadline = steady_clock::now() + limit;
  std::vector<std::string> texts;
  texts.reserve(params.size());
  std::vector<const char*> values;
  for (const auto& p : params) {
    texts.push_back(p.text());
    values.push_back(p.kind == Value::Null ? nullptr : texts.back().c_str());
  }
  const int sent = params.empty() ? PQsendQuery(c, sql.c_str())
                                  : PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                      values.data(), nullptr, nullptr, 0);
  if (!sent) {
    // Refused before anything went out: a lost connection, or a statement
    // libpq does not send (too many parameters).
    if (PQstatus(c) == CONNECTION_BAD) throw ServerDown(errorOf(c));
    throw StorageError("postgres: " + errorOf(c));
  }
  // A large statement may not fit the socket's buffer at once.
  for (;;) {
    const int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) throw ServerDown(errorOf(c));
    awaitSocket(c, POLLOUT | POLLIN, deadline, limit);
    if (!PQconsumeInput(c)) throw ServerDown(errorOf(c));
  }
  // A script gives a result per statement: the last one is the answer,
  // unless one of them failed.
  Result last(nullptr, &PQclear), failed(nullptr, &PQclear);
  for (;;) {
    while (PQisBusy(c)) {
      awaitSocket(c, POLLIN, deadline, limit);
      if (!PQconsumeInput(c)) throw ServerDown(errorOf(c));
    }
    Result r(PQgetResult(c), &PQclear);
    if (!r) break;
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) last = std::move(r);
    else if (!failed) failed = std::move(r);
  }
  if (!failed && last) return last;
  std::string msg = errorOf(c, failed.get());
  const char* state = failed ? PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE) : nullptr;
  std::string s = state ? state : "";
  // Class 08: connection exceptions; 57P01..57P03: the server is shutting
  // down or starting; 57014: the statement ran past statement_timeout.
  if (PQstatus(c) == CONNECTION_BAD || s.rfind("08", 0) == 0 || s.rfind("57P0", 0) == 0 || s == "57014")
    throw ServerDown(msg);
  throw StorageError("postgres: " + msg);
}

// Bind parameters in one statement at most (the protocol counts them in 16 bits).
constexpr std::size_t kMaxParams = 65535;

// Held by each transaction that stores records (see insertRecords).
constexpr int64_t kRecordIdsLock = 74170018;

// Inserts records in one transaction, as multi-row inserts of as many as a
// statement takes; for each, in order, whether it was new. A record given
// twice is new once. The transaction holds an advisory lock from before its
// first id is drawn until it commits: another vornd writing to the same
// server waits for it, so ids become visible in the order they are drawn
// and a consumer that pages by id > last seen skips none.
std::vector<bool> insertRecords(PGconn* c, const std::vector<const Record*>& rs) {
  const auto cols = inserted(schema::records());
  const std::size_t perStatement = kMaxParams / cols.size();
  const std::string head = "INSERT INTO records(" + selectList(schema::records()) + ") VALUES ";
  const std::string tail = " ON CONFLICT (line, terminal, digits) DO NOTHING RETURNING line, terminal, digits";
  std::set<std::tuple<std::string, int, std::string>> added;
  run(c, "BEGIN");
  try {
    run(c, "SELECT pg_advisory_xact_lock(" + std::to_string(kRecordIdsLock) + ")");
    for (std::size_t from = 0; from < rs.size(); from += perStatement) {
      const std::size_t to = std::min(rs.size(), from + perStatement);
      std::string sql = head;
      std::vector<Value> params;
      params.reserve((to - from) * cols.size());
      for (std::size_t i = from; i < to; ++i) {
        sql += i == from ? "(" : ", (";
        for (std::size_t k = 0; k < cols.size(); ++k) sql += (k ? ", $" : "$") + std::to_string(params.size() + k + 1);
        sql += ")";
        for (auto& v : row(*rs[i])) params.push_back(std::move(v));
      }
      Result r = run(c, sql + tail, params);
      for (int i = 0; i < PQntuples(r.get()); ++i)
        added.emplace(PQgetvalue(r.get(), i, 0), std::atoi(PQgetvalue(r.get(), i, 1)), PQgetvalue(r.get(), i, 2));
    }
    run(c, "COMMIT");
  } catch (const ServerDown&) {
    throw;
  } catch (const StorageError&) {
    run(c, "ROLLBACK");
    throw;
  }
  std::vector<bool> fresh;
  fresh.reserve(rs.size());
  for (const Record* r : rs) fresh.push_back(added.erase({r->line, r->terminal, r->digits}) == 1);
  return fresh;
}

std::vector<const Record*> pointers(const std::vector<Record>& rs) {
  std::vector<const Record*> out;
  out.reserve(rs.size());
  for (const Record& r : rs) out.push_back(&r);
  return out;
}

// The spool: records in the order they were written, until forwarded.
class Spool {
 public:
  explicit Spool(const std::string& path) {
    setAsideLeftovers(path);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      std::string m = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StorageError("spool: cannot open " + path + ": " + m);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
      identity_ = std::make_unique<FileIdentity>(db_, path);
      sqliteExec(db_, "PRAGMA journal_mode=WAL");
      sqliteExec(db_, "PRAGMA synchronous=FULL");
      ensureTable(db_, schema::spool());
      ensureTable(db_, terminalStatus());
      ensureTable(db_, exchangeStats());
      Statement st(db_, "SELECT count(*) FROM spool");
      st.step();
      size_ = static_cast<uint64_t>(st.integer(0));
    } catch (...) {
      sqlite3_close(db_);
      throw;
    }
  }
  ~Spool() { sqlite3_close(db_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  using Key = std::pair<std::string, int>;
  // The latest status and statistics the server has not had, kept here when
  // vornd stops while it is away, and read back at the next start.
  void keepPending(const std::map<Key, TerminalStatus>& status, const std::map<Key, ExchangeStats>& stats) {
    identity_->check();
    sqliteExec(db_, "BEGIN");
    try {
      sqliteExec(db_, "DELETE FROM terminal_status; DELETE FROM exchange_stats");
      for (const auto& [k, v] : status) {
        Statement st(db_, insert(Dialect::Sqlite, terminalStatus(), OnDuplicate::Replace));
        st.bindRow(row(v));
        st.step();
      }
      for (const auto& [k, v] : stats) {
        Statement st(db_, insert(Dialect::Sqlite, exchangeStats(), OnDuplicate::Replace));
        st.bindRow(row(v));
        st.step();
      }
      sqliteExec(db_, "COMMIT");
    } catch (...) {
      sqliteExec(db_, "ROLLBACK");
      throw;
    }
  }
  void pending(std::map<Key, TerminalStatus>& status, std::map<Key, ExchangeStats>& stats) {
    Statement a(db_, "SELECT " + selectList(terminalStatus()) + " FROM terminal_status");
    while (a.step()) {
      TerminalStatus s = statusFrom(a.columns(static_cast<int>(inserted(terminalStatus()).size())));
      status[{s.line, s.terminal}] = s;
    }
    Statement b(db_, "SELECT " + selectList(exchangeStats()) + " FROM exchange_stats");
    while (b.step()) {
      ExchangeStats s = statsFrom(b.columns(static_cast<int>(inserted(exchangeStats()).size())));
      stats[{s.line, s.terminal}] = s;
    }
  }

  // false when the same record already waits in the spool
  bool add(const Record& r) {
    identity_->check();
    Statement st(db_, insert(Dialect::Sqlite, schema::spool(), OnDuplicate::Ignore));
    st.bindRow(row(r));
    st.step();
    bool added = sqlite3_changes(db_) == 1;
    size_ += added ? 1 : 0;
    return added;
  }
  // Records together, in one transaction: for each, whether it was not
  // waiting here already. Throws StorageError, and then none was added.
  std::vector<bool> addBatch(const std::vector<Record>& rs) {
    identity_->check();
    sqliteExec(db_, "BEGIN IMMEDIATE");
    std::vector<bool> fresh;
    fresh.reserve(rs.size());
    try {
      Statement st(db_, insert(Dialect::Sqlite, schema::spool(), OnDuplicate::Ignore));
      for (const Record& r : rs) {
        st.reset();
        st.bindRow(row(r));
        st.step();
        fresh.push_back(sqlite3_changes(db_) == 1);
      }
      sqliteExec(db_, "COMMIT");
    } catch (const StorageError&) {
      try {
        sqliteExec(db_, "ROLLBACK");
      } catch (const StorageError&) {
      }
      throw;
    }
    for (bool f : fresh) size_ += f ? 1 : 0;
    return fresh;
  }
  // A record added, removed and committed, as SqliteStorage::probe.
  void probe() {
    identity_->check();
    try {
      sqliteExec(db_, "BEGIN IMMEDIATE");
      add(probeRecord());
      sqliteExec(db_, "DELETE FROM spool WHERE line = '' AND terminal = -1");
      size_ -= std::min<uint64_t>(static_cast<uint64_t>(sqlite3_changes(db_)), size_.load());
      sqliteExec(db_, "COMMIT");
    } catch (const StorageError&) {
      try {
        sqliteExec(db_, "ROLLBACK");
      } catch (const StorageError&) {
      }
      throw;
    }
  }
  std::vector<std::pair<int64_t, Record>> head(int n) {
    Statement st(db_, "SELECT " + selectList(schema::spool()) + ", seq FROM spool ORDER BY seq LIMIT ?");
    st.bind(1, n);
    const int width = static_cast<int>(inserted(schema::spool()).size());
    std::vector<std::pair<int64_t, Record>> out;
    while (st.step()) {
      Record r = recordFrom(st.columns(width));
      r.id = 0;  // not stored yet: the server gives it its id
      out.push_back({st.integer(width), std::move(r)});
    }
    return out;
  }
  // Forwarding goes on from a lost file: what it still holds reaches the server.
  void removeThrough(int64_t seq) {
    Statement st(db_, "DELETE FROM spool WHERE seq <= ?");
    st.bind(1, seq);
    st.step();
    uint64_t gone = static_cast<uint64_t>(sqlite3_changes(db_));
    size_ -= std::min(gone, size_.load());
  }
  uint64_t size() const { return size_; }
  // Throws StorageError once the spool's file is no longer the one opened.
  void check() { identity_->check(); }

 private:
  std::unique_ptr<FileIdentity> identity_;
  sqlite3* db_ = nullptr;
  std::atomic<uint64_t> size_{0};  // read without the storage's lock by the reads
};

class PostgresStorage : public Storage {
 public:
  PostgresStorage(std::string conninfo, const std::string& spoolPath)
      : conninfo_(checkedConninfo(std::move(conninfo))), spool_(spoolPath) {
    if (spool_.size()) log(Notice, "postgres: " + std::to_string(spool_.size()) + " record(s) wait in the spool");
    spool_.pending(pendingStatus_, pendingStats_);
    PGconn* c = connect();
    std::lock_guard lock(m_);
    if (c) up(c);
    forwarder_ = std::thread([this] { forward(); });
  }
  ~PostgresStorage() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    forwarder_.join();
    if (pg_) PQfinish(pg_);
    if (readPg_) PQfinish(readPg_);
    try {
      spool_.keepPending(pendingStatus_, pendingStats_);
    } catch (const StorageError& e) {
      log(Warning, std::string("postgres: the terminals' latest status is not kept: ") + e.what());
    }
  }

  bool store(const Record& r) override { return storeBatch({r}).front(); }

  std::vector<bool> storeBatch(const std::vector<Record>& rs) override {
    if (rs.empty()) return {};
    std::lock_guard lock(m_);
    // Records go to the spool when the server fails mid-way: without a
    // spool that a restart finds, none is taken.
    spool_.check();
    // Straight to the server only when nothing waits before these records.
    if (pg_ && spool_.size() == 0) {
      try {
        return insertRecords(pg_, pointers(rs));
      } catch (const ServerDown& e) {
        down(e.what());
      }
    }
    // Already in the server or not cannot be told now: a new one for the
    // spool counts as stored, and forwarding drops it if the server has it.
    auto fresh = spool_.addBatch(rs);
    wake_.notify_all();
    return fresh;
  }

  // The server when it is up (an insert rolled back: its triggers and
  // constraints run, nothing stays), and the spool, where records go while
  // it is away or while others wait there before them.
  void probe() override {
    std::lock_guard lock(m_);
    if (pg_) {
      try {
        run(pg_, "BEGIN");
        try {
          run(pg_, insertRecord(), row(probeRecord()));
        } catch (const StorageError&) {
          run(pg_, "ROLLBACK");
          throw;
        }
        run(pg_, "ROLLBACK");
      } catch (const ServerDown& e) {
        down(e.what());
      }
    }
    spool_.probe();
  }

  bool spool(const Record& r) override {
    std::lock_guard lock(m_);
    spool_.add(r);
    wake_.notify_all();
    return true;
  }

  void transact(const std::function<void(const SqlRun&)>& body) override {
    std::lock_guard lock(m_);
    query("BEGIN", {});
    try {
      body([&](const std::string& sql, const std::vector<SqlValue>& params) {
        std::vector<Value> values;
        for (const SqlValue& p : params) {
          Value v;
          if (p) {
            v.kind = Value::Text;
            v.s = *p;
          }
          values.push_back(std::move(v));
        }
        Result r = query(sql, values);
        std::vector<SqlRow> rows;
        for (int i = 0; i < PQntuples(r.get()); ++i) rows.push_back(columns(r.get(), i));
        return rows;
      });
      query("COMMIT", {});
    } catch (...) {
      if (pg_) {
        try {
          run(pg_, "ROLLBACK");
        } catch (const std::exception&) {
          // The connection is gone: the server ends the transaction with it.
        }
      }
      throw;
    }
  }

  void storeStatus(const TerminalStatus& s) override {
    std::lock_guard lock(m_);
    pendingStatus_[{s.line, s.terminal}] = s;
    flushPending();
  }

  void storeStats(const ExchangeStats& s) override {
    std::lock_guard lock(m_);
    pendingStats_[{s.line, s.terminal}] = s;
    flushPending();
  }

  void storeRound(const std::vector<ExchangeStats>& stats, const std::vector<TerminalStatus>& statuses) override {
    if (stats.empty() && statuses.empty()) return;
    std::lock_guard lock(m_);
    for (const auto& s : stats) pendingStats_[{s.line, s.terminal}] = s;
    for (const auto& s : statuses) pendingStatus_[{s.line, s.terminal}] = s;
    flushPending();
  }

  std::vector<Record> records(const RecordQuery& q) override {
    std::lock_guard lock(readM_);
    std::vector<Value> p;
    Result r = read("SELECT " + recordReadList(Dialect::Postgres) + " FROM records" + where(q, p) +
                        " ORDER BY id LIMIT " + std::to_string(q.limit),
                    p);
    std::vector<Record> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(recordFrom(columns(r.get(), i)));
    return out;
  }

  // As SqliteStorage::pageEnd: in one statement, one snapshot.
  PageEnd pageEnd(const RecordQuery& q) override {
    if (q.limit == 0) return {};
    std::lock_guard lock(readM_);
    std::vector<Value> p;
    const std::string limit = std::to_string(q.limit);
    std::string sql = "SELECT (SELECT id FROM records" + where(q, p) + " ORDER BY id LIMIT 1 OFFSET " +
                      std::to_string(q.limit - 1) + ")";
    sql += ", (SELECT id FROM records" + where(q, p) + " ORDER BY id LIMIT 1 OFFSET " + limit + ")";
    sql += ", (SELECT max(id) FROM records" + where(q, p) + ")";
    Result r = read(sql, p);
    auto c = columns(r.get(), 0);
    if (c[0]) return {std::stoll(*c[0]), c[1].has_value()};
    return {c[2] ? std::stoll(*c[2]) : 0, false};
  }

  uint64_t count(const RecordQuery& q) override {
    std::lock_guard lock(readM_);
    std::vector<Value> p;
    Result r = read("SELECT count(*) FROM records" + where(q, p), p);
    return std::stoull(PQgetvalue(r.get(), 0, 0));
  }

  StoreSummary summary(const SummaryWindow& w) override {
    std::lock_guard lock(readM_);
    return summarize(Dialect::Postgres, w, [this](const std::string& sql, const std::vector<Value>& params) {
      Result r = read(sql, params);
      std::vector<Columns> rows;
      for (int i = 0; i < PQntuples(r.get()); ++i) rows.push_back(columns(r.get(), i));
      return rows;
    });
  }

  std::vector<TerminalStatus> statuses() override {
    std::lock_guard lock(readM_);
    Result r = read("SELECT " + selectList(terminalStatus()) + " FROM terminal_status ORDER BY line, terminal", {});
    std::vector<TerminalStatus> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(statusFrom(columns(r.get(), i)));
    return out;
  }

  // The cursor is read through the reads' connection and written with the
  // records' connection, straight to the server: while it is away both
  // throw StorageUnavailable, and the reader waits (nothing is kept for it
  // in the spool, and the records it follows are not readable either).
  int64_t cursor(const std::string& name) override {
    std::lock_guard lock(readM_);
    Result r = read("SELECT last_id FROM cursors WHERE name = $1", {Value{Value::Text, 0, name}});
    return PQntuples(r.get()) ? std::stoll(PQgetvalue(r.get(), 0, 0)) : 0;
  }

  void storeCursor(const std::string& name, int64_t id) override {
    std::lock_guard lock(m_);
    query(insert(Dialect::Postgres, cursors(), OnDuplicate::Replace),
          {Value{Value::Text, 0, name}, Value{Value::Int, id, {}}});
  }

  // While the server is away the entries are refused (the writer logs
  // how many): the audit has no spool.
  void storeAudit(const std::vector<AuditEntry>& entries) override {
    if (entries.empty()) return;
    std::lock_guard lock(m_);
    auto text = [](const std::string& v) { return Value{Value::Text, 0, v}; };
    auto integer = [](int64_t v) { return Value{Value::Int, v, {}}; };
    query("BEGIN", {});
    try {
      for (const AuditEntry& a : entries)
        query(
            "INSERT INTO audit(at, token, method, line, terminal, args, result, message, job) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
            {integer(a.at_ms), text(a.token), text(a.method), text(a.line), integer(a.terminal), text(a.args),
             text(a.result), text(a.message), integer(a.job)});
      query("COMMIT", {});
    } catch (...) {
      if (pg_) PQclear(PQexec(pg_, "ROLLBACK"));
      throw;
    }
  }

  std::vector<AuditEntry> audit(int64_t after, int limit) override {
    std::lock_guard lock(readM_);
    Result r = read(
        "SELECT id, at, token, method, line, terminal, args, result, message, job FROM audit "
        "WHERE id > $1 ORDER BY id LIMIT $2",
        {Value{Value::Int, after, {}}, Value{Value::Int, limit, {}}});
    std::vector<AuditEntry> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      auto v = [&](int c) { return std::string(PQgetvalue(r.get(), i, c)); };
      out.push_back(
          {std::stoll(v(0)), std::stoll(v(1)), v(2), v(3), v(4), std::stoi(v(5)), v(6), v(7), v(8), std::stoll(v(9))});
    }
    return out;
  }

  // The server's rows, with the counters not forwarded yet (newer) over
  // them. While the server is away, those alone when there are any (every
  // terminal's latest, kept in the spool by the last run); else
  // StorageUnavailable.
  std::vector<ExchangeStats> stats() override {
    std::lock_guard lock(m_);
    std::map<Spool::Key, ExchangeStats> all;
    try {
      Result r = query("SELECT " + selectList(exchangeStats()) + " FROM exchange_stats", {});
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        ExchangeStats s = statsFrom(columns(r.get(), i));
        all[{s.line, s.terminal}] = s;
      }
    } catch (const StorageUnavailable&) {
      if (pendingStats_.empty()) throw;
    }
    for (const auto& [k, s] : pendingStats_) all[k] = s;
    std::vector<ExchangeStats> out;
    for (auto& [k, s] : all) out.push_back(std::move(s));
    return out;
  }

 private:
  // libpq's message on a conninfo it cannot parse quotes the text around the
  // fault, which may be the password: it is left out, and the error is one
  // at the start rather than a warning at every reconnection.
  static std::string checkedConninfo(std::string conninfo) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
    PQfreemem(err);
    if (!options) throw StorageError("postgres: database.conninfo cannot be parsed (its text is not shown)");
    PQconninfoFree(options);
    return conninfo;
  }

  // A connection with vornd's deadlines, or null with why. Blocks for
  // connect_timeout at most.
  PGconn* open(std::string& why) const {
    const ConnectionArrays params(conninfo_);
    PGconn* c = PQconnectdbParams(params.keys.data(), params.values.data(), 1);
    if (!c) {
      why = "out of memory";
      return nullptr;
    }
    if (PQstatus(c) != CONNECTION_OK || PQsetnonblocking(c, 1) != 0) {
      why = oneLine(PQerrorMessage(c));
      PQfinish(c);
      return nullptr;
    }
    // The server's notices ("already exists, skipping") are not for the log.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return c;
  }

  // A new connection with the schema in place, or null. Called without the
  // lock: a connection attempt to an unreachable host may take seconds.
  PGconn* connect() {
    std::string why;
    PGconn* c = open(why);
    if (c) {
      try {
        run(c, "SET statement_timeout = 0;\n" + pgSchema() + "RESET statement_timeout;\n", {},
            duration_cast<milliseconds>(kSchemaDeadline));
        return c;
      } catch (const std::exception& e) {
        why = oneLine(e.what());
        PQfinish(c);
      }
    }
    if (!reportedDown_) log(Warning, "postgres: unreachable (" + why + "); records go to the spool until it is back");
    reportedDown_ = true;
    return nullptr;
  }

  void up(PGconn* c) {
    pg_ = c;
    serverUp_ = true;
    reportedDown_ = false;
    log(Notice, "postgres: connected" +
                    (spool_.size() ? ", forwarding " + std::to_string(spool_.size()) + " spooled record(s)" : ""));
    flushPending();
  }

  void down(const std::string& why) {
    if (!pg_) return;
    log(Warning, "postgres: lost (" + why + "); records go to the spool until it is back");
    reportedDown_ = true;
    PQfinish(pg_);
    pg_ = nullptr;
    serverUp_ = false;
    wake_.notify_all();
  }

  static Columns columns(const PGresult* r, int row) {
    Columns c;
    for (int i = 0; i < PQnfields(r); ++i) {
      if (PQgetisnull(r, row, i)) c.emplace_back();
      else c.emplace_back(PQgetvalue(r, row, i));
    }
    return c;
  }

  std::string unreachable() const {
    return "postgres: unreachable; " + std::to_string(spool_.size()) + " record(s) in the spool";
  }

  // For the writes' side (under the lock).
  Result query(const std::string& sql, const std::vector<Value>& params) {
    if (!pg_) throw StorageUnavailable(unreachable());
    try {
      return run(pg_, sql, params);
    } catch (const ServerDown& e) {
      down(e.what());
      throw StorageUnavailable(std::string("postgres: ") + e.what());
    }
  }

  // For the reads (under readM_), on their own connection: a read waits
  // neither for the lock the writes hold nor longer than the deadline.
  // While the writes find the server away, reads fail at once.
  Result read(const std::string& sql, const std::vector<Value>& params) {
    if (!serverUp_) throw StorageUnavailable(unreachable());
    if (!readPg_) {
      std::string why;
      readPg_ = open(why);
      if (!readPg_) throw StorageUnavailable("postgres: " + why);
    }
    try {
      return run(readPg_, sql, params);
    } catch (const ServerDown& e) {
      PQfinish(readPg_);
      readPg_ = nullptr;
      throw StorageUnavailable(std::string("postgres: ") + e.what());
    }
  }

  // The latest status and statistics of each terminal, in one transaction;
  // kept while the server is away, written when it is back.
  void flushPending() {
    if (!pg_ || (pendingStatus_.empty() && pendingStats_.empty())) return;
    try {
      run(pg_, "BEGIN");
      try {
        for (const auto& [k, s] : pendingStatus_)
          run(pg_, insert(Dialect::Postgres, terminalStatus(), OnDuplicate::Replace), row(s));
        // Another vornd (or this one, started while the server was away
        // with a spool that kept no counters) may have stored higher ones.
        for (const auto& [k, s] : pendingStats_)
          run(pg_, insert(Dialect::Postgres, exchangeStats(), OnDuplicate::KeepHighest), row(s));
        run(pg_, "COMMIT");
      } catch (const StorageError&) {
        run(pg_, "ROLLBACK");
        throw;
      }
      pendingStatus_.clear();
      pendingStats_.clear();
    } catch (const ServerDown& e) {
      down(e.what());
    }
  }

  // One batch from the head of the spool to the server, in one transaction.
  void forwardBatch() {
    auto batch = spool_.head(1024);
    if (batch.empty()) return;
    std::vector<const Record*> rs;
    for (const auto& [seq, r] : batch) rs.push_back(&r);
    try {
      insertRecords(pg_, rs);
    } catch (const ServerDown& e) {
      down(e.what());
      return;
    }
    spool_.removeThrough(batch.back().first);
    if (spool_.size() == 0) log(Notice, "postgres: the spool is forwarded");
  }

  void forward() {
    auto backoff = 1s;
    std::unique_lock lock(m_);
    while (!stop_) {
      if (!pg_) {
        lock.unlock();
        PGconn* c = connect();
        lock.lock();
        if (c) {
          if (stop_) {
            PQfinish(c);
            break;
          }
          up(c);
          backoff = 1s;
        } else {
          wake_.wait_for(lock, backoff, [&] { return stop_; });
          backoff = std::min<seconds>(backoff * 2, 10s);
          continue;
        }
      }
      if (spool_.size()) {
        try {
          forwardBatch();
        } catch (const StorageError& e) {
          // Not the connection: the server refuses the batch. Kept in the
          // spool and tried again later.
          log(Err, std::string("postgres: forwarding the spool: ") + e.what());
          wake_.wait_for(lock, 10s, [&] { return stop_; });
        }
        // Between batches the workers get the lock.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        continue;
      }
      wake_.wait_for(lock, 1s, [&] { return stop_ || !pg_ || spool_.size() > 0; });
    }
  }

  static std::string where(const RecordQuery& q, std::vector<Value>& p) {
    std::string w;
    auto add = [&](const char* col, std::string v) {
      p.push_back(param(std::move(v)));
      w += w.empty() ? " WHERE " : " AND ";
      w += std::string(col) + "$" + std::to_string(p.size());
    };
    if (q.from_ms) add("collected_at >= ", std::to_string(*q.from_ms));
    if (q.to_ms) add("collected_at < ", std::to_string(*q.to_ms));
    if (q.line) add("line = ", *q.line);
    if (q.terminal) add("terminal = ", std::to_string(*q.terminal));
    if (q.after_id) add("id > ", std::to_string(*q.after_id));
    if (q.through_id) add("id <= ", std::to_string(*q.through_id));
    if (q.punch_from) add("punch_at >= ", *q.punch_from);
    if (q.punch_to) add("punch_at < ", *q.punch_to);
    return w;
  }

  const std::string conninfo_;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> reportedDown_{false};  // written by the forwarder and under the lock
  PGconn* pg_ = nullptr;
  std::atomic<bool> serverUp_{false};  // whether pg_ is open, for the reads
  std::mutex readM_;                   // the reads' connection
  PGconn* readPg_ = nullptr;
  Spool spool_;
  std::map<std::pair<std::string, int>, TerminalStatus> pendingStatus_;
  std::map<std::pair<std::string, int>, ExchangeStats> pendingStats_;
  std::thread forwarder_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> connectionParams(const std::string& conninfo) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : kConnectionDefaults) out.emplace_back(k, v);
  out.emplace_back("dbname", conninfo);
  char* err = nullptr;
  PQconninfoOption* given = PQconninfoParse(conninfo.c_str(), &err);
  PQfreemem(err);
  std::string options;
  bool haveOptions = false;
  for (PQconninfoOption* o = given; o && o->keyword; ++o)
    if (std::string_view(o->keyword) == "options" && o->val) {
      options = o->val;
      haveOptions = true;
    }
  PQconninfoFree(given);
  if (!haveOptions)
    if (const char* env = std::getenv("PGOPTIONS")) options = env;
  if (options.find("statement_timeout") == std::string::npos) {
    if (!options.empty()) options += ' ';
    options += "-c statement_timeout=" + std::to_string(duration_cast<milliseconds>(kStatementTimeout).count());
  }
  out.emplace_back("options", options);
  return out;
}

std::unique_ptr<Storage> openPostgres(const std::string& conninfo, const std::string& spoolPath) {
  return std::make_unique<PostgresStorage>(conninfo, spoolPath);
}

}  // namespace vornd
