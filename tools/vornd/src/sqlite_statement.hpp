/*
 * Wraps a prepared statement so that it is finalized with its scope, and builds the upkeep of a
 * table's columns on top of it. A caller binds parameters from 1, steps until false and reads
 * columns from 0 while a row is current; a statement kept for reuse is reset before it is bound
 * again.
 */
#pragma once
// A prepared SQLite statement and a plain exec, both throwing StorageError.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "schema.hpp"
#include "storage.hpp"

namespace vornd {

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    // A failed prepare leaves s_ null, so the throw leaks nothing although the destructor does not
    // run for a half-built object.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK)
      throw StorageError(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so a temporary string may be
    // bound.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, const schema::Value& v) {
    if (v.kind == schema::Value::Int) bind(i, v.i);
    else if (v.kind == schema::Value::Text) bind(i, v.s);
    else sqlite3_bind_null(s_, i);
  }
  // Binds a row from 1 on; the next free parameter.
  int bindRow(const std::vector<schema::Value>& row) {
    int i = 1;
    for (const auto& v : row) bind(i++, v);
    return i;
  }
  // true while a row is available
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StorageError(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col) {
    // The text is fetched before its byte count, because the conversion to text can change the
    // length. NULL comes back as an empty string, which is why columns() looks at the type first.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  int width() { return sqlite3_column_count(s_); }
  schema::Columns columns(int n) {
    schema::Columns c;
    for (int i = 0; i < n; ++i) {
      if (sqlite3_column_type(s_, i) == SQLITE_NULL) c.emplace_back();
      else c.emplace_back(text(i));
    }
    return c;
  }
  void reset() {
    // Resetting alone keeps the old bindings; clearing them makes a parameter left unbound next
    // time NULL, not the previous row's value.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

inline void sqliteExec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "error";
    sqlite3_free(err);
    throw StorageError("sqlite: " + m);
  }
}

// Creates the table, or adds the nullable columns an older one lacks.
inline void ensureTable(sqlite3* db, const schema::Table& t) {
  sqliteExec(db, schema::create(schema::Dialect::Sqlite, t).c_str());
  std::set<std::string> have;
  Statement info(db, "SELECT name FROM pragma_table_info(?)");
  info.bind(1, std::string(t.name));
  while (info.step()) have.insert(info.text(0));
  for (const auto& c : t.columns)
    if (!have.count(c.name)) sqliteExec(db, schema::addColumn(schema::Dialect::Sqlite, t, c).c_str());
  // Indexes come last, as one may name a column added just above.
  if (!t.indexes.empty()) sqliteExec(db, schema::createIndexes(t).c_str());
}

}  // namespace vornd
