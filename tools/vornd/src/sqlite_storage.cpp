// SQLite backend: WAL with a full sync on every commit, so that a record is
// on disk when store() returns; the unique key keeps a re-read record from
// being stored twice. Each write first checks that the path still names the
// opened file: one deleted or replaced under vornd would take records that no
// later start finds.
//
// A record's id is its rowid. The column is INTEGER PRIMARY KEY without
// AUTOINCREMENT, which hands out one past the highest id held: an id comes
// back only once the row holding the highest is deleted. vornd deletes
// none but the probe's, in the transaction that inserted it, so no reader
// ever sees that id; and as there is one writer, ids commit in the order
// they are handed out, which lets a consumer page by id > last seen.
//
// Two connections to the file: the writer, and a reader opened read-only.
// In WAL a reader sees the last commit made before its statement began and
// does not stop the writer committing, so a long query of the HTTP API (a
// month of records) never holds up a batch of records that a terminal is
// waiting on before it deletes them. Each connection has its own mutex.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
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
      migrate();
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
                 "SELECT " + recordReadList(Dialect::Sqlite) + " FROM records" + where(q) + " ORDER BY id LIMIT ?");
    int n = bindWhere(st, q);
    st.bind(n, static_cast<int64_t>(std::min<std::size_t>(q.limit, INT64_MAX)));
    const int width = st.width();
    std::vector<Record> out;
    while (st.step()) out.push_back(recordFrom(st.columns(width)));
    return out;
  }

  // The page's last id, the one after it and the last of all, in one
  // statement: one snapshot, whatever is stored meanwhile.
  PageEnd pageEnd(const RecordQuery& q) override {
    if (q.limit == 0) return {};
    std::lock_guard lock(*readM_);
    const std::string w = where(q);
    Statement st(reader_, "SELECT (SELECT id FROM records" + w +
                              " ORDER BY id LIMIT 1 OFFSET ?), (SELECT id FROM records" + w +
                              " ORDER BY id LIMIT 1 OFFSET ?), (SELECT max(id) FROM records" + w + ")");
    const auto limit = static_cast<int64_t>(std::min<std::size_t>(q.limit, INT64_MAX - 1));
    int n = bindWhere(st, q);
    st.bind(n, limit - 1);
    n = bindWhere(st, q, n + 1);
    st.bind(n, limit);
    bindWhere(st, q, n + 1);
    st.step();
    auto c = st.columns(3);
    if (c[0]) return {std::stoll(*c[0]), c[1].has_value()};
    return {c[2] ? std::stoll(*c[2]) : 0, false};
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

  int64_t cursor(const std::string& name) override {
    std::lock_guard lock(*readM_);
    Statement st(reader_, "SELECT last_id FROM cursors WHERE name = ?");
    st.bind(1, name);
    return st.step() ? st.integer(0) : 0;
  }

  void storeCursor(const std::string& name, int64_t id) override {
    std::lock_guard lock(m_);
    identity_->check();
    inTransaction([&] {
      Statement st(db_, insert(Dialect::Sqlite, cursors(), OnDuplicate::Replace));
      st.bind(1, name);
      st.bind(2, id);
      st.step();
    });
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
  // The tables brought to this vornd's schema in one transaction: a store
  // of an older one gains its columns, indexes and hour counts (filled from
  // the records held, with their trigger: no record counted twice or
  // missed) all together or not at all. A store of a newer vornd is
  // refused, before anything is written to it.
  void migrate() {
    inTransaction([&] {
      const int version = storedVersion(db_);
      if (version > kSchemaVersion)
        throw StorageError("sqlite: the store has schema version " + std::to_string(version) +
                           ", newer than this vornd's " + std::to_string(kSchemaVersion) + ": use a newer vornd");
      for (const Table* t : storeTables()) ensureTable(db_, *t);
      Statement have(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'punch_hours'");
      have.step();
      if (!have.integer(0)) exec(hourCountsCreate(Dialect::Sqlite).c_str());
      exec(hourCountsTrigger(Dialect::Sqlite).c_str());
      Statement meta(db_, insert(Dialect::Sqlite, storeMeta(), OnDuplicate::Replace));
      meta.bindRow({{Value::Text, 0, "schema_version"}, {Value::Text, 0, std::to_string(kSchemaVersion)}});
      meta.step();
      Statement zone(db_, insert(Dialect::Sqlite, storeMeta(), OnDuplicate::Ignore));
      zone.bindRow({{Value::Text, 0, "time_zone"}, {Value::Text, 0, siteTimeZone()}});
      zone.step();
    });
  }
  // 0 for a store made before the version was kept (or a new one).
  static int storedVersion(sqlite3* db) {
    Statement have(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'store_meta'");
    have.step();
    if (!have.integer(0)) return 0;
    Statement st(db, "SELECT value FROM store_meta WHERE key = 'schema_version'");
    return st.step() ? std::atoi(st.text(0).c_str()) : 0;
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
    if (q.after_id) add("id > ?");
    if (q.through_id) add("id <= ?");
    if (q.punch_from) add("punch_at >= ?");
    if (q.punch_to) add("punch_at < ?");
    return w;
  }
  // Binds where(q)'s parameters from `n` on; the next free one.
  static int bindWhere(Statement& st, const RecordQuery& q, int n = 1) {
    if (q.from_ms) st.bind(n++, *q.from_ms);
    if (q.to_ms) st.bind(n++, *q.to_ms);
    if (q.line) st.bind(n++, *q.line);
    if (q.terminal) st.bind(n++, static_cast<int64_t>(*q.terminal));
    if (q.after_id) st.bind(n++, *q.after_id);
    if (q.through_id) st.bind(n++, *q.through_id);
    if (q.punch_from) st.bind(n++, *q.punch_from);
    if (q.punch_to) st.bind(n++, *q.punch_to);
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
