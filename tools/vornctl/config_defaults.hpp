#pragma once
// Device defaults from a vornd configuration file: `--config FILE` (or
// VORN_CONFIG) and `--line NAME`. What is given on the command line wins.

#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace vornctl {

struct ConfigChoice {
  std::string file;  // empty: no config
  std::string line;  // empty: the config's only line
  bool via = false;  // --via given: --line names vornd's line, with or without a config
  // Filled in by applyConfigDefaults: the line chosen, and the config's
  // vornd API (http://HOST:PORT; empty when [http] is off) and write token.
  std::string lineName;
  std::string vorndUrl;
  std::string writeToken;
};

void addConfigOptions(CLI::App& app, ConfigChoice& c);

// Fills in the line settings of g from the chosen line, for every option the
// command line left unset. A Failure (exit 2) when the file or line is unusable.
void applyConfigDefaults(const CLI::App& app, ConfigChoice& c, Globals& g);

}  // namespace vornctl
