#include "schema.hpp"

#include <map>

namespace vornd::schema {

namespace {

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

std::string type(Dialect d, const Table& t, const Column& c) {
  switch (c.type) {
    case Type::RowId:
      // The spool's order must survive deletes from its head: no reuse of a
      // number that was handed out.
      if (d == Dialect::Postgres) return "BIGSERIAL PRIMARY KEY";
      return &t == &spool() ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "INTEGER PRIMARY KEY";
    case Type::Text: return "TEXT";
    case Type::Integer: return "INTEGER";
    case Type::BigInt: return d == Dialect::Postgres ? "BIGINT" : "INTEGER";
  }
  return "TEXT";
}

std::vector<Column> recordColumns(const char* rowId) {
  return {{rowId, Type::RowId},
          {"line", Type::Text},
          {"terminal", Type::Integer},
          {"digits", Type::Text},
          {"collected_at", Type::BigInt},
          // Decoded with the terminal's layout: the punch's date and time
          // (ISO 8601, local), the card and direction fields, every named
          // field as a JSON object, and why the digits did not fit.
          {"punch_at", Type::Text, true},
          {"card", Type::Text, true},
          {"direction", Type::Text, true},
          {"fields", Type::Text, true},
          {"decode_error", Type::Text, true}};
}

}  // namespace

const Table& records() {
  // The collection time for the queries by date. For the summary, each
  // index holds every column its statement reads, so that it reads no row:
  // the punch time with the terminal, for the day and the hours; a
  // terminal's latest punch and collection; and the records without a
  // punch time by their collection (few, once a layout is set). The two
  // partial indexes keep each of the day's and the hours' statements to
  // its own.
  static const Table t{"records",
                       recordColumns("id"),
                       {"line", "terminal", "digits"},
                       {{{"collected_at"}},
                        {{"punch_at", "line", "terminal"}, "punch_at IS NOT NULL", "records_punched"},
                        {{"line", "terminal", "punch_at"}},
                        {{"line", "terminal", "collected_at"}},
                        {{"collected_at", "line", "terminal", "punch_at"}, "punch_at IS NULL", "records_unpunched"}}};
  return t;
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

const std::vector<const Table*>& storeTables() {
  static const std::vector<const Table*> v{&records(), &terminalStatus(), &exchangeStats()};
  return v;
}

std::string create(Dialect d, const Table& t) {
  std::string s = "CREATE TABLE IF NOT EXISTS " + std::string(t.name) + "(\n";
  for (const auto& c : t.columns)
    s += "  " + std::string(c.name) + " " + type(d, t, c) + (c.nullable ? "" : " NOT NULL") + ",\n";
  s += std::string("  ") + (hasRowId(t) ? "UNIQUE" : "PRIMARY KEY") + "(" + join(t.key) + "))";
  return s;
}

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

std::string addColumn(Dialect d, const Table& t, const Column& c) {
  return "ALTER TABLE " + std::string(t.name) + " ADD COLUMN " + (d == Dialect::Postgres ? "IF NOT EXISTS " : "") +
         c.name + " " + type(d, t, c);
}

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
  for (std::size_t i = 0; i < cols.size(); ++i)
    values += (i ? ", " : "") + (d == Dialect::Postgres ? "$" + std::to_string(i + 1) : std::string("?"));
  if (d == Dialect::Sqlite)
    return std::string("INSERT OR ") + (on == OnDuplicate::Ignore ? "IGNORE" : "REPLACE") + " INTO " + t.name + "(" +
           names + ") VALUES(" + values + ")";
  std::string s = "INSERT INTO " + std::string(t.name) + "(" + names + ") VALUES(" + values + ") ON CONFLICT (" +
                  join(t.key) + ") DO ";
  if (on == OnDuplicate::Ignore) return s + "NOTHING";
  std::string set;
  for (const auto& c : cols) {
    bool inKey = false;
    for (const char* k : t.key) inKey = inKey || std::string(k) == c.name;
    if (!inKey) set += (set.empty() ? "" : ", ") + std::string(c.name) + " = excluded." + c.name;
  }
  return s + "UPDATE SET " + set;
}

const SummarySql& summarySql(Dialect d) {
  auto make = [](char mark) {
    auto in = [mark](std::string sql) {
      for (char& c : sql)
        if (c == '?') c = mark;
      return sql;
    };
    const std::string unpunched = " WHERE collected_at >= ?1 AND collected_at < ?2 AND punch_at IS NULL";
    return SummarySql{
        in("SELECT line, terminal, count(*) FROM records WHERE punch_at >= ?1 AND punch_at < ?2 GROUP BY line, "
           "terminal"),
        in("SELECT line, terminal, count(*) FROM records" + unpunched + " GROUP BY line, terminal"),
        in("SELECT substr(punch_at, 1, 13), count(*) FROM records WHERE punch_at >= ?1 AND punch_at < ?2 GROUP BY 1"),
        in("SELECT (collected_at - ?1) / 3600000, count(*) FROM records" + unpunched + " GROUP BY 1"),
        in("SELECT (SELECT max(punch_at) FROM records WHERE line = ?1 AND terminal = ?2), "
           "(SELECT max(collected_at) FROM records WHERE line = ?1 AND terminal = ?2)"),
        in("SELECT " + selectList(records()) + " FROM records ORDER BY id DESC LIMIT ?1"),
    };
  };
  static const SummarySql sqlite = make('?'), postgres = make('$');
  return d == Dialect::Sqlite ? sqlite : postgres;
}

}  // namespace vornd::schema

namespace vornd::schema {

namespace {

Value integer(int64_t v) { return {Value::Int, v, {}}; }
Value text(const std::string& v) { return {Value::Text, 0, v}; }
// Empty decoded fields are NULL: no layout, or nothing to decode.
Value orNull(const std::string& v) { return v.empty() ? Value{} : text(v); }
std::string str(const Columns& c, std::size_t i) { return i < c.size() && c[i] ? *c[i] : std::string(); }
int64_t num(const Columns& c, std::size_t i) { return i < c.size() && c[i] ? std::stoll(*c[i]) : 0; }

}  // namespace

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
  if (!w.day_from.empty()) {
    auto add = [&](const std::vector<Columns>& rows) {
      for (const auto& r : rows) {
        auto it = at.find({str(r, 0), static_cast<int>(num(r, 1))});
        if (it != at.end()) out.terminals[it->second].today += static_cast<uint64_t>(num(r, 2));
      }
    };
    add(query(sql.punchedPerTerminal, {text(w.day_from), text(w.day_to)}));
    add(query(sql.unpunchedPerTerminal, {integer(w.day_from_ms), integer(w.day_to_ms)}));
  }
  if (!w.hours.empty()) {
    const int64_t hour = 3600000;
    out.per_hour.assign(w.hours.size(), 0);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = w.hours.size(); i-- > 0;) index[w.hours[i]] = i;
    // Whole times as bounds, in punch_at's own form: the comparison holds
    // under any collation the server sorts text with.
    for (const auto& r : query(sql.punchedPerHour, {text(w.hours.front() + ":00:00"), text(w.hours_to)})) {
      auto it = index.find(str(r, 0));
      if (it != index.end()) out.per_hour[it->second] += static_cast<uint64_t>(num(r, 1));
    }
    const int64_t to = w.hours_from_ms + static_cast<int64_t>(w.hours.size()) * hour;
    for (const auto& r : query(sql.unpunchedPerHour, {integer(w.hours_from_ms), integer(to)})) {
      int64_t i = num(r, 0);
      if (i >= 0 && i < static_cast<int64_t>(out.per_hour.size()))
        out.per_hour[static_cast<std::size_t>(i)] += static_cast<uint64_t>(num(r, 1));
    }
  }
  if (w.latest)
    for (const auto& r : query(sql.latest, {integer(static_cast<int64_t>(w.latest))}))
      out.latest.push_back(recordFrom(r));
  return out;
}

}  // namespace vornd::schema
