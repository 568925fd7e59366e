#pragma once
// The subcommands written out in full, where one is more than one command or
// more than a command, by concern: collect.cpp, export.cpp, scan.cpp,
// programming.cpp.
// commands.cpp lists them with the others.

#include <algorithm>

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace vornctl {

// The exit code of two outcomes: the worse one.
inline int worst(int a, int b) { return std::max(a, b); }

// collect.cpp
void addCollect(CLI::App* c, Plan& plan, const Globals& g);
// export.cpp
void addExport(CLI::App* c, Plan& plan, const Globals& g);
// scan.cpp
void addScan(CLI::App* scan, Plan& plan, const Globals& g);
// programming.cpp
void addClockSet(CLI::App* set, Plan& plan, const Globals& g);
void addRelease(CLI::App* release, Plan& plan, const Globals& g);
void addCardsAdd(CLI::App* add, Plan& plan, const Globals& g);
void addCardsRemove(CLI::App* remove, Plan& plan, const Globals& g);
void addHolidaysSend(CLI::App* send, Plan& plan, const Globals& g);

}  // namespace vornctl
