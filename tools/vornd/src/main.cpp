// vornd: the collector service. One thread per line; the main thread waits
// for signals: SIGTERM and SIGINT end the exchanges in flight and stop,
// SIGHUP reads the configuration again and applies it in place.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#ifdef VORND_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <vorn/version.hpp>

#include "command_jobs.hpp"
#include "config.hpp"
#include "http.hpp"
#include "http_lists.hpp"
#include "line_commands.hpp"
#include "list_sync.hpp"
#include "lists.hpp"
#include "log.hpp"
#include "mqtt.hpp"
#include "registry.hpp"
#include "secret_box.hpp"
#include "storage.hpp"
#include "worker.hpp"
#include "writer.hpp"

namespace vornd {
namespace {

void notify(const char* state) {
#ifdef VORND_HAVE_SYSTEMD
  sd_notify(0, state);
#else
  (void)state;
#endif
}

// What the line workers take from the configuration besides their own line:
// any change to it restarts every line.
Config workerWide(Config c) {
  c.lines.clear();
  c.http = {};
  c.silent_after = {};
  c.backlog_warning = 0;
  c.mqtt = {};
  return c;
}

// What the HTTP side uses of the configuration (it shows the lines from
// the registry): a change to it restarts the HTTP side.
bool sameForHttp(const Config& a, const Config& b) {
  return a.http == b.http && a.silent_after == b.silent_after && a.backlog_warning == b.backlog_warning;
}

struct Service {
  Config config;
  // The store's one writer over the opened backend; closed after the lines stop.
  std::unique_ptr<StoreWriter> storage;
  Registry registry;
  // Commands through the API: each running line's queue, and the jobs,
  // which end on the workers' threads (so they outlive them).
  LineCommands commands;
  CommandJobs jobs{[this](const AuditEntry& a) { audited(a); }};
  std::map<std::string, std::unique_ptr<LineWorker>> workers;  // by line name
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<MqttPublisher> mqtt;
  // The card lists: kept in the store, pushed through each line's queue.
  std::unique_ptr<SecretBox> secrets;
  std::unique_ptr<ListStore> lists;
  std::unique_ptr<ListSync> listSync;

  void start() {
    applyTimeZone();
    openStore();
    startLines(config.lines);
    startHttp();
    startMqtt();
  }

  // Applies a new configuration in place: only the lines whose settings
  // changed (or that came or went) are stopped and started, the store is
  // reopened only when [database] changed and the HTTP side goes on unless
  // what it uses changed. Counters carry over: the registry keeps them and
  // a restarted line's worker continues from them.
  void reload(Config next) {
    checkDescriptors(next);
    // A key that will not open is refused before anything is stopped.
    if (!next.database.secret_key_file.empty()) {
      try {
        SecretBox::fromFile(next.database.secret_key_file);
      } catch (const SecretError& e) {
        throw ConfigError(std::string("database.secret_key_file: ") + e.what());
      }
    }
    const bool storeChanged = !(next.database == config.database);
    const bool allLines = storeChanged || !(workerWide(next) == workerWide(config));
    // The zone is the process's environment, read by every thread that
    // turns a time into local time: it changes only while no line runs
    // (a zone change is a clock change, which restarts every line) and the
    // HTTP side is stopped.
    const bool zoneChanged = next.clock.time_zone != config.clock.time_zone;
    const bool httpChanged = storeChanged || zoneChanged || !sameForHttp(next, config);
    const bool mqttChanged = storeChanged || !(next.mqtt == config.mqtt);
    if (httpChanged) stopHttp();
    if (mqttChanged) stopMqtt();
    std::vector<LineConfig> starting;
    std::vector<std::string> stopping;
    for (const auto& [name, w] : workers) {
      const LineConfig* now = find(next, name);
      if (allLines || !now || !(*now == *find(config, name))) stopping.push_back(name);
    }
    for (const auto& l : next.lines)
      if (!workers.count(l.name) || std::find(stopping.begin(), stopping.end(), l.name) != stopping.end())
        starting.push_back(l);
    for (const auto& name : stopping) workers.at(name)->requestStop();
    for (const auto& name : stopping) {
      workers.at(name)->join();
      commands.remove(name);
      workers.erase(name);
    }
    config = std::move(next);
    if (zoneChanged) applyTimeZone();
    if (storeChanged) {
      closeStore();
      openStore();
    }
    startLines(starting);
    if (httpChanged) startHttp();
    if (mqttChanged) startMqtt();
    log(Notice, "vornd: reloaded: " + std::to_string(starting.size()) + " line(s) (re)started, " +
                    std::to_string(workers.size() - starting.size()) + " unchanged" +
                    (storeChanged ? ", the store reopened" : "") + (httpChanged ? ", http restarted" : "") +
                    (mqttChanged ? ", mqtt restarted" : ""));
  }

  void stop() {
    stopHttp();
    stopMqtt();
    for (auto& [name, w] : workers) w->requestStop();
    for (auto& [name, w] : workers) w->join();
    for (auto& [name, w] : workers) commands.remove(name);
    workers.clear();
    closeStore();
  }

 private:
  // The HTTP side's connections and the lines share the descriptor limit;
  // the HTTP side checks it as it starts, but it goes on across a reload
  // that adds lines: a configuration past the limit is refused beforehand.
  static void checkDescriptors(const Config& next) {
    rlimit l{};
    if (!next.http.enabled || ::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return;
    const uint64_t needed = static_cast<uint64_t>(next.http.max_connections) + descriptorReserve(next);
    if (l.rlim_cur < needed)
      throw ConfigError("http.max_connections = " + std::to_string(next.http.max_connections) + " with " +
                        std::to_string(next.lines.size()) + " line(s) needs " + std::to_string(needed) +
                        " descriptors, and the limit is " + std::to_string(l.rlim_cur));
  }

  static const LineConfig* find(const Config& c, const std::string& name) {
    for (const auto& l : c.lines)
      if (l.name == name) return &l;
    return nullptr;
  }

  void applyTimeZone() {
    if (config.clock.time_zone.empty()) {
      // Back to the zone vornd was started with.
      if (startZone) ::setenv("TZ", startZone->c_str(), 1);
      else ::unsetenv("TZ");
    } else {
      ::setenv("TZ", config.clock.time_zone.c_str(), 1);
    }
    ::tzset();
  }
  // TZ as vornd was started, before any configured zone.
  const std::optional<std::string> startZone =
      ::getenv("TZ") ? std::optional<std::string>(::getenv("TZ")) : std::nullopt;

  void openStore() {
    std::string where;
    if (config.database.kind == DatabaseConfig::Kind::Postgres) {
      storage =
          std::make_unique<StoreWriter>(openPostgres(config.database.postgres_conninfo, config.database.spool_path));
      where = "PostgreSQL (spool " + config.database.spool_path + ")";  // the conninfo may hold a password
    } else {
      storage = std::make_unique<StoreWriter>(openSqlite(config.database.sqlite_path));
      where = config.database.sqlite_path;
    }
    log(Notice, "vornd: collecting from " + std::to_string(config.lines.size()) + " line(s) into " + where);
    openLists();
  }

  // The key first: a store holding sealed passwords needs it to program
  // terminals, and a key others can read is no secret.
  void openLists() {
    secrets.reset();
    if (!config.database.secret_key_file.empty()) {
      try {
        secrets = std::make_unique<SecretBox>(SecretBox::fromFile(config.database.secret_key_file));
      } catch (const SecretError& e) {
        throw ConfigError(std::string("database.secret_key_file: ") + e.what());
      }
    }
    lists = std::make_unique<ListStore>(*storage, secrets.get());
    try {
      if (!secrets && lists->hasPasswords())
        throw ConfigError(
            "database.secret_key_file: missing, and the card lists hold sealed passwords: give it the key they were "
            "sealed with");
    } catch (const StorageUnavailable& e) {
      log(Warning, std::string("vornd: the card lists cannot be read now (") + e.what() + ")");
    }
    listSync = std::make_unique<ListSync>(
        *lists,
        [this](const std::string& line, CommandRequest r, ListSync::Done done) {
          auto q = commands.line(line);
          if (!q) {
            done({"failed", nullptr, "line " + line + " is not running", nullptr});
            return;
          }
          q->submitBackground(std::move(r), std::move(done));
        },
        [this](const std::string& line, int terminal) -> int64_t {
          auto stats = registry.stats(line);
          auto it = stats.find(terminal);
          return it == stats.end() ? 0 : it->second.last_contact_ms;
        });
    listSync->start();
  }

  // After the lines: the writer commits what they handed over, then closes.
  void closeStore() {
    if (listSync) listSync->stop();
    listSync.reset();
    lists.reset();
    if (!storage) return;
    storage->stop();
    log(Info, "vornd: the store took " + std::to_string(storage->committed()) + " record(s) in " +
                  std::to_string(storage->commits()) + " commit(s)");
    storage.reset();
  }

  // The registry takes the configured lines; a terminal it has no view of
  // yet starts from the counters in the store, so that they add up across
  // restarts of vornd.
  void mergeRegistry() {
    std::map<std::pair<std::string, int>, ExchangeStats> stored;
    try {
      for (auto& s : storage->stats()) stored[{s.line, s.terminal}] = std::move(s);
    } catch (const StorageError& e) {
      log(Warning,
          "vornd: the stored counters cannot be read (" + std::string(e.what()) + "); new terminals count from zero");
    }
    std::vector<LineView> views;
    for (const auto& l : config.lines) {
      LineView v;
      v.name = l.name;
      v.device = l.device;
      for (int t : l.terminals) {
        auto it = stored.find({l.name, t});
        if (it != stored.end()) v.terminals[t].stats = it->second;
        v.terminals[t].stats.line = l.name;
        v.terminals[t].stats.terminal = t;
      }
      views.push_back(v);
    }
    registry.merge(views);
  }

  void startLines(const std::vector<LineConfig>& lines) {
    mergeRegistry();
    for (const auto& l : lines) {
      auto w = std::make_unique<LineWorker>(config, l, *storage, registry);
      commands.add(w->commands());
      w->start();
      workers[l.name] = std::move(w);
    }
    if (listSync) listSync->poke();
  }

  void startHttp() {
    if (!config.http.enabled) return;
    http = std::make_unique<HttpServer>(config, *storage, registry);
    if (lists && listSync) addListRoutes(*http, *lists, *listSync, [this](const AuditEntry& a) { audited(a); });
    http->setCommands(&commands, &jobs);
    int port = http->start();
    log(Notice, "vornd: http on " + config.http.bind + ":" + std::to_string(port));
  }

  // A command ended: to the log (never its arguments, which may hold a
  // password) and to the audit, through the store's writer.
  void audited(const AuditEntry& a) {
    log(a.result == "answered" ? Info : Warning, "line " + a.line + ": terminal " + std::to_string(a.terminal) + ": " +
                                                     a.method + " (job " + std::to_string(a.job) + ", token " +
                                                     a.token + "): " + a.result +
                                                     (a.message.empty() ? "" : ": " + a.message));
    try {
      if (storage) storage->storeAudit({a});
    } catch (const StorageError& e) {
      log(Err, "the audit entry of job " + std::to_string(a.job) + " was not kept (" + e.what() + ")");
    }
  }

  void stopHttp() {
    if (http) http->stop();
    http.reset();
  }

  // Reads the store: started after it opens, stopped before it closes.
  void startMqtt() {
    if (!config.mqtt.enabled) return;
    mqtt = std::make_unique<MqttPublisher>(config.mqtt, *storage, registry);
    mqtt->start();
    log(Notice, "vornd: publishing to mqtt " + config.mqtt.host + ":" + std::to_string(config.mqtt.port) + " under " +
                    config.mqtt.topic_prefix + "/");
  }

  void stopMqtt() {
    if (mqtt) mqtt->stop();
    mqtt.reset();
  }
};

int run(const std::string& path) {
  // The store holds card numbers: what vornd creates (the database, its log,
  // the spool) is for its own user and group, whoever started it.
  ::umask(0027);
  // Signals are taken by this thread alone, with sigwait; the workers never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // systemd gives a service 1024 descriptors unless told otherwise; the
  // hard limit is the one that counts (see descriptorReserve).
  const uint64_t descriptors = raiseDescriptorLimit();
  log(Info, "vornd: up to " + std::to_string(descriptors) + " open descriptors");

  Service s;
  try {
    s.config = loadConfig(path);
    s.start();
  } catch (const ConfigError& e) {
    log(Err, "vornd: " + std::string(e.what()));
    return 2;
  } catch (const std::exception& e) {
    log(Err, "vornd: " + std::string(e.what()));
    s.stop();
    return 1;
  }
  notify("READY=1");
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGHUP) {
      try {
        Config next = loadConfig(path);
        log(Notice, "vornd: reloading " + path);
        notify("RELOADING=1");
        s.reload(std::move(next));
        notify("READY=1");
      } catch (const ConfigError& e) {
        log(Err, "vornd: reload refused, keeping the running configuration: " + std::string(e.what()));
      } catch (const std::exception& e) {
        log(Err, "vornd: " + std::string(e.what()));
        s.stop();
        return 1;
      }
      continue;
    }
    log(Notice, std::string("vornd: ") + strsignal(sig) + ", finishing the exchanges in flight");
    notify("STOPPING=1");
    s.stop();
    log(Notice, "vornd: stopped");
    return 0;
  }
}

}  // namespace
}  // namespace vornd

int main(int argc, char** argv) {
  CLI::App app{"vornd: collect the records of every terminal of every configured line into a database"};
  app.set_version_flag("--version", std::string("vornd ") + VORN_VERSION + " (libvorn " + vorn::version() + ")");
  std::string path = "/etc/vornd/vornd.toml";
  bool checkOnly = false;
  app.add_option("--config", path, "The configuration file (default /etc/vornd/vornd.toml; its keys: vornd.toml(5))")
      ->option_text("FILE");
  app.add_flag("--check-config", checkOnly,
               "Check the configuration, this machine's side of it included, and exit: 0 valid, 2 not");
  std::string makeKey;
  app.add_option("--make-key", makeKey,
                 "Write a new random key for [database] secret_key_file to PATH (mode 0600; never overwrites) and exit")
      ->option_text("PATH");
  app.footer(
      "Exit codes: 0 stopped by SIGTERM or SIGINT (or, with --check-config, a valid configuration), 1 a failure "
      "while running, 2 bad arguments or a configuration that cannot be used.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!makeKey.empty()) {
    try {
      vornd::SecretBox::makeKeyFile(makeKey);
      std::cout << makeKey << ": new key written\n";
      return 0;
    } catch (const vornd::SecretError& e) {
      std::cerr << "vornd: " << e.what() << "\n";
      return 1;
    }
  }
  if (checkOnly) {
    try {
      std::vector<std::string> notes;
      vornd::Config c = vornd::loadConfig(path, &notes);
      for (const auto& n : notes) std::cerr << "vornd: note: " << n << "\n";
      std::cout << path << ": " << c.lines.size() << " line(s), configuration valid\n";
      return 0;
    } catch (const vornd::ConfigError& e) {
      std::cerr << "vornd: " << e.what() << "\n";
      return 2;
    }
  }
  return vornd::run(path);
}
