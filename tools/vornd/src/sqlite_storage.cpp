// SQLite backend: WAL with a full sync on every commit, so that a record is
// on disk when store() returns; the unique key keeps a re-read record from
// being stored twice.

#include <sqlite3.h>

#include <mutex>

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

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK)
      throw StorageError(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  // true while a row is available
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StorageError(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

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
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "error";
      sqlite3_free(err);
      throw StorageError("sqlite: " + m);
    }
  }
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
