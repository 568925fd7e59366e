// The programming and online subcommands that are more than one command's
// row: a clock set to many terminals, a release with its password, cards
// added online or programmed, the holiday list.

#include <map>
#include <memory>
#include <optional>

#include "commands/field_digits.hpp"
#include "commands/secret_bytes.hpp"
#include "fields.hpp"
#include "subcommands.hpp"

namespace vornctl {

namespace {

using vorn::commands::CardDigits;

// The words accepted by --direction and the library values they stand for. Choice puts the number
// in the option's variable, so later code compares and casts numbers, not words.
const std::map<std::string, int> Directions{
    {"none", vorn::NaoLibera}, {"in", vorn::LiberaEntrada}, {"out", vorn::LiberaSaida}, {"both", vorn::LiberaAmbos}};
const std::map<std::string, int> ReleaseKinds{{"deny", vorn::NaoLiberaAcesso},
                                              {"allow", vorn::LiberaAcesso},
                                              {"password", vorn::LiberaAcessoComSenha},
                                              {"card", vorn::LiberaAcessoRespNumCartao}};

}  // namespace

// To each clock of a list, online or programmed.
void addClockSet(CLI::App* set, Plan& plan, const Globals&) {
  // With nothing but the clocks given, `at` stays empty, which stands for "now", and the command
  // is the programmed one.
  struct ClockSet {
    std::string clocks, at;
    bool online = false;
  };
  // CLI11 writes into these fields while parsing, and the stored work reads them after this
  // function has returned. The callback and the work each hold a copy of the shared pointer, so
  // the fields outlive both steps.
  auto cs = std::make_shared<ClockSet>();
  clocksArgument(set, cs->clocks);
  set->add_option("--at", cs->at, "The instant, as 2024-05-01 08:00:00 (default: now)")->check(Instant());
  set->add_flag("--online", cs->online, "Send it as an online command");
  // Runs during parsing and only stores the work. run() calls that work later with a Session, so
  // parsing alone sends nothing.
  set->callback([&plan, cs] {
    plan.work = [cs](Session& s) {
      int worstCode = ExitDone;
      std::optional<vorn::DataHora> data;
      // Converted once, before the loop, so a given instant is the same for the whole list. The
      // dereference relies on the Instant() check having accepted the text at parse time. Left
      // out, `data` stays empty and the library gets no instant.
      if (!cs->at.empty()) data = vorn::DataHora{*instant(cs->at)};
      // Through vornd, an instant left out is vornd's present time.
      nlohmann::json at = cs->at.empty() ? nlohmann::json() : nlohmann::json(cs->at);
      // A bad code returned for one clock does not end the loop: the rest of the list is still
      // tried, and worst() folds the codes into the single one returned.
      for (int r : addresses(cs->clocks))
        worstCode = worst(worstCode,
                          s.command("clock set", r,
                                    {cs->online ? "rtAtualizaData" : "baAtualizaData", {at}, [&](vorn::cVornDll& line) {
                                       // The flag that picks the command's name above also picks
                                       // the call here. The two must stay paired, or the name
                                       // given would not be that of the command sent.
                                       cs->online ? line.rtAtualizaData(r, data) : line.baAtualizaData(r, data);
                                     }}));
      return worstCode;
    };
  });
}

// Optional arguments that go together, and a password.
void addRelease(CLI::App* release, Plan& plan, const Globals& g) {
  // Without options this is a release of kind "allow" with direction "none", as the default_str
  // texts below tell the user. Those texts are needed because the variables hold numbers, not
  // words.
  struct Release {
    int clock = 0;
    int kind = vorn::LiberaAcesso, direction = vorn::NaoLibera;
    PasswordSource password;
    std::string card;
  };
  auto rel = std::make_shared<Release>();
  clockArgument(release, rel->clock);
  release->add_option("--kind", rel->kind, "deny, allow, password (needs a password) or card (needs --card)")
      ->transform(Choice(ReleaseKinds))
      ->default_str("allow");
  addPasswordOptions(release, rel->password, "(with --kind password)");
  release->add_option("--card", rel->card, "Card number, 16 digits (with --kind card)")->check(Digits(CardDigits));
  release->add_option("--direction", rel->direction, "none, in, out or both")
      ->transform(Choice(Directions))
      ->default_str("none");
  // These checks depend on several options together, so they wait until all are parsed. A Failure
  // thrown here leaves app.parse(), and run() reports it before a device is opened.
  release->callback([&plan, &g, rel] {
    if (rel->kind == vorn::LiberaAcessoComSenha && !rel->password.given())
      throw Failure{ExitBadArguments,
                    "--kind password needs a password: --password-file, --password-env, "
                    "--ask-password or --password"};
    // The reverse of the check above: a password with another kind is refused, not silently
    // dropped. The card gets the same pair of checks, so --card with the default kind "allow" also
    // ends here as bad arguments.
    if (rel->kind != vorn::LiberaAcessoComSenha && rel->password.given())
      throw Failure{ExitBadArguments, "a password goes only with --kind password"};
    if (rel->kind == vorn::LiberaAcessoRespNumCartao && rel->card.empty())
      throw Failure{ExitBadArguments, "--kind card needs --card (16 digits)"};
    if (rel->kind != vorn::LiberaAcessoRespNumCartao && !rel->card.empty())
      throw Failure{ExitBadArguments, "--card goes only with --kind card: this kind sends no card"};
    std::optional<std::string> password;
    // Read while parsing, not in the work, so that a prompt or a malformed password comes before
    // the line is opened. The work captures its own copy of the result.
    if (rel->kind == vorn::LiberaAcessoComSenha) password = readPassword(rel->password, g);
    plan.work = [rel, password](Session& s) {
      std::vector<std::size_t> mask;
      // The positions depend on whether a direction other than "none" was chosen, so that is
      // passed on. For the kinds without a password the mask stays empty.
      if (password) mask = vorn::commands::secretBytesOfPasswordRelease(rel->direction != vorn::NaoLibera);
      auto card = rel->card.empty() ? std::nullopt : std::optional(rel->card);
      // An absent value becomes a JSON null and still takes its place. The argument list therefore
      // has four entries for every kind, and the direction is always the fourth.
      auto orNull = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); };
      return s.command("release", rel->clock,
                       {"rtEnviaLiberacao",
                        {rel->kind, orNull(password), orNull(card), rel->direction},
                        [&](vorn::cVornDll& line) {
                          line.rtEnviaLiberacao(rel->clock, static_cast<vorn::EnTipoLiberacao>(rel->kind), password,
                                                card, static_cast<vorn::EnDirecao>(rel->direction));
                        }},
                       mask);
    };
  });
}

// Online with a password, programmed without.
void addCardsAdd(CLI::App* add, Plan& plan, const Globals& g) {
  // The defaults of limit, message and schedule serve the programmed card only. The online insert
  // sends just the card and the password.
  struct Add {
    int clock = 0, limit = vorn::AcessoLivre, message = 0, schedule = 0;
    std::string card;
    PasswordSource password;
  };
  auto o = std::make_shared<Add>();
  clockArgument(add, o->clock);
  add->add_option("card", o->card, "Card number, 16 digits")->required()->check(Digits(CardDigits));
  addPasswordOptions(add, o->password, "(an online insert into the control list)");
  // The option pointers are kept because the values cannot show whether the user typed them:
  // --message 0 leaves the same 0 as no option at all, but its count() is 1.
  auto limit = add->add_option("--limit", o->limit, "Accesses allowed, 0 to 9 (9: free)")
                   ->check(CLI::Range(0, 9))
                   ->capture_default_str();
  auto message = add->add_option("--message", o->message, "Message number, 0 to 15")
                     ->check(CLI::Range(0, 15))
                     ->capture_default_str();
  auto schedule = add->add_option("--schedule", o->schedule, "Working-day schedule code, 0 to 99")
                      ->check(CLI::Range(0, 99))
                      ->capture_default_str();
  add->callback([&plan, &g, o, limit, message, schedule] {
    std::optional<std::string> password;
    // A password is what selects the online insert; there is no flag for it. Options that insert
    // cannot carry are refused here, so the user does not believe they took effect.
    if (o->password.given()) {
      if (limit->count() || message->count() || schedule->count())
        throw Failure{ExitBadArguments,
                      "--limit, --message and --schedule go with a programmed card, "
                      "not with an online insert (a password)"};
      password = readPassword(o->password, g);
    }
    plan.work = [o, password](Session& s) {
      // Tests the password read at parse time, not the options again. The online branch also
      // passes the positions of its secret bytes; the programmed one below has no password and
      // passes none.
      if (password)
        return s.command("cards add", o->clock,
                         {"rtInsereCartao",
                          {o->card, *password},
                          [&](vorn::cVornDll& line) { line.rtInsereCartao(o->clock, o->card, *password); }},
                         vorn::commands::secretBytesOfCardInsert());
      return s.command("cards add", o->clock,
                       {"baInsereCartao", {o->card, o->limit, o->message, o->schedule}, [&](vorn::cVornDll& line) {
                          line.baInsereCartao(o->clock, o->card, static_cast<vorn::EnLimite>(o->limit), o->message,
                                              o->schedule);
                        }});
    };
  });
}

// Online or programmed.
void addCardsRemove(CLI::App* remove, Plan& plan, const Globals&) {
  struct Remove {
    int clock = 0;
    std::string card;
    bool online = false;
  };
  auto r = std::make_shared<Remove>();
  clockArgument(remove, r->clock);
  remove->add_option("card", r->card, "Card number, 16 digits")->required()->check(Digits(CardDigits));
  remove->add_flag("--online", r->online, "Send it as an online command");
  remove->callback([&plan, r] {
    plan.work = [r](Session& s) {
      // One flag selects both the name and the library call, rt for online and ba for programmed,
      // so change the two together.
      return s.command("cards remove", r->clock,
                       {r->online ? "rtRetiraCartao" : "baRetiraCartao", {r->card}, [&](vorn::cVornDll& line) {
                          r->online ? line.rtRetiraCartao(r->clock, r->card) : line.baRetiraCartao(r->clock, r->card);
                        }});
    };
  });
}

// The list is built in the instance, then sent to each clock.
void addHolidaysSend(CLI::App* send, Plan& plan, const Globals&) {
  struct Holidays {
    std::string clocks;
    std::vector<std::string> dates;
    bool clear = false;
  };
  auto h = std::make_shared<Holidays>();
  clocksArgument(send, h->clocks);
  // DayMonth() checks each date by itself. The number of dates is checked in the callback, once
  // the whole list is known.
  send->add_option("dates", h->dates, "Holidays as DD/MM, up to 30")->check(DayMonth());
  send->add_flag("--clear", h->clear, "Send an empty list, which clears the terminal's holidays");
  send->callback([&plan, h] {
    // An empty list would wipe the terminal's holidays, so forgetting the dates must not send one:
    // it has to be asked for with --clear.
    if (h->dates.empty() && !h->clear)
      throw Failure{ExitBadArguments, "no dates given: give up to 30 DD/MM, or --clear to send an empty list"};
    if (!h->dates.empty() && h->clear) throw Failure{ExitBadArguments, "--clear takes no dates"};
    if (h->dates.size() > 30)
      throw Failure{ExitBadArguments, "dates: " + std::to_string(h->dates.size()) + " given, a terminal takes 1 to 30"};
    plan.work = [h](Session& s) {
      // The list is kept in the instance; vornd's is given with the command.
      nlohmann::json list = nlohmann::json::array();
      // IncluiFeriado adds to what the instance already holds, so the list is emptied first. With
      // --clear nothing is added afterwards, and the empty list is what goes out. A remote session
      // skips the local instance.
      if (!s.remote()) s.line().ResetaFeriados();
      for (const auto& d : h->dates) {
        // Dereferenced without a test because the DayMonth() check has already accepted each date.
        // "25/12" gives day 25 and month 12.
        auto [day, month] = *dayMonth(d);
        if (s.remote()) list.push_back({{"Dia", day}, {"Mes", month}});
        else s.line().IncluiFeriado(day, month);
      }
      int worstCode = ExitDone;
      // The list is complete before the first send, so the clocks all get the same one. In a local
      // session `list` stays an empty array and the lambda sends what the instance holds.
      for (int r : addresses(h->clocks))
        worstCode = worst(worstCode, s.command("holidays send", r,
                                               {"baAtualizaFeriados",
                                                {},
                                                [r](vorn::cVornDll& line) { line.baAtualizaFeriados(r); },
                                                {{"Feriados", list}}}));
      return worstCode;
    };
  });
}

}  // namespace vornctl
