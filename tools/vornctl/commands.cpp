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
#include <iostream>
#include <map>
#include <memory>

#include <vorn/collection.hpp>

#include "commands/field_digits.hpp"
#include "commands/secret_bytes.hpp"
#include "demo.hpp"
#include "fields.hpp"
#include "platform/serial_settings.hpp"
#include "records.hpp"
#include "row_command.hpp"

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
const std::map<std::string, int> Lists{{"all", vorn::Todas},
                                       {"cards-codes", vorn::CartoesCodAlternativo},
                                       {"codes", vorn::CodAlternativo},
                                       {"holidays", vorn::Feriados},
                                       {"shifts", vorn::Turnos},
                                       {"schedules", vorn::Jornadas},
                                       {"messages", vorn::MensagensFuncoes},
                                       {"sirens", vorn::Sirene}};
const std::map<std::string, int> Policies{{"all", vorn::LiberaTodosCartoes},
                                          {"none", vorn::BloqueiaTodosCartoes},
                                          {"list", vorn::ConsultaListaCartao},
                                          {"list-password", vorn::ConsultaListaCartaoSenha}};
const std::map<std::string, int> Directions{
    {"none", vorn::NaoLibera}, {"in", vorn::LiberaEntrada}, {"out", vorn::LiberaSaida}, {"both", vorn::LiberaAmbos}};
const std::map<std::string, int> ReleaseKinds{{"deny", vorn::NaoLiberaAcesso},
                                              {"allow", vorn::LiberaAcesso},
                                              {"password", vorn::LiberaAcessoComSenha},
                                              {"card", vorn::LiberaAcessoRespNumCartao}};
const std::map<std::string, int> SirenTypes{
    {"internal", vorn::Interno}, {"external", vorn::Externo}, {"auxiliary", vorn::Auxiliar}};
const std::map<std::string, int> Violations{{"none", vorn::NaoSinaliza},
                                            {"buzzer", vorn::SonoroInterno},
                                            {"siren", vorn::AcionamentoSirene},
                                            {"both", vorn::SonoroInternoSirene}};
const std::map<std::string, int> KeypadMasks{
    {"none", vorn::SemMascara}, {"zeros", vorn::ZerosEsquerda}, {"password", vorn::Senha}};

using vorn::commands::ActuationTimeDigits;
using vorn::commands::AlternateCodeDigits;
using vorn::commands::CardDigits;
using vorn::commands::PasswordDigits;

int worst(int a, int b) { return std::max(a, b); }

// --- Collection ------------------------------------------------------------------

struct CollectOptions {
  std::string clocks;
  bool keep = false, remove = false, online = false, verify = false;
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
    case E::Rejected: return "rejected";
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
  RecordFile file(fd,
                  format == "csv"     ? RecordFile::Format::Csv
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
    // The engine's default resume fits: nothing remembers between runs what
    // the last one stored.
    co.verify = o.verify;
    if (layout) {
      // A reply of another length is not a record; a "seq" field is checked.
      co.recordDigits = static_cast<int32_t>(layout->width);
      if (auto seq = vorn::layout::sequenceField(*layout))
        co.sequence = vorn::SequenceField{static_cast<int32_t>(seq->offset), static_cast<int32_t>(seq->width)};
    }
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
    if (!res.rejected.empty()) {
      nlohmann::json rejected = nlohmann::json::array();
      for (const auto& x : res.rejected) rejected.push_back({{"index", x.index}, {"digits", x.digits}});
      entry["rejected"] = rejected;
    }
    if (o.verify) entry["verify_exchanges"] = res.verifyExchanges;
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
      case E::BufferChanged:
      case E::Rejected: worstCode = worst(worstCode, ExitBufferChanged); break;
      case E::SinkFailed: worstCode = worst(worstCode, ExitWrite); break;
    }
    if (res.end != E::Done && res.end != E::Stopped)
      std::cerr << "vornctl: clock " << r << ": " << res.message << " (" << res.stored << " records written)\n";
    for (const auto& x : res.rejected)
      std::cerr << "vornctl: clock " << r << ": a reply not stored (damaged, foreign or a repeat), after record "
                << x.index << " of this run: " << x.digits << "\n";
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

// The reply time-out of a scan's first pass: a status request (6 bytes) and
// a status reply (6 + 13 bytes, the status of the terminals we know) on the
// wire at the line's speed, and the terminal's turnaround.
int scanTimeoutMs(const LineOptions& line, int marginMs) {
  const vorn::platform::LineSettings settings{
      .baud = line.baud,
      .parity = line.parity.empty() ? 'N' : line.parity[0],
      .dataBits = line.dataBits,
      .stopBitsTimes10 = static_cast<int32_t>(std::lround(std::stod(line.stopBits) * 10))};
  const auto wire = vorn::platform::wireTime(settings, 6 + 19);
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wire).count()) + marginMs;
}

// A line through a device server (raw TCP or RFC 2217): a reply may take the
// network's round trip on top of the serial line's.
bool networkLine(const LineOptions& line) {
  for (const char* scheme : {"tcp://", "socket://", "rfc2217://"})
    if (line.device.rfind(scheme, 0) == 0) return true;
  return false;
}

constexpr int CommandTimeoutMs = 200;  // what a command waits for a reply unless told otherwise
constexpr int NetworkRoomMs = 800;     // a device server up to 400 ms away each way
constexpr int LongestScanWaitMs = 10000;
constexpr int PatientAttempts = 3;  // as many as any command makes

// First pass: one short attempt per address, waiting the wire time and the
// margin, or longer where the line has shown it needs more (the learnt reply
// bound).
// Second pass, for the addresses that stayed silent: a command's attempts,
// each waiting the commands' 200 ms plus the reply bound (on a network line,
// with room for a slow network while nothing is learnt), so that a terminal
// whose reply was lost or came too late for the first pass is still found.
// Then an ordinary status request to each address that answered.
//
// A reply names its address and the exchange takes only a frame from the
// address it asked, so a late reply from an address asked before is never
// taken for the address asked now; each address is counted once, in the
// pass that first heard it.
template <typename Options>
int scanAddresses(Session& s, const LineOptions& line, const Options& o) {
  const int quick = o.timeoutMs > 0 ? o.timeoutMs : scanTimeoutMs(line, o.marginMs);
  const bool network = networkLine(line);
  // Learnt from replies only: a network line's probe at open may have
  // measured a relay next to us.
  auto learntBound = [&] {
    const auto l = s.line().lineLatency();
    return l.samples > 0 ? l.replyBoundMs : 0;
  };
  auto firstWait = [&] {
    const int bound = learntBound();
    return o.timeoutMs > 0 || bound <= 0 ? quick : std::min(std::max(quick, bound), LongestScanWaitMs);
  };
  auto patientWait = [&] {
    const int learnt = learntBound();
    const int bound = learnt > 0 ? learnt : quick + (network ? NetworkRoomMs : 0);
    return std::min(CommandTimeoutMs + bound, LongestScanWaitMs);
  };
  struct Pass {
    int attempts = 1;
    int longestWaitMs = 0;
    std::vector<int> asked, found;
  };
  std::vector<Pass> passes;
  std::map<int, Result> results;
  std::map<int, int> foundIn;  // address -> the pass that heard it (1-based)
  std::map<int, int> waitOf;   // address -> the time-out it answered within
  std::vector<int> silent;
  for (int r = o.from; r <= o.to; ++r) silent.push_back(r);
  for (int n = 1; n <= o.passes && !silent.empty(); ++n) {
    Pass pass;
    pass.attempts = n == 1 ? 1 : PatientAttempts;
    std::vector<int> still;
    for (int r : silent) {
      const int wait = n == 1 ? firstWait() : patientWait();
      pass.longestWaitMs = std::max(pass.longestWaitMs, wait);
      s.line().setNextExchangeOptions({pass.attempts, wait});
      s.line().baSolicitaStatus(r);
      auto res = s.result(r);
      pass.asked.push_back(r);
      results[r] = res;
      if (res.outcome == Result::Ok) {
        pass.found.push_back(r);
        foundIn[r] = n;
        // What the answer took, further attempts included: a reply to the
        // first that came during a later one took that long.
        waitOf[r] = std::max(
            wait,
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(s.line().lastExchange().elapsed).count()));
      } else {
        still.push_back(r);
      }
    }
    silent = std::move(still);
    passes.push_back(std::move(pass));
  }
  std::map<int, bool> confirmed;
  for (const auto& [r, pass] : foundIn) {
    // The commands' three attempts, waiting at least what found it and, for
    // one a later pass found, the patient wait as the line is known now: an
    // answer to an earlier pass that came early in a later one took less
    // than the line does.
    s.line().setNextExchangeOptions(
        {std::nullopt, std::max({CommandTimeoutMs, waitOf[r], pass > 1 ? patientWait() : 0})});
    s.line().baSolicitaStatus(r);
    auto res = s.result(r);
    confirmed[r] = res.outcome == Result::Ok;
    if (confirmed[r]) results[r] = res;
  }
  nlohmann::json table = nlohmann::json::array(), answered = nlohmann::json::array();
  std::string list;
  for (const auto& [r, res] : results) {
    auto j = toJson(res);
    if (foundIn.count(r)) {
      j["pass"] = foundIn[r];
      j["confirmed"] = confirmed[r];
      answered.push_back(r);
      list += (list.empty() ? "" : ", ") + std::to_string(r);
    }
    table.push_back(j);
    if (!s.json()) {
      std::cout << "clock " << r << ": " << (res.outcome == Result::Ok ? "answered " + res.data : describe(res));
      if (foundIn.count(r) && foundIn[r] > 1) std::cout << " (on pass " << foundIn[r] << ")";
      if (confirmed.count(r) && !confirmed[r]) std::cout << " (not confirmed by a second status request)";
      std::cout << std::endl;
    }
  }
  const int asked = o.to - o.from + 1;
  if (s.json()) {
    nlohmann::json passList = nlohmann::json::array();
    for (const auto& p : passes)
      passList.push_back(
          {{"asked", p.asked.size()}, {"found", p.found}, {"attempts", p.attempts}, {"timeout_ms", p.longestWaitMs}});
    std::cout << jsonLine({{"clocks", table},
                           {"answered", answered},
                           {"asked", asked},
                           {"timeout_ms", passes.front().longestWaitMs},
                           {"passes", passList}})
              << std::endl;
  } else {
    std::string perPass;
    for (std::size_t i = 0; i < passes.size(); ++i)
      perPass += (i ? ", " : "") + std::to_string(passes[i].found.size()) + " on pass " + std::to_string(i + 1) + " (" +
                 std::to_string(passes[i].asked.size()) + " asked, " + std::to_string(passes[i].longestWaitMs) + " ms)";
    const std::string howMany = std::to_string(passes.size()) + (passes.size() == 1 ? " pass: " : " passes: ");
    if (answered.empty())
      std::cout << "no terminal answered on addresses " << o.from << " to " << o.to << " (" << howMany << perPass << ")"
                << std::endl;
    else
      std::cout << answered.size() << " of " << asked << " addresses answered: " << list << " (" << howMany << perPass
                << ")" << std::endl;
  }
  return answered.empty() ? ExitNoAnswer : ExitDone;
}

// At most this much of a password's line is read: a longer one is wrong
// anyway, and a file with no line end (/dev/zero) must not fill the memory.
constexpr std::size_t LongestLine = 64;

std::string firstLine(std::istream& in) {
  std::string line;
  char c;
  while (line.size() < LongestLine && in.get(c) && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password typed on the controlling terminal, without echo; or read
// from `terminal` when one is given.
std::string promptPassword(std::istream* terminal) {
  if (terminal) {
    std::cerr << "Card password: " << std::flush;
    auto password = firstLine(*terminal);
    std::cerr << "\n";  // as on the terminal, where the typed line is not echoed
    return password;
  }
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
  while (::read(fd, &c, 1) == 1 && c != '\n' && c != '\r' && password.size() < LongestLine) password += c;
  (void)!::write(fd, "\n", 1);
  if (echoing) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  return password;
}

}  // namespace

void clockArgument(CLI::App* c, int& clock) {
  c->add_option("clock", clock, "Clock address, 0 to 32")->required()->check(CLI::Range(0, 32));
}
void clocksArgument(CLI::App* c, std::string& clocks) {
  c->add_option("clocks", clocks, "Clock addresses, 0 to 32: 5, 1,2 or 1-4")->required()->check(Addresses());
}

void addPasswordOptions(CLI::App* c, PasswordSource& p, const char* what) {
  auto group = c->add_option_group("password", "Where the password comes from (6 digits)");
  group->add_option("--password", p.value,
                    std::string("Password ") + what +
                        " (shown by ps and kept in the shell's history: "
                        "prefer the three below)");
  group->add_option("--password-file", p.file, "Read the password from the first line of this file");
  group->add_option("--password-env", p.env, "Read the password from this environment variable");
  group->add_flag("--ask-password", p.ask, "Ask for the password on the terminal, without echo");
  // One source at most. The group says so in the help; excludes between its
  // options would list them in an order that changes from run to run.
  group->require_option(0, 1);
}

std::string readPassword(const PasswordSource& p, const Globals& g) {
  std::string password = p.value == HiddenPassword ? g.commandLinePassword : p.value;
  const char* option = "--password";
  if (!p.file.empty()) {
    option = "--password-file";
    std::ifstream f(p.file);
    if (!f) throw Failure{ExitBadArguments, "--password-file: cannot read " + p.file + ": " + std::strerror(errno)};
    password = firstLine(f);
  } else if (!p.env.empty()) {
    option = "--password-env";
    const char* v = std::getenv(p.env.c_str());
    if (!v) throw Failure{ExitBadArguments, "--password-env: the variable " + p.env + " is not set"};
    password = v;
  } else if (p.ask) {
    option = "--ask-password";
    password = promptPassword(g.terminal);
  }
  bool ok = password.size() == PasswordDigits &&
            std::all_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) throw Failure{ExitBadArguments, std::string(option) + ": the password must be exactly 6 digits 0-9"};
  return password;
}

// --- Subcommands written out: more than one command, or more than a command ----------

namespace {

void addDemo(CLI::App* demo, Plan& plan, const Globals&) {
  demo->callback([&plan] { plan.offline = [] { return runDemo(); }; });
}

void addScan(CLI::App* scan, Plan& plan, const Globals& g) {
  struct ScanOptions {
    int from = 0, to = 32;
    int timeoutMs = 0;  // 0: worked out from the line
    int marginMs = 30;
    int passes = 2;
  };
  auto scanOpt = std::make_shared<ScanOptions>();
  scan->add_option("--from", scanOpt->from, "First address, 0 to 32")->check(CLI::Range(0, 32))->capture_default_str();
  scan->add_option("--to", scanOpt->to, "Last address, 0 to 32")->check(CLI::Range(0, 32))->capture_default_str();
  scan->add_option("--timeout", scanOpt->timeoutMs,
                   "Reply time-out of the first pass's one attempt per address, 1 to 10000 ms (default: the reply "
                   "bound the line has shown, or else the wire time of a status request and reply at the line's "
                   "speed, plus --margin)")
      ->check(CLI::Range(1, 10000));
  scan->add_option("--margin", scanOpt->marginMs, "The terminal's turnaround allowed for, 0 to 5000 ms")
      ->check(CLI::Range(0, 5000))
      ->capture_default_str();
  scan->add_option("--passes", scanOpt->passes,
                   "1: the quick pass only; 2: then ask each silent address again, three attempts of 200 ms plus "
                   "the line's reply bound (more on a network line)")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();
  scan->callback([&plan, &g, scanOpt] {
    if (scanOpt->from > scanOpt->to)
      throw Failure{ExitBadArguments,
                    "--from " + std::to_string(scanOpt->from) + " is after --to " + std::to_string(scanOpt->to)};
    plan.work = [&g, scanOpt](Session& s) { return scanAddresses(s, g.line, *scanOpt); };
  });
}

void addCollect(CLI::App* c, Plan& plan, const Globals& g) {
  auto o = std::make_shared<CollectOptions>();
  clocksArgument(c, o->clocks);
  auto del = c->add_flag("--delete", o->remove,
                         "Remove each record from the terminal as it is read. A lost reply then loses the record "
                         "for good (each such exchange is reported); the default keeps the records, saves the "
                         "terminal's pointer and reads again after a lost reply, losing none");
  c->add_flag("--keep", o->keep, "Leave the records in the terminal (the default)")->excludes(del);
  c->add_flag("--online", o->online, "Wait 200 ms for each reply, as the online commands do");
  c->add_flag("--verify", o->verify,
              "Keeping: store a record only once two readings of it agree (the pointer restored between "
              "them), for a line whose damage the 7-bit checksum misses; about twice the exchanges")
      ->excludes(del);
  c->add_option("--checkpoint", o->checkpoint, "Records between two saves of the terminal's pointer, 1 to 10000")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  c->add_option("--retries", o->retries, "Exchanges in a row without an answer before giving up, 1 to 1000")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  auto format = c->add_option("--format", o->format,
                              "table, csv or jsonl (what --out gets; standard output "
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
}

// To each clock of a list, online or programmed.
void addClockSet(CLI::App* set, Plan& plan, const Globals&) {
  struct ClockSet {
    std::string clocks, at;
    bool online = false;
  };
  auto cs = std::make_shared<ClockSet>();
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
}

// Optional arguments that go together, and a password.
void addRelease(CLI::App* release, Plan& plan, const Globals& g) {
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
  release->callback([&plan, &g, rel] {
    if (rel->kind == vorn::LiberaAcessoComSenha && !rel->password.given())
      throw Failure{ExitBadArguments,
                    "--kind password needs a password: --password-file, --password-env, "
                    "--ask-password or --password"};
    if (rel->kind != vorn::LiberaAcessoComSenha && rel->password.given())
      throw Failure{ExitBadArguments, "a password goes only with --kind password"};
    if (rel->kind == vorn::LiberaAcessoRespNumCartao && rel->card.empty())
      throw Failure{ExitBadArguments, "--kind card needs --card (16 digits)"};
    if (rel->kind != vorn::LiberaAcessoRespNumCartao && !rel->card.empty())
      throw Failure{ExitBadArguments, "--card goes only with --kind card: this kind sends no card"};
    std::optional<std::string> password;
    if (rel->kind == vorn::LiberaAcessoComSenha) password = readPassword(rel->password, g);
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
}

// Online with a password, programmed without.
void addCardsAdd(CLI::App* add, Plan& plan, const Globals& g) {
  struct Add {
    int clock = 0, limit = vorn::AcessoLivre, message = 0, schedule = 0;
    std::string card;
    PasswordSource password;
  };
  auto o = std::make_shared<Add>();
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
  add->callback([&plan, &g, o, limit, message, schedule] {
    std::optional<std::string> password;
    if (o->password.given()) {
      if (limit->count() || message->count() || schedule->count())
        throw Failure{ExitBadArguments,
                      "--limit, --message and --schedule go with a programmed card, "
                      "not with an online insert (a password)"};
      password = readPassword(o->password, g);
    }
    plan.work = [o, password](Session& s) {
      if (password)
        return s.command(
            "cards add", o->clock, [&] { s.line().rtInsereCartao(o->clock, o->card, *password); },
            vorn::comandos::secretBytesOfCardInsert());
      return s.command("cards add", o->clock, [&] {
        s.line().baInsereCartao(o->clock, o->card, static_cast<vorn::EnLimite>(o->limit), o->message, o->schedule);
      });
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
      return s.command("cards remove", r->clock, [&] {
        r->online ? s.line().rtRetiraCartao(r->clock, r->card) : s.line().baRetiraCartao(r->clock, r->card);
      });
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
}

std::string confirmClock(const char* question, int clock) { return question + std::to_string(clock); }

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
const Parent Parents[] = {{"buffer", "Manage a terminal's record buffer"},
                          {"clock", "Set terminals' clocks"},
                          {"cards", "Add, remove or clear cards"},
                          {"codes", "Add or remove alternate codes"},
                          {"holidays", "Send holidays to terminals"}};

// A subcommand: one command from its row, or one written out above.
struct Entry {
  using Custom = void (*)(CLI::App* sub, Plan& plan, const Globals& g);
  Entry(const char* p, const char* n, const char* h, RowCommand c)
      : parent(p), name(n), help(h), command(std::move(c)) {}
  Entry(const char* p, const char* n, const char* h, Custom c) : parent(p), name(n), help(h), custom(c) {}

  const char* parent;  // one of Parents, or nullptr at the top
  const char* name;
  const char* help;
  RowCommand command;
  Custom custom = nullptr;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> e = {
      // Lines and status.
      {nullptr, "demo", "Run a guided demonstration against simulated terminals", addDemo},
      {nullptr, "scan", "Ask a range of addresses for their status; exit 3 if none answers", addScan},
      {nullptr, "status", "Ask one terminal for its status", {VORNCTL_ROW(baSolicitaStatus)}},
      // Records.
      {nullptr, "collect", "Collect every record of one or more terminals", addCollect},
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
          return "clear the " + listName(std::get<int32_t>(v[0])) + " list of clock " + std::to_string(clock);
        }}},
  };
  return e;
}

}  // namespace

void addCommands(CLI::App& app, Plan& plan, const Globals& g) {
  std::map<std::string, CLI::App*> parents;
  for (const auto& e : entries()) {
    CLI::App* at = &app;
    std::string path = e.name;
    if (e.parent) {
      auto& p = parents[e.parent];
      if (!p) {
        for (const auto& known : Parents)
          if (std::string_view(known.name) == e.parent) p = app.add_subcommand(known.name, known.help);
        p->require_subcommand(1);
      }
      at = p;
      path = std::string(e.parent) + " " + e.name;
    }
    auto* sub = at->add_subcommand(e.name, e.help);
    if (e.custom) e.custom(sub, plan, g);
    else addRowCommand(sub, path, plan, e.command);
  }
}

}  // namespace vornctl
