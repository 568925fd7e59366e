/*
 * Turns table descriptions into SQL text for SQLite and PostgreSQL, and converts values between
 * the program's structs and the rows of those tables. Column order is the shared contract:
 * inserted() takes it from a table, insert() and selectList() write it, row() binds by it, and the
 * functions that rebuild structs read by position. The hourly counts have a path of their own,
 * where one function creates and fills the two tables and a trigger then adds each new record.
 * summarize() reads those counts through a callback, so the code here opens no database and the
 * caller runs every statement.
 */
#include "schema.hpp"

#include <map>

namespace vornd::schema {

namespace {

// An empty list gives an empty string. The separator depends on text already being there, so none
// comes before the first name.
std::string join(const std::vector<const char*>& v) {
  std::string s;
  for (const char* c : v) s += (s.empty() ? "" : ", ") + std::string(c);
  return s;
}

bool hasRowId(const Table& t) {
  for (const auto& c : t.columns)
    if (c.type == Type::RowId) return true;
  return false;
}

// The spool and the audit are recognised by address, so the table passed in must be the object
// those functions return; a copy would get the plain row id. In SQLite a plain INTEGER PRIMARY KEY
// can hand out the highest number again once its row is deleted, which AUTOINCREMENT prevents.
std::string type(Dialect d, const Table& t, const Column& c) {
  switch (c.type) {
    case Type::RowId:
      // The spool's order must survive deletes from its head: no reuse of a
      // number that was handed out.
      if (d == Dialect::Postgres) return "BIGSERIAL PRIMARY KEY";
      // Nor the audit's: an id read once never names another entry.
      return &t == &spool() || &t == &audit() ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "INTEGER PRIMARY KEY";
    case Type::Text: return "TEXT";
    case Type::Integer: return "INTEGER";
    case Type::BigInt: return d == Dialect::Postgres ? "BIGINT" : "INTEGER";
    case Type::Timestamp: return d == Dialect::Postgres ? "TIMESTAMP" : "TEXT";
    case Type::Json: return d == Dialect::Postgres ? "JSONB" : "TEXT";
  }
  return "TEXT";
}

// records() and spool() share this list and differ in the row id's name, so one row(Record) binds
// for both. Moving a column here means moving it in row() and recordFrom() too, as they count
// positions.
std::vector<Column> recordColumns(const char* rowId) {
  return {{rowId, Type::RowId},
          {"line", Type::Text},
          {"terminal", Type::Integer},
          {"digits", Type::Text},
          {"collected_at", Type::BigInt},
          // Decoded with the terminal's layout: the punch's date and time
          // (ISO 8601, local), the card and direction fields, every named
          // field as a JSON object, and why the digits did not fit.
          {"punch_at", Type::Timestamp, true},
          {"card", Type::Text, true},
          {"direction", Type::Text, true},
          {"fields", Type::Json, true},
          {"decode_error", Type::Text, true}};
}

}  // namespace

const Table& records() {
  // The collection time and the punch time for the queries by date; a
  // terminal's latest punch and collection, each read from its index
  // alone; a terminal's records in id order, for a consumer that follows
  // one terminal.
  static const Table t{"records",
                       recordColumns("id"),
                       {"line", "terminal", "digits"},
                       {{{"collected_at"}},
                        {{"line", "terminal", "punch_at"}},
                        {{"line", "terminal", "collected_at"}},
                        {{"punch_at"}},
                        {{"line", "terminal", "id"}}}};
  return t;
}

// The hour is text here and a number in collectHours(), because a punch time is local text and a
// collection time is Unix milliseconds. The two kinds of hour can't be compared, hence two tables.
const Table& punchHours() {
  static const Table t{
      "punch_hours",
      {{"hour", Type::Text}, {"line", Type::Text}, {"terminal", Type::Integer}, {"records", Type::BigInt}},
      {"hour", "line", "terminal"},
      {}};
  return t;
}

const Table& collectHours() {
  static const Table t{
      "collect_hours",
      {{"hour", Type::BigInt}, {"line", Type::Text}, {"terminal", Type::Integer}, {"records", Type::BigInt}},
      {"hour", "line", "terminal"},
      {}};
  return t;
}

namespace {

// The hour a record counts in, as each table keys it; the probe's record
// (terminal -1) counts nowhere.
std::string punchHour(Dialect d, const std::string& column) {
  // Both forms must give the same text, as summarize() looks hours up by it. The first 13
  // characters of "YYYY-MM-DDTHH:MM:SS" are "YYYY-MM-DDTHH"; PostgreSQL holds a timestamp, so it
  // has to be formatted first.
  return d == Dialect::Postgres ? "to_char(" + column + ", 'YYYY-MM-DD\"T\"HH24')" : "substr(" + column + ", 1, 13)";
}
// Whole-number division drops the part hour: 7199999 falls in hour 1 and 7200000 in hour 2.
const char* kCollectHour = "collected_at / 3600000";

std::string backfill(const Table& t, const std::string& hour, const char* which) {
  // GROUP BY 1, 2, 3 means the first three selected columns, so the hour expression isn't written
  // twice. There is no ON CONFLICT: a second run over the same records would fail on the primary
  // key instead of counting them twice.
  return std::string("INSERT INTO ") + t.name + "(hour, line, terminal, records) SELECT " + hour +
         ", line, terminal, count(*) FROM records WHERE terminal >= 0 AND punch_at IS " + which + " GROUP BY 1, 2, 3";
}

// Counts the new row (NEW) in its hour, when `when` holds.
std::string bump(const Table& t, const std::string& hour, const char* when) {
  // A SELECT without FROM gives one row, or none when the condition fails, so the condition
  // decides whether anything is counted. The first record of an hour inserts 1 and later ones add
  // 1 to it. The stored count is written with its table name to tell it from the value in
  // "excluded".
  return std::string("INSERT INTO ") + t.name + "(hour, line, terminal, records) SELECT " + hour +
         ", NEW.line, NEW.terminal, 1 WHERE " + when +
         " ON CONFLICT(hour, line, terminal) DO UPDATE SET records = " + t.name + ".records + 1";
}

std::string bumps(Dialect d) {
  // The two conditions are opposites, so a record lands in exactly one of the tables. That is what
  // lets summarize() add up both without counting a record twice.
  return bump(punchHours(), punchHour(d, "NEW.punch_at"), "NEW.punch_at IS NOT NULL") + ";\n  " +
         bump(collectHours(), "NEW.collected_at / 3600000", "NEW.punch_at IS NULL") + ";\n";
}

}  // namespace

std::string hourCountsCreate(Dialect d) {
  // The tables must exist before the backfills run. The last statement has no closing semicolon,
  // unlike those before it.
  return create(d, punchHours()) + ";\n" + create(d, collectHours()) + ";\n" +
         backfill(punchHours(), punchHour(d, "punch_at"), "NOT NULL") + ";\n" +
         backfill(collectHours(), kCollectHour, "NULL");
}

std::string hourCountsTrigger(Dialect d) {
  // SQLite can filter in the trigger's own WHEN clause, so the body doesn't run at all for a
  // negative terminal. PostgreSQL makes the same test inside its function.
  if (d == Dialect::Sqlite)
    return "CREATE TRIGGER IF NOT EXISTS records_hours AFTER INSERT ON records WHEN NEW.terminal >= 0 BEGIN\n  " +
           bumps(d) + "END";
  // The function comes first because the trigger names it. It is replaced on every run, so a
  // changed body takes effect, while the trigger is created only if pg_trigger has none of that
  // name on this table. The $f$ and $d$ quotes let the bodies hold single quotes and semicolons,
  // so this text must not be split at semicolons. An AFTER row trigger's result is ignored, hence
  // RETURN NULL.
  return "CREATE OR REPLACE FUNCTION records_hours() RETURNS trigger LANGUAGE plpgsql AS $f$\nBEGIN\n"
         "  IF NEW.terminal < 0 THEN RETURN NULL; END IF;\n  " +
         bumps(d) +
         "  RETURN NULL;\nEND\n$f$;\n"
         "DO $d$ BEGIN\n"
         "  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'records_hours' AND tgrelid = 'records'::regclass) "
         "THEN\n"
         "    CREATE TRIGGER records_hours AFTER INSERT ON records FOR EACH ROW EXECUTE PROCEDURE records_hours();\n"
         "  END IF;\nEND $d$";
}

const Table& spool() {
  static const Table t{"spool", recordColumns("seq"), {"line", "terminal", "digits"}, {}};
  return t;
}

const Table& terminalStatus() {
  static const Table t{
      "terminal_status",
      {{"line", Type::Text}, {"terminal", Type::Integer}, {"digits", Type::Text}, {"at", Type::BigInt}},
      {"line", "terminal"},
      {}};
  return t;
}

// The counters and last_contact are BigInt, so KeepHighest keeps the larger value of each, while
// last_error is text and takes the newest one. last_error can't be null: no error is stored as an
// empty string.
const Table& exchangeStats() {
  static const Table t{"exchange_stats",
                       {{"line", Type::Text},
                        {"terminal", Type::Integer},
                        {"exchanges", Type::BigInt},
                        {"timeouts", Type::BigInt},
                        {"records", Type::BigInt},
                        {"errors", Type::BigInt},
                        {"possible_losses", Type::BigInt},
                        {"last_contact", Type::BigInt},
                        {"last_error", Type::Text}},
                       {"line", "terminal"},
                       {}};
  return t;
}

const Table& storeMeta() {
  static const Table t{"store_meta", {{"key", Type::Text}, {"value", Type::Text}}, {"key"}, {}};
  return t;
}

const Table& cursors() {
  static const Table t{"cursors", {{"name", Type::Text}, {"last_id", Type::BigInt}}, {"name"}, {}};
  return t;
}

const Table& lists() {
  static const Table t{"lists",
                       {{"kind", Type::Text},
                        {"name", Type::Text},
                        {"version", Type::BigInt},
                        {"body", Type::Text, true},
                        {"updated_at", Type::BigInt}},
                       {"kind", "name"},
                       {}};
  return t;
}

// The index starts with the list and ends with the version, so the cards of one list changed after
// a given version can be found as one range.
const Table& listCards() {
  static const Table t{"list_cards",
                       {{"list", Type::Text},
                        {"card", Type::Text},
                        {"password", Type::Text, true},
                        {"access_limit", Type::Integer},
                        {"message", Type::Integer},
                        {"schedule", Type::Integer},
                        {"version", Type::BigInt},
                        {"removed", Type::Integer}},
                       {"list", "card"},
                       {{{"list", "version"}}}};
  return t;
}

const Table& listAssignments() {
  static const Table t{"list_assignments",
                       {{"line", Type::Text}, {"terminal", Type::Integer}, {"kind", Type::Text}, {"list", Type::Text}},
                       {"line", "terminal", "kind"},
                       {}};
  return t;
}

const Table& listSync() {
  static const Table t{"list_sync",
                       {{"line", Type::Text},
                        {"terminal", Type::Integer},
                        {"kind", Type::Text},
                        {"list", Type::Text},
                        {"applied", Type::BigInt},
                        {"resync", Type::Integer},
                        {"failures", Type::Integer},
                        {"last_error", Type::Text, true},
                        {"updated_at", Type::BigInt}},
                       {"line", "terminal", "kind"},
                       {}};
  return t;
}

const Table& audit() {
  static const Table t{"audit",
                       {{"id", Type::RowId},
                        {"at", Type::BigInt},
                        {"token", Type::Text},
                        {"method", Type::Text},
                        {"line", Type::Text},
                        {"terminal", Type::Integer},
                        {"args", Type::Text},
                        {"result", Type::Text},
                        {"message", Type::Text},
                        {"job", Type::BigInt}},
                       {"id"},
                       {}};
  return t;
}

// punchHours() and collectHours() are left out on purpose: hourCountsCreate() makes them, since
// they must be filled from the stored records at the same time.
const std::vector<const Table*>& storeTables() {
  static const std::vector<const Table*> v{&records(),         &terminalStatus(), &exchangeStats(), &storeMeta(),
                                           &cursors(),         &audit(),          &lists(),         &listCards(),
                                           &listAssignments(), &listSync()};
  return v;
}

std::string recordReadList(Dialect d) {
  std::string s;
  // Goes through the same columns as selectList(), so the positions agree and only the expressions
  // differ. In PostgreSQL, punch_at and fields become text here; a null stays null through both
  // conversions.
  for (const auto& c : inserted(records())) {
    std::string e = c.name;
    if (d == Dialect::Postgres && c.type == Type::Timestamp) e = "to_char(" + e + ", 'YYYY-MM-DD\"T\"HH24:MI:SS')";
    else if (d == Dialect::Postgres && c.type == Type::Json) e += "::text";
    s += (s.empty() ? "" : ", ") + e;
  }
  // The row id goes last, at position 9 after the nine other columns, where recordFrom() looks for
  // it.
  return s + ", id";
}

std::string create(Dialect d, const Table& t) {
  std::string s = "CREATE TABLE IF NOT EXISTS " + std::string(t.name) + "(\n";
  // Each column line can end in a comma because the key clause always follows.
  for (const auto& c : t.columns)
    s += "  " + std::string(c.name) + " " + type(d, t, c) + (c.nullable ? "" : " NOT NULL") + ",\n";
  // A table can have one primary key. Where the row id already is that key, the table's own key
  // becomes UNIQUE: records gets UNIQUE(line, terminal, digits), cursors gets PRIMARY KEY(name).
  // insert() relies on this constraint for its ON CONFLICT.
  s += std::string("  ") + (hasRowId(t) ? "UNIQUE" : "PRIMARY KEY") + "(" + join(t.key) + "))";
  return s;
}

// Gives an empty string for a table without indexes. The default name joins table and columns,
// such as records_line_terminal_punch_at. As existing names are skipped, a changed index needs a
// new name to be created in an old store.
std::string createIndexes(const Table& t) {
  std::string s;
  for (const auto& i : t.indexes) {
    std::string name = t.name;
    for (const char* c : i.columns) name += std::string("_") + c;
    if (i.name) name = i.name;
    s += (s.empty() ? "" : ";\n") + std::string("CREATE INDEX IF NOT EXISTS ") + name + " ON " + t.name + "(" +
         join(i.columns) + ")" + (i.where ? std::string(" WHERE ") + i.where : "");
  }
  return s;
}

// Writes neither NOT NULL nor a default, so rows already stored read as null in the new column.
// SQLite has no IF NOT EXISTS here, so the caller must know that the column is absent or the
// statement fails.
std::string addColumn(Dialect d, const Table& t, const Column& c) {
  return "ALTER TABLE " + std::string(t.name) + " ADD COLUMN " + (d == Dialect::Postgres ? "IF NOT EXISTS " : "") +
         c.name + " " + type(d, t, c);
}

// Leaving out the row id makes the database number the row itself.
std::vector<Column> inserted(const Table& t) {
  std::vector<Column> v;
  for (const auto& c : t.columns)
    if (c.type != Type::RowId) v.push_back(c);
  return v;
}

std::string selectList(const Table& t) {
  std::string s;
  for (const auto& c : inserted(t)) s += (s.empty() ? "" : ", ") + std::string(c.name);
  return s;
}

std::string insert(Dialect d, const Table& t, OnDuplicate on) {
  auto cols = inserted(t);
  std::string names = selectList(t), values;
  // PostgreSQL numbers its placeholders from $1; SQLite's plain ? takes the values in turn. Either
  // way the values must come in the order of inserted().
  for (std::size_t i = 0; i < cols.size(); ++i)
    values += (i ? ", " : "") + (d == Dialect::Postgres ? "$" + std::to_string(i + 1) : std::string("?"));
  // OR REPLACE deletes the stored row and inserts a new one, so a table with a row id gives the
  // row a new number. The ON CONFLICT form below changes the row in place.
  if (d == Dialect::Sqlite && on != OnDuplicate::KeepHighest)
    return std::string("INSERT OR ") + (on == OnDuplicate::Ignore ? "IGNORE" : "REPLACE") + " INTO " + t.name + "(" +
           names + ") VALUES(" + values + ")";
  std::string s = "INSERT INTO " + std::string(t.name) + "(" + names + ") VALUES(" + values + ") ON CONFLICT (" +
                  join(t.key) + ") DO ";
  if (on == OnDuplicate::Ignore) return s + "NOTHING";
  std::string set;
  // Key columns are skipped, as they are equal on both sides of a conflict. The table needs at
  // least one column outside its key, or SET would have nothing after it.
  for (const auto& c : cols) {
    bool inKey = false;
    for (const char* k : t.key) inKey = inKey || std::string(k) == c.name;
    if (inKey) continue;
    // "excluded" is the row that was offered. With KeepHighest a stored counter of 120 offered 90
    // stays 120, while Integer columns, being 32-bit settings and flags, take the offered value
    // like text does.
    const std::string name = c.name, given = "excluded." + name;
    set +=
        (set.empty() ? "" : ", ") + name + " = " +
        (on == OnDuplicate::KeepHighest && c.type == Type::BigInt
             ? (d == Dialect::Postgres ? "GREATEST(" : "max(") + std::string(t.name) + "." + name + ", " + given + ")"
             : given);
  }
  return s + "UPDATE SET " + set;
}

const SummarySql& summarySql(Dialect d) {
  auto make = [](Dialect dialect, char mark) {
    // The statements are written once with ?1 and ?2, and for PostgreSQL each ? becomes $. This
    // replaces every question mark, so no statement may use one for anything else.
    auto in = [mark](std::string sql) {
      for (char& c : sql)
        if (c == '?') c = mark;
      return sql;
    };
    // The values fill SummarySql by position, so their order must match its fields. The
    // last-contact query uses two separate subqueries so that each maximum can come from the end
    // of its own index; it gives one row even for a terminal without records, with nulls in it.
    return SummarySql{
        in("SELECT line, terminal, sum(records) FROM punch_hours WHERE hour >= ?1 AND hour < ?2 GROUP BY line, "
           "terminal"),
        in("SELECT line, terminal, sum(records) FROM collect_hours WHERE hour >= ?1 AND hour < ?2 GROUP BY line, "
           "terminal"),
        in("SELECT hour, sum(records) FROM punch_hours WHERE hour >= ?1 AND hour < ?2 GROUP BY hour"),
        in("SELECT hour - ?1, sum(records) FROM collect_hours WHERE hour >= ?1 AND hour < ?2 GROUP BY hour"),
        in("SELECT (SELECT " +
           std::string(dialect == Dialect::Postgres ? "to_char(max(punch_at), 'YYYY-MM-DD\"T\"HH24:MI:SS')"
                                                    : "max(punch_at)") +
           " FROM records WHERE line = ?1 AND terminal = ?2), "
           "(SELECT max(collected_at) FROM records WHERE line = ?1 AND terminal = ?2)"),
        in("SELECT " + recordReadList(dialect) + " FROM records ORDER BY id DESC LIMIT ?1"),
    };
  };
  // Both sets are built on the first call and kept, so the returned reference stays valid.
  static const SummarySql sqlite = make(Dialect::Sqlite, '?'), postgres = make(Dialect::Postgres, '$');
  return d == Dialect::Sqlite ? sqlite : postgres;
}

}  // namespace vornd::schema

namespace vornd::schema {

namespace {

Value integer(int64_t v) { return {Value::Int, v, {}}; }
Value text(const std::string& v) { return {Value::Text, 0, v}; }
// Empty decoded fields are NULL: no layout, or nothing to decode.
Value orNull(const std::string& v) { return v.empty() ? Value{} : text(v); }
// A null and a column missing from a short row both read as empty, which undoes orNull().
std::string str(const Columns& c, std::size_t i) { return i < c.size() && c[i] ? *c[i] : std::string(); }
// Null or missing reads as 0, but text that isn't a number makes std::stoll throw.
int64_t num(const Columns& c, std::size_t i) { return i < c.size() && c[i] ? std::stoll(*c[i]) : 0; }

}  // namespace

// One value for each column of inserted(records()), in that order. The record's id isn't bound,
// since the database assigns it.
std::vector<Value> row(const Record& r) {
  return {text(r.line),   integer(r.terminal), text(r.digits),   integer(r.collected_ms), orNull(r.punch_at),
          orNull(r.card), orNull(r.direction), orNull(r.fields), orNull(r.decode_error)};
}

std::vector<Value> row(const TerminalStatus& s) {
  return {text(s.line), integer(s.terminal), text(s.digits), integer(s.at_ms)};
}

std::vector<Value> row(const ExchangeStats& s) {
  return {text(s.line),
          integer(s.terminal),
          integer(static_cast<int64_t>(s.exchanges)),
          integer(static_cast<int64_t>(s.timeouts)),
          integer(static_cast<int64_t>(s.records)),
          integer(static_cast<int64_t>(s.errors)),
          integer(static_cast<int64_t>(s.possible_losses)),
          integer(s.last_contact_ms),
          text(s.last_error)};
}

// Expects the columns of recordReadList(). With selectList() alone there is no position 9, and the
// id stays 0.
Record recordFrom(const Columns& c) {
  Record r;
  r.line = str(c, 0);
  r.terminal = static_cast<int>(num(c, 1));
  r.digits = str(c, 2);
  r.collected_ms = num(c, 3);
  r.punch_at = str(c, 4);
  r.card = str(c, 5);
  r.direction = str(c, 6);
  r.fields = str(c, 7);
  r.decode_error = str(c, 8);
  r.id = num(c, 9);
  return r;
}

ExchangeStats statsFrom(const Columns& c) {
  ExchangeStats s;
  s.line = str(c, 0);
  s.terminal = static_cast<int>(num(c, 1));
  s.exchanges = static_cast<uint64_t>(num(c, 2));
  s.timeouts = static_cast<uint64_t>(num(c, 3));
  s.records = static_cast<uint64_t>(num(c, 4));
  s.errors = static_cast<uint64_t>(num(c, 5));
  s.possible_losses = static_cast<uint64_t>(num(c, 6));
  s.last_contact_ms = num(c, 7);
  s.last_error = str(c, 8);
  return s;
}

TerminalStatus statusFrom(const Columns& c) { return {str(c, 0), static_cast<int>(num(c, 1)), str(c, 2), num(c, 3)}; }

StoreSummary summarize(Dialect d, const SummaryWindow& w, const Query& query) {
  const SummarySql& sql = summarySql(d);
  StoreSummary out;
  // Holds positions in out.terminals and not pointers, because push_back() may move the entries.
  std::map<std::pair<std::string, int>, std::size_t> at;
  for (const auto& [line, terminal] : w.terminals) {
    TerminalRecords t;
    t.line = line;
    t.terminal = terminal;
    auto rows = query(sql.lastOfTerminal, {text(line), integer(terminal)});
    if (!rows.empty()) {
      t.last_punch_at = str(rows[0], 0);
      t.last_collected_ms = num(rows[0], 1);
    }
    at[{line, terminal}] = out.terminals.size();
    out.terminals.push_back(std::move(t));
  }
  const int64_t hour = 3600000;
  // An empty day_from means no daily counts are wanted, and both queries are skipped.
  if (!w.day_from.empty()) {
    auto add = [&](const std::vector<Columns>& rows) {
      for (const auto& r : rows) {
        // Counts for a terminal that the window didn't ask for are dropped.
        auto it = at.find({str(r, 0), static_cast<int>(num(r, 1))});
        if (it != at.end()) out.terminals[it->second].today += static_cast<uint64_t>(num(r, 2));
      }
    };
    // The bounds are cut to the hour, as the counts are kept by whole hours. The start is included
    // and the end is not, and fixed-width hours sort as text in time order.
    add(query(sql.punchedPerTerminal, {text(w.day_from.substr(0, 13)), text(w.day_to.substr(0, 13))}));
    add(query(sql.unpunchedPerTerminal, {integer(w.day_from_ms / hour), integer(w.day_to_ms / hour)}));
  }
  if (!w.hours.empty()) {
    out.per_hour.assign(w.hours.size(), 0);
    std::map<std::string, std::size_t> index;
    // Runs from the last hour to the first, so a label that occurs twice, as a local hour does
    // when clocks go back, ends at its first position. The test before the decrement keeps the
    // unsigned index from wrapping.
    for (std::size_t i = w.hours.size(); i-- > 0;) index[w.hours[i]] = i;
    for (const auto& r : query(sql.punchedPerHour, {text(w.hours.front()), text(w.hours_to.substr(0, 13))})) {
      auto it = index.find(str(r, 0));
      if (it != index.end()) out.per_hour[it->second] += static_cast<uint64_t>(num(r, 1));
    }
    // These hours are counted from the window's start, not looked up by label. With from = 1000
    // and 24 hours the range is 1000 up to 1024, and a row for hour 1005 comes back as 5, its
    // place in per_hour.
    const int64_t from = w.hours_from_ms / hour, to = from + static_cast<int64_t>(w.hours.size());
    for (const auto& r : query(sql.unpunchedPerHour, {integer(from), integer(to)})) {
      int64_t i = num(r, 0);
      if (i >= 0 && i < static_cast<int64_t>(out.per_hour.size()))
        out.per_hour[static_cast<std::size_t>(i)] += static_cast<uint64_t>(num(r, 1));
    }
  }
  // Zero skips the query. The records come newest first, by row id.
  if (w.latest)
    for (const auto& r : query(sql.latest, {integer(static_cast<int64_t>(w.latest))}))
      out.latest.push_back(recordFrom(r));
  return out;
}

}  // namespace vornd::schema
