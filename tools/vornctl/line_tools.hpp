#pragma once
// vornctl's line tools: `ports` (the serial devices on this machine, from
// sysfs) and `line-check` (one status request: echo, round trip, the
// adapter's latency setting and the latency the instance has learnt).

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace vornctl {

void addLineToolCommands(CLI::App& app, Plan& plan, const Globals& g);  // ports, line-check

}  // namespace vornctl
