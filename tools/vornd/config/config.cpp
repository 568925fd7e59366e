#include "config.hpp"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "layout.hpp"

namespace vornd {
namespace {

[[noreturn]] void fail(const std::string& key, const std::string& why) { throw ConfigError(key + ": " + why); }

// A misspelt key is an error, not a default.
void onlyKeys(const toml::table& t, const std::string& where, std::string_view table) {
  for (auto&& [k, v] : t) {
    (void)v;
    bool known = false;
    for (const auto& kk : knownKeys()) known = known || (kk.table == table && kk.key == k.str());
    if (!known) fail(where.empty() ? std::string(k.str()) : where + "." + std::string(k.str()), "unknown key");
  }
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A network line as InitComPort takes it: SCHEME://HOST:PORT, an IPv6 host
// in brackets. Returns "host:port" with the host in lower case, which is
// what makes two spellings the same device server port; nothing for a path.
std::optional<std::string> networkEndpoint(const std::string& key, const std::string& device) {
  auto sep = device.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = device.substr(0, sep);
  if (scheme != "tcp" && scheme != "rfc2217" && scheme != "socket")
    fail(key, "unknown URL scheme in " + inQuotes(device) + " (tcp:// or rfc2217://)");
  std::string_view rest = std::string_view(device).substr(sep + 3);
  std::string_view host;
  bool portSeparator = false;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close != std::string_view::npos) {
      host = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      portSeparator = rest.starts_with(':');
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest.remove_prefix(colon);
    portSeparator = host.find(':') == std::string_view::npos;
  } else {
    host = rest;
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos)
    fail(key, inQuotes(device) + " names no host (" + scheme + "://HOST:PORT)");
  if (!portSeparator) fail(key, inQuotes(device) + " has no port (" + scheme + "://HOST:PORT, port 1 to 65535)");
  rest.remove_prefix(1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (rest.empty() || err != std::errc{} || end != rest.data() + rest.size() || port < 1 || port > 65535)
    fail(key, inQuotes(device) + ": the port must be a number from 1 to 65535");
  return lower(std::string(host)) + ":" + std::to_string(port);
}

// A name under the zone database's folder, and nothing that leaves it.
bool isZoneName(const std::string& z) {
  if (z.empty() || z.size() > 255 || z.front() == '/' || z.back() == '/' || z.find("//") != std::string::npos)
    return false;
  for (char c : z)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+') return false;
  return true;
}

std::string keyOf(const std::string& where, std::string_view k) {
  return where.empty() ? std::string(k) : where + "." + std::string(k);
}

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
    if (!n->is_integer()) fail(keyOf(where, k), "must be an integer");
    int64_t v = *n->value<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) fail(keyOf(where, k), "out of range");
    out = static_cast<T>(v);
  }
  return true;
}

void range(const std::string& key, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) fail(key, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
}

int parseTimeOfDay(const std::string& key, const std::string& s) {
  int h = -1, m = -1;
  char colon = 0;
  std::istringstream in(s);
  if (s.size() != 5 || !(in >> h >> colon >> m) || colon != ':' || h < 0 || h > 23 || m < 0 || m > 59)
    fail(key, "\"" + s + "\" is no time of day (HH:MM)");
  return h * 60 + m;
}

// A layout's text, checked; `value` is the text itself or the name of one
// in [layouts].
std::string checkedLayout(const std::string& key, const std::string& value,
                          const std::map<std::string, std::string>& named) {
  auto it = named.find(value);
  const std::string& text = it == named.end() ? value : it->second;
  std::string why;
  auto l = vorn::layout::parseLayout(text, &why);
  if (!l)
    fail(key,
         (it == named.end() && value.find(':') == std::string::npos ? "no layout named \"" + value + "\" in [layouts]"
                                                                    : why));
  // A card password is a secret: it is never decoded into the store.
  for (const auto& f : l->fields) {
    std::string n;
    for (char c : f.name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "senha" || n == "password" || n == "pin")
      fail(key, "field \"" + f.name + "\": a card password is never stored; skip its digits with -");
  }
  return text;
}

LineConfig parseLine(const toml::table& t, const std::string& where,
                     const std::map<std::string, std::string>& layouts) {
  onlyKeys(t, where, "line");
  LineConfig l;
  if (!get(t, where, "device", l.device) || l.device.empty()) fail(where + ".device", "missing");
  // A device path, or a serial device server: tcp://HOST:PORT (raw) or
  // rfc2217://HOST:PORT (Telnet COM-PORT).
  networkEndpoint(where + ".device", l.device);
  l.name = l.device;
  get(t, where, "name", l.name);
  if (l.name.empty()) fail(where + ".name", "must not be empty");
  get(t, where, "baud", l.baud);
  static const std::set<int> bauds{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  if (!bauds.count(l.baud)) fail(where + ".baud", std::to_string(l.baud) + " is not a supported speed");
  get(t, where, "parity", l.parity);
  if (l.parity.size() != 1 || std::string("NEOMS").find(l.parity) == std::string::npos)
    fail(where + ".parity", "must be one of N, E, O, M, S");
  get(t, where, "data_bits", l.data_bits);
  range(where + ".data_bits", l.data_bits, 5, 8);
  get(t, where, "stop_bits", l.stop_bits);
  if (l.stop_bits != "1" && l.stop_bits != "1.5" && l.stop_bits != "2")
    fail(where + ".stop_bits", "must be \"1\", \"1.5\" or \"2\"");
  get(t, where, "link_type", l.link_type);
  range(where + ".link_type", l.link_type, 0, 2);
  get(t, where, "dtr_tx_ms", l.dtr_tx_ms);
  range(where + ".dtr_tx_ms", l.dtr_tx_ms, 0, 10000);
  get(t, where, "dtr_rx_ms", l.dtr_rx_ms);
  range(where + ".dtr_rx_ms", l.dtr_rx_ms, 0, 10000);
  get(t, where, "echo_suppression", l.echo_suppression);
  std::string direction;
  if (get(t, where, "direction", direction)) {
    if (direction == "dtr") l.direction = vorn::DirectionControl::Dtr;
    else if (direction == "rts") l.direction = vorn::DirectionControl::Rts;
    else if (direction == "kernel-rs485") l.direction = vorn::DirectionControl::KernelRs485;
    else fail(where + ".direction", inQuotes(direction) + " is none of \"dtr\", \"rts\", \"kernel-rs485\"");
  }
  get(t, where, "low_latency", l.low_latency);
  int n = 0;
  if (get(t, where, "attempts", n)) {
    range(where + ".attempts", n, 1, 10);
    l.attempts = n;
  }
  if (get(t, where, "reply_timeout_ms", n)) {
    range(where + ".reply_timeout_ms", n, 1, 60000);
    l.reply_timeout_ms = n;
  }
  const toml::array* ts = t["terminals"].as_array();
  if (!ts) fail(where + ".terminals", "missing (a list of addresses 0 to 32)");
  std::set<int> seen;
  for (auto&& entry : *ts) {
    auto v = entry.value<int64_t>();
    if (!entry.is_integer() || !v) fail(where + ".terminals", "must hold integers");
    range(where + ".terminals", *v, 0, 32);
    if (!seen.insert(static_cast<int>(*v)).second)
      fail(where + ".terminals", "address " + std::to_string(*v) + " listed twice");
    l.terminals.push_back(static_cast<int>(*v));
  }
  if (l.terminals.empty()) fail(where + ".terminals", "must list at least one address");
  if (get(t, where, "layout", l.layout)) l.layout = checkedLayout(where + ".layout", l.layout, layouts);
  if (get(t, where, "status_layout", l.status_layout)) {
    l.status_layout = checkedLayout(where + ".status_layout", l.status_layout, layouts);
    // The backlog is what the status layout is for.
    auto fields = vorn::layout::parseLayout(l.status_layout)->fields;
    if (std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.name == "left"; }))
      fail(where + ".status_layout",
           inQuotes(l.status_layout) + " has no \"left\" field (the records the terminal holds)");
  }
  if (const toml::node* node = t.get("terminal_layouts")) {
    const toml::table* tl = node->as_table();
    if (!tl) fail(where + ".terminal_layouts", "must be a table of address = layout");
    for (auto&& [k, v] : *tl) {
      std::string key = where + ".terminal_layouts." + std::string(k.str());
      int address = -1;
      if (k.str().empty() || k.str().size() > 2 || k.str().find_first_not_of("0123456789") != std::string_view::npos ||
          !seen.count(address = std::stoi(std::string(k.str()))))
        fail(key, "is not one of the line's terminals");
      if (!v.is_string()) fail(key, "must be a string");
      l.terminal_layouts[address] = checkedLayout(key, *v.value<std::string>(), layouts);
    }
  }
  return l;
}

// A topic level as MQTT takes it: UTF-8 without the wildcards, and no
// empty level.
void checkTopicPrefix(const std::string& key, const std::string& p) {
  if (p.empty()) fail(key, "must not be empty");
  if (p.find_first_of("+#") != std::string::npos) fail(key, inQuotes(p) + ": '+' and '#' are wildcards, not names");
  if (p.front() == '/' || p.back() == '/' || p.find("//") != std::string::npos)
    fail(key, inQuotes(p) + " has an empty topic level");
  for (char c : p)
    if (const auto ch = static_cast<unsigned char>(c); ch < 0x20 || ch == 0x7f)
      fail(key, inQuotes(p) + " holds a control character");
  if (p.size() > 1000) fail(key, "longer than 1000 bytes");
}

void parseMqtt(const toml::table& t, Config& c) {
  onlyKeys(t, "mqtt", "mqtt");
  MqttConfig& m = c.mqtt;
  m.enabled = true;
  get(t, "mqtt", "enabled", m.enabled);
  get(t, "mqtt", "host", m.host);
  if (m.enabled && m.host.empty()) fail("mqtt.host", "missing (the broker's name or address)");
  get(t, "mqtt", "cafile", m.cafile);
  get(t, "mqtt", "capath", m.capath);
  get(t, "mqtt", "certfile", m.certfile);
  get(t, "mqtt", "keyfile", m.keyfile);
  const bool tls = !m.cafile.empty() || !m.capath.empty();
  m.port = tls ? 8883 : 1883;
  get(t, "mqtt", "port", m.port);
  range("mqtt.port", m.port, 1, 65535);
  get(t, "mqtt", "client_id", m.client_id);
  // MQTT 3.1.1 brokers must take 1 to 23 characters; most take more.
  if (m.client_id.empty() || m.client_id.size() > 65535) fail("mqtt.client_id", "must be 1 to 65535 bytes");
  get(t, "mqtt", "username", m.username);
  get(t, "mqtt", "password_file", m.password_file);
  if (!m.password_file.empty() && m.username.empty()) fail("mqtt.password_file", "a password needs mqtt.username");
  if (m.certfile.empty() != m.keyfile.empty())
    fail(m.certfile.empty() ? "mqtt.certfile" : "mqtt.keyfile",
         "the client certificate needs both certfile and keyfile");
  if (!m.certfile.empty() && !tls)
    fail("mqtt.certfile", "a client certificate needs TLS: set mqtt.cafile or mqtt.capath");
  get(t, "mqtt", "topic_prefix", m.topic_prefix);
  checkTopicPrefix("mqtt.topic_prefix", m.topic_prefix);
  get(t, "mqtt", "keepalive_s", m.keepalive_s);
  range("mqtt.keepalive_s", m.keepalive_s, 5, 65535);
  get(t, "mqtt", "max_inflight", m.max_inflight);
  range("mqtt.max_inflight", m.max_inflight, 1, 10000);
}

}  // namespace

const std::vector<KnownKey>& knownKeys() {
  static const std::vector<KnownKey> keys{
      {"", "collect_interval_s"},
      {"", "status_interval_s"},
      {"", "silent_after_s"},
      {"", "collection_mode"},
      {"", "checkpoint_every"},
      {"", "max_failures"},
      {"", "backlog_warning"},
      {"", "layouts"},
      {"", "line"},
      {"", "clock"},
      {"", "database"},
      {"", "http"},
      {"line", "name"},
      {"line", "device"},
      {"line", "baud"},
      {"line", "parity"},
      {"line", "data_bits"},
      {"line", "stop_bits"},
      {"line", "link_type"},
      {"line", "dtr_tx_ms"},
      {"line", "dtr_rx_ms"},
      {"line", "direction"},
      {"line", "echo_suppression"},
      {"line", "low_latency"},
      {"line", "attempts"},
      {"line", "reply_timeout_ms"},
      {"line", "terminals"},
      {"line", "layout"},
      {"line", "terminal_layouts"},
      {"line", "status_layout"},
      {"clock", "set_at"},
      {"clock", "set_on_start"},
      {"clock", "time_zone"},
      {"database", "kind"},
      {"database", "path"},
      {"database", "conninfo"},
      {"database", "spool"},
      {"database", "secret_key_file"},
      {"http", "enabled"},
      {"http", "bind"},
      {"http", "port"},
      {"http", "token"},
      {"http", "token_file"},
      {"http", "names"},
      {"http", "max_connections"},
      {"http", "write_token"},
      {"http", "write_token_file"},
      {"http", "tokens"},
      {"http.tokens", "name"},
      {"http.tokens", "token"},
      {"http.tokens", "token_file"},
      {"http.tokens", "write"},
      {"", "mqtt"},
      {"mqtt", "enabled"},
      {"mqtt", "host"},
      {"mqtt", "port"},
      {"mqtt", "client_id"},
      {"mqtt", "username"},
      {"mqtt", "password_file"},
      {"mqtt", "cafile"},
      {"mqtt", "capath"},
      {"mqtt", "certfile"},
      {"mqtt", "keyfile"},
      {"mqtt", "topic_prefix"},
      {"mqtt", "keepalive_s"},
      {"mqtt", "max_inflight"},
  };
  return keys;
}

namespace {

// A token from its file (`key` names the file's key): the first line,
// without blanks around it. The token itself never goes into a message.
std::string readTokenFile(const std::string& key, const std::string& path) {
  if (path.empty()) fail(key, "must not be empty");
  std::ifstream in(path);
  if (!in) fail(key, inQuotes(path) + " cannot be read: " + std::strerror(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
    fail(key, inQuotes(path) + " is readable by everyone: run chmod o-r " + path);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) fail(key, inQuotes(path) + " holds no token on its first line");
  return line.substr(first, last - first + 1);
}

// [[http.tokens]], each checked alone; what they share with the other
// tokens is checked once all are read.
void parseNamedTokens(const toml::node& node, HttpConfig& http) {
  const toml::array* a = node.as_array();
  if (!a) fail("http.tokens", "must be a list of tables ([[http.tokens]])");
  for (size_t i = 0; i < a->size(); ++i) {
    const std::string where = "http.tokens[" + std::to_string(i) + "]";
    const toml::table* t = (*a)[i].as_table();
    if (!t) fail(where, "must be a table");
    onlyKeys(*t, where, "http.tokens");
    HttpToken tok;
    if (!get(*t, where, "name", tok.name)) fail(where + ".name", "missing");
    if (tok.name.empty()) fail(where + ".name", "must not be empty");
    const bool inline_ = get(*t, where, "token", tok.token);
    if (get(*t, where, "token_file", tok.token_file)) {
      if (inline_) fail(where + ".token_file", "give token or token_file, not both");
      tok.token = readTokenFile(where + ".token_file", tok.token_file);
    } else if (!inline_) {
      fail(where + ".token", "missing (give token or token_file)");
    } else if (tok.token.empty()) {
      fail(where + ".token", "must not be empty");
    }
    get(*t, where, "write", tok.write);
    http.tokens.push_back(std::move(tok));
  }
}

// The key a token was given by, for a message.
std::string tokenKey(const HttpConfig& http, const HttpToken& t) {
  for (size_t i = 0; i < http.tokens.size(); ++i)
    if (&http.tokens[i] == &t) {
      const std::string where = "http.tokens[" + std::to_string(i) + "]";
      return where + (t.token_file.empty() ? ".token" : ".token_file");
    }
  if (t.write) return http.write_token_file.empty() ? "http.write_token" : "http.write_token_file";
  return http.token_file.empty() ? "http.token" : "http.token_file";
}

// No two tokens share a name or a secret: a request's token is one name,
// with one right.
void checkTokens(const HttpConfig& http) {
  if (!http.write_token.empty() && http.write_token == http.token)
    fail("http.write_token", "must differ from http.token: the read token does not grant writes");
  std::vector<HttpToken> all;
  if (!http.token.empty()) all.push_back({"read", http.token, http.token_file, false});
  if (!http.write_token.empty()) all.push_back({"write", http.write_token, http.write_token_file, true});
  const size_t own = all.size();
  for (size_t i = 0; i < http.tokens.size(); ++i) {
    const HttpToken& t = http.tokens[i];
    const std::string where = "http.tokens[" + std::to_string(i) + "]";
    for (size_t j = 0; j < own + i; ++j) {
      const HttpToken& before = j < own ? all[j] : http.tokens[j - own];
      const std::string earlier = j < own ? tokenKey(http, before) : "http.tokens[" + std::to_string(j - own) + "]";
      if (t.name == before.name)
        fail(where + ".name", inQuotes(t.name) + " is the name of " + earlier + " too: each token has its own");
      if (t.token == before.token)
        fail(tokenKey(http, t),
             "the same token as " + inQuotes(before.name) + " (" + earlier + "): each name needs a token of its own");
    }
  }
}

}  // namespace

std::vector<HttpToken> acceptedTokens(const HttpConfig& http) {
  std::vector<HttpToken> all;
  if (!http.token.empty()) all.push_back({"read", http.token, http.token_file, false});
  if (!http.write_token.empty()) all.push_back({"write", http.write_token, http.write_token_file, true});
  all.insert(all.end(), http.tokens.begin(), http.tokens.end());
  return all;
}

bool isLoopback(const std::string& address) {
  std::string a = address;
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (a.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A literal is taken as it is (no lookup); a name is what it resolves to,
  // which is what the server binds.
  if (getaddrinfo(a.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool all = true;
  for (const addrinfo* i = found; i; i = i->ai_next) {
    if (i->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      all = all && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (i->ai_family == AF_INET6) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr;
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
  onlyKeys(root, "", "");
  Config c;
  if (const toml::node* n = root.get("layouts")) {
    const toml::table* t = n->as_table();
    if (!t) fail("layouts", "must be a table of name = \"layout\"");
    for (auto&& [k, v] : *t) {
      std::string key = "layouts." + std::string(k.str());
      if (!v.is_string()) fail(key, "must be a string");
      c.layouts[std::string(k.str())] = checkedLayout(key, *v.value<std::string>(), {});
    }
  }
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
  if (get(root, "", "backlog_warning", c.backlog_warning)) range("backlog_warning", c.backlog_warning, 0, 1000000);
  std::string mode;
  if (get(root, "", "collection_mode", mode)) {
    if (mode == "checkpointed") c.mode = CollectionMode::Checkpointed;
    else if (mode == "deleting") c.mode = CollectionMode::Deleting;
    else fail("collection_mode", "must be \"checkpointed\" or \"deleting\", not \"" + mode + "\"");
  }

  const toml::array* lines = root["line"].as_array();
  if (!lines || lines->empty()) fail("line", "missing: at least one [[line]] table");
  std::set<std::string> names, devices;
  for (size_t i = 0; i < lines->size(); ++i) {
    std::string where = "line[" + std::to_string(i) + "]";
    const toml::table* t = (*lines)[i].as_table();
    if (!t) fail(where, "must be a table");
    LineConfig l = parseLine(*t, where, c.layouts);
    // A device server's port is the same whatever the host's case or the scheme.
    std::string device = networkEndpoint(where + ".device", l.device).value_or(l.device);
    if (!devices.insert(device).second) fail(where + ".device", inQuotes(l.device) + " is used by two lines");
    if (!names.insert(l.name).second) fail(where + ".name", "\"" + l.name + "\" names two lines");
    c.lines.push_back(std::move(l));
  }
  if (c.backlog_warning > 0 &&
      std::none_of(c.lines.begin(), c.lines.end(), [](const LineConfig& l) { return !l.status_layout.empty(); }))
    fail("backlog_warning",
         std::to_string(c.backlog_warning) + ": no line has a status_layout, so no terminal's backlog is ever known");

  if (const toml::table* t = root["clock"].as_table()) {
    onlyKeys(*t, "clock", "clock");
    get(*t, "clock", "set_on_start", c.clock.on_start);
    if (get(*t, "clock", "time_zone", c.clock.time_zone) && !isZoneName(c.clock.time_zone))
      fail("clock.time_zone", inQuotes(c.clock.time_zone) + " is no zone name (Region/City, as America/Sao_Paulo)");
    if (const toml::node* n = t->get("set_at")) {
      const toml::array* a = n->as_array();
      if (!a) fail("clock.set_at", "must be a list of \"HH:MM\" times");
      for (auto&& e : *a) {
        if (!e.is_string()) fail("clock.set_at", "must be a list of \"HH:MM\" times");
        c.clock.times.push_back(parseTimeOfDay("clock.set_at", *e.value<std::string>()));
      }
    }
  } else if (root.contains("clock")) {
    fail("clock", "must be a table");
  }

  if (const toml::table* t = root["database"].as_table()) {
    onlyKeys(*t, "database", "database");
    std::string kind = "sqlite";
    get(*t, "database", "kind", kind);
    get(*t, "database", "path", c.database.sqlite_path);
    get(*t, "database", "conninfo", c.database.postgres_conninfo);
    get(*t, "database", "spool", c.database.spool_path);
    get(*t, "database", "secret_key_file", c.database.secret_key_file);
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
    onlyKeys(*t, "http", "http");
    get(*t, "http", "enabled", c.http.enabled);
    get(*t, "http", "bind", c.http.bind);
    get(*t, "http", "port", c.http.port);
    range("http.port", c.http.port, 0, 65535);
    get(*t, "http", "token", c.http.token);
    if (get(*t, "http", "token_file", c.http.token_file)) {
      if (!c.http.token.empty()) fail("http.token_file", "give http.token or this, not both");
      c.http.token = readTokenFile("http.token_file", c.http.token_file);
    }
    if (const toml::node* n = t->get("names")) {
      const toml::array* a = n->as_array();
      if (!a) fail("http.names", "must be a list of host names");
      for (auto&& e : *a) {
        if (!e.is_string()) fail("http.names", "must be a list of host names");
        std::string name = *e.value<std::string>();
        bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']' &&
                         name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
        if (!bracketed &&
            (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos))
          fail("http.names", inQuotes(name) + " is no host name (a name or address without port; IPv6 in brackets)");
        c.http.names.push_back(name);
      }
    }
    if (get(*t, "http", "max_connections", c.http.max_connections))
      range("http.max_connections", c.http.max_connections, 1, 4096);
    get(*t, "http", "write_token", c.http.write_token);
    if (get(*t, "http", "write_token_file", c.http.write_token_file)) {
      if (!c.http.write_token.empty()) fail("http.write_token_file", "give http.write_token or this, not both");
      c.http.write_token = readTokenFile("http.write_token_file", c.http.write_token_file);
    }
    if (const toml::node* n = t->get("tokens")) parseNamedTokens(*n, c.http);
    checkTokens(c.http);
  } else if (root.contains("http")) {
    fail("http", "must be a table");
  }
  const bool readsNeedToken = !c.http.token.empty() || std::any_of(c.http.tokens.begin(), c.http.tokens.end(),
                                                                   [](const HttpToken& t) { return !t.write; });
  if (c.http.enabled && !isLoopback(c.http.bind) && !readsNeedToken)
    fail("http.token", "required when http.bind (" + c.http.bind +
                           ") is not a loopback address (or a [[http.tokens]] entry with write = false)");
  if (const toml::node* n = root.get("mqtt")) {
    const toml::table* t = n->as_table();
    if (!t) fail("mqtt", "must be a table");
    parseMqtt(*t, c);
  }
  return c;
}

Config readConfig(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw ConfigError(path + ": cannot be read");
  std::ostringstream s;
  s << f.rdbuf();
  return parseConfig(s.str(), path);
}

Config loadConfig(const std::string& path, std::vector<std::string>* notes) {
  Config c = readConfig(path);
  checkSystem(c, path, notes);
  return c;
}

namespace {

const char* kindOf(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISREG(m)) return "a regular file";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  return "not a character device";
}

// The zone file glibc reads for TZ=name: under $TZDIR when it is set.
void checkZone(const std::string& zone) {
  const char* dir = ::getenv("TZDIR");
  std::string file = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + zone;
  struct stat st {};
  char magic[4] = {};
  std::ifstream f(file, std::ios::binary);
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !f.read(magic, 4) ||
      std::string_view(magic, 4) != "TZif")
    fail("clock.time_zone", inQuotes(zone) + " is not in the time zone database (no zone file " + file + ")");
}

// A store file is created on first use: its folder must be there, and the
// path must not be taken by a directory.
void checkStoreFile(const std::string& key, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(key, inQuotes(path) + " is a directory");
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  if (::stat(folder.c_str(), &st) != 0) {
    int why = errno;
    fail(key, inQuotes(path) + ": its folder " + inQuotes(folder) + " does not exist (" + std::strerror(why) + ")");
  }
  if (!S_ISDIR(st.st_mode)) fail(key, inQuotes(path) + ": " + inQuotes(folder) + " is not a folder");
}

// libpq takes a password from the conninfo as password=... or, in a URI, as
// postgresql://user:password@host.
bool conninfoHasPassword(const std::string& conninfo) {
  std::string c = lower(conninfo);
  if (c.rfind("postgresql://", 0) == 0 || c.rfind("postgres://", 0) == 0) {
    std::string authority = c.substr(c.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?"));
    auto at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
    return c.find("password=") != std::string::npos;
  }
  for (auto p = c.find("password"); p != std::string::npos; p = c.find("password", p + 1)) {
    if (p > 0 && !std::isspace(static_cast<unsigned char>(c[p - 1]))) continue;
    auto q = c.find_first_not_of(" \t", p + 8);
    if (q != std::string::npos && c[q] == '=') return true;
  }
  return false;
}

// The files [mqtt] names must be there and readable; the password's not
// readable by others.
void checkMqttFiles(const MqttConfig& m) {
  auto readable = [](const std::string& key, const std::string& path, bool folder) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
      int why = errno;
      fail(key, inQuotes(path) + ": " + std::strerror(why));
    }
    if (folder != S_ISDIR(st.st_mode)) fail(key, inQuotes(path) + (folder ? " is not a folder" : " is a folder"));
  };
  readable("mqtt.password_file", m.password_file, false);
  readable("mqtt.cafile", m.cafile, false);
  readable("mqtt.capath", m.capath, true);
  readable("mqtt.certfile", m.certfile, false);
  readable("mqtt.keyfile", m.keyfile, false);
  for (const auto& [key, path] : {std::pair{"mqtt.password_file", &m.password_file}, {"mqtt.keyfile", &m.keyfile}}) {
    struct stat st {};
    if (!path->empty() && ::stat(path->c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
      std::ostringstream mode;
      mode << std::oct << (st.st_mode & 07777);
      fail(key, inQuotes(*path) + " holds a secret and is readable by everyone (mode 0" + mode.str() +
                    "): run chmod o-r " + *path);
    }
  }
}

}  // namespace

void checkSystem(const Config& c, const std::string& configPath, std::vector<std::string>* notes) {
  if (!c.clock.time_zone.empty()) checkZone(c.clock.time_zone);

  // Two spellings of one port (a by-id link and its ttyUSB name) would have
  // two workers talking over each other.
  std::map<std::string, size_t> real;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    const std::string& device = c.lines[i].device;
    std::string key = "line[" + std::to_string(i) + "].device";
    if (device.find("://") != std::string::npos) continue;
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) fail(key, inQuotes(device) + ": " + std::strerror(errno));
      // An adapter plugged in later: the line is retried until it is there.
      if (notes)
        notes->push_back(key + ": " + inQuotes(device) + " does not exist now; the line is retried until it does");
      continue;
    }
    if (!S_ISCHR(st.st_mode)) fail(key, inQuotes(device) + " is " + kindOf(st.st_mode) + ", not a serial device");
    char resolved[PATH_MAX];
    std::string same = ::realpath(device.c_str(), resolved) ? std::string(resolved) : device;
    auto [it, fresh] = real.emplace(same, i);
    if (!fresh)
      fail(key, inQuotes(device) + " is the device of line[" + std::to_string(it->second) + "] (" +
                    inQuotes(c.lines[it->second].device) + "), " + same);
  }

  if (c.database.kind == DatabaseConfig::Kind::Sqlite) checkStoreFile("database.path", c.database.sqlite_path);
  else checkStoreFile("database.spool", c.database.spool_path);

  if (c.mqtt.enabled) checkMqttFiles(c.mqtt);

  // The secret itself never goes into a message.
  std::string named;
  for (size_t i = 0; i < c.http.tokens.size() && named.empty(); ++i)
    if (c.http.tokens[i].token_file.empty()) named = "http.tokens[" + std::to_string(i) + "].token";
  const char* secret = !c.http.write_token.empty() && c.http.write_token_file.empty() ? "http.write_token"
                       : !c.http.token.empty() && c.http.token_file.empty()           ? "http.token"
                       : !named.empty()                                               ? named.c_str()
                       : conninfoHasPassword(c.database.postgres_conninfo)            ? "database.conninfo"
                                                                                      : nullptr;
  struct stat st {};
  if (secret && ::stat(configPath.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
    std::ostringstream mode;
    mode << std::oct << (st.st_mode & 07777);
    fail(secret, configPath + " holds a secret and is readable by everyone (mode 0" + mode.str() + "): run chmod o-r " +
                     configPath);
  }
}

}  // namespace vornd
