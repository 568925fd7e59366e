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

// The configuration as if it named no write token file.
vornd::Config withoutWriteTokenFile(const std::string& path) {
  try {
    toml::table t = toml::parse_file(path);
    if (auto* http = t["http"].as_table()) http->erase("write_token_file");
    std::ostringstream text;
    text << t;
    return vornd::parseConfig(text.str(), path);
  } catch (const toml::parse_error& e) {
    throw Failure{ExitBadArguments, "--config: " + path + ": " + std::string(e.description())};
  } catch (const vornd::ConfigError& e) {
    throw Failure{ExitBadArguments, std::string("--config: ") + e.what()};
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
    // vornd's write token file is for the service user: one who may not
    // read it still has the line settings, and gives the token otherwise.
    if (std::string_view(e.what()).find("http.write_token_file") == std::string_view::npos)
      throw Failure{ExitBadArguments, std::string("--config: ") + e.what()};
    config = withoutWriteTokenFile(c.file);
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
