#include "commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <vorn/collection.hpp>

#include "commands/secret_bytes.hpp"
#include "demo.hpp"
#include "fields.hpp"
#include "records.hpp"

namespace vornctl {

namespace {

const std::map<std::string, int> BeepPatterns{{"released", vorn::AcessoLiberado}, {"denied", vorn::AcessoNegado},
                                              {"attention", vorn::Atencao},       {"alarm", vorn::Alarme},
                                              {"read-ok", vorn::LeituraOK},       {"silence", vorn::Silencio}};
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
const std::map<std::string, int> Lists{{"all", vorn::Todas},          {"cards-codes", vorn::CartoesCodAlternativo},
                                       {"codes", vorn::CodAlternativo}, {"holidays", vorn::Feriados},
                                       {"shifts", vorn::Turnos},        {"schedules", vorn::Jornadas},
                                       {"messages", vorn::MensagensFuncoes}, {"sirens", vorn::Sirene}};
const std::map<std::string, int> Policies{{"all", vorn::LiberaTodosCartoes},
                                          {"none", vorn::BloqueiaTodosCartoes},
                                          {"list", vorn::ConsultaListaCartao},
                                          {"list-password", vorn::ConsultaListaCartaoSenha}};
const std::map<std::string, int> Directions{{"none", vorn::NaoLibera}, {"in", vorn::LiberaEntrada},
                                            {"out", vorn::LiberaSaida}, {"both", vorn::LiberaAmbos}};
const std::map<std::string, int> ReleaseKinds{{"deny", vorn::NaoLiberaAcesso},
                                              {"allow", vorn::LiberaAcesso},
                                              {"password", vorn::LiberaAcessoComSenha},
                                              {"card", vorn::LiberaAcessoRespNumCartao}};
const std::map<std::string, int> SirenTypes{{"internal", vorn::Interno}, {"external", vorn::Externo},
                                            {"auxiliary", vorn::Auxiliar}};
const std::map<std::string, int> Violations{{"none", vorn::NaoSinaliza}, {"buzzer", vorn::SonoroInterno},
                                            {"siren", vorn::AcionamentoSirene}, {"both", vorn::SonoroInternoSirene}};
const std::map<std::string, int> KeypadMasks{{"none", vorn::SemMascara}, {"zeros", vorn::ZerosEsquerda},
                                             {"password", vorn::Senha}};

constexpr std::size_t CardDigits = 16, CodeDigits = 6, PasswordDigits = 6, ActuationDigits = 4;

void clockArgument(CLI::App* c, int& clock) {
  c->add_option("clock", clock, "Clock address, 0 to 32")->required()->check(CLI::Range(0, 32));
}
void clocksArgument(CLI::App* c, std::string& clocks) {
  c->add_option("clocks", clocks, "Clock addresses, 0 to 32: 5, 1,2 or 1-4")->required()->check(Addresses());
}

int worst(int a, int b) { return std::max(a, b); }

// --- Collection ------------------------------------------------------------------

struct CollectOptions {
  std::string clocks;
  bool keep = false, remove = false, online = false;
  std::string format = "table", out, layout, statusLayout;
  int checkpoint = 32, retries = 8;
};

// True if `fd` is a regular file that already holds something: an appended
// CSV then gets no second header.
bool holdsData(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The signal that asked the collection to stop, 0 if none. The exchange in
// flight finishes and its record is written first.
std::atomic<bool> stopCollection{false};
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int sig) {
  if (stopSignal == 0) stopSignal = sig;
  stopCollection.store(true);
}

void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &sa, nullptr);
}

// A reader that went away (`collect | head`): seen before the next request
// instead of after a deleting one.
bool readerGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

const char* endName(vorn::CollectionResult::End e) {
  using E = vorn::CollectionResult::End;
  switch (e) {
    case E::Done: return "collected";
    case E::Stopped: return "stopped";
    case E::NoAnswer: return "no-answer";
    case E::Refused: return "refused";
    case E::BufferChanged: return "buffer-changed";
    case E::SinkFailed: return "write-failed";
    case E::LineLost: return "line-lost";
  }
  return "unknown";
}

// Records left in a terminal, from its status when the layout names a
// "left" field.
std::optional<long long> recordsLeft(Session& s, int clock, const std::optional<Layout>& statusLayout) {
  if (!statusLayout) return std::nullopt;
  auto& c = s.line();
  c.baSolicitaStatus(clock);
  auto r = s.result(clock);
  if (r.outcome != Result::Ok || r.reply != "status") return std::nullopt;
  auto d = decode(*statusLayout, r.data);
  for (const auto& [name, v] : d.fields)
    if (name == "left") return std::stoll(v);
  return std::nullopt;
}

// Collects every record of each clock, keeping them (the terminal's pointer
// saved every --checkpoint records, a lost reply read again) or deleting
// them. Each record is one line written with one write() and synced before
// the next request; records go to --out in --format, or to standard output
// (as JSON lines under --json). A stop signal ends the run after the
// exchange in flight, its record written, with 128 + the signal's number.
int collect(Session& s, const CollectOptions& o) {
  const auto clockList = addresses(o.clocks);
  std::optional<Layout> layout, statusLayout;
  if (!o.layout.empty()) layout = parseLayout(o.layout);
  if (!o.statusLayout.empty()) statusLayout = parseLayout(o.statusLayout);
  int fd = STDOUT_FILENO;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{-1};
  if (!o.out.empty()) {
    fd = ::open(o.out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure{ExitBadArguments, "--out: cannot write to " + o.out + ": " + std::strerror(errno)};
    closer.fd = fd;
  }
  const std::string format = o.out.empty() && s.json() ? "jsonl" : o.format;
  RecordFile file(fd, format == "csv" ? RecordFile::Format::Csv
                      : format == "jsonl" ? RecordFile::Format::JsonLines
                                          : RecordFile::Format::Table,
                  layout, !holdsData(fd), true);
  catchStopSignals();
  // Progress only on a terminal, and never on the one the records go to.
  const bool showProgress = ::isatty(STDERR_FILENO) != 0 && !(o.out.empty() && ::isatty(STDOUT_FILENO));
  const bool toPipe = o.out.empty();
  const auto mode = o.remove ? vorn::CollectionMode::Deleting : vorn::CollectionMode::Keeping;
  int worstCode = ExitDone;
  nlohmann::json summary = nlohmann::json::object();
  for (int r : clockList) {
    if (stopCollection || (toPipe && readerGone(fd))) break;
    std::optional<long long> left;
    try {
      left = recordsLeft(s, r, statusLayout);
    } catch (const vorn::DeviceError& e) {
      throw Failure{ExitDevice, e.what()};
    }
    auto show = [&](const vorn::CollectionResult& p) {
      std::cerr << "\rclock " << r << ": " << p.stored << " records collected";
      if (left) std::cerr << ", " << std::max(0LL, *left - static_cast<long long>(p.stored)) << " left";
      std::cerr << std::flush;
    };
    vorn::CollectionOptions co;
    co.checkpointEvery = o.checkpoint;
    co.retries = o.retries;
    if (o.online) co.replyTimeoutMs = 200;
    co.stop = &stopCollection;
    co.progress = [&](const vorn::CollectionResult& p) {
      if (toPipe && readerGone(fd)) {
        if (stopSignal == 0) stopSignal = SIGPIPE;
        stopCollection = true;
      }
      if (showProgress) show(p);
    };
    auto res = vorn::collect(s.line(), r, mode, file, co);
    if (showProgress) {
      show(res);
      std::cerr << "\n";
    }
    using E = vorn::CollectionResult::End;
    std::string ending = endName(res.end);
    if (res.end == E::Done && res.stored == 0) ending = "nothing-to-collect";
    nlohmann::json entry{{"records", res.stored}, {"outcome", ending}};
    if (mode == vorn::CollectionMode::Keeping && res.restores > 0) {
      entry["reread"] = res.reread;
      entry["restores"] = res.restores;
    }
    if (!res.possibleLosses.empty()) {
      nlohmann::json losses = nlohmann::json::array();
      for (const auto& l : res.possibleLosses) losses.push_back(l.index);
      entry["possible_losses"] = losses;
    }
    if (file.gaps(r) > 0) entry["sequence_gaps"] = file.gaps(r);
    summary[std::to_string(r)] = entry;
    if (!res.possibleLosses.empty()) {
      std::cerr << "vornctl: clock " << r << ": " << res.possibleLosses.size()
                << " deleting request(s) got no valid reply: the terminal may have removed a record that was not "
                   "received, after record";
      for (const auto& l : res.possibleLosses) std::cerr << " " << l.index;
      std::cerr << " of this run\n";
    }
    switch (res.end) {
      case E::Done:
      case E::Stopped: break;
      case E::NoAnswer: worstCode = worst(worstCode, ExitNoAnswer); break;
      case E::Refused: worstCode = worst(worstCode, ExitRefused); break;
      case E::LineLost: worstCode = worst(worstCode, ExitDevice); break;
      case E::BufferChanged: worstCode = worst(worstCode, ExitBufferChanged); break;
      case E::SinkFailed: worstCode = worst(worstCode, ExitWrite); break;
    }
    if (res.end != E::Done && res.end != E::Stopped)
      std::cerr << "vornctl: clock " << r << ": " << res.message << " (" << res.stored << " records written)\n";
    if (res.unstored) std::cerr << "vornctl: clock " << r << ": the record not written: " << *res.unstored << "\n";
    if (res.end == E::SinkFailed || res.end == E::LineLost) break;
  }
  if (stopSignal != 0) {
    std::cerr << "vornctl: stopped by SIG" << sigabbrev_np(stopSignal) << "; every record read is written\n";
    worstCode = 128 + stopSignal;
  }
  // The summary goes to standard output under --json, unless its reader is gone.
  if (s.json() && stopSignal != SIGPIPE) std::cout << jsonLine({{"summary", summary}}) << std::endl;
  else if (!s.json())
    for (const auto& [clock, e] : summary.items())
      std::cerr << "clock " << clock << ": " << e["records"].get<uint64_t>() << " records, "
                << e["outcome"].get<std::string>() << "\n";
  return worstCode;
}

// The reply time-out of a scan: a status request (6 bytes) and a status
// reply (6 + 13 bytes, the status of the terminals we know) on the wire at
// the line's speed, and the terminal's turnaround.
int scanTimeoutMs(const LineOptions& line, int marginMs) {
  const double bits = 1 + line.dataBits + (line.parity == "N" ? 0 : 1) + std::stod(line.stopBits);
  const double wireMs = (6 + 19) * bits * 1000.0 / line.baud;
  return static_cast<int>(std::ceil(wireMs)) + marginMs;
}

// One attempt per address with the line's time-out, then an ordinary status
// request to each address that answered.
template <typename Options>
int scanAddresses(Session& s, const LineOptions& line, const Options& o) {
  const int timeout = o.timeoutMs > 0 ? o.timeoutMs : scanTimeoutMs(line, o.marginMs);
  std::vector<int> heard;
  std::map<int, Result> results;
  for (int r = o.from; r <= o.to; ++r) {
    s.line().setNextExchangeOptions({1, timeout});
    s.line().baSolicitaStatus(r);
    auto res = s.result(r);
    if (res.outcome == Result::Ok) heard.push_back(r);
    results[r] = res;
  }
  std::map<int, bool> confirmed;
  for (int r : heard) {
    s.line().baSolicitaStatus(r);
    auto res = s.result(r);
    confirmed[r] = res.outcome == Result::Ok;
    if (confirmed[r]) results[r] = res;
  }
  nlohmann::json table = nlohmann::json::array(), answered = nlohmann::json::array();
  std::string list;
  for (const auto& [r, res] : results) {
    auto j = toJson(res);
    if (confirmed.count(r)) j["confirmed"] = confirmed[r];
    table.push_back(j);
    if (res.outcome == Result::Ok) {
      answered.push_back(r);
      list += (list.empty() ? "" : ", ") + std::to_string(r);
    }
    if (!s.json()) {
      std::cout << "clock " << r << ": " << (res.outcome == Result::Ok ? "answered " + res.data : describe(res));
      if (confirmed.count(r) && !confirmed[r]) std::cout << " (not confirmed by a second status request)";
      std::cout << std::endl;
    }
  }
  const int asked = o.to - o.from + 1;
  if (s.json()) {
    std::cout << jsonLine({{"clocks", table}, {"answered", answered}, {"asked", asked}, {"timeout_ms", timeout}})
              << std::endl;
  } else if (answered.empty()) {
    std::cout << "no terminal answered on addresses " << o.from << " to " << o.to << std::endl;
  } else {
    std::cout << answered.size() << " of " << asked << " addresses answered: " << list << std::endl;
  }
  return answered.empty() ? ExitNoAnswer : ExitDone;
}

// The password typed on the controlling terminal, without echo.
std::string promptPassword() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Failure{ExitBadArguments, "--ask-password needs a terminal; use --password-file or --password-env"};
  termios saved{};
  bool echoing = ::tcgetattr(fd, &saved) == 0;
  if (echoing) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const char prompt[] = "Card password: ";
  (void)!::write(fd, prompt, sizeof prompt - 1);
  std::string password;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n' && c != '\r' && password.size() < 64) password += c;
  (void)!::write(fd, "\n", 1);
  if (echoing) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  return password;
}

}  // namespace

void addPasswordOptions(CLI::App* c, PasswordSource& p, const char* what) {
  auto group = c->add_option_group("password", "Where the password comes from (6 digits)");
  auto v = group->add_option("--password", p.value,
                             std::string("Password ") + what + " (shown by ps and kept in the shell's history: "
                             "prefer the three below)")
               ->check(Digits(PasswordDigits, true));
  auto f = group->add_option("--password-file", p.file, "Read the password from the first line of this file");
  auto e = group->add_option("--password-env", p.env, "Read the password from this environment variable");
  auto a = group->add_flag("--ask-password", p.ask, "Ask for the password on the terminal, without echo");
  v->excludes(f, e, a);
  f->excludes(e, a);
  e->excludes(a);
}

std::string readPassword(const PasswordSource& p) {
  std::string password = p.value;
  const char* option = "--password";
  if (!p.file.empty()) {
    option = "--password-file";
    std::ifstream f(p.file);
    if (!f) throw Failure{ExitBadArguments, "--password-file: cannot read " + p.file + ": " + std::strerror(errno)};
    std::getline(f, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  } else if (!p.env.empty()) {
    option = "--password-env";
    const char* v = std::getenv(p.env.c_str());
    if (!v) throw Failure{ExitBadArguments, "--password-env: the variable " + p.env + " is not set"};
    password = v;
  } else if (p.ask) {
    option = "--ask-password";
    password = promptPassword();
  }
  bool ok = password.size() == PasswordDigits &&
            std::all_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) throw Failure{ExitBadArguments, std::string(option) + ": the password must be exactly 6 digits 0-9"};
  return password;
}

// --- Lines and status --------------------------------------------------------

void addLineCommands(CLI::App& app, Plan& plan, const Globals& g) {
  app.add_subcommand("demo", "Run a guided demonstration against simulated terminals")->callback([&plan] {
    plan.offline = [] { return runDemo(); };
  });

  struct ScanOptions {
    int from = 0, to = 32;
    int timeoutMs = 0;  // 0: worked out from the line
    int marginMs = 30;
  };
  auto scanOpt = std::make_shared<ScanOptions>();
  auto scan = app.add_subcommand("scan", "Ask a range of addresses for their status; exit 3 if none answers");
  scan->add_option("--from", scanOpt->from, "First address, 0 to 32")->check(CLI::Range(0, 32))->capture_default_str();
  scan->add_option("--to", scanOpt->to, "Last address, 0 to 32")->check(CLI::Range(0, 32))->capture_default_str();
  scan->add_option("--timeout", scanOpt->timeoutMs,
                   "Reply time-out of the one attempt per address, 1 to 10000 ms (default: the wire time of a "
                   "status request and reply at the line's speed, plus --margin)")
      ->check(CLI::Range(1, 10000));
  scan->add_option("--margin", scanOpt->marginMs, "The terminal's turnaround allowed for, 0 to 5000 ms")
      ->check(CLI::Range(0, 5000))
      ->capture_default_str();
  scan->callback([&plan, &g, scanOpt] {
    if (scanOpt->from > scanOpt->to)
      throw Failure{ExitBadArguments, "--from " + std::to_string(scanOpt->from) + " is after --to " +
                                           std::to_string(scanOpt->to)};
    plan.work = [&g, scanOpt](Session& s) { return scanAddresses(s, g.line, *scanOpt); };
  });

  auto clock = std::make_shared<int>(0);
  auto status = app.add_subcommand("status", "Ask one terminal for its status");
  clockArgument(status, *clock);
  status->callback([&plan, clock] {
    plan.work = [clock](Session& s) {
      return s.command("status", *clock, [&] { s.line().baSolicitaStatus(*clock); });
    };
  });
}

// --- Records -------------------------------------------------------------------

void addRecordCommands(CLI::App& app, Plan& plan, const Globals& g) {
  auto o = std::make_shared<CollectOptions>();
  auto c = app.add_subcommand("collect", "Collect every record of one or more terminals");
  clocksArgument(c, o->clocks);
  auto del = c->add_flag("--delete", o->remove,
                         "Remove each record from the terminal as it is read. A lost reply then loses the record "
                         "for good (each such exchange is reported); the default keeps the records, saves the "
                         "terminal's pointer and reads again after a lost reply, losing none");
  c->add_flag("--keep", o->keep, "Leave the records in the terminal (the default)")->excludes(del);
  c->add_flag("--online", o->online, "Wait 200 ms for each reply, as the online commands do");
  c->add_option("--checkpoint", o->checkpoint, "Records between two saves of the terminal's pointer, 1 to 10000")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  c->add_option("--retries", o->retries, "Exchanges in a row without an answer before giving up, 1 to 1000")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  auto format = c->add_option("--format", o->format, "table, csv or jsonl (what --out gets; standard output "
                                                     "gets JSON lines under --json)")
                    ->check(CLI::IsMember({"table", "csv", "jsonl"}))
                    ->capture_default_str();
  c->add_option("--out", o->out, "Append the records to this file");
  c->add_option("--layout", o->layout,
                "Name the record's digit fields, e.g. \"seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1\" "
                "(the simulator's); a date and a time give an ISO 8601 timestamp, a \"seq\" field is watched "
                "for gaps. Default: the raw digits")
      ->check(RecordLayout());
  c->add_option("--status-layout", o->statusLayout,
                "The status reply's fields; a \"left\" field shows the records left in the progress, e.g. "
                "\"flags:2 left:4 pointer:4 clock:12 firmware:4\"")
      ->check(RecordLayout());
  c->callback([&plan, &g, o, format] {
    if (g.line.json && o->out.empty() && format->count() > 0 && o->format != "jsonl")
      throw Failure{ExitBadArguments,
                  "--format " + o->format + " with --json needs --out FILE: standard output carries JSON"};
    plan.work = [o](Session& s) { return collect(s, *o); };
  });

  auto buffer = app.add_subcommand("buffer", "Manage a terminal's record buffer");
  buffer->require_subcommand(1);
  struct Action {
    const char* name;
    const char* help;
    void (vorn::cVornDll::*call)(int32_t);
    const char* confirm;
  };
  static const Action actions[] = {
      {"clear", "Clear the record buffer (asks first on a terminal)", &vorn::cVornDll::baLimpaBufferColeta,
       "delete every record in the buffer of clock "},
      {"save", "Save the collection pointer", &vorn::cVornDll::baSalvaPonteiroColeta, nullptr},
      {"restore", "Restore the saved collection pointer", &vorn::cVornDll::baRestauraPonteiroColeta, nullptr},
      {"backup", "Start a backup", &vorn::cVornDll::baIniciaBackUp, nullptr}};
  for (const auto& a : actions) {
    auto clock = std::make_shared<int>(0);
    auto sub = buffer->add_subcommand(a.name, a.help);
    clockArgument(sub, *clock);
    sub->callback([&plan, clock, &a] {
      if (a.confirm) plan.confirm = a.confirm + std::to_string(*clock);
      plan.work = [clock, &a](Session& s) {
        return s.command(std::string("buffer ") + a.name, *clock, [&] { (s.line().*a.call)(*clock); });
      };
    });
  }
}

// --- Clock, display, release, signals, parameters --------------------------------

void addTerminalCommands(CLI::App& app, Plan& plan, const Globals&) {
  struct ClockSet {
    std::string clocks, at;
    bool online = false;
  };
  auto cs = std::make_shared<ClockSet>();
  auto clock = app.add_subcommand("clock", "Set terminals' clocks");
  clock->require_subcommand(1);
  auto set = clock->add_subcommand("set", "Set the clock to now or to --at");
  clocksArgument(set, cs->clocks);
  set->add_option("--at", cs->at, "The instant, as 2024-05-01 08:00:00 (default: now)")->check(Instant());
  set->add_flag("--online", cs->online, "Send it as an online command");
  set->callback([&plan, cs] {
    plan.work = [cs](Session& s) {
      int worstCode = ExitDone;
      std::optional<vorn::DataHora> data;
      if (!cs->at.empty()) data = vorn::DataHora{*instant(cs->at)};
      for (int r : addresses(cs->clocks))
        worstCode = worst(worstCode, s.command("clock set", r, [&] {
          cs->online ? s.line().rtAtualizaData(r, data) : s.line().baAtualizaData(r, data);
        }));
      return worstCode;
    };
  });

  struct Message {
    int clock = 0;
    std::string text;
  };
  auto m = std::make_shared<Message>();
  auto message = app.add_subcommand("message", "Show a text on a terminal's display");
  clockArgument(message, m->clock);
  message->add_option("text", m->text, "Up to 16 characters")->required()->check(DisplayText());
  message->callback([&plan, m] {
    plan.work = [m](Session& s) { return s.command("message", m->clock, [&] { s.line().rtEnviaMsg(m->clock, m->text); }); };
  });

  struct Release {
    int clock = 0;
    int kind = vorn::LiberaAcesso, direction = vorn::NaoLibera;
    PasswordSource password;
    std::string card;
  };
  auto rel = std::make_shared<Release>();
  auto release = app.add_subcommand("release", "Order or refuse a release");
  clockArgument(release, rel->clock);
  release->add_option("--kind", rel->kind, "deny, allow, password (needs a password) or card (needs --card)")
      ->transform(Choice(ReleaseKinds))
      ->default_str("allow");
  addPasswordOptions(release, rel->password, "(with --kind password)");
  release->add_option("--card", rel->card, "Card number, 16 digits (with --kind card)")->check(Digits(CardDigits));
  release->add_option("--direction", rel->direction, "none, in, out or both")
      ->transform(Choice(Directions))
      ->default_str("none");
  release->callback([&plan, rel] {
    if (rel->kind == vorn::LiberaAcessoComSenha && !rel->password.given())
      throw Failure{ExitBadArguments, "--kind password needs a password: --password-file, --password-env, "
                                       "--ask-password or --password"};
    if (rel->kind != vorn::LiberaAcessoComSenha && rel->password.given())
      throw Failure{ExitBadArguments, "a password goes only with --kind password"};
    if (rel->kind == vorn::LiberaAcessoRespNumCartao && rel->card.empty())
      throw Failure{ExitBadArguments, "--kind card needs --card (16 digits)"};
    if (rel->kind != vorn::LiberaAcessoRespNumCartao && !rel->card.empty())
      throw Failure{ExitBadArguments, "--card goes only with --kind card: this kind sends no card"};
    std::optional<std::string> password;
    if (rel->kind == vorn::LiberaAcessoComSenha) password = readPassword(rel->password);
    plan.work = [rel, password](Session& s) {
      std::vector<std::size_t> mask;
      if (password) mask = vorn::comandos::secretBytesOfPasswordRelease(rel->direction != vorn::NaoLibera);
      return s.command(
          "release", rel->clock,
          [&] {
            s.line().rtEnviaLiberacao(rel->clock, static_cast<vorn::EnTipoLiberacao>(rel->kind), password,
                                       rel->card.empty() ? std::nullopt : std::optional(rel->card),
                                       static_cast<vorn::EnDirecao>(rel->direction));
          },
          mask);
    };
  });

  struct Beep {
    int clock = 0, pattern = vorn::Atencao;
  };
  auto b = std::make_shared<Beep>();
  auto beep = app.add_subcommand("beep", "Make a terminal beep");
  clockArgument(beep, b->clock);
  beep->add_option("--pattern", b->pattern, "released, denied, attention, alarm, read-ok or silence")
      ->transform(Choice(BeepPatterns))
      ->default_str("attention");
  beep->callback([&plan, b] {
    plan.work = [b](Session& s) {
      return s.command("beep", b->clock,
                       [&] { s.line().rtEnviaSinalSonoro(b->clock, static_cast<vorn::EnSinalSonoro>(b->pattern)); });
    };
  });

  struct Keypad {
    int clock = 0, digits = 4, mask = vorn::SemMascara;
    bool enter = false;
  };
  auto k = std::make_shared<Keypad>();
  auto keypad = app.add_subcommand("keypad", "Ask a terminal to read its keypad");
  clockArgument(keypad, k->clock);
  keypad->add_option("--digits", k->digits, "Number of digits, 1 to 16")->check(CLI::Range(1, 16))->capture_default_str();
  keypad->add_flag("--enter", k->enter, "The entry ends with Enter");
  keypad->add_option("--mask", k->mask, "none, zeros or password")->transform(Choice(KeypadMasks))->default_str("none");
  keypad->callback([&plan, k] {
    plan.work = [k](Session& s) {
      return s.command("keypad", k->clock, [&] {
        s.line().rtLerTeclado(k->clock, k->enter ? vorn::FinalizadorEnter : vorn::SemFinalizador,
                               static_cast<vorn::EnMascara>(k->mask), k->digits);
      });
    };
  });

  struct Params {
    int clock = 0, entry = vorn::ConsultaListaCartao, exit = vorn::ConsultaListaCartao, cardDigits = 16;
    bool byPassword = false, byMaster = false, blocklist = false;
  };
  auto p = std::make_shared<Params>();
  auto params = app.add_subcommand("params", "Set a terminal's access parameters");
  clockArgument(params, p->clock);
  params->add_option("--entry", p->entry, "Entry policy: all, none, list, list-password")
      ->transform(Choice(Policies))
      ->default_str("list");
  params->add_option("--exit", p->exit, "Exit policy: all, none, list, list-password")
      ->transform(Choice(Policies))
      ->default_str("list");
  params->add_flag("--password-query", p->byPassword, "Allow queries by password");
  params->add_flag("--master-query", p->byMaster, "Allow queries by master card");
  params->add_flag("--blocklist", p->blocklist, "The local list lists blocked cards");
  params->add_option("--card-digits", p->cardDigits, "Digits of a card, 1 to 16")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  params->callback([&plan, p] {
    plan.work = [p](Session& s) {
      return s.command("params", p->clock, [&] {
        s.line().rtParametros(p->clock, static_cast<vorn::EnLibEntradaSaida>(p->entry),
                               static_cast<vorn::EnLibEntradaSaida>(p->exit),
                               p->byPassword ? vorn::Habilitada : vorn::Desabilitada,
                               p->byMaster ? vorn::Habilitada : vorn::Desabilitada,
                               p->blocklist ? vorn::ListaBloqueios : vorn::ListaPermissoes, p->cardDigits);
      });
    };
  });

  struct Violation {
    int clock = 0, entry = 0, exit = 0;
  };
  auto v = std::make_shared<Violation>();
  auto violation = app.add_subcommand("violation", "Set how a terminal signals a violation");
  clockArgument(violation, v->clock);
  violation->add_option("--entry", v->entry, "Entrance side: none, buzzer, siren or both (0 to 3)")
      ->transform(Choice(Violations))
      ->default_str("none");
  violation->add_option("--exit", v->exit, "Exit side: none, buzzer, siren or both (0 to 3)")
      ->transform(Choice(Violations))
      ->default_str("none");
  violation->callback([&plan, v] {
    plan.work = [v](Session& s) {
      return s.command("violation", v->clock, [&] {
        s.line().rtTipoViolacao(v->clock, static_cast<vorn::EnViolacao>(v->entry),
                                 static_cast<vorn::EnViolacao>(v->exit));
      });
    };
  });

  struct Actuator {
    int clock = 0, type = 0;
  };
  auto a = std::make_shared<Actuator>();
  auto actuator = app.add_subcommand("actuator", "Tell a terminal which actuator it drives (online)");
  clockArgument(actuator, a->clock);
  actuator->add_option("type", a->type, "none, lock, lock-sensor, turnstile-in, ... or its number")
      ->required()
      ->transform(Choice(Actuators));
  actuator->callback([&plan, a] {
    plan.work = [a](Session& s) {
      return s.command("actuator", a->clock, [&] {
        s.line().rtTipoAcionamento(a->clock, static_cast<vorn::EnTipoAcionamento>(a->type));
      });
    };
  });
}

// --- Cards and codes -------------------------------------------------------------

void addCardCommands(CLI::App& app, Plan& plan, const Globals&) {
  auto cards = app.add_subcommand("cards", "Add, remove or clear cards");
  cards->require_subcommand(1);

  struct Add {
    int clock = 0, limit = vorn::AcessoLivre, message = 0, schedule = 0;
    std::string card;
    PasswordSource password;
  };
  auto o = std::make_shared<Add>();
  auto add = cards->add_subcommand("add", "Add a card: online with a password, else programmed");
  clockArgument(add, o->clock);
  add->add_option("card", o->card, "Card number, 16 digits")->required()->check(Digits(CardDigits));
  addPasswordOptions(add, o->password, "(an online insert into the control list)");
  auto limit = add->add_option("--limit", o->limit, "Accesses allowed, 0 to 9 (9: free)")
                   ->check(CLI::Range(0, 9))
                   ->capture_default_str();
  auto message = add->add_option("--message", o->message, "Message number, 0 to 15")
                     ->check(CLI::Range(0, 15))
                     ->capture_default_str();
  auto schedule = add->add_option("--schedule", o->schedule, "Working-day schedule code, 0 to 99")
                      ->check(CLI::Range(0, 99))
                      ->capture_default_str();
  add->callback([&plan, o, limit, message, schedule] {
    std::optional<std::string> password;
    if (o->password.given()) {
      if (limit->count() || message->count() || schedule->count())
        throw Failure{ExitBadArguments, "--limit, --message and --schedule go with a programmed card, "
                                         "not with an online insert (a password)"};
      password = readPassword(o->password);
    }
    plan.work = [o, password](Session& s) {
      if (password)
        return s.command("cards add", o->clock, [&] { s.line().rtInsereCartao(o->clock, o->card, *password); },
                         vorn::comandos::secretBytesOfCardInsert());
      return s.command("cards add", o->clock, [&] {
        s.line().baInsereCartao(o->clock, o->card, static_cast<vorn::EnLimite>(o->limit), o->message, o->schedule);
      });
    };
  });

  struct Remove {
    int clock = 0;
    std::string card;
    bool online = false;
  };
  auto r = std::make_shared<Remove>();
  auto remove = cards->add_subcommand("remove", "Remove a card");
  clockArgument(remove, r->clock);
  remove->add_option("card", r->card, "Card number, 16 digits")->required()->check(Digits(CardDigits));
  remove->add_flag("--online", r->online, "Send it as an online command");
  remove->callback([&plan, r] {
    plan.work = [r](Session& s) {
      return s.command("cards remove", r->clock, [&] {
        r->online ? s.line().rtRetiraCartao(r->clock, r->card) : s.line().baRetiraCartao(r->clock, r->card);
      });
    };
  });

  auto clearClock = std::make_shared<int>(0);
  auto clear = cards->add_subcommand("clear", "Empty the control list (asks first on a terminal)");
  clockArgument(clear, *clearClock);
  clear->callback([&plan, clearClock] {
    plan.confirm = "empty the control list of clock " + std::to_string(*clearClock);
    plan.work = [clearClock](Session& s) {
      return s.command("cards clear", *clearClock, [&] { s.line().rtLimpaListaControle(*clearClock); });
    };
  });

  auto codes = app.add_subcommand("codes", "Add or remove alternate codes");
  codes->require_subcommand(1);
  struct Code {
    int clock = 0;
    std::string code, card;
  };
  auto ca = std::make_shared<Code>();
  auto codesAdd = codes->add_subcommand("add", "Tie an alternate code to a card");
  clockArgument(codesAdd, ca->clock);
  codesAdd->add_option("code", ca->code, "Alternate code, 6 digits")->required()->check(Digits(CodeDigits));
  codesAdd->add_option("card", ca->card, "Card number, 16 digits")->required()->check(Digits(CardDigits));
  codesAdd->callback([&plan, ca] {
    plan.work = [ca](Session& s) {
      return s.command("codes add", ca->clock, [&] { s.line().baInsereCodAlternativo(ca->clock, ca->code, ca->card); });
    };
  });
  auto cr = std::make_shared<Code>();
  auto codesRemove = codes->add_subcommand("remove", "Remove an alternate code");
  clockArgument(codesRemove, cr->clock);
  codesRemove->add_option("code", cr->code, "Alternate code, 6 digits")->required()->check(Digits(CodeDigits));
  codesRemove->callback([&plan, cr] {
    plan.work = [cr](Session& s) {
      return s.command("codes remove", cr->clock, [&] { s.line().baRetiraCodAlternativo(cr->clock, cr->code); });
    };
  });
}

// --- Schedules ---------------------------------------------------------------------

void addScheduleCommands(CLI::App& app, Plan& plan, const Globals&) {
  struct Holidays {
    std::string clocks;
    std::vector<std::string> dates;
    bool clear = false;
  };
  auto h = std::make_shared<Holidays>();
  auto holidays = app.add_subcommand("holidays", "Send holidays to terminals");
  holidays->require_subcommand(1);
  auto send = holidays->add_subcommand("send", "Send a holiday list (up to 30 DD/MM) to terminals");
  clocksArgument(send, h->clocks);
  send->add_option("dates", h->dates, "Holidays as DD/MM, up to 30")->check(DayMonth());
  send->add_flag("--clear", h->clear, "Send an empty list, which clears the terminal's holidays");
  send->callback([&plan, h] {
    if (h->dates.empty() && !h->clear)
      throw Failure{ExitBadArguments, "no dates given: give up to 30 DD/MM, or --clear to send an empty list"};
    if (!h->dates.empty() && h->clear) throw Failure{ExitBadArguments, "--clear takes no dates"};
    if (h->dates.size() > 30)
      throw Failure{ExitBadArguments, "dates: " + std::to_string(h->dates.size()) + " given, a terminal takes 1 to 30"};
    plan.work = [h](Session& s) {
      s.line().ResetaFeriados();
      for (const auto& d : h->dates) {
        auto [day, month] = *dayMonth(d);
        s.line().IncluiFeriado(day, month);
      }
      int worstCode = ExitDone;
      for (int r : addresses(h->clocks))
        worstCode = worst(worstCode, s.command("holidays send", r, [&] { s.line().baAtualizaFeriados(r); }));
      return worstCode;
    };
  });

  struct Shift {
    int clock = 0, code = 0;
    std::vector<std::string> windows;
  };
  auto sh = std::make_shared<Shift>();
  auto shift = app.add_subcommand("shift", "Program a shift: up to four windows HH:MM-HH:MM");
  clockArgument(shift, sh->clock);
  shift->add_option("code", sh->code, "Shift code, 0 to 99")->required()->check(CLI::Range(0, 99));
  shift->add_option("windows", sh->windows, "One to four windows, as 08:00-12:00")->required()->check(TimeWindow());
  shift->callback([&plan, sh] {
    if (sh->windows.size() > 4)
      throw Failure{ExitBadArguments, "windows: " + std::to_string(sh->windows.size()) + " given, a shift has 1 to 4"};
    plan.work = [sh](Session& s) {
      std::array<int32_t, 16> v{};
      for (std::size_t i = 0; i < sh->windows.size(); ++i) {
        auto w = *timeWindow(sh->windows[i]);
        for (std::size_t k = 0; k < 4; ++k) v[i * 4 + k] = w[k];
      }
      return s.command("shift", sh->clock, [&] {
        s.line().baAlteraTurno(sh->clock, sh->code, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                v[10], v[11], v[12], v[13], v[14], v[15]);
      });
    };
  });

  struct Schedule {
    int clock = 0, code = 0;
    std::vector<int> days;
  };
  auto sc = std::make_shared<Schedule>();
  auto schedule = app.add_subcommand("schedule", "Program a working-day schedule: a code for each day, Monday to Sunday");
  clockArgument(schedule, sc->clock);
  schedule->add_option("code", sc->code, "Schedule code, 0 to 99")->required()->check(CLI::Range(0, 99));
  schedule->add_option("days", sc->days, "Seven shift codes, 0 to 99, Monday to Sunday")
      ->required()
      ->expected(7)
      ->check(CLI::Range(0, 99));
  schedule->callback([&plan, sc] {
    plan.work = [sc](Session& s) {
      const auto& d = sc->days;
      return s.command("schedule", sc->clock, [&] {
        s.line().baAlteraJornada(sc->clock, sc->code, d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
      });
    };
  });

  struct Siren {
    int clock = 0, code = 0, type = vorn::Interno, duration = 5;
    std::string time, days = "mon,tue,wed,thu,fri";
  };
  auto si = std::make_shared<Siren>();
  auto siren = app.add_subcommand("siren", "Program a siren entry");
  clockArgument(siren, si->clock);
  siren->add_option("code", si->code, "Entry code, 0 to 99")->required()->check(CLI::Range(0, 99));
  siren->add_option("time", si->time, "HH:MM")->required()->check(HourMinute());
  siren->add_option("--type", si->type, "internal, external or auxiliary")
      ->transform(Choice(SirenTypes))
      ->default_str("internal");
  siren->add_option("--duration", si->duration, "How long it rings, 1 to 99")
      ->check(CLI::Range(1, 99))
      ->capture_default_str();
  siren->add_option("--days", si->days, "Days it rings, one or more of mon,tue,wed,thu,fri,sat,sun")
      ->check(Weekdays())
      ->capture_default_str();
  siren->callback([&plan, si] {
    plan.work = [si](Session& s) {
      // No structured bindings here: clang 14 cannot capture them.
      const auto hm = *hourMinute(si->time);
      const int h = hm.first, m = hm.second;
      auto days = *weekdays(si->days);
      auto rings = [&](std::size_t d) { return days[d] ? vorn::Ligado : vorn::Desligado; };
      return s.command("siren", si->clock, [&] {
        s.line().baProgramaSirene(si->clock, si->code, h, m, static_cast<vorn::EnTipoSirene>(si->type), si->duration,
                                   rings(0), rings(1), rings(2), rings(3), rings(4), rings(5), rings(6));
      });
    };
  });

  struct Counter {
    int clock = 0;
    std::string time;
  };
  auto co = std::make_shared<Counter>();
  auto counter = app.add_subcommand("counter", "Program the access counter's time of day");
  clockArgument(counter, co->clock);
  counter->add_option("time", co->time, "HH:MM")->required()->check(HourMinute());
  counter->callback([&plan, co] {
    plan.work = [co](Session& s) {
      const auto hm = *hourMinute(co->time);
      const int h = hm.first, m = hm.second;
      return s.command("counter", co->clock, [&] { s.line().baProgramaContadorAcesso(co->clock, h, m); });
    };
  });

  struct Dst {
    int clock = 0;
    std::string start, end;
  };
  auto ds = std::make_shared<Dst>();
  auto dst = app.add_subcommand("dst", "Program the daylight-saving period");
  clockArgument(dst, ds->clock);
  dst->add_option("start", ds->start, "First day, DD/MM")->required()->check(DayMonth());
  dst->add_option("end", ds->end, "Last day, DD/MM")->required()->check(DayMonth());
  dst->callback([&plan, ds] {
    if (ds->start == ds->end) throw Failure{ExitBadArguments, "start and end: the period begins and ends on one day"};
    plan.work = [ds](Session& s) {
      const auto first = *dayMonth(ds->start), last = *dayMonth(ds->end);
      const int firstDay = first.first, firstMonth = first.second, lastDay = last.first, lastMonth = last.second;
      return s.command("dst", ds->clock, [&] { s.line().baProgramaHorarioVerao(ds->clock, firstDay, firstMonth, lastDay, lastMonth); });
    };
  });
}

// --- Messages, actuation, sampling, clearing -------------------------------------------

void addProgrammingCommands(CLI::App& app, Plan& plan, const Globals&) {
  struct Message {
    int clock = 0, number = 0;
    std::string text;
  };
  auto pm = std::make_shared<Message>();
  auto progMsg = app.add_subcommand("program-message", "Store a display message in a terminal");
  clockArgument(progMsg, pm->clock);
  progMsg->add_option("number", pm->number, "Message number, 0 to 21 or 80 to 99")->required()->check(MessageNumber());
  progMsg->add_option("text", pm->text, "Up to 16 characters")->required()->check(DisplayText());
  progMsg->callback([&plan, pm] {
    plan.work = [pm](Session& s) {
      return s.command("program-message", pm->clock, [&] {
        s.line().baProgramaMsg(pm->clock, static_cast<vorn::EnMensagem>(pm->number), pm->text);
      });
    };
  });

  struct Actuation {
    int clock = 0, type = 0;
    std::string time;
  };
  auto ac = std::make_shared<Actuation>();
  auto actuation = app.add_subcommand("actuation", "Program how a terminal drives its actuator");
  clockArgument(actuation, ac->clock);
  actuation->add_option("type", ac->type, "Actuator type name or number")->required()->transform(Choice(Actuators));
  actuation->add_option("time", ac->time, "Actuation time, 4 digits")->required()->check(Digits(ActuationDigits));
  actuation->callback([&plan, ac] {
    plan.work = [ac](Session& s) {
      return s.command("actuation", ac->clock, [&] {
        s.line().baProgramaAcionamento(ac->clock, static_cast<vorn::EnTipoAcionamento>(ac->type), ac->time);
      });
    };
  });

  struct Sampling {
    int clock = 0, value = 0;
  };
  auto sa = std::make_shared<Sampling>();
  auto sampling = app.add_subcommand("sampling", "Program a terminal's sampling value");
  clockArgument(sampling, sa->clock);
  sampling->add_option("value", sa->value, "0 to 255")->required()->check(CLI::Range(0, 255));
  sampling->callback([&plan, sa] {
    plan.work = [sa](Session& s) {
      return s.command("sampling", sa->clock, [&] { s.line().baProgramaAmostragem(sa->clock, sa->value); });
    };
  });

  struct Clear {
    int clock = 0, list = 0;
    std::string name;
  };
  auto cl = std::make_shared<Clear>();
  auto clear = app.add_subcommand("clear", "Clear a programmed list (asks first on a terminal)");
  clockArgument(clear, cl->clock);
  clear->add_option("list", cl->list, "all, cards-codes, codes, holidays, shifts, schedules, messages, sirens")
      ->required()
      ->transform(Choice(Lists));
  clear->callback([&plan, cl] {
    std::string name = std::to_string(cl->list);
    for (const auto& [n, v] : Lists)
      if (v == cl->list) name = n;
    plan.confirm = "clear the " + name + " list of clock " + std::to_string(cl->clock);
    plan.work = [cl](Session& s) {
      return s.command("clear", cl->clock,
                       [&] { s.line().baLimpaProgramacao(cl->clock, static_cast<vorn::TipoLista>(cl->list)); });
    };
  });
}

}  // namespace vornctl
