// vornctl: the command line for technicians and scripts.

#include <unistd.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <vorn/error.hpp>
#include <vorn/version.hpp>

#include "commands.hpp"
#ifdef VORNCTL_HAVE_CONFIG
#include "config_defaults.hpp"
#endif
#ifdef VORNCTL_HAVE_VIA
#include "via.hpp"
#endif
#include "fields.hpp"
#include "line_tools.hpp"
#include "run.hpp"

using namespace vornctl;

namespace {

const char* const ExitCodes =
    "Exit codes: 0 done, 1 internal error, 2 bad arguments (nothing was sent), 3 a terminal did not answer "
    "(or, for scan, none did), 4 a terminal refused, 5 device error (missing or busy port; vornd out of reach), 6 the "
    "records could "
    "not be written, 7 a terminal's records changed during collect; 128 + N stopped by signal N (collect).";

const std::set<int> BaudRates{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

void addGlobals(CLI::App& app, Globals& g) {
  auto& c = g.line;
  auto device = app.add_option("--device", c.device,
                               "Serial device path (/dev/ttyUSB0, /dev/serial/by-id/...) or network line "
                               "(tcp://HOST:PORT, rfc2217://HOST:PORT)");
  app.add_option("--port", c.port, "Port number N, for /dev/ttyS<N-1>, 1 to 256")
      ->check(CLI::Range(1, 256))
      ->excludes(device);
  app.add_option("--baud", c.baud, "Baud rate: 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200")
      ->check(CLI::IsMember(BaudRates))
      ->capture_default_str();
  app.add_option("--parity", c.parity, "Parity: N, E, O, M or S")
      ->transform(CLI::IsMember({"N", "E", "O", "M", "S"}, CLI::ignore_case))
      ->capture_default_str();
  app.add_option("--data-bits", c.dataBits, "Data bits, 5 to 8")->check(CLI::Range(5, 8))->capture_default_str();
  app.add_option("--stop-bits", c.stopBits, "Stop bits: 1, 1.5 or 2")
      ->check(CLI::IsMember({"1", "1.5", "2"}))
      ->capture_default_str();
  auto dtr = app.add_flag("--dtr", c.dtr, "Half-duplex line switched with DTR");
  app.add_option("--dtr-guard", c.dtrGuard, "DTR guard times TX,RX, 0 to 1000 ms each (with --dtr)")
      ->check(GuardTimes())
      ->needs(dtr);
  app.add_flag("--json", c.json, "Print results on standard output as JSON, for scripts");
  app.add_flag("--trace", c.trace, "Print every frame out and in on stderr (passwords masked)");
  app.add_flag("-y,--yes", g.yes, "Do not ask before a destructive command (buffer clear, cards clear, clear)");
}

// The subcommand chain that was parsed, deepest last.
CLI::App* deepest(CLI::App* app) {
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// A subcommand name where one was expected and none matched: say so, and
// suggest the nearest. False if that is not what went wrong.
bool unknownSubcommand(CLI::App& app) {
  CLI::App* at = deepest(&app);
  auto subs = at->get_subcommands({});
  if (subs.empty()) return false;
  auto rest = app.remaining();
  if (rest.empty() || rest.front().empty() || rest.front()[0] == '-') return false;
  std::vector<std::string> names;
  for (auto* s : subs) names.push_back(s->get_name());
  std::string where = at == &app ? "vornctl" : at->get_name();
  std::cerr << "vornctl: unknown subcommand \"" << rest.front() << "\" for " << where;
  auto guess = nearest(rest.front(), names);
  if (!guess.empty()) std::cerr << "; did you mean \"" << guess << "\"?";
  std::cerr << "\nRun with --help for the list.\n";
  return true;
}

// A destructive command asks first when a person is there to answer.
bool confirmed(const Plan& plan, const Globals& g) {
  if (plan.confirm.empty() || g.yes) return true;
  if (!g.terminal && !::isatty(STDIN_FILENO)) return true;
  std::cerr << "vornctl: " << plan.confirm << "? [y/N] " << std::flush;
  std::string answer;
  std::getline(g.terminal ? *g.terminal : std::cin, answer);
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Each value given to --password leaves the argument vector before CLI11
// sees it, and HiddenPassword stands in its place: CLI11 repeats arguments
// in its messages, and what vornctl says must not change with the password
// (masking its text wherever it appears would mask the same digits in any
// other text too, and so show them). readPassword() takes the value back.
std::vector<std::string> hidingPasswords(int argc, char** argv, Globals& g) {
  std::vector<std::string> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--password" && i + 1 < args.size()) {
      g.commandLinePassword = std::exchange(args[i + 1], HiddenPassword);
      ++i;
    } else if (args[i].starts_with("--password=")) {
      g.commandLinePassword = args[i].substr(11);
      args[i] = "--password=" + std::string(HiddenPassword);
    }
  }
  return args;
}

int fail(const Globals& g, ExitCode code, const std::string& message) {
  if (g.line.json) std::cout << jsonLine({{"error", message}, {"exit", code}}) << std::endl;
  std::cerr << "vornctl: " << message << std::endl;
  return code;
}

}  // namespace

int vornctl::run(int argc, char** argv, Stage stage, const Environment& env) {
  CLI::App app{"vornctl: drive time-clock and access-control terminals on a serial line"};
  app.require_subcommand(1);
  // Global options may also follow the subcommand: set before the
  // subcommands are added, which inherit it.
  app.fallthrough();
  app.set_version_flag("--version", std::string("vornctl ") + VORN_VERSION + " (libvorn " + vorn::version() + ")");
  app.footer(ExitCodes);
  Globals g;
  std::vector<std::string> args = hidingPasswords(argc, argv, g);
  std::vector<char*> hidden;
  for (auto& a : args) hidden.push_back(a.data());
  hidden.push_back(nullptr);
  g.terminal = env.terminal;
  Plan plan;
  addGlobals(app, g);
#ifdef VORNCTL_HAVE_CONFIG
  ConfigChoice config;
  addConfigOptions(app, config);
#endif
#ifdef VORNCTL_HAVE_VIA
  ViaChoice via;
  addViaOptions(app, via);
#endif
  addLineToolCommands(app, plan, g);
  addCommands(app, plan, g);

  try {
    app.parse(argc, hidden.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0 && unknownSubcommand(app)) return ExitBadArguments;
    return app.exit(e) == 0 ? ExitDone : ExitBadArguments;
  } catch (const Failure& f) {
    return fail(g, f.code, f.message);
  }

  if (stage == Stage::ParseOnly) return plan.work || plan.offline ? ExitDone : ExitInternal;

  try {
    if (plan.offline) return env.offline ? plan.offline() : ExitDone;
    if (!plan.work) return fail(g, ExitInternal, "nothing to do");
#ifdef VORNCTL_HAVE_VIA
    config.via = !via.url.empty();
#endif
#ifdef VORNCTL_HAVE_CONFIG
    applyConfigDefaults(app, config, g);
#endif
#ifdef VORNCTL_HAVE_VIA
    // Through vornd when it holds the line: the same questions, commands and
    // output, none of the line's frames of ours.
    if (auto remote = chooseRemote(app, via, config, g)) {
      if (!confirmed(plan, g))
        return fail(g, ExitBadArguments, "not confirmed: nothing sent (--yes skips the question)");
      Session s(g.line, std::move(remote));
      return plan.work(s);
    }
#endif
    if (!confirmed(plan, g)) return fail(g, ExitBadArguments, "not confirmed: nothing sent (--yes skips the question)");
    Session s(g.line, env.device ? env.device() : vorn::makeSystemSerialDevice());
    return plan.work(s);
  } catch (const Failure& f) {
    return fail(g, f.code, f.message);
  } catch (const vorn::DeviceError& e) {
    return fail(g, ExitDevice, e.what());
  } catch (const vorn::Error& e) {
    return fail(g, ExitBadArguments, "run-time error " + std::to_string(e.number()) + ": " + e.what());
  } catch (const std::exception& e) {
    return fail(g, ExitInternal, e.what());
  }
}
