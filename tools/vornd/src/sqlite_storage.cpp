// SQLite backend: WAL with a full sync on every commit, so that a record is
// on disk when store() returns; the unique key keeps a re-read record from
// being stored twice. Each write first checks that the path still names the
// opened file: one deleted or replaced under vornd would take records that no
// later start finds.

#include <sqlite3.h>

#include <mutex>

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
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string m = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StorageError("sqlite: cannot open " + path + ": " + m);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
      identity_ = std::make_unique<FileIdentity>(db_, path);
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=FULL");
      for (const Table* t : storeTables()) ensureTable(db_, *t);
      ensureHourCounts();
      insert_ = std::make_unique<Statement>(db_, insert(Dialect::Sqlite, schema::records(), OnDuplicate::Ignore));
    } catch (...) {
      sqlite3_close(db_);
      throw;
    }
  }
  ~SqliteStorage() override {
    insert_.reset();
    sqlite3_close(db_);
  }

  bool store(const Record& r) override {
    std::lock_guard lock(m_);
    identity_->check();
    insert_->reset();
    insert_->bindRow(row(r));
    insert_->step();
    return sqlite3_changes(db_) == 1;
  }

  // A record written, deleted and committed: the commit writes to the
  // log, so a full disk or a failing device shows here.
  void probe() override {
    std::lock_guard lock(m_);
    identity_->check();
    try {
      exec("BEGIN IMMEDIATE");
      insert_->reset();
      insert_->bindRow(row(probeRecord()));
      insert_->step();
      exec("DELETE FROM records WHERE line = '' AND terminal = -1");
      exec("COMMIT");
    } catch (const StorageError&) {
      try {
        exec("ROLLBACK");
      } catch (const StorageError&) {
      }
      throw;
    }
  }

  void storeStatus(const TerminalStatus& s) override {
    std::lock_guard lock(m_);
    identity_->check();
    Statement st(db_, insert(Dialect::Sqlite, terminalStatus(), OnDuplicate::Replace));
    st.bindRow(row(s));
    st.step();
  }

  void storeStats(const ExchangeStats& s) override {
    std::lock_guard lock(m_);
    identity_->check();
    Statement st(db_, insert(Dialect::Sqlite, exchangeStats(), OnDuplicate::Replace));
    st.bindRow(row(s));
    st.step();
  }

  std::vector<Record> records(const RecordQuery& q) override {
    std::lock_guard lock(m_);
    Statement st(db_, "SELECT " + selectList(schema::records()) + " FROM records" + where(q) + " ORDER BY id LIMIT ?");
    int n = bindWhere(st, q);
    st.bind(n, static_cast<int64_t>(q.limit));
    const int width = static_cast<int>(inserted(schema::records()).size());
    std::vector<Record> out;
    while (st.step()) out.push_back(recordFrom(st.columns(width)));
    return out;
  }

  uint64_t count(const RecordQuery& q) override {
    std::lock_guard lock(m_);
    Statement st(db_, "SELECT count(*) FROM records" + where(q));
    bindWhere(st, q);
    st.step();
    return static_cast<uint64_t>(st.integer(0));
  }

  std::vector<TerminalStatus> statuses() override {
    std::lock_guard lock(m_);
    Statement st(db_, "SELECT " + selectList(terminalStatus()) + " FROM terminal_status ORDER BY line, terminal");
    std::vector<TerminalStatus> out;
    while (st.step()) out.push_back(statusFrom(st.columns(4)));
    return out;
  }

  StoreSummary summary(const SummaryWindow& w) override {
    std::lock_guard lock(m_);
    return summarize(Dialect::Sqlite, w, [this](const std::string& sql, const std::vector<Value>& params) {
      Statement st(db_, sql);
      st.bindRow(params);
      std::vector<Columns> rows;
      while (st.step()) rows.push_back(st.columns(st.width()));
      return rows;
    });
  }

  std::vector<ExchangeStats> stats() override {
    std::lock_guard lock(m_);
    Statement st(db_, "SELECT " + selectList(exchangeStats()) + " FROM exchange_stats ORDER BY line, terminal");
    const int width = static_cast<int>(inserted(exchangeStats()).size());
    std::vector<ExchangeStats> out;
    while (st.step()) out.push_back(statsFrom(st.columns(width)));
    return out;
  }

 private:
  void exec(const char* sql) { sqliteExec(db_, sql); }
  // The hour counts, made and filled from the records held in the same
  // transaction as their trigger: no record counted twice or missed.
  void ensureHourCounts() {
    Statement have(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'punch_hours'");
    have.step();
    if (have.integer(0)) {
      exec(hourCountsTrigger(Dialect::Sqlite).c_str());
      return;
    }
    exec("BEGIN IMMEDIATE");
    try {
      exec(hourCountsCreate(Dialect::Sqlite).c_str());
      exec(hourCountsTrigger(Dialect::Sqlite).c_str());
      exec("COMMIT");
    } catch (const StorageError&) {
      exec("ROLLBACK");
      throw;
    }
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

  std::mutex m_;
  std::unique_ptr<FileIdentity> identity_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insert_;
};

}  // namespace

std::unique_ptr<Storage> openSqlite(const std::string& path) { return std::make_unique<SqliteStorage>(path); }

}  // namespace vornd
