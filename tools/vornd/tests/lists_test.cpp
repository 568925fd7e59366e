// Card lists in the store and the engine that brings terminals to them,
// against terminals of our own that can be taken down and reset.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "list_sync.hpp"
#include "lists.hpp"
#include "secret_box.hpp"
#include "temp_dir.hpp"

namespace vornd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

SecretBox::Key testKey() {
  SecretBox::Key k{};
  k.fill(42);
  return k;
}

Card card(int n, std::optional<std::string> password = std::nullopt, int limit = 9) {
  std::string digits = std::to_string(n);
  Card c;
  c.Cartao = std::string(16 - digits.size(), '0') + digits;
  c.Senha = std::move(password);
  c.Limite = limit;
  return c;
}

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

template <typename F>
bool waitFor(F&& f, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

const char* pgServer() { return std::getenv("VORND_TEST_PG_CONNINFO"); }

// The lists on SQLite, or on the PostgreSQL server of VORND_TEST_PG_CONNINFO
// with its lists' tables emptied first.
struct Fixture {
  explicit Fixture(bool onPostgres = false)
      : postgres(onPostgres),
        storage(onPostgres ? openPostgres(pgServer(), dir / "spool.db") : openSqlite(dir / "store.db")) {
    if (onPostgres)
      storage->transact([](const Storage::SqlRun& run) {
        for (const char* t : {"lists", "list_cards", "list_assignments", "list_sync"})
          run(std::string("DELETE FROM ") + t, {});
      });
  }
  bool postgres;
  test::TempDir dir;
  std::unique_ptr<Storage> storage;
  SecretBox box{testKey()};
  ListStore lists{*storage, &box};
};

void versionsAndSealing(Fixture& f) {
  f.lists.put(ListKind::Cards, "staff", nullptr, nullptr);
  EXPECT_EQ(f.lists.putCards("staff", {card(1, "123456"), card(2), card(3)}, false), 3);
  EXPECT_EQ(f.lists.putCards("staff", {card(2)}, false), 3) << "the same card again is no change";
  EXPECT_EQ(f.lists.putCards("staff", {card(2, std::nullopt, 1)}, false), 4) << "a changed limit is one";
  EXPECT_EQ(f.lists.putCards("staff", {card(1, "654321")}, false), 5) << "so is a changed password";
  EXPECT_TRUE(f.lists.removeCard("staff", card(3).Cartao));
  EXPECT_FALSE(f.lists.removeCard("staff", card(3).Cartao));
  EXPECT_EQ(f.lists.get(ListKind::Cards, "staff").version, 6);

  // A terminal that had version 3 needs card 2, card 1, and card 3 out, in that order.
  auto changes = f.lists.changesAfter("staff", 3, false, 100);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Cartao, card(2).Cartao);
  EXPECT_EQ(changes[1].Cartao, card(1).Cartao);
  EXPECT_TRUE(changes[2].removed);
  EXPECT_EQ(f.lists.openPassword(changes[1].sealed), "654321");
  EXPECT_EQ(f.lists.changesAfter("staff", 3, true, 100).size(), 2u) << "a cleared terminal needs no removals";

  EXPECT_TRUE(f.lists.hasPasswords());
  // Replacing the content removes the cards not given.
  EXPECT_EQ(f.lists.putCards("staff", {card(2, std::nullopt, 1)}, true), 7);
  ASSERT_EQ(f.lists.cards("staff").size(), 1u);
  EXPECT_FALSE(f.lists.hasPasswords()) << "a removed card keeps no password";

  if (f.postgres) return;
  f.storage.reset();
  const std::string bytes = fileBytes(f.dir / "store.db") + fileBytes(f.dir / "store.db-wal");
  EXPECT_EQ(bytes.find("123456"), std::string::npos);
  EXPECT_EQ(bytes.find("654321"), std::string::npos);
}

TEST(ListStore, EachChangeTakesAVersionAndPasswordsAreKeptSealed) {
  Fixture f;
  versionsAndSealing(f);
}

TEST(ListStore, RefusesWhatATerminalCannotTake) {
  Fixture f;
  f.lists.put(ListKind::Cards, "staff", nullptr, nullptr);
  struct Case {
    const char* name;
    json card;
    const char* says;
  };
  const Case cases[] = {
      {"short card", {{"Cartao", "123"}}, "Cartao"},
      {"letter in card", {{"Cartao", "000000000000000a"}}, "Cartao"},
      {"short password", {{"Cartao", "0000000000000001"}, {"Senha", "12345"}}, "Senha"},
      {"limit 10", {{"Cartao", "0000000000000001"}, {"Limite", 10}}, "Limite"},
      {"message 16", {{"Cartao", "0000000000000001"}, {"NumeroMsg", 16}}, "NumeroMsg"},
      {"schedule as text", {{"Cartao", "0000000000000001"}, {"Jornada", "1"}}, "Jornada"},
      {"unknown field", {{"Cartao", "0000000000000001"}, {"Nome", "x"}}, "Nome"},
  };
  for (const Case& c : cases) {
    try {
      cardFrom(c.card);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const ListError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Without a key, no password is taken, and nothing of the call is stored.
  ListStore keyless(*f.storage, nullptr);
  EXPECT_THROW(keyless.putCards("staff", {card(1), card(2, "123456")}, false), ListError);
  EXPECT_EQ(keyless.get(ListKind::Cards, "staff").version, 0);
  EXPECT_THROW(f.lists.putCards("nope", {card(1)}, false), ListMissing);
  // A list held by a terminal stays.
  f.lists.assign("l1", 1, ListKind::Cards, "staff");
  try {
    f.lists.remove(ListKind::Cards, "staff");
    ADD_FAILURE() << "an assigned list was removed";
  } catch (const ListError& e) {
    EXPECT_TRUE(e.conflict);
  }
}

TEST(ListCsv, TakesAHeaderedFileAndRefusesBadLinesByNumber) {
  auto cards = cardsFromCsv(
      "\xEF\xBB\xBF"
      "Cartao;Senha;Limite\r\n0000000000000001;123456;9\r\n\r\n\"0000000000000002\";;3\r\n");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Senha, "123456");
  EXPECT_FALSE(cards[1].Senha.has_value());
  EXPECT_EQ(cards[1].Limite, 3);

  try {
    cardsFromCsv(
        "Cartao,Senha\n0000000000000001,123456\n12,123456\n0000000000000003,abc\n0000000000000001,\n"
        "0000000000000004,111111,extra\n");
    ADD_FAILURE() << "bad lines taken";
  } catch (const ListError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("nothing imported"), std::string::npos) << m;
    EXPECT_EQ(m.find("line 2:"), std::string::npos) << m;
    for (const char* part : {"line 3: Cartao", "line 4: Senha", "line 5: card 0000000000000001 again (first on line 2)",
                             "line 6: 3 fields"})
      EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
  }
  EXPECT_THROW(cardsFromCsv("Senha\n123456\n"), ListError);
  EXPECT_THROW(cardsFromCsv("Cartao,Nome\n0000000000000001,x\n"), ListError);
  EXPECT_THROW(cardsFromCsv(""), ListError);
}

// Terminals as the sync engine sees them through a line's queue.
class FakeLine {
 public:
  struct Terminal {
    std::map<std::string, std::string> cards;  // card -> password ("" without)
    std::vector<json> holidays;
    bool down = false;
    bool refusing = false;  // answers every command with a refusal
    int64_t lastContact = 0;
    int attempts = 0;
  };

  void submit(const std::string&, CommandRequest r, const ListSync::Done& done) {
    CommandOutcome o;
    {
      std::lock_guard l(m_);
      Terminal& t = terminals_[r.terminal];
      ++t.attempts;
      if (t.down) {
        o.result = "no_answer";
        o.message = "no reply";
      } else if (t.refusing) {
        o.result = "refused";
        t.lastContact = nowMs();
      } else {
        o.result = "answered";
        t.lastContact = nowMs();
        const std::string c = r.args.value("Cartao", "");
        if (r.method == "rtLimpaListaControle") t.cards.clear();
        if (r.method == "baInsereCartao" && !t.cards.count(c)) t.cards[c] = "";
        if (r.method == "rtInsereCartao") t.cards[c] = r.args["Senha"].get<std::string>();
        if (r.method == "rtRetiraCartao" || r.method == "baRetiraCartao") t.cards.erase(c);
        if (r.method == "baAtualizaFeriados") t.holidays = r.args["Feriados"].get<std::vector<json>>();
      }
    }
    done(o);
  }
  template <typename F>
  auto with(int terminal, F&& f) {
    std::lock_guard l(m_);
    return f(terminals_[terminal]);
  }
  int64_t lastContact(int terminal) {
    return with(terminal, [](Terminal& t) { return t.lastContact; });
  }
  std::map<std::string, std::string> cards(int terminal) {
    return with(terminal, [](Terminal& t) { return t.cards; });
  }
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  std::mutex m_;
  std::map<int, Terminal> terminals_;
};

struct SyncFixture : Fixture {
  explicit SyncFixture(bool onPostgres = false, ListSync::Options o = {100ms, 400ms, 8, 50ms})
      : Fixture(onPostgres), options(o) {}
  FakeLine line;
  ListSync::Options options;
  ListSync sync{lists,
                [this](const std::string& l, CommandRequest r, ListSync::Done d) { line.submit(l, std::move(r), d); },
                [this](const std::string&, int t) { return line.lastContact(t); }, options};
  bool allInSync() {
    auto p = lists.progress();
    return !p.empty() && std::all_of(p.begin(), p.end(), [](const SyncState& s) { return s.inSync(); });
  }
};

void threeTerminalsOneDown(SyncFixture& f) {
  std::vector<Card> cards;
  for (int i = 1; i <= 20; ++i)
    cards.push_back(card(i, i % 2 ? std::optional<std::string>("1234" + std::to_string(10 + i)) : std::nullopt));
  f.lists.put(ListKind::Cards, "staff", nullptr, &cards);
  f.line.with(3, [](FakeLine::Terminal& t) { t.down = true; });
  for (int t : {1, 2, 3}) f.lists.assign("l1", t, ListKind::Cards, "staff");
  f.sync.start();

  ASSERT_TRUE(waitFor([&] { return f.line.cards(1).size() == 20 && f.line.cards(2).size() == 20; }));
  EXPECT_EQ(f.line.cards(1)[card(1).Cartao], "123411") << "the password opened and sent";
  EXPECT_EQ(f.line.cards(1)[card(2).Cartao], "");
  auto down = f.lists.progress()[2];
  EXPECT_EQ(down.terminal, 3);
  EXPECT_FALSE(down.inSync());
  ASSERT_TRUE(waitFor([&] { return !f.lists.progress()[2].last_error.empty(); }));
  EXPECT_NE(f.lists.progress()[2].last_error.find("no_answer"), std::string::npos);

  // Down, it is tried with a back-off, not in a loop.
  const int before = f.line.with(3, [](FakeLine::Terminal& t) { return t.attempts; });
  std::this_thread::sleep_for(600ms);
  const int during = f.line.with(3, [](FakeLine::Terminal& t) { return t.attempts; }) - before;
  EXPECT_LE(during, 6) << "attempts while down";

  // A change reaches the two that answer; then the third comes back and gets it all.
  f.lists.removeCard("staff", card(5).Cartao);
  f.lists.putCards("staff", {card(21, "999999")}, false);
  f.sync.poke();
  ASSERT_TRUE(
      waitFor([&] { return f.line.cards(1).count(card(21).Cartao) && !f.line.cards(1).count(card(5).Cartao); }));
  f.line.with(3, [](FakeLine::Terminal& t) {
    t.down = false;
    return 0;
  });
  ASSERT_TRUE(waitFor([&] { return f.allInSync(); }));
  for (int t : {1, 2, 3}) {
    auto held = f.line.cards(t);
    EXPECT_EQ(held.size(), 20u) << "terminal " << t;
    EXPECT_FALSE(held.count(card(5).Cartao)) << "terminal " << t;
    EXPECT_EQ(held[card(21).Cartao], "999999") << "terminal " << t;
  }
  EXPECT_TRUE(f.lists.progress()[2].last_error.empty()) << "cleared once in sync";
}

TEST(ListSync, EveryAssignedTerminalGetsTheListTheOneDownWhenItIsBack) {
  SyncFixture f;
  threeTerminalsOneDown(f);
}

void resetTerminal(SyncFixture& f) {
  std::vector<Card> cards{card(1), card(2), card(3)};
  f.lists.put(ListKind::Cards, "staff", nullptr, &cards);
  // A card the terminal holds that is in no list goes with the clearing.
  f.line.with(1, [](FakeLine::Terminal& t) {
    t.cards["9999999999999999"] = "";
    return 0;
  });
  f.lists.assign("l1", 1, ListKind::Cards, "staff");
  f.lists.put(ListKind::Holidays, "br", {{"holidays", {{{"Dia", 25}, {"Mes", 12}}, {{"Dia", 1}, {"Mes", 1}}}}},
              nullptr);
  f.lists.assign("l1", 1, ListKind::Holidays, "br");
  f.sync.start();
  ASSERT_TRUE(waitFor([&] { return f.allInSync(); }));
  EXPECT_EQ(f.line.cards(1).size(), 3u);
  EXPECT_FALSE(f.line.cards(1).count("9999999999999999"));
  EXPECT_EQ(f.line.with(1, [](FakeLine::Terminal& t) { return t.holidays.size(); }), 2u);

  // The terminal loses its tables; in sync by the store, it is told again in full.
  f.line.with(1, [](FakeLine::Terminal& t) {
    t.cards.clear();
    t.holidays.clear();
    return 0;
  });
  EXPECT_TRUE(f.lists.requestFull("l1", 1));
  EXPECT_FALSE(f.lists.requestFull("l1", 7)) << "a terminal with no list";
  f.sync.poke();
  ASSERT_TRUE(waitFor([&] { return f.allInSync() && f.line.cards(1).size() == 3; }));
  EXPECT_EQ(f.line.with(1, [](FakeLine::Terminal& t) { return t.holidays.size(); }), 2u);
}

TEST(ListSync, AResetTerminalIsClearedAndSentItsListWhole) {
  SyncFixture f;
  resetTerminal(f);
}

// Back-offs long enough to tell: a terminal the line hears from again is
// tried at once, one that refuses waits its back-off out.
TEST(ListSync, ATerminalHeardFromAgainIsTriedAtOnceOneThatRefusesIsNot) {
  SyncFixture f(false, {5s, 60s, 8, 50ms});
  std::vector<Card> cards{card(1), card(2)};
  f.lists.put(ListKind::Cards, "staff", nullptr, &cards);
  f.line.with(1, [](FakeLine::Terminal& t) { return t.down = true; });
  f.line.with(2, [](FakeLine::Terminal& t) { return t.refusing = true; });
  f.lists.assign("l1", 1, ListKind::Cards, "staff");
  f.lists.assign("l1", 2, ListKind::Cards, "staff");
  f.sync.start();
  ASSERT_TRUE(waitFor([&] {
    auto p = f.lists.progress();
    return !p[0].last_error.empty() && !p[1].last_error.empty();
  }));
  const int refusals = f.line.with(2, [](FakeLine::Terminal& t) { return t.attempts; });
  const auto back = std::chrono::steady_clock::now();
  f.line.with(1, [](FakeLine::Terminal& t) {
    t.down = false;
    return t.lastContact = FakeLine::nowMs() + 1;  // the collection hears it
  });
  f.line.with(2, [](FakeLine::Terminal& t) { return t.lastContact = FakeLine::nowMs() + 1; });
  ASSERT_TRUE(waitFor([&] { return f.line.cards(1).size() == 2; }, 4s)) << "not tried before its back-off";
  EXPECT_LT(std::chrono::steady_clock::now() - back, 4s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.line.with(2, [](FakeLine::Terminal& t) { return t.attempts; }), refusals)
      << "a refusing terminal tried again before its back-off";
  EXPECT_NE(f.lists.progress()[1].last_error.find("refused"), std::string::npos);
}

// A line that answers when the test says, in the order the commands were
// queued, as a line's worker does.
class DeferredLine {
 public:
  void submit(CommandRequest r, ListSync::Done done) {
    std::lock_guard l(m_);
    queued_.push_back({std::move(r), std::move(done)});
  }
  std::size_t queued() {
    std::lock_guard l(m_);
    return queued_.size();
  }
  // Answers the oldest command (`result` for it), keeping the cards it sent.
  void answer(const std::string& result = "answered") {
    std::pair<CommandRequest, ListSync::Done> q;
    {
      std::lock_guard l(m_);
      q = std::move(queued_.front());
      queued_.pop_front();
      if (result == "answered" && q.first.method == "baInsereCartao") cards_.insert(q.first.args.value("Cartao", ""));
    }
    q.second({result, nullptr, "", nullptr});
  }
  std::size_t cards() {
    std::lock_guard l(m_);
    return cards_.size();
  }
  std::string head() {
    std::lock_guard l(m_);
    return queued_.empty() ? "" : queued_.front().first.method;
  }

 private:
  std::mutex m_;
  std::deque<std::pair<CommandRequest, ListSync::Done>> queued_;
  std::set<std::string> cards_;
};

// The commands of a step are queued a few ahead, so that the line sends
// them back to back; the first alone, until the terminal has answered one.
// A command that fails ends the step: what was queued behind it records no
// progress, and the step is sent again from the progress stored.
TEST(ListSync, AStepIsQueuedAFewAheadAndAFailureInItRecordsNothingPastIt) {
  Fixture f;
  DeferredLine line;
  ListSync sync{f.lists, [&](const std::string&, CommandRequest r, ListSync::Done d) { line.submit(std::move(r), d); },
                [](const std::string&, int) { return int64_t{0}; }, ListSync::Options{100ms, 400ms, 64, 50ms, 4}};
  std::vector<Card> cards;
  for (int i = 1; i <= 12; ++i) cards.push_back(card(i));
  f.lists.put(ListKind::Cards, "staff", nullptr, &cards);
  f.lists.assign("l1", 1, ListKind::Cards, "staff");
  sync.start();
  // A new assignment clears the terminal's list first: a step of its own.
  ASSERT_TRUE(waitFor([&] {
    if (line.head() == "baInsereCartao") return true;
    if (line.queued() > 0) line.answer();
    return false;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(line.queued(), 1u) << "more than one queued before the terminal answered";
  line.answer();
  ASSERT_TRUE(waitFor([&] { return line.queued() == 4; })) << line.queued();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(line.queued(), 4u) << "more than the window queued";
  // Two answered, the third fails, the fourth is answered behind it.
  line.answer();
  line.answer();
  ASSERT_TRUE(waitFor([&] { return line.queued() == 4; }));
  line.answer("no_answer");
  ASSERT_TRUE(waitFor([&] { return !f.lists.progress()[0].last_error.empty(); }));
  EXPECT_EQ(f.lists.progress()[0].pending, 9u) << "only the three cards answered before the failure count as sent";
  // After the back-off the step is queued again behind the three still on
  // the line; their answers, coming first, are not taken for its own.
  ASSERT_TRUE(waitFor([&] { return line.queued() == 4; }));
  for (int i = 0; i < 3; ++i) line.answer();
  EXPECT_EQ(f.lists.progress()[0].pending, 9u);
  // Tried again after the back-off, answered in full: in sync with every card.
  ASSERT_TRUE(waitFor([&] {
    if (line.queued() > 0) line.answer();
    return f.lists.progress()[0].inSync();
  }));
  EXPECT_EQ(line.cards(), 12u);
  sync.stop();
}

// A terminal unassigned and assigned again while a failed step's commands
// are still on the line: their outcomes do not count for the new step (its
// clearing), which would then be taken as done without having gone out.
TEST(ListSync, AnOldStepsOutcomesNeverCountForTheStepOfANewAssignment) {
  Fixture f;
  DeferredLine line;
  ListSync sync{f.lists, [&](const std::string&, CommandRequest r, ListSync::Done d) { line.submit(std::move(r), d); },
                [](const std::string&, int) { return int64_t{0}; }, ListSync::Options{100ms, 400ms, 64, 50ms, 4}};
  std::vector<Card> cards;
  for (int i = 1; i <= 12; ++i) cards.push_back(card(i));
  f.lists.put(ListKind::Cards, "staff", nullptr, &cards);
  f.lists.assign("l1", 1, ListKind::Cards, "staff");
  sync.start();
  ASSERT_TRUE(waitFor([&] {
    if (line.head() == "baInsereCartao") return true;
    if (line.queued() > 0) line.answer();
    return false;
  }));
  line.answer();
  ASSERT_TRUE(waitFor([&] { return line.queued() == 4; }));
  line.answer("no_answer");  // the step fails; three of it stay queued
  ASSERT_TRUE(waitFor([&] { return !f.lists.progress()[0].last_error.empty(); }));
  ASSERT_EQ(line.queued(), 3u);
  // Moved off the list and back (two calls of the API), before the line
  // has sent what is left of the old step.
  f.lists.unassign("l1", 1, ListKind::Cards);
  std::this_thread::sleep_for(200ms);
  f.lists.assign("l1", 1, ListKind::Cards, "staff");
  ASSERT_TRUE(waitFor([&] { return line.queued() == 4; })) << line.queued();
  // The three old ones are answered; then the terminal goes silent for the
  // new step's own commands (the clear) once, and answers everything after.
  for (int i = 0; i < 3; ++i) line.answer();
  bool clearAnswered = false;
  int silent = 0;
  ASSERT_TRUE(waitFor([&] {
    if (line.queued() > 0) {
      const std::string m = line.head();
      const bool isClear = m == "rtLimpaListaControle" || m == "baLimpaProgramacao";
      if (isClear && silent < 2) {
        ++silent;
        line.answer("no_answer");
      } else {
        if (isClear) clearAnswered = true;
        line.answer();
      }
    }
    return !f.lists.progress().empty() && f.lists.progress()[0].inSync();
  }));
  EXPECT_TRUE(clearAnswered) << "in sync, but the terminal's old list was never cleared: the clear step was "
                                "counted done from the old step's outcomes";
  sync.stop();
}

// The same statements on PostgreSQL, which types them on its own.
TEST(PostgresServer, CardListsKeepTheirVersionsAndReachTheirTerminals) {
  if (!pgServer()) GTEST_SKIP() << "no server in VORND_TEST_PG_CONNINFO";
  {
    Fixture f(true);
    versionsAndSealing(f);
  }
  {
    SyncFixture f(true);
    threeTerminalsOneDown(f);
  }
  SyncFixture f(true);
  resetTerminal(f);
}

}  // namespace
}  // namespace vornd
