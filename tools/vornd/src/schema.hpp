#pragma once
// The one description of the store's tables, from which the SQLite and the
// PostgreSQL statements are written, so that both hold the same tables with
// the same columns and keys.

#include <string>
#include <vector>

namespace vornd::schema {

enum class Dialect { Sqlite, Postgres };

enum class Type {
  RowId,  // the order rows were stored in
  Text,
  Integer,  // 32 bits
  BigInt,   // 64 bits (Unix time in ms, counters)
  // A local date and time, given and read as ISO text
  // ("YYYY-MM-DDTHH:MM:SS"): TEXT in SQLite, timestamp in PostgreSQL.
  Timestamp,
  // A JSON object, given and read as its text: TEXT in SQLite, jsonb in
  // PostgreSQL.
  Json,
};

struct Column {
  const char* name;
  Type type;
  bool nullable = false;  // nullable columns may be added to an older table
};

struct Index {
  std::vector<const char*> columns;
  // A partial index: only the rows matching `where`, named by `name` (else
  // by its columns).
  const char* where = nullptr;
  const char* name = nullptr;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
  std::vector<const char*> key;  // unique; the primary key when the table has no row id
  // Named after the table and the columns, unless the index names itself.
  std::vector<Index> indexes;
};

// records: one row per record, unique on (line, terminal, digits); the
// decoded columns are null without a layout.
const Table& records();
// The PostgreSQL backend's local spool: the records' columns, with the row id
// as the order they are forwarded in.
const Table& spool();
// Records per hour of each terminal, kept by a trigger on records as each
// is stored, for the summary: by the hour of its punch time
// ("YYYY-MM-DDTHH"), or of its collection (Unix ms / 3600000) for a record
// without one. Reading them costs the same whatever the records held.
const Table& punchHours();
const Table& collectHours();
// Creates both, counting the records already stored: to run, with the
// trigger, in one transaction, when punch_hours does not exist yet.
std::string hourCountsCreate(Dialect d);
// The trigger (PostgreSQL: with its function); a no-op when it exists.
std::string hourCountsTrigger(Dialect d);
const Table& terminalStatus();
const Table& exchangeStats();
// store_meta: (key, value) text pairs about the store itself: its schema
// version and the time zone its punch times are local to.
const Table& storeMeta();
// The schema this vornd writes. A store of an older one is migrated when
// opened; one of a newer one is refused.
constexpr int kSchemaVersion = 1;
// The columns of a record as read back, in the order of selectList() and
// then the row id: PostgreSQL's timestamp and jsonb as the text SQLite
// holds.
std::string recordReadList(Dialect d);
// How far each reader that follows the records got: its name, the last
// record id it is done with.
const Table& cursors();
// Card lists, holiday lists and clock schedules, by kind and name, with the
// version of their last change (a holiday list's or schedule's entries are
// its body, as JSON; a card list's are its rows of list_cards).
const Table& lists();
// A card list's cards, removed ones kept (removed = 1) until every terminal
// has them out: each row has the list version of its last change. The
// password is sealed (secret_box.hpp), never in the clear.
const Table& listCards();
// Which list of each kind a terminal holds.
const Table& listAssignments();
// Where each terminal is with its list of each kind: the version applied,
// whether a full re-synchronisation is under way, the last failure.
const Table& listSync();
// audit: the commands and changes asked through the API, in the order asked.
const Table& audit();
// Every table of the store (the spool is not one).
const std::vector<const Table*>& storeTables();

// CREATE TABLE IF NOT EXISTS.
std::string create(Dialect d, const Table& t);
// Adds a nullable column to an existing table (PostgreSQL: IF NOT EXISTS).
std::string addColumn(Dialect d, const Table& t, const Column& c);
// CREATE INDEX IF NOT EXISTS for each of the table's indexes, separated by
// ";\n"; run after addColumn(), as an index may be on an added column.
std::string createIndexes(const Table& t);

// An insert of every column but the row id, with placeholders in the
// dialect's form. On a duplicate key, Ignore keeps the stored row, Replace
// overwrites it, KeepHighest overwrites it but keeps the higher of each
// whole-number column (counters, times), so that they never go back.
// SQLite takes KeepHighest in its ON CONFLICT form, as PostgreSQL does.
enum class OnDuplicate { Ignore, Replace, KeepHighest };
std::string insert(Dialect d, const Table& t, OnDuplicate on);
// The columns insert() takes, in its order.
std::vector<Column> inserted(const Table& t);
// The columns of every row, in table order (for SELECT), without the row id.
std::string selectList(const Table& t);

// The statements of Storage::summary(), with numbered placeholders in the
// dialect's form (?1 or $1). Their parameters are noted with each.
struct SummarySql {
  std::string punchedPerTerminal;    // line, terminal, count; punch hours "YYYY-MM-DDTHH" in [?1, ?2)
  std::string unpunchedPerTerminal;  // line, terminal, count; collection hours in [?1, ?2), no punch_at
  std::string punchedPerHour;        // "YYYY-MM-DDTHH", count; punch hours in [?1, ?2)
  std::string unpunchedPerHour;      // hour - ?1, count; collection hours in [?1, ?2), no punch_at
  std::string lastOfTerminal;        // max punch_at, max collected_at; line ?1, terminal ?2
  std::string latest;                // selectList(records()); the last ?1 stored
};
const SummarySql& summarySql(Dialect d);

}  // namespace vornd::schema

// Rows as the statements take and give them: a value per column, in the
// order of inserted() (binding) and selectList() (reading).
#include <cstdint>
#include <functional>
#include <optional>

#include "storage.hpp"

namespace vornd::schema {

struct Value {
  enum Kind { Null, Int, Text } kind = Null;
  int64_t i = 0;
  std::string s;
  std::string text() const { return kind == Int ? std::to_string(i) : s; }
};

std::vector<Value> row(const Record& r);
std::vector<Value> row(const TerminalStatus& s);
std::vector<Value> row(const ExchangeStats& s);

// From the columns of selectList(): text, or nullopt for NULL.
using Columns = std::vector<std::optional<std::string>>;
Record recordFrom(const Columns& c);
TerminalStatus statusFrom(const Columns& c);
ExchangeStats statsFrom(const Columns& c);

// Storage::summary() with summarySql(d), whatever runs the statements:
// `query` runs one with its parameters and gives its rows.
using Query = std::function<std::vector<Columns>(const std::string& sql, const std::vector<Value>& params)>;
StoreSummary summarize(Dialect d, const SummaryWindow& w, const Query& query);

}  // namespace vornd::schema
