#pragma once
// vornctl's subcommands. The one that is parsed fills in the plan: what to
// do once the line is open, or instead of opening one, and what to confirm
// first.

#include <functional>
#include <istream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "session.hpp"

namespace vornctl {

struct Plan {
  std::function<int(Session&)> work;  // needs the line
  std::function<int()> offline;       // runs without a line
  std::string confirm;                // a destructive command's question, asked on a terminal
};

struct Globals {
  LineOptions line;
  bool yes = false;
  std::istream* terminal = nullptr;  // what is typed on the terminal, when not the real one (run.hpp)
  std::string commandLinePassword;   // given to --password, which the parser sees as HiddenPassword
};

// What CLI11 is given in place of a --password value (main.cpp).
inline constexpr const char* HiddenPassword = "******";

// Every subcommand but the line tools, in the order --help lists them: most
// are one command each, registered from the command's row (row_command.hpp).
void addCommands(CLI::App& app, Plan& plan, const Globals& g);

// The one clock a command goes to; a list of them.
void clockArgument(CLI::App* c, int& clock);
void clocksArgument(CLI::App* c, std::string& clocks);

// Where a password comes from: never only the command line, which `ps` and
// the shell's history show.
struct PasswordSource {
  std::string value, file, env;
  bool ask = false;
  bool given() const { return !value.empty() || !file.empty() || !env.empty() || ask; }
};
void addPasswordOptions(CLI::App* c, PasswordSource& p, const char* what);
// The password, checked (6 digits); a Failure otherwise, which never shows
// it. From g: the --password value and what is typed for --ask-password,
// if not /dev/tty.
std::string readPassword(const PasswordSource& p, const Globals& g);

}  // namespace vornctl
