#pragma once
// vornctl as a function, so that a fuzzer can drive it in process.

#include <functional>
#include <istream>
#include <memory>

#include <vorn/serial_device.hpp>

namespace vornctl {

enum class Stage {
  All,        // parse, then run the command (the program)
  ParseOnly,  // parse and check every field, build the plan, open nothing, send nothing
};

// What the program talks to besides its arguments and its output streams.
struct Environment {
  // The device of the line; empty: the system's (a serial port or a network line).
  std::function<std::unique_ptr<vorn::SerialDevice>()> device;
  // What a person types on the terminal: a password asked for, then the
  // answer to a destructive command's question. nullptr: the controlling
  // terminal (/dev/tty) and standard input, and no question unless standard
  // input is a terminal.
  std::istream* terminal = nullptr;
  // Whether the subcommands that need no line of ours run (demo, ports,
  // line-check); when not, they end after their plan is made, done.
  bool offline = true;
};

// The program's exit code (see the help's footer); never exits the process.
int run(int argc, char** argv, Stage stage = Stage::All, const Environment& env = {});

}  // namespace vornctl
