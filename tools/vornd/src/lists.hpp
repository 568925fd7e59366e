#pragma once
// Card lists, holiday lists and clock schedules kept in the store and
// followed by the terminals they are assigned to.
//
// Every change to a list takes the list's next version number; a card row
// keeps the version of its last change (a removed card stays, marked, so
// that terminals still holding it are told to drop it). Each terminal's sync
// row says which version it has applied: what it still needs is every card
// changed after that, in version order, so a push interrupted anywhere goes
// on from where it stopped.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage.hpp"

namespace vornd {

class SecretBox;

// A request the lists refuse: bad input (400) or a state that forbids it
// (409, conflict = true). Nothing was changed.
class ListError : public std::runtime_error {
 public:
  explicit ListError(const std::string& what, bool isConflict = false)
      : std::runtime_error(what), conflict(isConflict) {}
  bool conflict;
};

// A list that does not exist (404).
class ListMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ListKind { Cards, Holidays, Schedule };
const char* kindName(ListKind k);
// "cards", "holidays", "schedule"; throws ListError for another.
ListKind kindFrom(const std::string& name);

// One card as the card commands take it, by the library's parameter names.
struct Card {
  std::string Cartao;                // 16 digits
  std::optional<std::string> Senha;  // 6 digits; none: the card goes without one
  int Limite = 9;                    // accesses allowed, 0..9 (9: free access)
  int NumeroMsg = 0;                 // display message, 0..15
  int Jornada = 0;                   // working-day schedule code, 0..99
};
// Throws ListError naming the field.
void checkCard(const Card& c);
// From {"Cartao": ..., "Senha": ..., "Limite": ..., "NumeroMsg": ..., "Jornada": ...};
// throws ListError.
Card cardFrom(const nlohmann::json& j);

// A CSV body: a header naming the columns (Cartao required; Senha, Limite,
// NumeroMsg, Jornada optional, in any order), then a card per line. Every
// bad line is reported, by its line number, in one ListError, and then no
// card is taken.
std::vector<Card> cardsFromCsv(const std::string& text);

// Checks a holiday list ({"holidays": [{"Dia": 25, "Mes": 12}, ...]}, at most
// 30) or a schedule ({"shifts": [{"Codigo", "iHora1", ... "fMinuto4"}],
// "schedules": [{"Codigo", "Segunda", ... "Domingo"}]}); throws ListError.
// Returns the body as kept (the known keys only).
nlohmann::json checkedBody(ListKind k, const nlohmann::json& body);

struct ListInfo {
  ListKind kind = ListKind::Cards;
  std::string name;
  int64_t version = 0;
  int64_t updated_ms = 0;
  uint64_t cards = 0;   // cards in it now (card lists)
  nlohmann::json body;  // holidays and schedules
};

// A card as stored: the password's presence only.
struct StoredCard {
  std::string Cartao;
  bool has_password = false;
  int Limite = 9, NumeroMsg = 0, Jornada = 0;
  int64_t version = 0;
  bool removed = false;
  std::string sealed;  // the sealed password (empty without one)
};

// A terminal's progress with its list of one kind.
struct SyncState {
  std::string line;
  int terminal = 0;
  ListKind kind = ListKind::Cards;
  std::string list;
  int64_t applied = 0;   // the list version it has
  int64_t target = 0;    // the list's version now
  uint64_t pending = 0;  // changes still to send
  // 0: none; 1: its list is to be cleared, then all sent; 2: cleared, the
  // rest being sent.
  int full = 0;
  int failures = 0;  // in a row
  std::string last_error;
  int64_t updated_ms = 0;
  bool inSync() const { return full == 0 && applied >= target; }
};

class ListStore {
 public:
  // `box` seals the passwords; without one, a card with a password is refused.
  ListStore(Storage& storage, const SecretBox* box);

  // Creates a list, or for holidays and schedules replaces its body; a card
  // list given `cards` takes them as its whole content (cards not among
  // them are removed). Returns the list's version.
  int64_t put(ListKind k, const std::string& name, const nlohmann::json& body, const std::vector<Card>* cards);
  // Throws ListMissing.
  ListInfo get(ListKind k, const std::string& name);
  std::vector<ListInfo> all();
  // Refused (conflict) while a terminal is assigned the list.
  void remove(ListKind k, const std::string& name);

  // Adds or changes cards (replace: and removes every other one); a card
  // given as it is stored already is no change. Returns the version.
  int64_t putCards(const std::string& list, const std::vector<Card>& cards, bool replace);
  // false when the list holds no such card.
  bool removeCard(const std::string& list, const std::string& card);
  // The cards, removed ones left out; passwords sealed.
  std::vector<StoredCard> cards(const std::string& list);

  // Gives (line, terminal) the list of its kind, replacing the one it had;
  // a terminal changing lists is re-synchronised in full.
  void assign(const std::string& line, int terminal, ListKind k, const std::string& list);
  // false when it had none.
  bool unassign(const std::string& line, int terminal, ListKind k);
  // Marks every list of (line, terminal) (or of one kind) for a full
  // re-synchronisation: cleared, then sent whole. False when it has none.
  bool requestFull(const std::string& line, int terminal, std::optional<ListKind> k = std::nullopt);

  std::vector<SyncState> progress(const std::optional<std::string>& line = std::nullopt);

  // What the sync engine reads and records.
  // The next cards a terminal needs after `applied` (removed ones left out
  // when skipRemoved), in version order, at most `limit`.
  std::vector<StoredCard> changesAfter(const std::string& list, int64_t applied, bool skipRemoved, std::size_t limit);
  void recordApplied(const std::string& line, int terminal, ListKind k, int64_t applied, int full);
  void recordFailure(const std::string& line, int terminal, ListKind k, const std::string& error);
  // Whether any card of any list has a sealed password.
  bool hasPasswords();
  std::string openPassword(const std::string& sealed) const;

 private:
  int64_t bump(const Storage::SqlRun& run, ListKind k, const std::string& name);
  Storage& storage_;
  const SecretBox* box_;
};

}  // namespace vornd
