/*
 * Keeps the lists meant for terminals (cards, holidays, schedules) in the database, and how far
 * each terminal has got with its own. Input from JSON or CSV is checked and rebuilt before a
 * transaction stores it. Versions tie the halves together: a change raises the list's version, a
 * changed or removed card takes the new number, and a terminal's list_sync row holds the last
 * number applied. ListSync reads progress() and changesAfter(), sends what they yield, and reports
 * back through recordApplied() or recordFailure(). A removed card stays as a marked row until the
 * terminals holding the list are past it.
 */
#include "lists.hpp"

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "secret_box.hpp"

namespace vornd {

namespace {

using Json = nlohmann::json;
using Row = Storage::SqlRow;
using Value = Storage::SqlValue;

// Wall-clock milliseconds since the epoch, as written to the updated_at columns; it orders
// nothing, versions do that.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text(int64_t v) { return std::to_string(v); }
// Columns travel as optional text: NULL reads as 0 here and as an empty string in str(), while
// text that does not start with a number makes stoll throw.
int64_t integer(const Value& v) { return v ? std::stoll(*v) : 0; }
std::string str(const Value& v) { return v ? *v : std::string(); }

// Exactly n characters, each '0' to '9' whatever the locale: "0042" passes for n = 4, while "42"
// and " 042" do not.
bool allDigits(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void checkRange(const char* field, int v, int lo, int hi) {
  if (v < lo || v > hi)
    throw ListError(std::string(field) + ": " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                    std::to_string(hi));
}

// An absent field gives `dflt` without a range check, so a caller whose default lies outside
// lo..hi (Dia, Mes) must test for presence first. A present one must be a JSON integer: 9.0 and
// "9" are refused.
int intField(const Json& j, const char* field, int dflt, int lo, int hi) {
  if (!j.contains(field)) return dflt;
  const Json& v = j.at(field);
  if (!v.is_number_integer()) throw ListError(std::string(field) + ": must be a whole number");
  int64_t n = v.get<int64_t>();
  // Compared at 64 bits before the cast: 4294967296 would otherwise narrow to 0 and pass.
  if (n < lo || n > hi)
    throw ListError(std::string(field) + ": " + std::to_string(n) + " is outside " + std::to_string(lo) + ".." +
                    std::to_string(hi));
  return static_cast<int>(n);
}

// Unknown names are errors rather than ignored, so a misspelt optional field cannot quietly become
// its default. Also turns away anything that is not an object, null included.
void onlyKeys(const Json& j, const std::set<std::string>& known, const std::string& what) {
  if (!j.is_object()) throw ListError(what + ": must be an object");
  for (const auto& [k, v] : j.items())
    if (!known.count(k)) throw ListError(what + ": unknown field " + k);
}

// Builds iHora1, iMinuto1, fHora1, fMinuto1, iHora2 and so on to fMinuto4, 16 names, once at first
// use. An entry lacking several fields is refused for the first one in this order.
const std::vector<std::string>& shiftFields() {
  static const std::vector<std::string> f = [] {
    std::vector<std::string> v;
    for (int i = 1; i <= 4; ++i)
      for (const char* p : {"iHora", "iMinuto", "fHora", "fMinuto"}) v.push_back(p + std::to_string(i));
    return v;
  }();
  return f;
}

const std::vector<std::string>& dayFields() {
  static const std::vector<std::string> f{"Segunda", "Terca", "Quarta", "Quinta", "Sexta", "Sabado", "Domingo"};
  return f;
}

// Reads by position, so the row must come from a query selecting kCardColumns.
StoredCard storedFrom(const Row& r) {
  // card, password, access_limit, message, schedule, version, removed
  StoredCard c;
  c.Cartao = str(r[0]);
  c.sealed = str(r[1]);
  // A NULL password column reads as empty text, which is how a card without a password is told
  // apart; the password itself stays sealed here.
  c.has_password = !c.sealed.empty();
  c.Limite = static_cast<int>(integer(r[2]));
  c.NumeroMsg = static_cast<int>(integer(r[3]));
  c.Jornada = static_cast<int>(integer(r[4]));
  c.version = integer(r[5]);
  c.removed = integer(r[6]) != 0;
  return c;
}

// The order is a contract with the indices in storedFrom(): a column added or moved here must be
// moved there too.
constexpr const char* kCardColumns = "card, password, access_limit, message, schedule, version, removed";

// Called inside the caller's transaction, before its writes, so that no card or assignment is
// stored for a list that does not exist.
void requireList(const Storage::SqlRun& run, ListKind k, const std::string& name) {
  if (run("SELECT version FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name}).empty())
    throw ListMissing(std::string("no ") + kindName(k) + " list named " + name);
}

}  // namespace

// These words are also the values of the `kind` columns, and some queries below spell 'cards' out:
// changing one here would orphan stored rows and miss those queries.
const char* kindName(ListKind k) {
  switch (k) {
    case ListKind::Cards: return "cards";
    case ListKind::Holidays: return "holidays";
    case ListKind::Schedule: return "schedule";
  }
  // Reached only by a value outside the enumeration.
  return "cards";
}

// Inverse of kindName(), used for stored rows as well: a row with another word makes all() and
// progress() throw.
ListKind kindFrom(const std::string& name) {
  for (ListKind k : {ListKind::Cards, ListKind::Holidays, ListKind::Schedule})
    if (name == kindName(k)) return k;
  throw ListError("kind: must be cards, holidays or schedule, not \"" + name + "\"");
}

// The rules a card must meet however it was built; putCards() applies them again, since its cards
// need not come from cardFrom().
void checkCard(const Card& c) {
  if (!allDigits(c.Cartao, 16)) throw ListError("Cartao: must be 16 digits 0-9 (leading zeros where needed)");
  if (c.Senha && !allDigits(*c.Senha, 6)) throw ListError("Senha: must be 6 digits 0-9");
  checkRange("Limite", c.Limite, 0, 9);
  checkRange("NumeroMsg", c.NumeroMsg, 0, 15);
  checkRange("Jornada", c.Jornada, 0, 99);
}

// Only Cartao is required. Left out, Limite becomes 9, and NumeroMsg and Jornada 0.
Card cardFrom(const Json& j) {
  onlyKeys(j, {"Cartao", "Senha", "Limite", "NumeroMsg", "Jornada"}, "card");
  Card c;
  if (!j.contains("Cartao") || !j["Cartao"].is_string()) throw ListError("Cartao: missing (text of 16 digits)");
  c.Cartao = j["Cartao"].get<std::string>();
  // Null, empty and absent all mean no password; the empty case matters for CSV, where a blank
  // cell arrives as "".
  if (j.contains("Senha") && !j["Senha"].is_null()) {
    if (!j["Senha"].is_string()) throw ListError("Senha: must be text of 6 digits");
    if (!j["Senha"].get<std::string>().empty()) c.Senha = j["Senha"].get<std::string>();
  }
  c.Limite = intField(j, "Limite", 9, 0, 9);
  c.NumeroMsg = intField(j, "NumeroMsg", 0, 0, 15);
  c.Jornada = intField(j, "Jornada", 0, 0, 99);
  checkCard(c);
  return c;
}

// Turns each data line into the same JSON object the API would take and passes it to cardFrom(),
// so both ways in share defaults and limits. Bad lines are gathered and reported together, and one
// is enough for no card to be returned.
std::vector<Card> cardsFromCsv(const std::string& body) {
  // Lines are cut before quotes are looked at, so a quoted cell cannot span two lines. Blank lines
  // keep their place, which makes index + 1 the line number given in errors.
  std::vector<std::string> lines;
  {
    std::string cur;
    for (char ch : body) {
      if (ch == '\n') {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    // A last line without a newline still counts.
    if (!cur.empty()) lines.push_back(cur);
  }
  // Commas and semicolons both separate, even mixed on one line, except inside quotes: 1;"a,b"
  // gives the cells 1 and a,b. A quote left open runs to the end of its line.
  auto split = [](const std::string& l) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      char ch = l[i];
      if (quoted) {
        // A doubled quote inside quotes is one literal quote; the index skips the second so that
        // it does not close the cell.
        if (ch == '"' && i + 1 < l.size() && l[i + 1] == '"') {
          cell += '"';
          ++i;
        } else if (ch == '"') {
          quoted = false;
        } else {
          cell += ch;
        }
      } else if (ch == '"') {
        quoted = true;
      } else if (ch == ',' || ch == ';') {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell += ch;
      }
    }
    // The last cell has no separator after it; an empty line would thus give one empty cell, not
    // none.
    cells.push_back(cell);
    // Trimmed after the quotes are gone, so blanks at the ends of a quoted cell go as well.
    for (auto& c : cells) {
      while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.erase(c.begin());
      while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
    }
    return cells;
  };
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first == lines.size())
    throw ListError("CSV: empty (a header line naming the columns is needed: Cartao,Senha,...)");
  std::string head = lines[first];
  // A UTF-8 byte order mark would otherwise stick to the first column name and make it unknown.
  if (head.rfind("\xEF\xBB\xBF", 0) == 0) head.erase(0, 3);
  const std::vector<std::string> header = split(head);
  const std::set<std::string> known{"Cartao", "Senha", "Limite", "NumeroMsg", "Jornada"};
  // Name to cell index, so columns may come in any order and optional ones may be missing.
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (!known.count(header[i]))
      throw ListError("CSV line " + std::to_string(first + 1) + ": unknown column \"" + header[i] +
                      "\" (Cartao, Senha, Limite, NumeroMsg, Jornada)");
    if (column.count(header[i]))
      throw ListError("CSV line " + std::to_string(first + 1) + ": column " + header[i] + " twice");
    column[header[i]] = i;
  }
  if (!column.count("Cartao")) throw ListError("CSV line " + std::to_string(first + 1) + ": no Cartao column");

  std::vector<Card> cards;
  std::string errors;
  // Card number to the line it was first accepted on, for the duplicate message.
  std::map<std::string, std::size_t> seen;
  int bad = 0;
  for (std::size_t n = first + 1; n < lines.size(); ++n) {
    if (lines[n].empty()) continue;
    const std::string where = "line " + std::to_string(n + 1);
    try {
      std::vector<std::string> cells = split(lines[n]);
      if (cells.size() != header.size())
        throw ListError(std::to_string(cells.size()) + " fields, the header has " + std::to_string(header.size()));
      Json j = Json::object();
      for (const auto& [name, i] : column) {
        const std::string& v = cells[i];
        // Kept as text: leading zeros are part of the number and would be lost in an integer. In
        // the other columns an empty cell is left out of the object, so cardFrom() gives it the
        // default.
        if (name == "Cartao" || name == "Senha") {
          j[name] = v;
        } else if (!v.empty()) {
          std::size_t used = 0;
          long long num = 0;
          try {
            num = std::stoll(v, &used);
          } catch (const std::exception&) {
            used = 0;
          }
          // stoll stops at the first character it cannot use: "9x" leaves used = 1 against a size
          // of 2 and is refused, as is "1.5". A number too big for long long throws and lands here
          // with used = 0.
          if (used != v.size() || used == 0) throw ListError(name + ": \"" + v + "\" is not a whole number");
          j[name] = num;
        }
      }
      Card c = cardFrom(j);
      if (auto it = seen.find(c.Cartao); it != seen.end())
        throw ListError("card " + c.Cartao + " again (first on line " + std::to_string(it->second) + ")");
      // Noted only once the card has passed, so a line repeating a refused one is judged on its
      // own and not called a duplicate.
      seen[c.Cartao] = n + 1;
      cards.push_back(std::move(c));
    } catch (const ListError& e) {
      // Every bad line is counted but only the first 50 are spelt out: 53 bad lines give 50
      // messages and "3 more".
      if (++bad <= 50) errors += (errors.empty() ? "" : "; ") + where + ": " + e.what();
    }
  }
  if (bad > 50) errors += "; and " + std::to_string(bad - 50) + " more bad line(s)";
  if (bad) throw ListError("CSV refused, nothing imported: " + errors);
  return cards;
}

// Returns a rebuilt body, not the caller's: absent arrays become empty ones and entries hold only
// known fields, so put() can compare it with the stored one. Card lists have no body and whatever
// was passed is ignored; for the other kinds a null body is refused, as it is no object.
Json checkedBody(ListKind k, const Json& body) {
  if (k == ListKind::Cards) return nullptr;
  if (k == ListKind::Holidays) {
    onlyKeys(body, {"holidays"}, "holiday list");
    Json out = Json::array();
    const Json& h = body.contains("holidays") ? body["holidays"] : Json::array();
    if (!h.is_array()) throw ListError("holidays: must be an array of {\"Dia\", \"Mes\"}");
    if (h.size() > 30) throw ListError("holidays: at most 30 (a terminal keeps 30), not " + std::to_string(h.size()));
    std::set<std::pair<int, int>> seen;
    for (const Json& d : h) {
      onlyKeys(d, {"Dia", "Mes"}, "holiday");
      if (!d.contains("Dia") || !d.contains("Mes")) throw ListError("holiday: Dia and Mes are needed");
      // The default 0 is never used, as presence was checked just above.
      int dia = intField(d, "Dia", 0, 1, 31), mes = intField(d, "Mes", 0, 1, 12);
      if (!seen.insert({dia, mes}).second)
        throw ListError("holiday " + std::to_string(dia) + "/" + std::to_string(mes) + " twice");
      out.push_back({{"Dia", dia}, {"Mes", mes}});
    }
    return {{"holidays", out}};
  }
  onlyKeys(body, {"shifts", "schedules"}, "schedule");
  Json shifts = Json::array(), schedules = Json::array();
  // Shared by both arrays: each entry needs its Codigo, unique within its own array, and every
  // listed field, all within 0..99. The same Codigo may appear once in shifts and once in
  // schedules.
  auto entries = [&](const char* key, const std::vector<std::string>& fields, Json& out) {
    const Json& a = body.contains(key) ? body[key] : Json::array();
    if (!a.is_array()) throw ListError(std::string(key) + ": must be an array");
    std::set<int> codes;
    for (const Json& e : a) {
      std::set<std::string> known(fields.begin(), fields.end());
      known.insert("Codigo");
      onlyKeys(e, known, std::string(key) + " entry");
      if (!e.contains("Codigo")) throw ListError(std::string(key) + " entry: Codigo is needed");
      Json kept{{"Codigo", intField(e, "Codigo", 0, 0, 99)}};
      if (!codes.insert(kept["Codigo"].get<int>()).second)
        throw ListError(std::string(key) + ": Codigo " + std::to_string(kept["Codigo"].get<int>()) + " twice");
      for (const std::string& f : fields) {
        if (!e.contains(f)) throw ListError(std::string(key) + " entry: " + f + " is needed");
        kept[f] = intField(e, f.c_str(), 0, 0, 99);
      }
      out.push_back(kept);
    }
  };
  entries("shifts", shiftFields(), shifts);
  entries("schedules", dayFields(), schedules);
  return {{"shifts", shifts}, {"schedules", schedules}};
}

// `box` may be null: lists then work, but putCards() refuses a card with a password and
// openPassword() throws.
ListStore::ListStore(Storage& storage, const SecretBox* box) : storage_(storage), box_(box) {}

// Raises the list's version by one and returns the new number, 7 becoming 8. Takes the caller's
// `run` so that the number and the change it stands for belong to one transaction.
int64_t ListStore::bump(const Storage::SqlRun& run, ListKind k, const std::string& name) {
  auto rows = run("SELECT version FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name});
  if (rows.empty()) throw ListMissing(std::string("no ") + kindName(k) + " list named " + name);
  int64_t v = integer(rows[0][0]) + 1;
  run("UPDATE lists SET version = $1, updated_at = $2 WHERE kind = $3 AND name = $4",
      {text(v), text(nowMs()), kindName(k), name});
  return v;
}

// Creates the list if needed, then replaces its content and returns the resulting version. With
// `cards` null a card list keeps the cards it has; with an empty vector it loses them all.
int64_t ListStore::put(ListKind k, const std::string& name, const Json& body, const std::vector<Card>* cards) {
  if (name.empty() || name.size() > 64) throw ListError("name: 1 to 64 characters");
  // The cast matters: isalnum is undefined for the negative values a plain char may take.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      throw ListError("name: letters, digits, '-', '_' and '.' only");
  Json kept = checkedBody(k, body);
  int64_t version = 0;
  storage_.transact([&](const Storage::SqlRun& run) {
    // Starts at version 0 with no body. For holidays and schedules the bump below makes it 1 in
    // the same transaction; a card list stays at 0 until its first card.
    if (run("SELECT version FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name}).empty())
      run("INSERT INTO lists(kind, name, version, body, updated_at) VALUES ($1, $2, 0, NULL, $3)",
          {kindName(k), name, text(nowMs())});
    if (k != ListKind::Cards) {
      auto old = run("SELECT body FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name});
      // Compared as JSON, so spacing and key order do not count. An identical body keeps its
      // version, and terminals up to date are sent nothing; the return leaves only the lambda.
      if (old[0][0] && Json::parse(*old[0][0]) == kept) {
        version = integer(run("SELECT version FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name})[0][0]);
        return;
      }
      version = bump(run, k, name);
      run("UPDATE lists SET body = $1 WHERE kind = $2 AND name = $3", {kept.dump(), kindName(k), name});
    } else {
      version = integer(run("SELECT version FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name})[0][0]);
    }
  });
  // Done after the block above because putCards() opens a transaction of its own and requires the
  // list's row to exist.
  if (k == ListKind::Cards && cards) version = putCards(name, *cards, true);
  return version;
}

ListInfo ListStore::get(ListKind k, const std::string& name) {
  ListInfo info;
  storage_.transact([&](const Storage::SqlRun& run) {
    auto rows = run("SELECT version, updated_at, body FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name});
    if (rows.empty()) throw ListMissing(std::string("no ") + kindName(k) + " list named " + name);
    info.kind = k;
    info.name = name;
    info.version = integer(rows[0][0]);
    info.updated_ms = integer(rows[0][1]);
    info.body = rows[0][2] ? Json::parse(*rows[0][2]) : Json(nullptr);
    // Rows marked removed are still in the table but are not cards of the list any more, so they
    // are left out of the count.
    if (k == ListKind::Cards)
      info.cards = static_cast<uint64_t>(
          integer(run("SELECT count(*) FROM list_cards WHERE list = $1 AND removed = 0", {name})[0][0]));
  });
  return info;
}

std::vector<ListInfo> ListStore::all() {
  std::vector<ListInfo> out;
  storage_.transact([&](const Storage::SqlRun& run) {
    for (const Row& r : run("SELECT kind, name, version, updated_at, body FROM lists ORDER BY kind, name", {})) {
      ListInfo i;
      i.kind = kindFrom(str(r[0]));
      i.name = str(r[1]);
      i.version = integer(r[2]);
      i.updated_ms = integer(r[3]);
      i.body = r[4] ? Json::parse(*r[4]) : Json(nullptr);
      if (i.kind == ListKind::Cards)
        i.cards = static_cast<uint64_t>(
            integer(run("SELECT count(*) FROM list_cards WHERE list = $1 AND removed = 0", {i.name})[0][0]));
      out.push_back(std::move(i));
    }
  });
  return out;
}

// Refused while a terminal holds the list, checked in the transaction that deletes. assign() and
// unassign() write list_sync together with the assignments, so no progress row is left pointing at
// a deleted list.
void ListStore::remove(ListKind k, const std::string& name) {
  storage_.transact([&](const Storage::SqlRun& run) {
    requireList(run, k, name);
    auto held = run("SELECT line, terminal FROM list_assignments WHERE kind = $1 AND list = $2 ORDER BY line, terminal",
                    {kindName(k), name});
    if (!held.empty())
      throw ListError("list " + name + " is assigned to " + std::to_string(held.size()) + " terminal(s) (first: line " +
                          str(held[0][0]) + " terminal " + str(held[0][1]) + "): unassign it first",
                      true);
    run("DELETE FROM lists WHERE kind = $1 AND name = $2", {kindName(k), name});
    if (k == ListKind::Cards) run("DELETE FROM list_cards WHERE list = $1", {name});
  });
}

// Gives each changed card its own version and leaves equal ones alone. With the list at 5, a new
// card gets 6, a changed one 7, and with `replace` a card not given is marked removed at 8, where
// the list then stands. A terminal at 6 needs only the last two. Without `replace`, cards not
// given stay as they are.
int64_t ListStore::putCards(const std::string& list, const std::vector<Card>& cards, bool replace) {
  // The whole input is checked before the transaction opens, so a bad card late in the vector
  // leaves nothing half written.
  std::set<std::string> given;
  for (const Card& c : cards) {
    checkCard(c);
    if (!given.insert(c.Cartao).second) throw ListError("card " + c.Cartao + " given twice");
    if (c.Senha && !box_)
      throw ListError("card " + c.Cartao +
                      ": a password is kept only sealed, and no key is set ([database] secret_key_file)");
  }
  int64_t version = 0;
  storage_.transact([&](const Storage::SqlRun& run) {
    requireList(run, ListKind::Cards, list);
    version = integer(run("SELECT version FROM lists WHERE name = $1 AND kind = 'cards'", {list})[0][0]);
    int64_t next = version;
    for (const Card& c : cards) {
      auto old = run(std::string("SELECT ") + kCardColumns + " FROM list_cards WHERE list = $1 AND card = $2",
                     {list, c.Cartao});
      if (!old.empty()) {
        StoredCard s = storedFrom(old[0]);
        // Equal when neither has a password, or when both do and the stored one opens to the same
        // digits; it is opened only in that second case.
        bool samePassword =
            s.has_password == c.Senha.has_value() && (!s.has_password || (box_ && box_->open(s.sealed) == *c.Senha));
        if (!s.removed && samePassword && s.Limite == c.Limite && s.NumeroMsg == c.NumeroMsg && s.Jornada == c.Jornada)
          continue;
      }
      ++next;
      Value sealed = c.Senha ? Value(box_->seal(*c.Senha)) : std::nullopt;
      // Delete and insert cover a new, a changed and a formerly removed card alike; a card that
      // comes back loses its removed mark here.
      run("DELETE FROM list_cards WHERE list = $1 AND card = $2", {list, c.Cartao});
      run("INSERT INTO list_cards(list, card, password, access_limit, message, schedule, version, removed) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
          {list, c.Cartao, sealed, text(c.Limite), text(c.NumeroMsg), text(c.Jornada), text(next)});
    }
    if (replace) {
      for (const Row& r : run("SELECT card FROM list_cards WHERE list = $1 AND removed = 0 ORDER BY card", {list})) {
        if (given.count(str(r[0]))) continue;
        ++next;
        // The row stays as the notice that makes ListSync take the card out of terminals; its new
        // version puts it after what they already have. The password is not needed for that and is
        // wiped.
        run("UPDATE list_cards SET removed = 1, password = NULL, version = $1 WHERE list = $2 AND card = $3",
            {text(next), list, str(r[0])});
      }
    }
    // Importing the same cards again changes neither the version nor the date.
    if (next != version) {
      run("UPDATE lists SET version = $1, updated_at = $2 WHERE kind = 'cards' AND name = $3",
          {text(next), text(nowMs()), list});
      version = next;
    }
  });
  return version;
}

// False when the card is not in the list or was already removed; the version then stays put, so a
// repeated call sends nothing to terminals.
bool ListStore::removeCard(const std::string& list, const std::string& card) {
  bool found = false;
  storage_.transact([&](const Storage::SqlRun& run) {
    requireList(run, ListKind::Cards, list);
    if (run("SELECT card FROM list_cards WHERE list = $1 AND card = $2 AND removed = 0", {list, card}).empty()) return;
    found = true;
    int64_t v = bump(run, ListKind::Cards, list);
    run("UPDATE list_cards SET removed = 1, password = NULL, version = $1 WHERE list = $2 AND card = $3",
        {text(v), list, card});
  });
  return found;
}

// Live cards only, with passwords still sealed.
std::vector<StoredCard> ListStore::cards(const std::string& list) {
  std::vector<StoredCard> out;
  storage_.transact([&](const Storage::SqlRun& run) {
    requireList(run, ListKind::Cards, list);
    for (const Row& r :
         run(std::string("SELECT ") + kCardColumns + " FROM list_cards WHERE list = $1 AND removed = 0 ORDER BY card",
             {list}))
      out.push_back(storedFrom(r));
  });
  return out;
}

// A terminal holds one list of each kind, so a new assignment replaces the one before it.
void ListStore::assign(const std::string& line, int terminal, ListKind k, const std::string& list) {
  if (line.empty()) throw ListError("line: must not be empty");
  if (terminal < 0 || terminal > 32) throw ListError("terminal: must be 0..32");
  storage_.transact([&](const Storage::SqlRun& run) {
    requireList(run, k, list);
    auto had = run("SELECT list FROM list_assignments WHERE line = $1 AND terminal = $2 AND kind = $3",
                   {line, text(terminal), kindName(k)});
    // Assigning the list it already has keeps its progress; going on would make the terminal be
    // cleared and loaded again.
    if (!had.empty() && str(had[0][0]) == list) return;
    run("DELETE FROM list_assignments WHERE line = $1 AND terminal = $2 AND kind = $3",
        {line, text(terminal), kindName(k)});
    run("INSERT INTO list_assignments(line, terminal, kind, list) VALUES ($1, $2, $3, $4)",
        {line, text(terminal), kindName(k), list});
    // What the terminal holds is not known: cleared, then all sent.
    run("DELETE FROM list_sync WHERE line = $1 AND terminal = $2 AND kind = $3", {line, text(terminal), kindName(k)});
    run("INSERT INTO list_sync(line, terminal, kind, list, applied, resync, failures, last_error, updated_at) "
        "VALUES ($1, $2, $3, $4, 0, 1, 0, NULL, $5)",
        {line, text(terminal), kindName(k), list, text(nowMs())});
  });
}

// Drops the assignment and its progress together. No command is made for the terminal here, so its
// memory is not cleared by this.
bool ListStore::unassign(const std::string& line, int terminal, ListKind k) {
  bool had = false;
  storage_.transact([&](const Storage::SqlRun& run) {
    had = !run("SELECT list FROM list_assignments WHERE line = $1 AND terminal = $2 AND kind = $3",
               {line, text(terminal), kindName(k)})
               .empty();
    run("DELETE FROM list_assignments WHERE line = $1 AND terminal = $2 AND kind = $3",
        {line, text(terminal), kindName(k)});
    run("DELETE FROM list_sync WHERE line = $1 AND terminal = $2 AND kind = $3", {line, text(terminal), kindName(k)});
  });
  return had;
}

// Without `k` it covers each kind the terminal has. False means no list is assigned that matches.
// Stored state becomes resync 1 with applied 0, as after a fresh assignment.
bool ListStore::requestFull(const std::string& line, int terminal, std::optional<ListKind> k) {
  bool any = false;
  storage_.transact([&](const Storage::SqlRun& run) {
    std::vector<Value> p{line, text(terminal)};
    std::string where = "line = $1 AND terminal = $2";
    if (k) {
      where += " AND kind = $3";
      p.push_back(kindName(*k));
    }
    any = !run("SELECT kind FROM list_sync WHERE " + where, p).empty();
    // Appended after the query above so that $1 to $3 keep their meaning in `where`; the time is
    // then $4 with a kind and $3 without, hence the number taken from the size.
    p.push_back(text(nowMs()));
    run("UPDATE list_sync SET resync = 1, applied = 0, failures = 0, updated_at = $" + std::to_string(p.size()) +
            " WHERE " + where,
        p);
  });
  return any;
}

// One state per assigned list, for one line or for all. `target` is the list's current version,
// and `full` tells the stage: 1 to be cleared, 2 cleared and being sent whole, 0 only changes.
std::vector<SyncState> ListStore::progress(const std::optional<std::string>& line) {
  std::vector<SyncState> out;
  storage_.transact([&](const Storage::SqlRun& run) {
    std::string sql =
        "SELECT s.line, s.terminal, s.kind, s.list, s.applied, s.resync, s.failures, s.last_error, s.updated_at, "
        "l.version FROM list_sync s JOIN lists l ON l.kind = s.kind AND l.name = s.list";
    std::vector<Value> p;
    if (line) {
      sql += " WHERE s.line = $1";
      p.push_back(*line);
    }
    sql += " ORDER BY s.line, s.terminal, s.kind";
    for (const Row& r : run(sql, p)) {
      SyncState s;
      s.line = str(r[0]);
      s.terminal = static_cast<int>(integer(r[1]));
      s.kind = kindFrom(str(r[2]));
      s.list = str(r[3]);
      s.applied = integer(r[4]);
      s.full = static_cast<int>(integer(r[5]));
      s.failures = static_cast<int>(integer(r[6]));
      s.last_error = str(r[7]);
      s.updated_ms = integer(r[8]);
      s.target = integer(r[9]);
      if (s.kind == ListKind::Cards) {
        // Counts what is left to send. Normally removals count too; in a full send they do not, as
        // a cleared terminal has nothing to take out. At stage 1 counting starts from version 0
        // and the clearing adds one: 40 live cards give 41.
        std::string count = "SELECT count(*) FROM list_cards WHERE list = $1 AND version > $2";
        if (s.full) count += " AND removed = 0";
        s.pending = static_cast<uint64_t>(integer(run(count, {s.list, text(s.full == 1 ? 0 : s.applied)})[0][0]));
        if (s.full == 1) ++s.pending;  // the clearing
      } else {
        // Holidays and schedules go as one piece, so there is either one thing to send or none.
        s.pending = (s.full || s.applied < s.target) ? 1 : 0;
      }
      out.push_back(std::move(s));
    }
  });
  return out;
}

// The next cards to send. With `applied` 5 and a limit of 2, versions 6, 7 and 8 yield 6 and 7,
// and the next call, from 7, yields 8. An empty result is how ListSync learns that the terminal is
// up to date.
std::vector<StoredCard> ListStore::changesAfter(const std::string& list, int64_t applied, bool skipRemoved,
                                                std::size_t limit) {
  std::vector<StoredCard> out;
  storage_.transact([&](const Storage::SqlRun& run) {
    std::string sql = std::string("SELECT ") + kCardColumns + " FROM list_cards WHERE list = $1 AND version > $2";
    if (skipRemoved) sql += " AND removed = 0";
    // The order is essential: recording version 7 claims that everything below it was sent. Each
    // change has its own number, so the limit never parts two cards sharing one.
    sql += " ORDER BY version LIMIT $3";
    for (const Row& r : run(sql, {list, text(applied), text(static_cast<int64_t>(limit))}))
      out.push_back(storedFrom(r));
  });
  return out;
}

// Stores the progress and clears the failure count and message. `applied` must be a version up to
// which the terminal has everything.
void ListStore::recordApplied(const std::string& line, int terminal, ListKind k, int64_t applied, int full) {
  storage_.transact([&](const Storage::SqlRun& run) {
    run("UPDATE list_sync SET applied = $1, resync = $2, failures = 0, last_error = NULL, updated_at = $3 "
        "WHERE line = $4 AND terminal = $5 AND kind = $6",
        {text(applied), text(full), text(nowMs()), line, text(terminal), kindName(k)});
    // Removed cards every terminal of the list has dropped are forgotten.
    if (k != ListKind::Cards) return;
    auto list =
        run("SELECT list FROM list_sync WHERE line = $1 AND terminal = $2 AND kind = 'cards'", {line, text(terminal)});
    // The terminal may have been unassigned while its command was out: the update then matched no
    // row, and there is nothing to tidy.
    if (list.empty()) return;
    // The lowest version reached by the list's terminals; removals up to it are no longer needed.
    // With terminals at 12 and 9, those up to 9 go. One in a full send counts as 0 and holds them
    // all until it finishes.
    auto least =
        run("SELECT min(CASE WHEN resync = 0 THEN applied ELSE 0 END) FROM list_sync WHERE kind = 'cards' AND "
            "list = $1",
            {str(list[0][0])});
    if (least.empty() || !least[0][0]) return;
    run("DELETE FROM list_cards WHERE list = $1 AND version <= $2 AND removed = 1", {str(list[0][0]), *least[0][0]});
  });
}

// Leaves `applied` and `resync` alone, so the next try resumes where the terminal stood. ListSync
// keeps its own count for the back-off; this one is the stored record.
void ListStore::recordFailure(const std::string& line, int terminal, ListKind k, const std::string& error) {
  storage_.transact([&](const Storage::SqlRun& run) {
    run("UPDATE list_sync SET failures = failures + 1, last_error = $1, updated_at = $2 "
        "WHERE line = $3 AND terminal = $4 AND kind = $5",
        {error, text(nowMs()), line, text(terminal), kindName(k)});
  });
}

// Removed cards have had theirs set to NULL, so only live ones can make this true.
bool ListStore::hasPasswords() {
  bool any = false;
  storage_.transact([&](const Storage::SqlRun& run) {
    any = !run("SELECT card FROM list_cards WHERE password IS NOT NULL LIMIT 1", {}).empty();
  });
  return any;
}

// Throws without a key; ListSync catches it, records the failure and leaves that card and those
// after it out of the step, so a card never goes out without its password.
std::string ListStore::openPassword(const std::string& sealed) const {
  if (!box_) throw SecretError("no key to open the card passwords ([database] secret_key_file)");
  return box_->open(sealed);
}

}  // namespace vornd
