#pragma once
// Where collected records go. A backend makes each record durable before
// store() returns: the collectors rely on it before they delete a record from
// a terminal or move its checkpoint past it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornd {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database cannot be reached for now (records still go to the spool);
// a query may succeed later.
class StorageUnavailable : public StorageError {
 public:
  using StorageError::StorageError;
};

struct Record {
  // The store's row id: increasing in the order records were stored, never
  // handed out twice; 0 for a record not stored yet.
  int64_t id = 0;
  std::string line;
  int terminal = 0;
  std::string digits;        // the record as the terminal sent it
  int64_t collected_ms = 0;  // Unix time in ms when it was collected
  // Decoded with the terminal's layout, when it has one; empty (NULL in the
  // store) otherwise. A record whose digits do not fit is stored all the
  // same, with decode_error saying why.
  std::string punch_at;  // ISO 8601 local date and time
  std::string card, direction;
  std::string fields;  // JSON object of every named field
  std::string decode_error;
  bool operator==(const Record&) const = default;
};

// A record as collected, before any decoding.
inline Record rawRecord(std::string line, int terminal, std::string digits, int64_t collected_ms) {
  Record r;
  r.line = std::move(line);
  r.terminal = terminal;
  r.digits = std::move(digits);
  r.collected_ms = collected_ms;
  return r;
}

// The record a probe writes and takes back: on no line, no terminal.
inline Record probeRecord() { return rawRecord("", -1, "probe", 0); }

struct RecordQuery {
  std::optional<int64_t> from_ms, to_ms;  // collected in [from, to)
  std::optional<std::string> line;
  std::optional<int> terminal;
  std::size_t limit = 100000;
  std::optional<int64_t> after_id;  // id > after
  // Punched in [from, to), as local ISO text ("YYYY-MM-DDTHH:MM:SS" or a
  // prefix of it); a record without a punch time matches neither.
  std::optional<std::string> punch_from, punch_to;
  std::optional<int64_t> through_id;  // id <= through
};

// Where a page of a query ends: the id of its last record (0: the page is
// empty) and whether records matching the query come after it.
struct PageEnd {
  int64_t last_id = 0;
  bool cut = false;
};

// Counters of one terminal's exchanges, kept by its line's worker.
struct ExchangeStats {
  std::string line;
  int terminal = 0;
  uint64_t exchanges = 0, timeouts = 0, records = 0, errors = 0, possible_losses = 0;
  int64_t last_contact_ms = 0;  // 0: never answered
  std::string last_error;
};

struct TerminalStatus {
  std::string line;
  int terminal = 0;
  std::string digits;
  int64_t at_ms = 0;
};

// What the status page asks of the store: the day and the hours are given
// both as local ISO text (to compare with punch_at) and as Unix ms (for the
// records without a punch time, counted by their collection time).
struct SummaryWindow {
  std::vector<std::pair<std::string, int>> terminals;  // (line, terminal) whose latest is wanted
  // Today: [day_from, day_to) as "YYYY-MM-DDT00:00:00"; empty: not wanted.
  std::string day_from, day_to;
  int64_t day_from_ms = 0, day_to_ms = 0;
  // The hours, oldest first: hours[i] is "YYYY-MM-DDTHH", starting at
  // hours_from_ms + i hours; hours_to is the end, as "YYYY-MM-DDTHH:00:00".
  // Empty: not wanted.
  std::vector<std::string> hours;
  std::string hours_to;
  int64_t hours_from_ms = 0;
  std::size_t latest = 0;  // the last records stored, newest first
};

struct TerminalRecords {
  std::string line;
  int terminal = 0;
  uint64_t today = 0;
  std::string last_punch_at;      // the latest punch time; empty without one
  int64_t last_collected_ms = 0;  // 0: nothing stored
};

struct StoreSummary {
  std::vector<TerminalRecords> terminals;  // those of the window, in its order
  std::vector<uint64_t> per_hour;          // one per window hour
  std::vector<Record> latest;
};

// One line of the audit: a command (or a change) asked through the API and
// how it ended. Every secret argument is "***" in `args` before it gets here.
struct AuditEntry {
  int64_t id = 0;  // the store's, increasing; 0 before it is stored
  int64_t at_ms = 0;
  std::string token;  // the name of the token that asked
  std::string method, line;
  int terminal = 0;
  std::string args;  // JSON
  std::string result, message;
  int64_t job = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Stores a record, durable on return; false when the same record (line,
  // terminal, digits) is already stored. Throws StorageError.
  virtual bool store(const Record& r) = 0;
  // Stores records together, in one transaction where the backend has them:
  // all durable on return, and for each, in order, whether it was new. Throws
  // StorageError, and then none of them is taken as stored. The store's
  // writer hands it what every line gave it since its last commit, so that
  // lines share one sync.
  virtual std::vector<bool> storeBatch(const std::vector<Record>& rs) {
    std::vector<bool> fresh;
    fresh.reserve(rs.size());
    for (const Record& r : rs) fresh.push_back(store(r));
    return fresh;
  }
  virtual void storeStatus(const TerminalStatus& s) = 0;
  virtual void storeStats(const ExchangeStats& s) = 0;
  // One round's changed statistics and status rows, in one transaction where
  // the backend has them. Given nothing, writes nothing.
  virtual void storeRound(const std::vector<ExchangeStats>& stats, const std::vector<TerminalStatus>& statuses) {
    for (const ExchangeStats& s : stats) storeStats(s);
    for (const TerminalStatus& s : statuses) storeStatus(s);
  }
  // Records in the order they were stored.
  virtual std::vector<Record> records(const RecordQuery& q) = 0;
  // The records of records(q), handed to `each` one at a time in id order
  // until it returns false. Read in batches by id, each through the store's
  // read connection and released before the batch is handed out: the
  // memory taken does not grow with q.limit, and a slow consumer holds no
  // lock. Ids commit in order (one writer at a time), so the batches add
  // up to what one query would give, plus what was stored meanwhile past
  // q.through_id when that is not given.
  virtual void eachRecord(const RecordQuery& q, const std::function<bool(const Record&)>& each);
  // The end of the page records(q) would give; a backend answers from its
  // ids alone.
  virtual PageEnd pageEnd(const RecordQuery& q);
  virtual uint64_t count(const RecordQuery& q) = 0;
  virtual std::vector<TerminalStatus> statuses() = 0;
  // Read from the store's hour counts and its indexes: what it costs does
  // not grow with the records held. Throws StorageError (StorageUnavailable
  // while the database is away).
  virtual StoreSummary summary(const SummaryWindow&) { throw StorageError("this store keeps no summary"); }
  // Every terminal's stored exchange counters (what storeStats() last wrote
  // for it), ordered by line and terminal: vornd continues from them, so that
  // the counters add up across restarts. Throws StorageError. A store that
  // keeps no statistics has none.
  virtual std::vector<ExchangeStats> stats() { return {}; }
  // Whether the store takes records now: a test write of a record, taken
  // back. Throws StorageError when it does not.
  virtual void probe() = 0;
  // Keeps a record that store() could not take somewhere durable of its own
  // (a spool), to be stored later; false when the backend has no such place.
  // Throws StorageError when it has one and it failed too.
  virtual bool spool(const Record&) { return false; }
  // A reader of the records that follows the store keeps how far it got
  // (the last record id it is done with) under its name: 0 until it stored
  // one. Written straight to the backend, durable on return. Throw
  // StorageError; a store without cursors says so.
  virtual int64_t cursor(const std::string& name) {
    (void)name;
    throw StorageError("this store keeps no cursors");
  }
  virtual void storeCursor(const std::string& name, int64_t id) {
    (void)name;
    (void)id;
    throw StorageError("this store keeps no cursors");
  }

  // The store's own small tables (the card lists and their like), read and
  // written through the writer's connection: `body` runs statements with
  // numbered placeholders in PostgreSQL's form ($1, $2; SQLite is given them
  // as ?1, ?2), each giving its rows, all in one transaction committed when
  // body returns and rolled back when it throws. Values go as text, NULL
  // as nullopt. Throws StorageError (StorageUnavailable while the database
  // is away).
  using SqlValue = std::optional<std::string>;
  using SqlRow = std::vector<SqlValue>;
  using SqlRun = std::function<std::vector<SqlRow>(const std::string& sql, const std::vector<SqlValue>& params)>;
  virtual void transact(const std::function<void(const SqlRun&)>& body) {
    (void)body;
    throw StorageError("this store keeps no tables of its own");
  }
  // The audit: entries appended in one transaction, and read back in id
  // order after `after`, at most `limit`.
  virtual void storeAudit(const std::vector<AuditEntry>&) { throw StorageError("this store keeps no audit"); }
  virtual std::vector<AuditEntry> audit(int64_t /*after*/, int /*limit*/) {
    throw StorageError("this store keeps no audit");
  }
};

// The name of the time zone the site's local times are in (TZ, else the
// system's), as the store records it beside the punch times.
std::string siteTimeZone();

std::unique_ptr<Storage> openSqlite(const std::string& path);
// PostgreSQL (libpq conninfo), with records spooled to an SQLite file at
// `spoolPath` while the server is unreachable and forwarded, in order, when it
// is back. Opens without the server; throws StorageError when the spool
// cannot be opened, or when this build has no PostgreSQL support.
std::unique_ptr<Storage> openPostgres(const std::string& conninfo, const std::string& spoolPath);

}  // namespace vornd
