#include "config_defaults.hpp"

#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "config.hpp"  // vornd's

namespace vornctl {

void addConfigOptions(CLI::App& app, ConfigChoice& c) {
  app.add_option("--config", c.file, "A vornd configuration file whose line gives the device defaults")
      ->envname("VORN_CONFIG");
  app.add_option("--line", c.line, "Which [[line]] of --config, by name (needed when it has several)");
}

namespace {

// Takes out of `t` the token file a configuration error names (its key
// comes first in the message): the write token's is dropped, a read or a
// named token's stands in as a token no client sends, so that what needs a
// token still has one. False when the error is about something else.
bool dropTokenFile(toml::table& t, std::string_view error) {
  const std::string key(error.substr(0, error.find(": ")));
  auto* http = t["http"].as_table();
  if (!http) return false;
  if (key == "http.write_token_file" && http->contains("write_token_file")) {
    http->erase("write_token_file");
    return true;
  }
  toml::table* holder = nullptr;
  if (key == "http.token_file") {
    holder = http;
  } else if (key.starts_with("http.tokens[") && key.ends_with("].token_file")) {
    const std::string index = key.substr(12, key.size() - 12 - 12);
    auto* tokens = (*http)["tokens"].as_array();
    if (tokens && !index.empty() && index.find_first_not_of("0123456789") == std::string::npos &&
        std::stoul(index) < tokens->size())
      holder = (*tokens)[std::stoul(index)].as_table();
  }
  if (!holder || !holder->contains("token_file")) return false;
  holder->erase("token_file");
  holder->insert_or_assign("token", "unread " + key);
  return true;
}

// Whether a configuration error is about a token file.
bool aboutTokenFile(std::string_view error) { return error.substr(0, error.find(": ")).ends_with("token_file"); }

// The configuration without the token files this user may not read.
vornd::Config withoutTokenFiles(const std::string& path, std::string error) {
  if (!aboutTokenFile(error)) throw Failure{ExitBadArguments, "--config: " + error};
  try {
    toml::table t = toml::parse_file(path);
    while (dropTokenFile(t, error)) {
      std::ostringstream text;
      text << t;
      try {
        return vornd::parseConfig(text.str(), path);
      } catch (const vornd::ConfigError& e) {
        error = e.what();
      }
    }
    throw Failure{ExitBadArguments, "--config: " + error};
  } catch (const toml::parse_error& e) {
    throw Failure{ExitBadArguments, "--config: " + path + ": " + std::string(e.description())};
  }
}

}  // namespace

void applyConfigDefaults(const CLI::App& app, ConfigChoice& c, Globals& g) {
  if (c.file.empty()) {
    if (!c.line.empty() && !c.via)
      throw Failure{ExitBadArguments, "--line needs --config FILE (or VORN_CONFIG) or --via"};
    c.lineName = c.line;
    return;
  }
  vornd::Config config;
  try {
    // The text only: the collector's store and zone are not this command's.
    config = vornd::readConfig(c.file);
  } catch (const vornd::ConfigError& e) {
    // vornd's token files are for the service user: one who may not read
    // them still has the line settings, and gives the token otherwise.
    config = withoutTokenFiles(c.file, e.what());
  }
  std::string names;
  for (const auto& l : config.lines) names += (names.empty() ? "" : ", ") + l.name;
  const vornd::LineConfig* line = nullptr;
  if (c.line.empty()) {
    if (config.lines.size() != 1)
      throw Failure{ExitBadArguments, c.file + " has " + std::to_string(config.lines.size()) +
                                          " lines: choose one with --line (" + names + ")"};
    line = &config.lines.front();
  } else {
    for (const auto& l : config.lines)
      if (l.name == c.line) line = &l;
    if (!line) throw Failure{ExitBadArguments, "--line: " + c.file + " has no line \"" + c.line + "\" (" + names + ")"};
  }
  c.lineName = line->name;
  c.writeToken = config.http.write_token;
  if (config.http.enabled) {
    // A wildcard bind answers on loopback too.
    std::string host = config.http.bind;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    else if (host == "::" || host == "[::]") host = "[::1]";
    else if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    c.vorndUrl = "http://" + host + ":" + std::to_string(config.http.port);
  }
  auto unset = [&](const char* option) { return app.get_option(option)->count() == 0; };
  auto& d = g.line;
  if (unset("--device") && unset("--port")) d.device = line->device;
  if (unset("--baud")) d.baud = line->baud;
  if (unset("--parity")) d.parity = line->parity;
  if (unset("--data-bits")) d.dataBits = line->data_bits;
  if (unset("--stop-bits")) d.stopBits = line->stop_bits;
  // Only link type 1 switches DTR; vornctl leaves it alone otherwise.
  if (unset("--dtr") && unset("--dtr-guard") && line->link_type == 1) {
    d.dtr = true;
    d.dtrGuard = std::to_string(line->dtr_tx_ms) + "," + std::to_string(line->dtr_rx_ms);
  }
}

}  // namespace vornctl
