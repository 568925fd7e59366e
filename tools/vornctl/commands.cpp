/*
 * Registers the command line's subcommands from one table, whose order is the order in which CLI11
 * receives them. Each table entry holds either a device command's row with its parameter
 * descriptions or a function that does its own registration, and addCommands walks the table once,
 * creating a parent such as "cards" when its first child comes up. Nothing is executed at that
 * point: the registered callbacks run during parsing and fill in the shared plan, so the plan must
 * outlive the parse. The name maps at the top turn the words a user types into the protocol
 * library's constants, and one of them is also read backwards to word a confirmation question.
 */
#include "commands.hpp"

#include <map>
#include <string>

#include "commands/field_digits.hpp"
#include "demo.hpp"
#include "fields.hpp"
#include "row_command.hpp"
#include "subcommands.hpp"

namespace vornctl {

namespace {

// The keys are what a user types, so they are part of the command-line interface. The beep row
// repeats them in its help text and uses "attention" as its default: renaming a key means changing
// the row as well.
const std::map<std::string, int> BeepPatterns{{"released", vorn::AcessoLiberado}, {"denied", vorn::AcessoNegado},
                                              {"attention", vorn::Atencao},       {"alarm", vorn::Alarme},
                                              {"read-ok", vorn::LeituraOK},       {"silence", vorn::Silencio}};
// Shared by two rows, "actuator" and "actuation", so a name added or changed here takes effect in
// both. The help of "actuator" spells out only some of the names.
const std::map<std::string, int> Actuators{{"none", vorn::SemAcionamento},
                                           {"lock", vorn::FechaduraSemSensor},
                                           {"lock-sensor", vorn::FechaduraComSensor},
                                           {"turnstile-in", vorn::CatracaDeEntrada},
                                           {"turnstile-out", vorn::CatracaDeSaida},
                                           {"turnstile-both-sensor", vorn::CatracaBidirecionalDepSensor},
                                           {"turnstile-free", vorn::CatracaEntradaSaidaLivre},
                                           {"turnstile-both", vorn::CatracaBidirecionalIndepSensor},
                                           {"safe-3-readers", vorn::CatracaCofre3Leitores},
                                           {"safe-2-readers", vorn::CatracaCofre2Leitores},
                                           {"double-lock", vorn::FechaduraDuplaSemSensor}};
// Read in both directions: the "clear" row goes from name to value, and listName goes from value
// back to name for the question it asks.
const std::map<std::string, int> Lists{{"all", vorn::Todas},
                                       {"cards-codes", vorn::CartoesCodAlternativo},
                                       {"codes", vorn::CodAlternativo},
                                       {"holidays", vorn::Feriados},
                                       {"shifts", vorn::Turnos},
                                       {"schedules", vorn::Jornadas},
                                       {"messages", vorn::MensagensFuncoes},
                                       {"sirens", vorn::Sirene}};
// One map serves both --entry and --exit of "params", each of which defaults to "list".
const std::map<std::string, int> Policies{{"all", vorn::LiberaTodosCartoes},
                                          {"none", vorn::BloqueiaTodosCartoes},
                                          {"list", vorn::ConsultaListaCartao},
                                          {"list-password", vorn::ConsultaListaCartaoSenha}};
const std::map<std::string, int> SirenTypes{
    {"internal", vorn::Interno}, {"external", vorn::Externo}, {"auxiliary", vorn::Auxiliar}};
// Used for both sides of "violation", entrance and exit, with "none" as the default of each.
const std::map<std::string, int> Violations{{"none", vorn::NaoSinaliza},
                                            {"buzzer", vorn::SonoroInterno},
                                            {"siren", vorn::AcionamentoSirene},
                                            {"both", vorn::SonoroInternoSirene}};
const std::map<std::string, int> KeypadMasks{
    {"none", vorn::SemMascara}, {"zeros", vorn::ZerosEsquerda}, {"password", vorn::Senha}};
using vorn::commands::ActuationTimeDigits;
using vorn::commands::AlternateCodeDigits;
using vorn::commands::CardDigits;

}  // namespace

// The bounds are inclusive: 0 and 32 pass, 33 is refused while parsing. CLI11 writes the number
// through the reference during the parse, so the int must still exist then, not just while this
// function runs.
void clockArgument(CLI::App* c, int& clock) {
  c->add_option("clock", clock, "Clock address, 0 to 32")->required()->check(CLI::Range(0, 32));
}
// Only the text is checked and stored here, so "1-4" stays "1-4" and the command expands it when
// it runs, as collect does with addresses(). The string must outlive the parse, which is why
// collect keeps its options in a shared_ptr.
void clocksArgument(CLI::App* c, std::string& clocks) {
  c->add_option("clocks", clocks, "Clock addresses, 0 to 32: 5, 1,2 or 1-4")->required()->check(Addresses());
}

namespace {

// Sets the plan's offline function rather than its work function, so the demonstration needs no
// line. The callback keeps a reference to the plan.
void addDemo(CLI::App* demo, Plan& plan, const Globals&) {
  demo->callback([&plan] { plan.offline = [] { return runDemo(); }; });
}

// The number is appended directly, so the question must end in a space: "empty the control list of
// clock " with 5 gives "empty the control list of clock 5".
std::string confirmClock(const char* question, int clock) { return question + std::to_string(clock); }

// A linear search by value, since the map is keyed by name. If two names ever shared a value, the
// alphabetically first would be returned. A value without a name comes back as its digits, so the
// question can still be worded.
std::string listName(int32_t list) {
  for (const auto& [n, v] : Lists)
    if (v == list) return n;
  return std::to_string(list);
}

// --- The subcommands, in the order --help lists them ------------------------------------

struct Parent {
  const char* name;
  const char* help;
};
// An entry's parent must match one of these names exactly, as addCommands takes the help text from
// here. The order of this array does not decide the order of registration: a parent is added when
// the first entry naming it is reached.
const Parent Parents[] = {{"buffer", "Manage a terminal's record buffer"},
                          {"clock", "Set terminals' clocks"},
                          {"cards", "Add, remove or clear cards"},
                          {"codes", "Add or remove alternate codes"},
                          {"holidays", "Send holidays to terminals"}};

// A subcommand: one command from its row, or one written out above.
struct Entry {
  using Custom = void (*)(CLI::App* sub, Plan& plan, const Globals& g);
  // The type of the fourth argument picks the constructor: a braced row comes here and leaves
  // custom null, while a function name such as addScan takes the other one.
  Entry(const char* p, const char* n, const char* h, RowCommand c)
      : parent(p), name(n), help(h), command(std::move(c)) {}
  Entry(const char* p, const char* n, const char* h, Custom c) : parent(p), name(n), help(h), custom(c) {}

  const char* parent;  // one of Parents, or nullptr at the top
  const char* name;
  const char* help;
  // Left default-constructed in an entry that has a custom function, and not used for it.
  RowCommand command;
  // Doubles as the switch between the two kinds of entry: null means the row is registered
  // instead.
  Custom custom = nullptr;
};

// The table is built on the first call and kept for the rest of the program, so the returned
// reference stays valid. In a row, empty braces hold the place of parts that are not needed, so
// that a later one lands in its position: a function taking the clock and the values words the
// confirmation question, and one taking only the values checks them and throws a Failure to
// refuse.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> e = {
      // Lines and status.
      {nullptr, "demo", "Run a guided demonstration against simulated terminals", addDemo},
      {nullptr, "scan", "Ask a range of addresses for their status; exit 3 if none answers", addScan},
      {nullptr, "status", "Ask one terminal for its status", {VORNCTL_ROW(baSolicitaStatus)}},
      // Records.
      {nullptr, "collect", "Collect every record of one or more terminals", addCollect},
      {nullptr, "export", "Convert collected JSON lines to a spreadsheet workbook (xlsx) or CSV", addExport},
      {"buffer",
       "clear",
       "Clear the record buffer (asks first on a terminal)",
       {VORNCTL_ROW(baLimpaBufferColeta),
        {},
        {},
        [](int clock, const Values&) { return confirmClock("delete every record in the buffer of clock ", clock); }}},
      {"buffer", "save", "Save the collection pointer", {VORNCTL_ROW(baSalvaPonteiroColeta)}},
      {"buffer", "restore", "Restore the saved collection pointer", {VORNCTL_ROW(baRestauraPonteiroColeta)}},
      {"buffer", "backup", "Start a backup", {VORNCTL_ROW(baIniciaBackUp)}},
      // Clock, display, release, signals, parameters.
      {"clock", "set", "Set the clock to now or to --at", addClockSet},
      {nullptr,
       "message",
       "Show a text on a terminal's display",
       {VORNCTL_ROW(rtEnviaMsg), {text("text", "Up to 16 characters")}}},
      {nullptr, "release", "Order or refuse a release", addRelease},
      {nullptr,
       "beep",
       "Make a terminal beep",
       {VORNCTL_ROW(rtEnviaSinalSonoro),
        {choice("--pattern", "released, denied, attention, alarm, read-ok or silence", BeepPatterns, "attention")}}},
      {nullptr,
       "keypad",
       "Ask a terminal to read its keypad",
       {VORNCTL_ROW(rtLerTeclado),
        {number("--digits", "Number of digits, 1 to 16", 1, 16, "4"),
         flag("--enter", "The entry ends with Enter", vorn::FinalizadorEnter, vorn::SemFinalizador),
         choice("--mask", "none, zeros or password", KeypadMasks, "none")},
        {1, 2, 0}}},
      {nullptr,
       "params",
       "Set a terminal's access parameters",
       {VORNCTL_ROW(rtParametros),
        {choice("--entry", "Entry policy: all, none, list, list-password", Policies, "list"),
         choice("--exit", "Exit policy: all, none, list, list-password", Policies, "list"),
         flag("--password-query", "Allow queries by password", vorn::Habilitada, vorn::Desabilitada),
         flag("--master-query", "Allow queries by master card", vorn::Habilitada, vorn::Desabilitada),
         flag("--blocklist", "The local list lists blocked cards", vorn::ListaBloqueios, vorn::ListaPermissoes),
         number("--card-digits", "Digits of a card, 1 to 16", 1, 16, "16")}}},
      {nullptr,
       "violation",
       "Set how a terminal signals a violation",
       {VORNCTL_ROW(rtTipoViolacao),
        {choice("--entry", "Entrance side: none, buzzer, siren or both (0 to 3)", Violations, "none"),
         choice("--exit", "Exit side: none, buzzer, siren or both (0 to 3)", Violations, "none")}}},
      {nullptr,
       "actuator",
       "Tell a terminal which actuator it drives (online)",
       {VORNCTL_ROW(rtTipoAcionamento),
        {choice("type", "none, lock, lock-sensor, turnstile-in, ... or its number", Actuators)}}},
      // Cards and codes.
      {"cards", "add", "Add a card: online with a password, else programmed", addCardsAdd},
      {"cards", "remove", "Remove a card", addCardsRemove},
      {"cards",
       "clear",
       "Empty the control list (asks first on a terminal)",
       {VORNCTL_ROW(rtLimpaListaControle),
        {},
        {},
        [](int clock, const Values&) { return confirmClock("empty the control list of clock ", clock); }}},
      {"codes",
       "add",
       "Tie an alternate code to a card",
       {VORNCTL_ROW(baInsereCodAlternativo),
        {digits("code", "Alternate code, 6 digits", AlternateCodeDigits),
         digits("card", "Card number, 16 digits", CardDigits)}}},
      {"codes",
       "remove",
       "Remove an alternate code",
       {VORNCTL_ROW(baRetiraCodAlternativo), {digits("code", "Alternate code, 6 digits", AlternateCodeDigits)}}},
      // Schedules.
      {"holidays", "send", "Send a holiday list (up to 30 DD/MM) to terminals", addHolidaysSend},
      {nullptr,
       "shift",
       "Program a shift: up to four windows HH:MM-HH:MM",
       {VORNCTL_ROW(baAlteraTurno),
        {number("code", "Shift code, 0 to 99", 0, 99), windows("windows", "One to four windows, as 08:00-12:00")}}},
      {nullptr,
       "schedule",
       "Program a working-day schedule: a code for each day, Monday to Sunday",
       {VORNCTL_ROW(baAlteraJornada),
        {number("code", "Schedule code, 0 to 99", 0, 99),
         sevenNumbers("days", "Seven shift codes, 0 to 99, Monday to Sunday", 0, 99)}}},
      {nullptr,
       "siren",
       "Program a siren entry",
       {VORNCTL_ROW(baProgramaSirene),
        {number("code", "Entry code, 0 to 99", 0, 99), hourMinute("time", "HH:MM"),
         choice("--type", "internal, external or auxiliary", SirenTypes, "internal"),
         number("--duration", "How long it rings, 1 to 99", 1, 99, "5"),
         weekdays("--days", "Days it rings, one or more of mon,tue,wed,thu,fri,sat,sun", "mon,tue,wed,thu,fri")}}},
      {nullptr,
       "counter",
       "Program the access counter's time of day",
       {VORNCTL_ROW(baProgramaContadorAcesso), {hourMinute("time", "HH:MM")}}},
      {nullptr,
       "dst",
       "Program the daylight-saving period",
       {VORNCTL_ROW(baProgramaHorarioVerao),
        {dayMonth("start", "First day, DD/MM"), dayMonth("end", "Last day, DD/MM")},
        {},
        {},
        [](const Values& v) {
          // Each date supplies two values, so start is v[0] and v[1], end is v[2] and v[3]. Both
          // pairs must match to be refused: 15/02 to 15/02 is, while 15/10 to 15/02 shares only
          // the day and passes. A start later in the year than the end is therefore accepted, as a
          // period running over New Year needs.
          if (v[0] == v[2] && v[1] == v[3])
            throw Failure{ExitBadArguments, "start and end: the period begins and ends on one day"};
        }}},
      // Messages, actuation, sampling, clearing.
      {nullptr,
       "program-message",
       "Store a display message in a terminal",
       {VORNCTL_ROW(baProgramaMsg),
        {messageNumber("number", "Message number, 0 to 21 or 80 to 99"), text("text", "Up to 16 characters")}}},
      {nullptr,
       "actuation",
       "Program how a terminal drives its actuator",
       {VORNCTL_ROW(baProgramaAcionamento),
        {choice("type", "Actuator type name or number", Actuators),
         digits("time", "Actuation time, 4 digits", ActuationTimeDigits)}}},
      {nullptr,
       "sampling",
       "Program a terminal's sampling value",
       {VORNCTL_ROW(baProgramaAmostragem), {number("value", "0 to 255", 0, 255)}}},
      {nullptr,
       "clear",
       "Clear a programmed list (asks first on a terminal)",
       {VORNCTL_ROW(baLimpaProgramacao),
        {choice("list", "all, cards-codes, codes, holidays, shifts, schedules, messages, sirens", Lists)},
        {},
        [](int clock, const Values& v) {
          // v[0] is the row's only parameter, already turned into its number, and std::get throws
          // if it holds another type. Choosing "holidays" for clock 5 gives "clear the holidays
          // list of clock 5".
          return "clear the " + listName(std::get<int32_t>(v[0])) + " list of clock " + std::to_string(clock);
        }}},
  };
  return e;
}

}  // namespace

void addCommands(CLI::App& app, Plan& plan, const Globals& g) {
  // Remembers the parents created so far, keyed by text, so that entries with equal parent names
  // meet under one subcommand even if their string literals have different addresses.
  std::map<std::string, CLI::App*> parents;
  for (const auto& e : entries()) {
    CLI::App* at = &app;
    std::string path = e.name;
    if (e.parent) {
      // A reference to the map's slot, which operator[] creates as null on first use. Assigning to
      // p below therefore records the new parent: "buffer" is created for its first entry, and the
      // next three find it here.
      auto& p = parents[e.parent];
      if (!p) {
        // The string_view makes this a comparison of characters, where two plain pointers would
        // compare addresses. Without a match p stays null and the call after the loop would go
        // through it, so a new parent name has to be added to Parents first.
        for (const auto& known : Parents)
          if (std::string_view(known.name) == e.parent) p = app.add_subcommand(known.name, known.help);
        // Makes a parent given alone, such as "buffer", a parse error instead of a command that
        // does nothing.
        p->require_subcommand(1);
      }
      at = p;
      // The full path tells apart commands with the same last word: "buffer clear", "cards clear"
      // and the top-level "clear".
      path = std::string(e.parent) + " " + e.name;
    }
    auto* sub = at->add_subcommand(e.name, e.help);
    // A custom function receives the globals too and adds its own options and callback. A row
    // command gets the path and its table row instead.
    if (e.custom) e.custom(sub, plan, g);
    else addRowCommand(sub, path, plan, e.command);
  }
}

}  // namespace vornctl
