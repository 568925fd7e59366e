// SQLite backend: WAL with a full sync on every commit, so that a record is
// on disk when store() returns; the unique key keeps a re-read record from
// being stored twice. Each write first checks that the path still names the
// opened file: one deleted or replaced under vornd would take records that no
// later start finds.
//
// Two connections to the file: the writer, and a reader opened read-only.
// In WAL a reader sees the last commit made before its statement began and
// does not stop the writer committing, so a long query of the HTTP API (a
// month of records) never holds up a batch of records that a terminal is
// waiting on before it deletes them. Each connection has its own mutex.

#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "file_identity.hpp"
#include "sqlite_statement.hpp"
#include "storage.hpp"

namespace vornd {
namespace {

using namespace schema;

class SqliteStorage : public Storage {
 public:
  explicit SqliteStorage(const std::string& path) {
    setAsideLeftovers(path);
    db_ = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    try {
      identity_ = std::make_unique<FileIdentity>(db_, path);
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=FULL");
      for (const Table* t : storeTables()) ensureTable(db_, *t);
      ensureHourCounts();
      insert_ = std::make_unique<Statement>(db_, insert(Dialect::Sqlite, schema::records(), OnDuplicate::Ignore));
      status_ = std::make_unique<Statement>(db_, insert(Dialect::Sqlite, terminalStatus(), OnDuplicate::Replace));
      stats_ = std::make_unique<Statement>(db_, insert(Dialect::Sqlite, exchangeStats(), OnDuplicate::Replace));
      // Opened once the tables are there and the file is in WAL (a
      // read-only connection cannot change the journal mode). An in-memory
      // database is the writer's alone: it is read there, under its mutex.
      if (path.empty() || path == ":memory:") {
        reader_ = db_;
        readM_ = &m_;
      } else {
        reader_ = open(path, SQLITE_OPEN_READONLY);
      }
    } catch (...) {
      close();
      throw;
    }
  }
  ~SqliteStorage() override { close(); }

  void transact(const std::function<void(const SqlRun&)>& body) override {
    std::lock_guard lock(m_);
    identity_->check();
    inTransaction([&] {
      body([&](const std::string& sql, const std::vector<SqlValue>& params) {
        Statement st(db_, numbered(sql));
        for (std::size_t i = 0; i < params.size(); ++i) {
          if (params[i]) st.bind(static_cast<int>(i + 1), *params[i]);
        }
        std::vector<SqlRow> rows;
        while (st.step()) rows.push_back(st.columns(st.width()));
        return rows;
      });
    });
  }

  bool store(const Record& r) override { return storeBatch({r}).front(); }

  std::vector<bool> storeBatch(const std::vector<Record>& rs) override {
    std::vector<bool> fresh;
    if (rs.empty()) return fresh;
    fresh.reserve(rs.size());
    std::lock_guard lock(m_);
    identity_->check();
    inTransaction([&] {
      for (const Record& r : rs) {
        insert_->reset();
        insert_->bindRow(row(r));
        insert_->step();
        fresh.push_back(sqlite3_changes(db_) == 1);
      }
    });
    return fresh;
  }

  // A record written, deleted and committed: the commit writes to the
  // log, so a full disk or a failing device shows here.
  void probe() override {
    std::lock_guard lock(m_);
    identity_->check();
    inTransaction([&] {
      insert_->reset();
      insert_->bindRow(row(probeRecord()));
      insert_->step();
      exec("DELETE FROM records WHERE line = '' AND terminal = -1");
    });
  }

  void storeStatus(const TerminalStatus& s) override { storeRound({}, {s}); }
  void storeStats(const ExchangeStats& s) override { storeRound({s}, {}); }

  void storeRound(const std::vector<ExchangeStats>& stats, const std::vector<TerminalStatus>& statuses) override {
    if (stats.empty() && statuses.empty()) return;
    std::lock_guard lock(m_);
    identity_->check();
    inTransaction([&] {
      for (const ExchangeStats& s : stats) {
        stats_->reset();
        stats_->bindRow(row(s));
        stats_->step();
      }
      for (const TerminalStatus& s : statuses) {
        status_->reset();
        status_->bindRow(row(s));
        status_->step();
      }
    });
  }

  std::vector<Record> records(const RecordQuery& q) override {
    std::lock_guard lock(*readM_);
    Statement st(reader_,
                 "SELECT " + selectList(schema::records()) + " FROM records" + where(q) + " ORDER BY id LIMIT ?");
    int n = bindWhere(st, q);
    st.bind(n, static_cast<int64_t>(q.limit));
    const int width = static_cast<int>(inserted(schema::records()).size());
    std::vector<Record> out;
    while (st.step()) out.push_back(recordFrom(st.columns(width)));
    return out;
  }

  uint64_t count(const RecordQuery& q) override {
    std::lock_guard lock(*readM_);
    Statement st(reader_, "SELECT count(*) FROM records" + where(q));
    bindWhere(st, q);
    st.step();
    return static_cast<uint64_t>(st.integer(0));
  }

  std::vector<TerminalStatus> statuses() override {
    std::lock_guard lock(*readM_);
    Statement st(reader_, "SELECT " + selectList(terminalStatus()) + " FROM terminal_status ORDER BY line, terminal");
    std::vector<TerminalStatus> out;
    while (st.step()) out.push_back(statusFrom(st.columns(4)));
    return out;
  }

  // Its statements in one read transaction: the counts and the latest
  // records all of one moment.
  StoreSummary summary(const SummaryWindow& w) override {
    std::lock_guard lock(*readM_);
    sqliteExec(reader_, "BEGIN");
    try {
      StoreSummary out =
          summarize(Dialect::Sqlite, w, [this](const std::string& sql, const std::vector<Value>& params) {
            Statement st(reader_, sql);
            st.bindRow(params);
            std::vector<Columns> rows;
            while (st.step()) rows.push_back(st.columns(st.width()));
            return rows;
          });
      sqliteExec(reader_, "COMMIT");
      return out;
    } catch (...) {
      if (!sqlite3_get_autocommit(reader_)) sqlite3_exec(reader_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void storeAudit(const std::vector<AuditEntry>& entries) override {
    if (entries.empty()) return;
    std::lock_guard lock(m_);
    identity_->check();
    inTransaction([&] {
      Statement st(db_,
                   "INSERT INTO audit(at, token, method, line, terminal, args, result, message, job) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const AuditEntry& a : entries) {
        st.reset();
        st.bind(1, a.at_ms);
        st.bind(2, a.token);
        st.bind(3, a.method);
        st.bind(4, a.line);
        st.bind(5, static_cast<int64_t>(a.terminal));
        st.bind(6, a.args);
        st.bind(7, a.result);
        st.bind(8, a.message);
        st.bind(9, a.job);
        st.step();
      }
    });
  }

  std::vector<AuditEntry> audit(int64_t after, int limit) override {
    std::lock_guard lock(*readM_);
    Statement st(reader_,
                 "SELECT id, at, token, method, line, terminal, args, result, message, job FROM audit "
                 "WHERE id > ? ORDER BY id LIMIT ?");
    st.bind(1, after);
    st.bind(2, static_cast<int64_t>(limit));
    std::vector<AuditEntry> out;
    while (st.step())
      out.push_back({st.integer(0), st.integer(1), st.text(2), st.text(3), st.text(4), static_cast<int>(st.integer(5)),
                     st.text(6), st.text(7), st.text(8), st.integer(9)});
    return out;
  }

  std::vector<ExchangeStats> stats() override {
    std::lock_guard lock(*readM_);
    Statement st(reader_, "SELECT " + selectList(exchangeStats()) + " FROM exchange_stats ORDER BY line, terminal");
    const int width = static_cast<int>(inserted(exchangeStats()).size());
    std::vector<ExchangeStats> out;
    while (st.step()) out.push_back(statsFrom(st.columns(width)));
    return out;
  }

 private:
  static sqlite3* open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      std::string m = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw StorageError("sqlite: cannot open " + path + ": " + m);
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
  }
  // The reader first: the writer, closing last, folds the log into the
  // file and removes it.
  void close() {
    insert_.reset();
    status_.reset();
    stats_.reset();
    if (reader_ != db_) sqlite3_close(reader_);
    sqlite3_close(db_);
  }
  void exec(const char* sql) { sqliteExec(db_, sql); }
  // $1 as ?1: SQLite would take $1 as a name, numbered by where it first appears.
  static std::string numbered(std::string sql) {
    for (char& c : sql)
      if (c == '$') c = '?';
    return sql;
  }
  // Runs `writes` in one write transaction, committed before it returns.
  // On any failure all of it is rolled back and the error thrown: none of
  // it is stored.
  template <typename Writes>
  void inTransaction(Writes&& writes) {
    exec("BEGIN IMMEDIATE");
    try {
      writes();
      exec("COMMIT");
    } catch (...) {
      // A failed COMMIT may leave the transaction open, or SQLite may have
      // rolled it back already. A statement left mid-step would keep the
      // rollback from ending it.
      for (auto* st : {insert_.get(), status_.get(), stats_.get()})
        if (st) st->reset();
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  // The hour counts, made and filled from the records held in the same
  // transaction as their trigger: no record counted twice or missed.
  void ensureHourCounts() {
    Statement have(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'punch_hours'");
    have.step();
    if (have.integer(0)) {
      exec(hourCountsTrigger(Dialect::Sqlite).c_str());
      return;
    }
    inTransaction([&] {
      exec(hourCountsCreate(Dialect::Sqlite).c_str());
      exec(hourCountsTrigger(Dialect::Sqlite).c_str());
    });
  }
  static std::string where(const RecordQuery& q) {
    std::string w;
    auto add = [&](const char* c) {
      w += w.empty() ? " WHERE " : " AND ";
      w += c;
    };
    if (q.from_ms) add("collected_at >= ?");
    if (q.to_ms) add("collected_at < ?");
    if (q.line) add("line = ?");
    if (q.terminal) add("terminal = ?");
    return w;
  }
  static int bindWhere(Statement& st, const RecordQuery& q) {
    int n = 1;
    if (q.from_ms) st.bind(n++, *q.from_ms);
    if (q.to_ms) st.bind(n++, *q.to_ms);
    if (q.line) st.bind(n++, *q.line);
    if (q.terminal) st.bind(n++, static_cast<int64_t>(*q.terminal));
    return n;
  }

  std::mutex m_;  // the writer's
  std::unique_ptr<FileIdentity> identity_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insert_, status_, stats_;
  std::mutex readerM_;
  std::mutex* readM_ = &readerM_;  // the reader's
  sqlite3* reader_ = nullptr;
};

}  // namespace

std::unique_ptr<Storage> openSqlite(const std::string& path) { return std::make_unique<SqliteStorage>(path); }

}  // namespace vornd
