#pragma once
// vornd's configuration: a TOML file read once at start and again on SIGHUP.

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/serial_device.hpp>

namespace vornd {

// A configuration that cannot be used; what() names the offending key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LineConfig {
  std::string name;    // shown in the API and stored with each record
  std::string device;  // a device path, or tcp://HOST:PORT or rfc2217://HOST:PORT
  int baud = 9600;
  std::string parity = "N";  // N, E, O, M or S
  int data_bits = 8;
  std::string stop_bits = "1";  // 1, 1.5 or 2
  int link_type = 0;            // 0 plain line, 1 half-duplex with DTR guard, 2 DTR untouched
  int dtr_tx_ms = 5;
  int dtr_rx_ms = 5;
  // The line gives back what we send (an RS-485 converter that echoes): the
  // copy of each frame is dropped. Needed on such a line whatever its link
  // type: a deleting request's echo is byte for byte a "no record left".
  bool echo_suppression = false;
  // Which modem line turns a half-duplex line around (or the driver's own
  // RS-485 mode), and whether a USB adapter is asked for low latency.
  vorn::DirectionControl direction = vorn::DirectionControl::Dtr;
  bool low_latency = true;
  // Unset: the library's defaults. attempts covers the status requests and
  // the commands (the clock); a collection sends each frame once and counts
  // its failures against max_failures.
  std::optional<int> attempts;
  std::optional<int> reply_timeout_ms;
  std::vector<int> terminals;
  // The status reply's fields ("flags:2 left:4 ..."), already checked; its
  // "left" field is the terminal's backlog. Empty: no backlog is read.
  std::string status_layout;
  // Record layouts ("seq:6 date:DDMMYY ..."), already checked: the line's,
  // and a terminal's own where it differs. Empty: records stay digits only.
  std::string layout;
  std::map<int, std::string> terminal_layouts;
  const std::string& layoutOf(int terminal) const {
    auto it = terminal_layouts.find(terminal);
    return it == terminal_layouts.end() ? layout : it->second;
  }
  // A reload compares the running configuration with the new one.
  bool operator==(const LineConfig&) const = default;
};

enum class CollectionMode { Checkpointed, Deleting };

struct ClockConfig {
  std::vector<int> times;  // minutes after local midnight at which clocks are set
  bool on_start = false;   // set every clock when a line comes up
  std::string time_zone;   // TZ name; empty: the process's own
  bool operator==(const ClockConfig&) const = default;
};

struct DatabaseConfig {
  enum class Kind { Sqlite, Postgres } kind = Kind::Sqlite;
  std::string sqlite_path = "/var/lib/vornd/records.db";
  std::string postgres_conninfo;
  std::string spool_path = "/var/lib/vornd/spool.db";
  // The key card passwords are sealed with in the store (32 bytes, raw or
  // hex; readable by the service user alone); empty: no passwords kept.
  std::string secret_key_file;
  bool operator==(const DatabaseConfig&) const = default;
};

// A bearer token the HTTP side takes, by the name the audit gives it.
struct HttpToken {
  std::string name;
  std::string token;       // the secret; read from token_file when that is given
  std::string token_file;  // its first line, the file not readable by others
  bool write = false;      // writes as well as reads
  bool operator==(const HttpToken&) const = default;
};

struct HttpConfig {
  bool enabled = true;
  std::string bind = "127.0.0.1";
  int port = 8417;
  std::string token;       // required off loopback (or a named read token)
  std::string token_file;  // the read token from this file's first line
  // Host names the API answers to besides the bind address (and, on
  // loopback, "localhost"): a request naming any other host is refused.
  std::vector<std::string> names;
  // Connections held at once (served or waiting for a thread); one more is
  // answered 503 and closed at once. Each holds a descriptor, so the bound
  // keeps the lines' and the store's descriptors out of the clients' reach.
  int max_connections = 64;
  // Required for every request that changes anything (POST, PUT, DELETE),
  // as a bearer token, separate from `token`; empty: writes are off. Read
  // from write_token_file when that is given (the file's first line).
  std::string write_token;
  std::string write_token_file;
  // [[http.tokens]]: tokens of their own names, each for reads or for
  // writes too; every token differs from every other.
  std::vector<HttpToken> tokens;
  bool operator==(const HttpConfig&) const = default;
};

// Every token the HTTP side takes: `token` as "read", `write_token` as
// "write" (each when set), then the named ones.
std::vector<HttpToken> acceptedTokens(const HttpConfig& http);

// [mqtt]: every stored record, and each terminal's state, published to a
// broker. Absent: nothing is published.
struct MqttConfig {
  bool enabled = false;  // the section is there (and not enabled = false)
  std::string host;
  int port = 1883;  // 8883 by default with TLS
  std::string client_id = "vornd";
  std::string username;
  // A file holding the password (its first line): read as the publisher
  // starts, never logged, never kept in the configuration.
  std::string password_file;
  // TLS, when cafile or capath is set: the broker's CA, and a client
  // certificate with its key when the broker asks for one.
  std::string cafile, capath, certfile, keyfile;
  std::string topic_prefix = "vorn";
  int keepalive_s = 60;
  // Records published and not yet acknowledged, at most.
  int max_inflight = 100;
  bool operator==(const MqttConfig&) const = default;
};

struct Config {
  std::vector<LineConfig> lines;
  std::map<std::string, std::string> layouts;  // [layouts]: named layouts the lines refer to
  std::chrono::seconds collect_interval{30};
  std::chrono::seconds status_interval{300};
  std::chrono::seconds silent_after{600};  // a terminal unheard for this long is shown as silent
  CollectionMode mode = CollectionMode::Checkpointed;
  int checkpoint_every = 16;  // records between two checkpoints
  int max_failures = 5;       // exchanges in a row without a valid reply before a terminal is given up for the round
  // A terminal holding this many records or more is shown as behind
  // (0: never); needs a line's status_layout.
  int64_t backlog_warning = 0;
  ClockConfig clock;
  DatabaseConfig database;
  HttpConfig http;
  MqttConfig mqtt;
  bool operator==(const Config&) const = default;
};

// Every key the file may hold: `table` is "" for the top level, "line" for
// each [[line]], "clock", "database", "http" or "http.tokens" (each
// [[http.tokens]]). [layouts] and a line's
// terminal_layouts take names and addresses of their own.
struct KnownKey {
  std::string_view table;
  std::string_view key;
};
const std::vector<KnownKey>& knownKeys();

// Parses and validates the text alone (nothing on the machine is looked at);
// throws ConfigError.
Config parseConfig(const std::string& text, const std::string& source = "config");
// Reads and parses a file, without checkSystem.
Config readConfig(const std::string& path);

// What a parsed configuration needs of this machine: its time zone in the
// zone database, devices that exist being character devices and no two lines
// on one, the store's folder, and a file holding a secret not readable by
// others (configPath: the file it came from). Throws ConfigError; what is
// accepted but worth saying (a device not there now) goes to `notes`.
void checkSystem(const Config& config, const std::string& configPath, std::vector<std::string>* notes = nullptr);

// readConfig, then checkSystem.
Config loadConfig(const std::string& path, std::vector<std::string>* notes = nullptr);

// Whether an address is the loopback interface (no token needed there): an
// address literal, or a name every address of which is loopback. A name
// that does not resolve is not.
bool isLoopback(const std::string& address);

}  // namespace vornd
