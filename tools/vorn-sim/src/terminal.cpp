/*
 * Answers requests sent to a simulated terminal and keeps the state they change. `handle` picks a
 * command table row by code and payload length, `carry` finds that row's handler by method name in
 * `Dispatch`, and the handler checks the payload, changes its table and returns a `Reply`. Records
 * enter through `append` and leave through the collection handlers, which share the two list
 * positions and their indices with `append`, the save and restore handlers and the status.
 * Handlers index into the payload without checking its length, so the row match has to come first.
 * `json` gives a snapshot of the whole state.
 */
#include "terminal.hpp"

#include "support/wire.hpp"

#include <ctime>
#include <iterator>

namespace vornsim {
namespace {

using wire::Acknowledged, wire::Data, wire::fromBcd, wire::Refused;

// An empty string passes. `wire::digits` callers use this first, so that a stored key holds
// decimal digits only.
bool allBcd(const std::string& s) {
  for (char c : s)
    if (fromBcd(static_cast<unsigned char>(c)) < 0) return false;
  return true;
}

// Keeps the last two decimal digits and pads with a zero: 7 gives "07", 2026 would give "26".
std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}

// The cast keeps bytes from 0x80 up positive where plain char is signed. The index is not checked:
// the caller must know the payload is long enough.
unsigned char u(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The lower bounds matter too: `fromBcd` gives a negative number for a byte that is not BCD, so
// this check also refuses such bytes.
bool validTime(int h, int m) { return h >= 0 && h <= 23 && m >= 0 && m <= 59; }

}  // namespace

// Adds made-up records through `append`, so positions and sequence numbers behave as they do for
// real ones.
void Terminal::fill(int records) {
  for (int i = 0; i < records; ++i) {
    char card[32];
    // The card is the address and a running number, eight digits each: address 3 and i = 0 give
    // "0000000300000001".
    std::snprintf(card, sizeof card, "%08d%08d", address_, i + 1);
    // The times start at 08:00 and move on a minute per record: i = 125 gives hour 8 + 2 and
    // minute 5, so "100500". After 600 records they start over at 08:00. The direction alternates
    // between 0 and 1.
    append({nextSequence_++, "221226", two(8 + i / 60 % 10) + two(i % 60) + "00", card, i % 2});
  }
}

// The stamp comes from the host's local time, even when `setClock` has given the terminal a clock
// of its own.
void Terminal::appendRecord(const std::string& card, int direction) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  Record r{nextSequence_++, two(tm.tm_mday) + two(tm.tm_mon + 1) + two(tm.tm_year % 100),
           two(tm.tm_hour) + two(tm.tm_min) + two(tm.tm_sec), card, direction};
  append(std::move(r));
}

// In a `std::list`, end() stays end() after a push, so a position waiting there must be moved to
// the new record by hand. Its index needs no change: with three records, a position at end has
// index 3, which is the index of the fourth.
void Terminal::append(Record r) {
  records_.push_back(std::move(r));
  auto added = std::prev(records_.end());
  if (pointer_ == records_.end()) pointer_ = added;
  if (savedPointer_ == records_.end()) savedPointer_ = added;
}

// Sequence, date, time and card take 6 + 6 + 6 + 16 digits; a one-digit direction and the closing
// "0" make 36, an even number for packing. Sequence 1000001 goes out as "000001", which also keeps
// the text within `seq`.
std::string Terminal::digits(const Record& r) const {
  char seq[8];
  std::snprintf(seq, sizeof seq, "%06d", r.sequence % 1000000);
  return std::string(seq) + r.date + r.time + r.card + std::to_string(r.direction) + "0";
}

std::string Terminal::clockNow() const {
  std::time_t t;
  if (clockSet_) {
    // The time that has passed is measured on the steady clock, so a change of the host's wall
    // clock does not move a clock that was set. The cast is needed because the two clocks may
    // count in different units.
    auto now = *clockSet_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::steady_clock::now() - setAt_);
    t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // `setClock` stored the fields as if they were UTC, so they must be read back as UTC;
    // localtime_r would shift them by the host's zone.
    gmtime_r(&t, &tm);
    return two(tm.tm_mday) + two(tm.tm_mon + 1) + two(tm.tm_year % 100) + two(tm.tm_hour) + two(tm.tm_min) +
           two(tm.tm_sec);
  }
  // Until a clock is set, the terminal follows the host's local time.
  t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return two(tm.tm_mday) + two(tm.tm_mon + 1) + two(tm.tm_year % 100) + two(tm.tm_hour) + two(tm.tm_min) +
         two(tm.tm_sec);
}

std::string Terminal::statusDigits() const {
  char n[16];
  // Records still to collect, then the pointer's index: ten records with the pointer at index 3
  // give "00070003". The subtraction cannot wrap, as the index never exceeds the list's size. Each
  // count is cut to four digits to keep the payload's length fixed.
  std::snprintf(n, sizeof n, "%04zu%04zu", (records_.size() - pointerIndex_) % 10000, pointerIndex_ % 10000);
  return "00" + std::string(n) + clockNow() + "0100";
}

namespace {

Reply ok() { return Reply{Acknowledged, {}}; }
Reply refuse() { return Reply{Refused, {}}; }

}  // namespace

// Each command table row and how the terminal carries out its requests. A
// frame cannot tell apart rows of the same code and length byte (a card
// stored online or programmed): they share their handler. A row the
// terminal does not carry out is declared with `nullptr`, or left out when
// it expects an acknowledge: acknowledged and reported as not simulated.
struct Terminal::Dispatch {
  struct Entry {
    std::string_view method;
    Handler handler;
    // The handler's name: the checks below compare names, since a member
    // function pointer comparison is not a constant expression in every
    // build (a sanitizer build, say).
    std::string_view handlerName;
  };
// One argument gives both the member pointer and its name as text, so the name that the checks
// compare cannot drift from the function that runs.
#define HANDLER(method, handler) \
  Entry { method, &Terminal::handler, #handler }
  // clang-format off
  static constexpr Entry entries[] = {
      HANDLER("rtInsereCartao",           storeCard),
      HANDLER("rtRetiraCartao",           removeCard),
      HANDLER("rtLimpaListaControle",     clearCards),
      HANDLER("rtAtualizaData",           setClock),
      HANDLER("rtTipoAcionamento",        setOnlineActuation),
      HANDLER("rtColetaMantendo",         collectKeeping),
      HANDLER("rtColetaEliminando",       collectDeleting),
      HANDLER("rtEnviaMsg",               showOnDisplay),
      HANDLER("rtEnviaLiberacao",         release),
      HANDLER("rtEnviaSinalSonoro",       beep),
      HANDLER("rtTipoViolacao",           setViolation),
      HANDLER("rtParametros",             setParameters),
      HANDLER("rtLerTeclado",             setKeypad),
      HANDLER("baInsereCartao",           storeCard),
      HANDLER("baRetiraCartao",           removeCard),
      HANDLER("baLimpaProgramacao",       clearProgramming),
      HANDLER("baAtualizaFeriados",       setHolidays),
      HANDLER("baAtualizaData",           setClock),
      HANDLER("baProgramaMsg",            setMessage),
      HANDLER("baProgramaAcionamento",    programActuation),
      HANDLER("baAlteraTurno",            setShift),
      HANDLER("baProgramaSirene",         setSiren),
      HANDLER("baLimpaBufferColeta",      clearBuffer),
      HANDLER("baSalvaPonteiroColeta",    savePointer),
      HANDLER("baRestauraPonteiroColeta", restorePointer),
      HANDLER("baColetaEliminando",       collectDeleting),
      HANDLER("baColetaMantendo",         collectKeeping),
      HANDLER("baAlteraJornada",          setSchedule),
      HANDLER("baInsereCodAlternativo",   addAlternateCode),
      HANDLER("baRetiraCodAlternativo",   removeAlternateCode),
      HANDLER("baIniciaBackUp",           startBackup),
      HANDLER("baProgramaContadorAcesso", setAccessCounter),
      HANDLER("baProgramaAmostragem",     setSampling),
      HANDLER("baProgramaHorarioVerao",   setDaylightSaving),
      HANDLER("baSolicitaStatus",         status),
  };
  // clang-format on
#undef HANDLER

  // Null means the method has no entry; `carry` treats that like an entry without a handler.
  static constexpr const Entry* find(std::string_view method) {
    const int i = indexOf(method);
    return i < 0 ? nullptr : &entries[i];
  }

  // The checks below work with indices and names: a sanitizer build does
  // not fold a comparison of a static object's address with null in a
  // constant expression.
  static constexpr int indexOf(std::string_view method) {
    for (std::size_t i = 0; i < std::size(entries); ++i)
      if (entries[i].method == method) return static_cast<int>(i);
    return -1;
  }

  // An empty name stands for a missing entry. It differs from a real handler's name, so a row
  // without an entry fails the check below if a row with the same code and length has a handler.
  static constexpr std::string_view handlerOf(std::string_view method) {
    const int i = indexOf(method);
    return i < 0 ? std::string_view{} : entries[i].handlerName;
  }

  static constexpr bool inTable(std::string_view method) {
    for (const auto& row : vorn::commands::table)
      if (row.method == method) return true;
    return false;
  }

  // Every collection and status row has exactly one entry, and every entry a row; rows a frame
  // cannot tell apart share their handler; the collections, the status and
  // the kind of reply the table expects of them agree.
  static consteval bool agreesWithTable() {
    using vorn::commands::Kind;
    for (const auto& e : entries) {
      if (!inTable(e.method)) return false;
      int named = 0;
      // The count includes the entry itself, so exactly 1 means that no other entry has the same
      // method. `indexOf` stops at the first match and would hide a second one.
      for (const auto& other : entries) named += other.method == e.method;
      if (named != 1) return false;
    }
    for (const auto& row : vorn::commands::table) {
      // A command the terminal only acknowledges may go without an entry: it
      // is then acknowledged as not simulated. Collections and the status
      // answer with data and need theirs.
      if (indexOf(row.method) < 0) {
        if (row.kind != Kind::Acknowledged) return false;
        continue;
      }
      const std::string_view handler = handlerOf(row.method);
      // `rowOf` returns the first row that fits, so a later one with the same code and length is
      // not reached from a frame. A different handler on it would never run.
      for (const auto& other : vorn::commands::table)
        if (other.code == row.code && other.length == row.length && handlerOf(other.method) != handler) return false;
      // These literals must follow any renaming of the handlers, because the comparison is by
      // name.
      const bool collects = handler == "collectKeeping" || handler == "collectDeleting";
      // Comparing the two truths checks both directions: a collection row needs a collecting
      // handler, and a collecting handler may serve only collection rows.
      if (collects != (row.kind == Kind::Collection)) return false;
      if ((handler == "status") != (row.kind == Kind::Status)) return false;
      // Sent again, a deleting collection would remove another record.
      if (handler == "collectDeleting" && row.attempts != 1) return false;
    }
    return true;
  }
};
// Stands outside the struct because its constexpr functions can be used in a constant expression
// only once the class is complete.
static_assert(Terminal::Dispatch::agreesWithTable(),
              "every collection and status row needs one simulator entry, an entry needs its row; rows of "
              "one code and length byte share their handler; collections and the status keep to their kind");

// Table order decides when several rows fit. The test for variable length comes first, so that
// marker is not compared as a size.
const vorn::commands::Command* Terminal::rowOf(int code, std::size_t length) {
  for (const auto& row : vorn::commands::table)
    if (row.code == code &&
        (row.length == vorn::commands::VariableLength || static_cast<std::size_t>(row.length) == length))
      return &row;
  return nullptr;
}

// The address in the request is not compared with the terminal's own; the caller has to choose the
// right terminal.
Reply Terminal::handle(const Request& p) {
  // A code no row has, or a length byte no row of the code has: refused.
  const vorn::commands::Command* row = rowOf(p.code, p.payload.size());
  if (!row) return refuse();
  return carry(*row, p.payload);
}

// A direct caller must pass a payload of the row's length, since the check in `handle` is
// bypassed.
Reply Terminal::carry(const vorn::commands::Command& row, const std::string& payload) {
  const Dispatch::Entry* e = Dispatch::find(row.method);
  Reply r = e && e->handler ? (this->*(e->handler))(payload) : ok();
  // Set after the handler has run, so a refusal by a handler still names its row, while a refusal
  // in `handle` leaves it null.
  r.row = &row;
  r.notSimulated = !e || !e->handler;
  return r;
}

// Cards with three attribute bytes: a password online, rules when programmed.
Reply Terminal::storeCard(const std::string& d) {
  // Only the eight card bytes must be BCD; the three that follow are taken as they come. Storing a
  // known card again replaces its attributes.
  if (!allBcd(d.substr(0, 8))) return refuse();
  cards_[wire::digits(d.substr(0, 8))] = wire::digits(d.substr(8, 3));
  return ok();
}

Reply Terminal::removeCard(const std::string& d) {
  if (!allBcd(d)) return refuse();
  // Removing a card that is not stored changes nothing and is still acknowledged.
  cards_.erase(wire::digits(d));
  return ok();
}

Reply Terminal::clearCards(const std::string&) {
  cards_.clear();
  return ok();
}

Reply Terminal::clearProgramming(const std::string& d) {
  // The first byte selects what goes: 0 empties all seven tables, 1 the cards together with their
  // alternate codes, and 2 to 7 one table each. The record buffer and the clock are not touched.
  switch (u(d, 0)) {
    case 0:
      cards_.clear(), alternateCodes_.clear(), holidays_.clear(), shifts_.clear(), schedules_.clear(),
          messages_.clear(), sirens_.clear();
      break;
    case 1: cards_.clear(), alternateCodes_.clear(); break;
    case 2: alternateCodes_.clear(); break;
    case 3: holidays_.clear(); break;
    case 4: shifts_.clear(); break;
    case 5: schedules_.clear(); break;
    case 6: messages_.clear(); break;
    case 7: sirens_.clear(); break;
    default: return refuse();
  }
  return ok();
}

Reply Terminal::setHolidays(const std::string& d) {
  if (!allBcd(d)) return refuse();
  // Collected apart and stored at the end, so a bad date halfway through leaves the old holidays
  // in place.
  std::vector<std::pair<int, int>> list;
  for (std::size_t i = 0; i < d.size(); i += 2) {
    int day = fromBcd(u(d, i)), month = fromBcd(u(d, i + 1));
    // A 0/0 pair is an empty slot, not an error. A payload of nothing but such pairs leaves the
    // list empty.
    if (day == 0 && month == 0) continue;
    if (month < 1 || month > 12 || day < 1 || day > 31) return refuse();
    list.emplace_back(day, month);
  }
  holidays_ = list;
  return ok();
}

Reply Terminal::setClock(const std::string& d) {
  // Byte 3 is passed over: it is neither checked nor stored.
  int day = fromBcd(u(d, 0)), month = fromBcd(u(d, 1)), year = fromBcd(u(d, 2));
  int h = fromBcd(u(d, 4)), mi = fromBcd(u(d, 5)), s = fromBcd(u(d, 6));
  if (day < 1 || day > 31 || month < 1 || month > 12 || year < 0 || !validTime(h, mi) || s < 0 || s > 59)
    return refuse();
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = month - 1;
  // tm_year counts from 1900, so the two digits always mean 2000 to 2099: 26 gives 126, the year
  // 2026.
  tm.tm_year = 100 + year;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  clockSet_ = std::chrono::system_clock::from_time_t(timegm(&tm));
  // Must be taken together with `clockSet_`, because `clockNow` adds the time passed since this
  // moment.
  setAt_ = std::chrono::steady_clock::now();
  return ok();
}

Reply Terminal::setMessage(const std::string& d) {
  if (fromBcd(u(d, 0)) < 0) return refuse();
  // The text is kept byte for byte; only `json` replaces what is not ASCII.
  messages_[fromBcd(u(d, 0))] = d.substr(1);
  return ok();
}

Reply Terminal::setOnlineActuation(const std::string& d) {
  // Any byte value is accepted. The initial -1 lies outside 0 to 255, so "not set yet" stays
  // distinct from 0.
  actuatorOnline_ = u(d, 0);
  return ok();
}

Reply Terminal::programActuation(const std::string& d) {
  if (!allBcd(d)) return refuse();
  actuatorProgrammed_ = fromBcd(u(d, 0));
  actuationTime_ = wire::digits(d.substr(1));
  return ok();
}

Reply Terminal::setShift(const std::string& d) {
  if (!allBcd(d)) return refuse();
  std::vector<int> v;
  // After the code byte come hour and minute pairs, stored flat: 08:30 and 12:00 become 8, 30, 12,
  // 0. Nothing is stored unless every pair is a valid time.
  for (std::size_t i = 1; i < d.size(); i += 2) {
    int h = fromBcd(u(d, i)), m = fromBcd(u(d, i + 1));
    if (!validTime(h, m)) return refuse();
    v.push_back(h);
    v.push_back(m);
  }
  shifts_[fromBcd(u(d, 0))] = v;
  return ok();
}

Reply Terminal::setSiren(const std::string& d) {
  int code = fromBcd(u(d, 0)), h = fromBcd(u(d, 1)), m = fromBcd(u(d, 2)), duration = fromBcd(u(d, 5));
  // The high half of byte 3 is the type, 0 to 2; its low half is read further down for Sunday.
  if (code < 0 || duration < 0 || !validTime(h, m) || u(d, 3) / 16 > 2) return refuse();
  // Tests the lowest bit of one half of a byte, and a clear bit means the siren rings. With byte 6
  // = 0x10 the high half is 1, so Tuesday is silent, and the low half is 0, so Wednesday rings.
  auto bit = [&](std::size_t i, bool high) { return ((high ? u(d, i) / 16 : u(d, i) % 16) & 1) == 0; };
  sirens_[code] = {{"time", two(h) + ":" + two(m)},
                   {"type", u(d, 3) / 16},
                   {"duration", duration},
                   {"rings",
                    {{"mon", bit(4, false)},
                     {"tue", bit(6, true)},
                     {"wed", bit(6, false)},
                     {"thu", bit(7, true)},
                     {"fri", bit(7, false)},
                     {"sat", bit(4, true)},
                     {"sun", bit(3, false)}}}};
  return ok();
}

Reply Terminal::clearBuffer(const std::string&) {
  records_.clear();
  // Clearing the list invalidates iterators to its records, so both positions must be reset here
  // along with their indices. `nextSequence_` is left alone: later records go on with the
  // numbering.
  pointer_ = savedPointer_ = records_.end();
  pointerIndex_ = savedIndex_ = 0;
  return ok();
}

Reply Terminal::savePointer(const std::string&) {
  // Iterator and index must be copied as a pair, or the counts in the status would no longer fit
  // the position.
  savedPointer_ = pointer_;
  savedIndex_ = pointerIndex_;
  return ok();
}

Reply Terminal::restorePointer(const std::string&) {
  // Records read with `collectKeeping` since the save can be read again; deleted ones do not come
  // back. The saved position stays, so a restore can be repeated.
  pointer_ = savedPointer_;
  pointerIndex_ = savedIndex_;
  return ok();
}

// The pointer moves on as the reply goes out: the terminal cannot know
// whether the host received it.
Reply Terminal::collectKeeping(const std::string&) {
  // With nothing left to collect, the reply is a plain acknowledge without data.
  if (pointer_ == records_.end()) return ok();
  ++pointerIndex_;
  return Reply{Data, wire::packDigits(digits(*pointer_++))};
}

// The record at the pointer goes, received or not.
Reply Terminal::collectDeleting(const std::string&) {
  if (pointer_ == records_.end()) return ok();
  // The digits must be taken before the erase, which destroys the record.
  Reply r{Data, wire::packDigits(digits(*pointer_))};
  r.removedRecord = true;
  r.removedDigits = digits(*pointer_);
  // A saved position on this record has to step off before the erase, or it would dangle; its
  // index stays, as the next record takes over that place. A saved position further on loses one
  // record before it: with the pointer at 2, saved index 5 becomes 4. One before the pointer is
  // unaffected.
  if (savedPointer_ == pointer_) savedPointer_ = std::next(pointer_);
  else if (savedIndex_ > pointerIndex_) --savedIndex_;
  // `erase` returns the following record, which now has the removed one's index, so
  // `pointerIndex_` must not change.
  pointer_ = records_.erase(pointer_);
  return r;
}

Reply Terminal::setSchedule(const std::string& d) {
  if (!allBcd(d)) return refuse();
  std::vector<int> v;
  for (std::size_t i = 1; i < d.size(); ++i) v.push_back(fromBcd(u(d, i)));
  schedules_[fromBcd(u(d, 0))] = v;
  return ok();
}

Reply Terminal::showOnDisplay(const std::string& d) {
  display_ = d;
  return ok();
}

// The kind byte, then for kind 2 a password (3 bytes) and for kind 3 a card
// (8 bytes), then an optional direction byte.
Reply Terminal::release(const std::string& d) {
  const std::size_t n = d.size();
  if (n < 1) return refuse();
  int kind = u(d, 0);
  // The extra field is recognised by length: kind 3 with 10 bytes has an 8-byte card, and as 2 + 8
  // = 10, a direction at the end. Kind 2 with 1 or 2 bytes counts as having no password; with 3
  // bytes it fits neither form and is refused.
  std::size_t field = (kind == 2 && (n == 4 || n == 5)) ? 3 : (kind == 3 && (n == 9 || n == 10)) ? 8 : 0;
  if (n != 1 + field && n != 2 + field) return refuse();
  // Replaces the whole object, so no card, password or direction remains from an earlier release.
  release_ = {{"kind", kind}};
  // `json` shows this object, so only a mask is kept, not the password.
  if (kind == 2 && field) release_["password"] = "******";
  if (kind == 3 && field) release_["card"] = wire::digits(d.substr(1, 8));
  if (n == 2 + field) release_["direction"] = u(d, n - 1);
  return ok();
}

Reply Terminal::addAlternateCode(const std::string& d) {
  if (!allBcd(d)) return refuse();
  // The first three bytes are the alternate code and the rest is the card. A code that is already
  // stored gets the new card.
  alternateCodes_[wire::digits(d.substr(0, 3))] = wire::digits(d.substr(3));
  return ok();
}

Reply Terminal::removeAlternateCode(const std::string& d) {
  if (!allBcd(d)) return refuse();
  alternateCodes_.erase(wire::digits(d));
  return ok();
}

Reply Terminal::startBackup(const std::string&) {
  // Only the number of records is noted; none is copied. The flag tells a backup of an empty
  // buffer from no backup at all.
  backup_ = records_.size();
  hasBackup_ = true;
  return ok();
}

Reply Terminal::setAccessCounter(const std::string& d) {
  int h = fromBcd(u(d, 0)), m = fromBcd(u(d, 1));
  if (!validTime(h, m)) return refuse();
  accessCounter_ = two(h) + ":" + two(m);
  return ok();
}

Reply Terminal::beep(const std::string& d) {
  beep_ = u(d, 0);
  return ok();
}

Reply Terminal::setSampling(const std::string& d) {
  sampling_ = u(d, 0);
  return ok();
}

Reply Terminal::setDaylightSaving(const std::string& d) {
  if (!allBcd(d)) return refuse();
  int di = fromBcd(u(d, 0)), mi = fromBcd(u(d, 1)), df = fromBcd(u(d, 2)), mf = fromBcd(u(d, 3));
  if (mi < 1 || mi > 12 || mf < 1 || mf > 12 || di < 1 || di > 31 || df < 1 || df > 31) return refuse();
  // Bytes 25 10 15 02 in BCD become "25/10-15/02".
  daylightSaving_ = two(di) + "/" + two(mi) + "-" + two(df) + "/" + two(mf);
  return ok();
}

// Reads the counts and the clock without moving the pointer, so it can be repeated freely.
Reply Terminal::status(const std::string&) { return Reply{Data, wire::packDigits(statusDigits())}; }

Reply Terminal::setViolation(const std::string& d) {
  violation_ = {u(d, 0), u(d, 1)};
  return ok();
}

Reply Terminal::setParameters(const std::string& d) {
  parameters_.clear();
  // Without the cast, bytes from 0x80 up could be stored as negative numbers.
  for (char c : d) parameters_.push_back(static_cast<unsigned char>(c));
  return ok();
}

Reply Terminal::setKeypad(const std::string& d) {
  keypad_ = {u(d, 0), u(d, 1), u(d, 2)};
  return ok();
}

// The password must be in the digit form that `storeCard` keeps. An unknown card does not match
// any password.
bool Terminal::passwordMatches(const std::string& card, const std::string& password) const {
  auto it = cards_.find(card);
  return it != cards_.end() && it->second == password;
}

// No value means that the card is not stored.
std::optional<std::string> Terminal::attributes(const std::string& card) const {
  auto it = cards_.find(card);
  if (it == cards_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json Terminal::json() const {
  using nlohmann::json;
  json j;
  j["address"] = address_;
  j["records"] = json::array();
  for (const auto& r : records_) j["records"].push_back(digits(r));
  j["pointer"] = pointerIndex_;
  j["saved_pointer"] = savedIndex_;
  // Null tells "no backup" from a backup of zero records.
  j["backup"] = hasBackup_ ? json(backup_) : json(nullptr);
  // A card's three attribute bytes may be its password: never shown.
  j["cards"] = json::array();
  for (const auto& [card, attributes] : cards_) j["cards"].push_back(card);
  j["alternate_codes"] = alternateCodes_;
  // Created as an object first, so an empty table shows as {} and not as null.
  j["shifts"] = json::object();
  for (const auto& [c, v] : shifts_) j["shifts"][std::to_string(c)] = v;
  j["schedules"] = json::object();
  for (const auto& [c, v] : schedules_) j["schedules"][std::to_string(c)] = v;
  j["sirens"] = json::object();
  for (const auto& [c, v] : sirens_) j["sirens"][std::to_string(c)] = v;
  j["messages"] = json::object();
  for (const auto& [c, v] : messages_) {
    std::string text;
    // The JSON library's default output throws on text that is not valid UTF-8, so bytes outside
    // ASCII become '?'.
    for (char ch : v) text += (static_cast<unsigned char>(ch) < 0x80) ? ch : '?';
    j["messages"][std::to_string(c)] = text;
  }
  j["holidays"] = json::array();
  for (auto [day, month] : holidays_) j["holidays"].push_back(two(day) + "/" + two(month));
  std::string display;
  for (char ch : display_) display += (static_cast<unsigned char>(ch) < 0x80) ? ch : '?';
  j["display"] = display;
  // Keeps the exact bytes that the readable form above may have replaced.
  j["display_hex"] = wire::toHex(display_, "");
  j["actuator_online"] = actuatorOnline_;
  j["actuator_programmed"] = actuatorProgrammed_;
  j["actuation_time"] = actuationTime_;
  j["sampling"] = sampling_;
  j["access_counter"] = accessCounter_;
  j["daylight_saving"] = daylightSaving_;
  j["parameters"] = parameters_;
  j["violation"] = violation_;
  j["release"] = release_;
  j["beep"] = beep_;
  j["keypad"] = keypad_;
  j["clock"] = clockNow();
  j["clock_set"] = clockSet_.has_value();
  return j;
}

}  // namespace vornsim
