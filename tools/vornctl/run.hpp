#pragma once
// vornctl as a function, so that a fuzzer can drive its argument parsing in
// process without a line.

namespace vornctl {

enum class Stage {
  All,        // parse, then run the command (the program)
  ParseOnly,  // parse and check every field, build the plan, open nothing, send nothing
};

// The program's exit code (see the help's footer); never exits the process.
int run(int argc, char** argv, Stage stage = Stage::All);

}  // namespace vornctl
