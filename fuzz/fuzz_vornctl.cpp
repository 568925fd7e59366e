// vornctl's argument parsing in process: any argument vector (NUL-separated
// in the input) parses and checks without an abort, an escaping exception or
// an exit status outside the documented ones. Nothing is opened or sent.

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"vornctl"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 24; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && args.size() < 24) args.push_back(current);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Help and messages are thrown away; a stream left failed would hide the
  // next input's output, so each run gets fresh ones.
  std::ostringstream out, err;
  auto* o = std::cout.rdbuf(out.rdbuf());
  auto* e = std::cerr.rdbuf(err.rdbuf());
  int code = vornctl::run(static_cast<int>(args.size()), argv.data(), vornctl::Stage::ParseOnly);
  std::cout.rdbuf(o);
  std::cerr.rdbuf(e);
  // Parsing ends done (0), nothing to do (1) or bad arguments (2); anything
  // else, or a refusal without a message, is a fault.
  if (code != 0 && code != 1 && code != 2) std::abort();
  if (code == 2 && err.str().empty() && out.str().empty()) std::abort();
  return 0;
}
