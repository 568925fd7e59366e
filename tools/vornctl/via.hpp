#pragma once
// vornctl through vornd: when vornd holds the line, the subcommands that send
// commands go to its command API instead (--via URL, or --config naming a
// vornd whose HTTP API answers), and print what they print on a line of ours.

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "config_defaults.hpp"
#include "remote.hpp"

namespace vornctl {

struct ViaChoice {
  std::string url;        // --via: vornd's HTTP API, http://HOST:PORT
  std::string tokenFile;  // --token-file: where its write token is
};

void addViaOptions(CLI::App& app, ViaChoice& v);

// Where commands go: vornd's command API, or nullptr for a line of ours.
// After applyConfigDefaults(). A Failure when the choice is contradictory,
// vornd's line cannot be told, or no write token is found.
std::unique_ptr<Remote> chooseRemote(const CLI::App& app, const ViaChoice& via, const ConfigChoice& config,
                                     const Globals& g);

// The first line of a token file, without its line end.
std::string readTokenFile(const std::string& path);

}  // namespace vornctl
