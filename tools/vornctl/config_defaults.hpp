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
};

void addConfigOptions(CLI::App& app, ConfigChoice& c);

// Fills in the line settings of g from the chosen line, for every option the
// command line left unset. A Failure (exit 2) when the file or line is unusable.
void applyConfigDefaults(const CLI::App& app, const ConfigChoice& c, Globals& g);

}  // namespace vornctl
