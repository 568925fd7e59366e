#pragma once
// vornctl's subcommands, one function per group. Each adds its subcommands
// to the app; the one that is parsed fills in the plan: what to do once the
// line is open, or instead of opening one, and what to confirm first.

#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "session.hpp"

namespace vornctl {

struct Plan {
  std::function<int(Session&)> work;  // needs the line
  std::function<int()> offline;      // runs without a line
  std::string confirm;               // a destructive command's question, asked on a terminal
};

struct Globals {
  LineOptions line;
  bool yes = false;
};

void addLineCommands(CLI::App& app, Plan& plan, const Globals& g);       // demo, scan, status
void addRecordCommands(CLI::App& app, Plan& plan, const Globals& g);     // collect, buffer
void addTerminalCommands(CLI::App& app, Plan& plan, const Globals& g);   // clock, message, release, beep, ...
void addCardCommands(CLI::App& app, Plan& plan, const Globals& g);       // cards, codes
void addScheduleCommands(CLI::App& app, Plan& plan, const Globals& g);   // holidays, shift, schedule, siren, ...
void addProgrammingCommands(CLI::App& app, Plan& plan, const Globals& g);  // program-message, actuation, ...

// Where a password comes from: never only the command line, which `ps` and
// the shell's history show.
struct PasswordSource {
  std::string value, file, env;
  bool ask = false;
  bool given() const { return !value.empty() || !file.empty() || !env.empty() || ask; }
};
void addPasswordOptions(CLI::App* c, PasswordSource& p, const char* what);
// The password, checked (6 digits); a Failure otherwise, which never shows it.
std::string readPassword(const PasswordSource& p);

}  // namespace vornctl
