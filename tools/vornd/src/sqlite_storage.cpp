// SQLite backend: WAL with a full sync on every commit, so that a record is
// on disk when store() returns; the unique key keeps a re-read record from
// being stored twice.

#include <sqlite3.h>

#include <mutex>

#include "sqlite_statement.hpp"
#include "storage.hpp"

namespace vornd {
namespace {

const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS records(
  id INTEGER PRIMARY KEY,
  line TEXT NOT NULL,
  terminal INTEGER NOT NULL,
  digits TEXT NOT NULL,
  collected_at INTEGER NOT NULL,
  UNIQUE(line, terminal, digits));
CREATE INDEX IF NOT EXISTS records_collected ON records(collected_at);
CREATE TABLE IF NOT EXISTS terminal_status(
  line TEXT NOT NULL,
  terminal INTEGER NOT NULL,
  digits TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(line, terminal));
CREATE TABLE IF NOT EXISTS exchange_stats(
  line TEXT NOT NULL,
  terminal INTEGER NOT NULL,
  exchanges INTEGER NOT NULL,
  timeouts INTEGER NOT NULL,
  records INTEGER NOT NULL,
  errors INTEGER NOT NULL,
  possible_losses INTEGER NOT NULL,
  last_contact INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  PRIMARY KEY(line, terminal));
)";

class SqliteStorage : public Storage {
 public:
  explicit SqliteStorage(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string m = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StorageError("sqlite: cannot open " + path + ": " + m);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=FULL");
      exec(kSchema);
      insert_ = std::make_unique<Statement>(
          db_, "INSERT OR IGNORE INTO records(line, terminal, digits, collected_at) VALUES(?,?,?,?)");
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
    insert_->reset();
    insert_->bind(1, r.line);
    insert_->bind(2, r.terminal);
    insert_->bind(3, r.digits);
    insert_->bind(4, r.collected_ms);
    insert_->step();
    return sqlite3_changes(db_) == 1;
  }

  void storeStatus(const TerminalStatus& s) override {
    std::lock_guard lock(m_);
    Statement st(db_, "INSERT OR REPLACE INTO terminal_status(line, terminal, digits, at) VALUES(?,?,?,?)");
    st.bind(1, s.line);
    st.bind(2, s.terminal);
    st.bind(3, s.digits);
    st.bind(4, s.at_ms);
    st.step();
  }

  void storeStats(const ExchangeStats& s) override {
    std::lock_guard lock(m_);
    Statement st(db_,
                 "INSERT OR REPLACE INTO exchange_stats(line, terminal, exchanges, timeouts, records, errors, "
                 "possible_losses, last_contact, last_error) VALUES(?,?,?,?,?,?,?,?,?)");
    st.bind(1, s.line);
    st.bind(2, s.terminal);
    st.bind(3, static_cast<int64_t>(s.exchanges));
    st.bind(4, static_cast<int64_t>(s.timeouts));
    st.bind(5, static_cast<int64_t>(s.records));
    st.bind(6, static_cast<int64_t>(s.errors));
    st.bind(7, static_cast<int64_t>(s.possible_losses));
    st.bind(8, s.last_contact_ms);
    st.bind(9, s.last_error);
    st.step();
  }

  std::vector<Record> records(const RecordQuery& q) override {
    std::lock_guard lock(m_);
    Statement st(db_, "SELECT line, terminal, digits, collected_at FROM records" + where(q) + " ORDER BY id LIMIT ?");
    int n = bindWhere(st, q);
    st.bind(n, static_cast<int64_t>(q.limit));
    std::vector<Record> out;
    while (st.step()) out.push_back({st.text(0), static_cast<int>(st.integer(1)), st.text(2), st.integer(3)});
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
    Statement st(db_, "SELECT line, terminal, digits, at FROM terminal_status ORDER BY line, terminal");
    std::vector<TerminalStatus> out;
    while (st.step()) out.push_back({st.text(0), static_cast<int>(st.integer(1)), st.text(2), st.integer(3)});
    return out;
  }

 private:
  void exec(const char* sql) { sqliteExec(db_, sql); }
  static std::string where(const RecordQuery& q) {
    std::string w;
    auto add = [&](const char* c) { w += w.empty() ? " WHERE " : " AND "; w += c; };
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
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insert_;
};

}  // namespace

std::unique_ptr<Storage> openSqlite(const std::string& path) { return std::make_unique<SqliteStorage>(path); }

}  // namespace vornd
