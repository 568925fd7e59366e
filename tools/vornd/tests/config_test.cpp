// The configuration file: a complete example, and every kind of mistake
// named by its key.

#include <netdb.h>

#include <gtest/gtest.h>

#include "config.hpp"

namespace vornd {
namespace {

const char* kFull = R"(
collect_interval_s = 10
status_interval_s = 60
collection_mode = "deleting"
checkpoint_every = 8

[[line]]
name = "hall"
device = "/dev/ttyUSB0"
baud = 19200
parity = "E"
data_bits = 7
stop_bits = "2"
link_type = 1
dtr_tx_ms = 10
dtr_rx_ms = 20
echo_suppression = true
terminals = [1, 2, 32]

[[line]]
device = "/dev/ttyS1"
terminals = [0]

[clock]
set_at = ["03:00", "15:30"]
set_on_start = true
time_zone = "America/Sao_Paulo"

[database]
kind = "postgres"
conninfo = "host=db dbname=punches"
spool = "/tmp/spool.db"

[http]
bind = "0.0.0.0"
port = 9000
token = "s3cret"
)";

TEST(Config, AFullFileIsRead) {
  Config c = parseConfig(kFull);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].name, "hall");
  EXPECT_EQ(c.lines[0].baud, 19200);
  EXPECT_EQ(c.lines[0].parity, "E");
  EXPECT_EQ(c.lines[0].data_bits, 7);
  EXPECT_EQ(c.lines[0].stop_bits, "2");
  EXPECT_EQ(c.lines[0].link_type, 1);
  EXPECT_EQ(c.lines[0].dtr_rx_ms, 20);
  EXPECT_TRUE(c.lines[0].echo_suppression);
  EXPECT_FALSE(c.lines[1].echo_suppression) << "off unless asked for";
  EXPECT_EQ(c.lines[0].terminals, (std::vector<int>{1, 2, 32}));
  EXPECT_EQ(c.lines[1].name, "/dev/ttyS1") << "a line without a name is named by its device";
  EXPECT_EQ(c.lines[1].baud, 9600);
  EXPECT_EQ(c.collect_interval, std::chrono::seconds(10));
  EXPECT_EQ(c.mode, CollectionMode::Deleting);
  EXPECT_EQ(c.clock.times, (std::vector<int>{180, 930}));
  EXPECT_TRUE(c.clock.on_start);
  EXPECT_EQ(c.database.kind, DatabaseConfig::Kind::Postgres);
  EXPECT_EQ(c.http.port, 9000);
}

TEST(Config, DefaultsAreCheckpointedSqliteOnLoopback) {
  Config c = parseConfig("[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\n");
  EXPECT_EQ(c.mode, CollectionMode::Checkpointed);
  EXPECT_EQ(c.database.kind, DatabaseConfig::Kind::Sqlite);
  EXPECT_EQ(c.http.bind, "127.0.0.1");
  EXPECT_TRUE(c.http.token.empty());
}

TEST(Config, MistakesNameTheirKey) {
  const std::string line = "[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\n";
  struct Case {
    std::string text;
    std::string expected;  // a part of the message
  } cases[] = {
      {"", "line: missing"},
      {"[[line]]\nterminals = [1]\n", "line[0].device: missing"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\n", "line[0].terminals: missing"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = []\n", "line[0].terminals: must list"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [33]\n", "line[0].terminals: must be between 0 and 32"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1, 1]\n", "address 1 listed twice"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [\"1\"]\n", "line[0].terminals: must hold integers"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\nbaud = 1234\n", "line[0].baud: 1234 is not"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\nbaud = \"fast\"\n", "line[0].baud: must be an integer"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\nparity = \"X\"\n", "line[0].parity"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\nstop_bits = \"3\"\n", "line[0].stop_bits"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\nlink_type = 3\n", "line[0].link_type"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\necho_suppression = 1\n",
       "line[0].echo_suppression: must be true or false"},
      {"[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\nbuad = 9600\n", "line[0].buad: unknown key"},
      {"[[line]]\ndevice = \"ftp://10.0.0.5:4001\"\nterminals = [1]\n", "line[0].device: unknown URL scheme"},
      {line + "[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [2]\n", "line[1].device: \"/dev/ttyS0\" is used by two"},
      {"collection_mode = \"fast\"\n" + line, "collection_mode: must be"},
      {"collect_interval_s = 0\n" + line, "collect_interval_s: must be between"},
      {line + "[clock]\nset_at = [\"25:00\"]\n", "clock.set_at: \"25:00\" is no time"},
      {line + "[database]\nkind = \"mysql\"\n", "database.kind"},
      {line + "[database]\nkind = \"postgres\"\n", "database.conninfo: missing"},
      {line + "[http]\nbind = \"0.0.0.0\"\n", "http.token: required"},
      {line + "[http]\nport = 70000\n", "http.port"},
      {line + "[http]\nmax_connections = 0\n", "http.max_connections: must be between 1 and 4096"},
      {line + "[http]\nbind = \"127.0.0.1.invalid\"\n", "http.token: required"},
      {line + "[http\n", "config:"},  // a syntax error carries its position
      {line + "layout = \"seq:6 when:DDMMhh\"\n", "line[0].layout: \"when:DDMMhh\": a pattern is a date or a time"},
      {line + "layout = \"punch\"\n", "line[0].layout: no layout named \"punch\" in [layouts]"},
      {line + "layout = \"seq:6 Senha:6\"\n", "field \"Senha\": a card password is never stored"},
      {line + "terminal_layouts = { 7 = \"seq:6\" }\n", "line[0].terminal_layouts.7: is not one of the line's"},
      {"[layouts]\npunch = 5\n" + line, "layouts.punch: must be a string"},
  };
  for (const auto& c : cases) {
    try {
      parseConfig(c.text);
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << "message \"" << e.what() << "\" lacks \"" << c.expected << "\" for:\n"
          << c.text;
    }
  }
}

TEST(Config, ALayoutIsNamedOrWrittenOutPerLineAndPerTerminal) {
  Config c = parseConfig(R"(
[layouts]
punch = "seq:6 date:DDMMYY time:hhmm card:16 dir:1"
[[line]]
device = "/dev/ttyS0"
terminals = [1, 2, 3]
layout = "punch"
terminal_layouts = { 3 = "seq:6 -:30" }
[[line]]
device = "/dev/ttyS1"
terminals = [1]
)");
  EXPECT_EQ(c.lines[0].layoutOf(1), "seq:6 date:DDMMYY time:hhmm card:16 dir:1");
  EXPECT_EQ(c.lines[0].layoutOf(2), c.lines[0].layoutOf(1));
  EXPECT_EQ(c.lines[0].layoutOf(3), "seq:6 -:30") << "a terminal's own layout";
  EXPECT_EQ(c.lines[1].layoutOf(1), "") << "no layout: digits only";
}

TEST(Config, TheShippedExampleIsValid) {
  Config c = loadConfig(VORND_EXAMPLE);
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[2].device, "rfc2217://10.0.0.5:2217") << "a line behind a serial device server";
  EXPECT_THROW(loadConfig("/nonexistent/vornd.toml"), ConfigError);
}

TEST(Config, LoopbackNeedsNoToken) {
  const std::string line = "[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\n";
  EXPECT_NO_THROW(parseConfig(line + "[http]\nbind = \"127.0.0.1\"\n"));
  EXPECT_NO_THROW(parseConfig(line + "[http]\nbind = \"::1\"\n"));
  EXPECT_NO_THROW(parseConfig(line + "[http]\nbind = \"0.0.0.0\"\ntoken = \"t\"\n"));
  EXPECT_THROW(parseConfig(line + "[http]\nbind = \"192.168.1.4\"\n"), ConfigError);
}

// Decided on the address the bind name resolves to, never on its text.
TEST(Config, LoopbackIsTheResolvedAddress) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},           {"127.8.9.10", true}, {"::1", true},      {"[::1]", true},
      {"::ffff:127.0.0.1", true},    {"localhost", true},  {"0.0.0.0", false}, {"::", false},
      {"10.1.2.3", false},           {"128.0.0.1", false}, {"::2", false},     {"::ffff:10.0.0.1", false},
      {"127.0.0.1.invalid", false},  // .invalid never resolves
      {"vornd-test.invalid", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.address), c.loopback) << c.address;
  // A name that begins like a loopback address and resolves elsewhere (or,
  // offline, not at all) is not loopback; where it does resolve to
  // loopback, binding it is binding loopback.
  addrinfo* found = nullptr;
  if (getaddrinfo("127.0.0.1.nip.io", nullptr, nullptr, &found) == 0) {
    freeaddrinfo(found);
    GTEST_SKIP() << "127.0.0.1.nip.io resolves here";
  }
  EXPECT_FALSE(isLoopback("127.0.0.1.nip.io"));
}

}  // namespace
}  // namespace vornd
