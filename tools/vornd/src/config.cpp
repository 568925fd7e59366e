/*
 * Turns a TOML text into a checked Config, or throws ConfigError naming the key at fault.
 * loadConfig reads a file and hands its text to parseConfig, which reads the named layouts first,
 * because each line table is then checked against them, and the clock, database and http tables
 * last. A key that is absent leaves the default its struct already holds. Checking stops at the
 * first error, and since the Config is built in a local and returned at the end, a caller never
 * gets a half-filled one. isLoopback decides here whether the HTTP bind address may go without a
 * token.
 */
#include "config.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "layout.hpp"

namespace vornd {
namespace {

// Never returns, so the code after a failed check may dereference the pointer or optional just
// tested without an else branch.
[[noreturn]] void fail(const std::string& key, const std::string& why) { throw ConfigError(key + ": " + why); }

// Every key a table may hold, so that a misspelt key is an error, not a default.
void onlyKeys(const toml::table& t, const std::string& where, std::initializer_list<std::string_view> allowed) {
  std::set<std::string_view> ok(allowed);
  for (auto&& [k, v] : t) {
    (void)v;
    if (!ok.count(k.str()))
      fail(where.empty() ? std::string(k.str()) : where + "." + std::string(k.str()), "unknown key");
  }
}

// The dotted path used in messages; an empty `where` stands for the root table, whose keys have no
// prefix.
std::string keyOf(const std::string& where, std::string_view k) {
  return where.empty() ? std::string(k) : where + "." + std::string(k);
}

// Reads one optional key into `out`, its type choosing the TOML type required. Absent gives false
// and leaves `out` as it was, which is how defaults survive; a wrong type throws instead of
// falling back to the default.
template <typename T>
bool get(const toml::table& t, const std::string& where, std::string_view k, T& out) {
  const toml::node* n = t.get(k);
  if (!n) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!n->is_string()) fail(keyOf(where, k), "must be a string");
    out = *n->value<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!n->is_boolean()) fail(keyOf(where, k), "must be true or false");
    out = *n->value<bool>();
  } else {
    // The type is tested before value() is asked, as value() may convert between types: 9600.0 is
    // refused, not read as 9600.
    if (!n->is_integer()) fail(keyOf(where, k), "must be an integer");
    int64_t v = *n->value<int64_t>();
    // TOML integers have 64 bits. Without this test the cast below could wrap, 3000000000 becoming
    // -1294967296 in a 32-bit int, and the caller's range check would then judge the wrong number.
    if (v < INT32_MIN || v > INT32_MAX) fail(keyOf(where, k), "out of range");
    out = static_cast<T>(v);
  }
  return true;
}

// Both bounds are included. The value is taken as int64_t so that a caller can check it before
// narrowing it.
void range(const std::string& key, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) fail(key, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
}

int parseTimeOfDay(const std::string& key, const std::string& s) {
  int h = -1, m = -1;
  char colon = 0;
  std::istringstream in(s);
  if (s.size() != 5 || !(in >> h >> colon >> m) || colon != ':' || h < 0 || h > 23 || m < 0 || m > 59)
    fail(key, "\"" + s + "\" is no time of day (HH:MM)");
  // Minutes since midnight, 0 to 1439: "07:30" gives 7 * 60 + 30 = 450.
  return h * 60 + m;
}

// A layout's text, checked; `value` is the text itself or the name of one
// in [layouts].
std::string checkedLayout(const std::string& key, const std::string& value,
                          const std::map<std::string, std::string>& named) {
  // A name in `named` wins; a value not found there is parsed as layout text.
  auto it = named.find(value);
  const std::string& text = it == named.end() ? value : it->second;
  std::string why;
  auto l = vorn::layout::parseLayout(text, &why);
  // A value that is neither a known name nor holds a colon is reported as a missing name, since a
  // parser's complaint about a mistyped name would mislead. In the other cases the parser's own
  // reason is given.
  if (!l)
    fail(key,
         (it == named.end() && value.find(':') == std::string::npos ? "no layout named \"" + value + "\" in [layouts]"
                                                                    : why));
  // A card password is a secret: it is never decoded into the store.
  for (const auto& f : l->fields) {
    // Compared in lower case, so "PIN" and "Senha" are refused too. The cast to unsigned char is
    // needed because tolower is undefined for negative char values.
    std::string n;
    for (char c : f.name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "senha" || n == "password" || n == "pin")
      fail(key, "field \"" + f.name + "\": a card password is never stored; skip its digits with -");
  }
  // Returns a copy of the resolved text, so a LineConfig holds the layout itself and needs no
  // later lookup by name.
  return text;
}

// Builds one line from its table; `where` is a prefix such as "line[0]", counted from 0. The order
// matters twice: the device is read before the name, which defaults to it, and the terminals
// before terminal_layouts, whose keys must be among them.
LineConfig parseLine(const toml::table& t, const std::string& where,
                     const std::map<std::string, std::string>& layouts) {
  onlyKeys(t, where,
           {"name", "device", "baud", "parity", "data_bits", "stop_bits", "link_type", "dtr_tx_ms", "dtr_rx_ms",
            "echo_suppression", "terminals", "layout", "terminal_layouts"});
  LineConfig l;
  if (!get(t, where, "device", l.device) || l.device.empty()) fail(where + ".device", "missing");
  // A device path, or a serial device server: tcp://HOST:PORT (raw) or
  // rfc2217://HOST:PORT (Telnet COM-PORT), as InitComPort takes them.
  if (l.device.find("://") != std::string::npos && l.device.rfind("tcp://", 0) != 0 &&
      l.device.rfind("rfc2217://", 0) != 0 && l.device.rfind("socket://", 0) != 0)
    fail(where + ".device", "unknown URL scheme in \"" + l.device + "\" (tcp:// or rfc2217://)");
  l.name = l.device;
  get(t, where, "name", l.name);
  // Only an explicit name = "" can get here, as the device used by default was found not empty
  // above.
  if (l.name.empty()) fail(where + ".name", "must not be empty");
  get(t, where, "baud", l.baud);
  static const std::set<int> bauds{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  // Checked whether or not the key was given, so a changed default must also be in this set. The
  // checks down to link_type and the DTR times work the same way.
  if (!bauds.count(l.baud)) fail(where + ".baud", std::to_string(l.baud) + " is not a supported speed");
  get(t, where, "parity", l.parity);
  // The length is tested as well because find() looks for a substring: "NE" or an empty text would
  // otherwise be found in "NEOMS".
  if (l.parity.size() != 1 || std::string("NEOMS").find(l.parity) == std::string::npos)
    fail(where + ".parity", "must be one of N, E, O, M, S");
  get(t, where, "data_bits", l.data_bits);
  range(where + ".data_bits", l.data_bits, 5, 8);
  get(t, where, "stop_bits", l.stop_bits);
  // A string because of "1.5"; a bare stop_bits = 1 is refused by get().
  if (l.stop_bits != "1" && l.stop_bits != "1.5" && l.stop_bits != "2")
    fail(where + ".stop_bits", "must be \"1\", \"1.5\" or \"2\"");
  get(t, where, "link_type", l.link_type);
  range(where + ".link_type", l.link_type, 0, 2);
  get(t, where, "dtr_tx_ms", l.dtr_tx_ms);
  range(where + ".dtr_tx_ms", l.dtr_tx_ms, 0, 10000);
  get(t, where, "dtr_rx_ms", l.dtr_rx_ms);
  range(where + ".dtr_rx_ms", l.dtr_rx_ms, 0, 10000);
  get(t, where, "echo_suppression", l.echo_suppression);
  // Null both when the key is absent and when it is no array, so one message serves both.
  const toml::array* ts = t["terminals"].as_array();
  if (!ts) fail(where + ".terminals", "missing (a list of addresses 0 to 32)");
  std::set<int> seen;
  for (auto&& n : *ts) {
    auto v = n.value<int64_t>();
    if (!n.is_integer() || !v) fail(where + ".terminals", "must hold integers");
    // Checked as 64 bits, before the casts to int below.
    range(where + ".terminals", *v, 0, 32);
    if (!seen.insert(static_cast<int>(*v)).second)
      fail(where + ".terminals", "address " + std::to_string(*v) + " listed twice");
    l.terminals.push_back(static_cast<int>(*v));
  }
  if (l.terminals.empty()) fail(where + ".terminals", "must list at least one address");
  if (get(t, where, "layout", l.layout)) l.layout = checkedLayout(where + ".layout", l.layout, layouts);
  if (const toml::node* n = t.get("terminal_layouts")) {
    const toml::table* tl = n->as_table();
    if (!tl) fail(where + ".terminal_layouts", "must be a table of address = layout");
    for (auto&& [k, v] : *tl) {
      std::string key = where + ".terminal_layouts." + std::string(k.str());
      int address = -1;
      // The tests run left to right: at most two characters, all digits, so stoi can neither throw
      // nor overflow, and only then is `address` set and looked up. A key "07" is read as address
      // 7.
      if (k.str().empty() || k.str().size() > 2 || k.str().find_first_not_of("0123456789") != std::string_view::npos ||
          !seen.count(address = std::stoi(std::string(k.str()))))
        fail(key, "is not one of the line's terminals");
      if (!v.is_string()) fail(key, "must be a string");
      l.terminal_layouts[address] = checkedLayout(key, *v.value<std::string>(), layouts);
    }
  }
  return l;
}

}  // namespace

// True only when every address the text resolves to is loopback; an empty text or a failed lookup
// gives false, which makes parseConfig ask for a token.
bool isLoopback(const std::string& address) {
  std::string a = address;
  // getaddrinfo takes no brackets: "[::1]" is looked up as "::1".
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (a.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that an address is not listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A literal is taken as it is (no lookup); a name is what it resolves to,
  // which is what the server binds.
  if (getaddrinfo(a.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // May start true because the list is known to hold at least one entry here.
  bool all = true;
  for (const addrinfo* i = found; i; i = i->ai_next) {
    if (i->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      all = all && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (i->ai_family == AF_INET6) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr;
      // Byte 12 is the first byte of the embedded IPv4 address, as in ::ffff:127.0.0.1.
      bool mapped127 = IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
      all = all && (IN6_IS_ADDR_LOOPBACK(&in6) || mapped127);
    } else {
      all = false;
    }
  }
  freeaddrinfo(found);
  return all;
}

Config parseConfig(const std::string& text, const std::string& source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    std::ostringstream m;
    m << source << ":" << e.source().begin.line << ":" << e.source().begin.column << ": " << e.description();
    throw ConfigError(m.str());
  }
  onlyKeys(root, "",
           {"collect_interval_s", "status_interval_s", "silent_after_s", "collection_mode", "checkpoint_every",
            "max_failures", "line", "clock", "database", "http", "layouts"});
  Config c;
  if (const toml::node* n = root.get("layouts")) {
    const toml::table* t = n->as_table();
    if (!t) fail("layouts", "must be a table of name = \"layout\"");
    for (auto&& [k, v] : *t) {
      std::string key = "layouts." + std::string(k.str());
      if (!v.is_string()) fail(key, "must be a string");
      // The empty map means that a layout cannot refer to another by name: each entry must be
      // layout text.
      c.layouts[std::string(k.str())] = checkedLayout(key, *v.value<std::string>(), {});
    }
  }
  // A scratch value for the settings kept as durations; each is assigned only when its key was
  // present and in range.
  int v = 0;
  if (get(root, "", "collect_interval_s", v)) {
    range("collect_interval_s", v, 1, 86400);
    c.collect_interval = std::chrono::seconds(v);
  }
  if (get(root, "", "status_interval_s", v)) {
    range("status_interval_s", v, 1, 86400);
    c.status_interval = std::chrono::seconds(v);
  }
  if (get(root, "", "silent_after_s", v)) {
    range("silent_after_s", v, 1, 864000);
    c.silent_after = std::chrono::seconds(v);
  }
  if (get(root, "", "checkpoint_every", c.checkpoint_every)) range("checkpoint_every", c.checkpoint_every, 1, 10000);
  if (get(root, "", "max_failures", c.max_failures)) range("max_failures", c.max_failures, 1, 100);
  std::string mode;
  if (get(root, "", "collection_mode", mode)) {
    if (mode == "checkpointed") c.mode = CollectionMode::Checkpointed;
    else if (mode == "deleting") c.mode = CollectionMode::Deleting;
    else fail("collection_mode", "must be \"checkpointed\" or \"deleting\", not \"" + mode + "\"");
  }

  const toml::array* lines = root["line"].as_array();
  if (!lines || lines->empty()) fail("line", "missing: at least one [[line]] table");
  // Line names must differ because other code tells lines apart by them: the HTTP server's day
  // counts are keyed by line name and terminal. An unnamed line goes by its device, so a name
  // equal to another line's device also clashes.
  std::set<std::string> names, devices;
  for (size_t i = 0; i < lines->size(); ++i) {
    std::string where = "line[" + std::to_string(i) + "]";
    const toml::table* t = (*lines)[i].as_table();
    if (!t) fail(where, "must be a table");
    LineConfig l = parseLine(*t, where, c.layouts);
    if (!devices.insert(l.device).second) fail(where + ".device", "\"" + l.device + "\" is used by two lines");
    if (!names.insert(l.name).second) fail(where + ".name", "\"" + l.name + "\" names two lines");
    // Moved last, since both checks above still read the device and the name.
    c.lines.push_back(std::move(l));
  }

  if (const toml::table* t = root["clock"].as_table()) {
    onlyKeys(*t, "clock", {"set_at", "set_on_start", "time_zone"});
    get(*t, "clock", "set_on_start", c.clock.on_start);
    get(*t, "clock", "time_zone", c.clock.time_zone);
    if (!c.clock.time_zone.empty() && c.clock.time_zone.find("..") != std::string::npos)
      fail("clock.time_zone", "is no zone name");
    if (const toml::node* n = t->get("set_at")) {
      const toml::array* a = n->as_array();
      if (!a) fail("clock.set_at", "must be a list of \"HH:MM\" times");
      for (auto&& e : *a) {
        if (!e.is_string()) fail("clock.set_at", "must be a list of \"HH:MM\" times");
        c.clock.times.push_back(parseTimeOfDay("clock.set_at", *e.value<std::string>()));
      }
    }
  } else if (root.contains("clock")) {
    // as_table() gives null for an absent key and for a wrong type alike; contains() tells them
    // apart, so that clock = 5 is an error and no clock at all is not.
    fail("clock", "must be a table");
  }

  if (const toml::table* t = root["database"].as_table()) {
    onlyKeys(*t, "database", {"kind", "path", "conninfo", "spool"});
    // The kind for a [database] table that names none. Only the chosen kind's settings are checked
    // below, so conninfo may be absent with sqlite.
    std::string kind = "sqlite";
    get(*t, "database", "kind", kind);
    get(*t, "database", "path", c.database.sqlite_path);
    get(*t, "database", "conninfo", c.database.postgres_conninfo);
    get(*t, "database", "spool", c.database.spool_path);
    if (kind == "sqlite") {
      c.database.kind = DatabaseConfig::Kind::Sqlite;
      if (c.database.sqlite_path.empty()) fail("database.path", "must not be empty");
    } else if (kind == "postgres") {
      c.database.kind = DatabaseConfig::Kind::Postgres;
      if (c.database.postgres_conninfo.empty()) fail("database.conninfo", "missing (needed with kind = \"postgres\")");
      if (c.database.spool_path.empty()) fail("database.spool", "must not be empty");
    } else {
      fail("database.kind", "must be \"sqlite\" or \"postgres\", not \"" + kind + "\"");
    }
  } else if (root.contains("database")) {
    fail("database", "must be a table");
  }

  if (const toml::table* t = root["http"].as_table()) {
    onlyKeys(*t, "http", {"enabled", "bind", "port", "token", "max_connections"});
    get(*t, "http", "enabled", c.http.enabled);
    get(*t, "http", "bind", c.http.bind);
    get(*t, "http", "port", c.http.port);
    // Port 0 is allowed: HttpServer::start then binds any free port and returns its number.
    range("http.port", c.http.port, 0, 65535);
    get(*t, "http", "token", c.http.token);
    if (get(*t, "http", "max_connections", c.http.max_connections))
      range("http.max_connections", c.http.max_connections, 1, 4096);
  } else if (root.contains("http")) {
    fail("http", "must be a table");
  }
  // Outside the http table's branch, so the defaults are held to it too. With http disabled the
  // first test ends it and no name is looked up.
  if (c.http.enabled && !isLoopback(c.http.bind) && c.http.token.empty())
    fail("http.token", "required when http.bind (" + c.http.bind + ") is not a loopback address");
  return c;
}

// The path is passed on as the source, so syntax errors read path:line:column. An empty file reads
// as an empty text and fails for want of a [[line]] table.
Config loadConfig(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw ConfigError(path + ": cannot be read");
  std::ostringstream s;
  s << f.rdbuf();
  return parseConfig(s.str(), path);
}

}  // namespace vornd
