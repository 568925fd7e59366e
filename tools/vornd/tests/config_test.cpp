// The configuration file: a complete example, and every kind of mistake
// named by its key.

#include <netdb.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "config.hpp"
#include "temp_dir.hpp"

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
  // An ASSERT, not an EXPECT: the checks below index lines[0] and lines[1], and with a shorter
  // vector they would read past its end instead of failing cleanly.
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
  // Times of day are kept as minutes since midnight: "03:00" is 3 * 60 = 180 and "15:30" is 15 *
  // 60 + 30 = 930.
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
  // A valid line to build on, so that the added text is the sole mistake. Where the addition goes
  // matters, because in TOML a bare key belongs to the last table opened: a top-level key such as
  // collect_interval_s has to come before this text, while layout or attempts appended after it
  // lands in the [[line]] table.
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
      // A device server's address needs its port, and one port is one device.
      {"[[line]]\ndevice = \"tcp://10.0.0.5\"\nterminals = [1]\n", "line[0].device: \"tcp://10.0.0.5\" has no port"},
      {"[[line]]\ndevice = \"rfc2217://gate\"\nterminals = [1]\n", "line[0].device: \"rfc2217://gate\" has no port"},
      {"[[line]]\ndevice = \"tcp://10.0.0.5:\"\nterminals = [1]\n", "the port must be a number from 1 to 65535"},
      {"[[line]]\ndevice = \"tcp://10.0.0.5:0\"\nterminals = [1]\n", "the port must be a number from 1 to 65535"},
      {"[[line]]\ndevice = \"tcp://10.0.0.5:65536\"\nterminals = [1]\n", "the port must be a number from 1"},
      {"[[line]]\ndevice = \"tcp://10.0.0.5:40x\"\nterminals = [1]\n", "the port must be a number from 1"},
      {"[[line]]\ndevice = \"tcp://:4001\"\nterminals = [1]\n", "names no host"},
      {"[[line]]\ndevice = \"tcp://fe80::1:4001\"\nterminals = [1]\n", "has no port"},  // IPv6 needs brackets
      {"[[line]]\ndevice = \"tcp://Gate.example:4001\"\nterminals = [1]\n"
       "[[line]]\ndevice = \"rfc2217://gate.EXAMPLE:4001\"\nterminals = [2]\n",
       "line[1].device: \"rfc2217://gate.EXAMPLE:4001\" is used by two lines"},
      // Zone names stay inside the zone database.
      {line + "[clock]\ntime_zone = \"../../etc/passwd\"\n", "clock.time_zone: \"../../etc/passwd\" is no zone name"},
      {line + "[clock]\ntime_zone = \"/etc/localtime\"\n", "clock.time_zone: \"/etc/localtime\" is no zone"},
      {line + "[clock]\ntime_zone = \"America//Recife\"\n", "clock.time_zone: \"America//Recife\" is no zone"},
      {line + "[clock]\ntime_zone = \"America/\"\n", "clock.time_zone: \"America/\" is no zone"},
      // The line options and what goes with them.
      {line + "direction = \"cts\"\n", "line[0].direction: \"cts\" is none of"},
      {line + "direction = 1\n", "line[0].direction: must be a string"},
      {line + "low_latency = \"yes\"\n", "line[0].low_latency: must be true or false"},
      {line + "attempts = 0\n", "line[0].attempts: must be between 1 and 10"},
      {line + "attempts = 11\n", "line[0].attempts: must be between 1 and 10"},
      {line + "reply_timeout_ms = 0\n", "line[0].reply_timeout_ms: must be between 1 and 60000"},
      {line + "reply_timeout_ms = 60001\n", "line[0].reply_timeout_ms: must be between 1 and 60000"},
      {line + "status_layout = \"flags:2 left:DDMMhh\"\n", "line[0].status_layout: \"left:DDMMhh\""},
      {line + "status_layout = \"status\"\n", "line[0].status_layout: no layout named \"status\""},
      {line + "status_layout = \"flags:2 -:4\"\n", "line[0].status_layout: \"flags:2 -:4\" has no \"left\" field"},
      {"backlog_warning = -1\n" + line, "backlog_warning: must be between 0 and 1000000"},
      {"backlog_warning = 500\n" + line, "backlog_warning: 500: no line has a status_layout"},
      {line + "[http]\nnames = \"vornd.example\"\n", "http.names: must be a list of host names"},
      {line + "[http]\nnames = [\"vornd.example:8417\"]\n", "http.names: \"vornd.example:8417\" is no host name"},
      {line + "[http]\nnames = [\"\"]\n", "http.names: \"\" is no host name"},
      {line + "[http]\nnames = [\"http://vornd\"]\n", "http.names: \"http://vornd\" is no host name"},
      {line + "[http]\nnames = [7]\n", "http.names: must be a list of host names"},
  };
  // ADD_FAILURE and EXPECT_NE do not end the test, so one wrong case still lets the remaining ones
  // run and be reported with their text. An exception of another type is not caught here; it would
  // leave the loop and fail the test at that case.
  for (const auto& c : cases) {
    try {
      parseConfig(c.text);
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ConfigError& e) {
      // The fragment may sit anywhere in the message, so wording around it can change freely. The
      // key and the part quoted in the case cannot, without changing the case too.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << "message \"" << e.what() << "\" lacks \"" << c.expected << "\" for:\n"
          << c.text;
    }
  }
}

// Every table refuses a key it does not know, so that a misspelt key is
// never a silent default.
TEST(Config, EveryTableRefusesAnUnknownKey) {
  const std::string line = "[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\n";
  std::set<std::string> tables;
  // knownKeys() has one entry for each key, so a table's name turns up repeatedly; the set reduces
  // them to one trial per table.
  for (const auto& k : knownKeys()) tables.insert(std::string(k.table));
  // Comparing with a written-out list makes a newly added table fail here first, which is the
  // reminder to check that the text built below suits it. [layouts] is absent because its keys are
  // names chosen by the user, so it has no fixed list to refuse against.
  EXPECT_EQ(tables, (std::set<std::string>{"", "line", "clock", "database", "http", "http.tokens", "mqtt"}));
  for (const auto& table : tables) {
    // The misspelt key has to land in the table under test. For the top level it precedes the
    // [[line]] header, for "line" it follows the open [[line]] table, and "http.tokens" needs
    // double brackets because it is an array of tables. The others take a plain header, such as
    // "[clock]" followed by the key.
    std::string text = table.empty()            ? "colect_interval_s = 5\n" + line
                       : table == "line"        ? line + "colect_interval_s = 5\n"
                       : table == "http.tokens" ? line + "[[http.tokens]]\ncolect_interval_s = 5\n"
                                                : line + "[" + table + "]\ncolect_interval_s = 5\n";
    // The name the message must give follows the same four ways: bare at the top level, with index
    // 0 for the two arrays of tables, and with a dotted prefix otherwise, as in
    // "clock.colect_interval_s".
    std::string key = table.empty()            ? "colect_interval_s"
                      : table == "line"        ? "line[0].colect_interval_s"
                      : table == "http.tokens" ? "http.tokens[0].colect_interval_s"
                                               : table + ".colect_interval_s";
    try {
      parseConfig(text);
      ADD_FAILURE() << "accepted:\n" << text;
    } catch (const ConfigError& e) {
      // The unknown key must win over other complaints. The http.tokens entry, for instance, has
      // neither a name nor a token, yet the message expected is about the misspelt key and not
      // about what is missing.
      EXPECT_NE(std::string(e.what()).find(key + ": unknown key"), std::string::npos) << e.what();
    }
  }
}

TEST(Config, TheLineOptionsAreRead) {
  // Three lines cover the options set, partly set and left out. backlog_warning is accepted
  // because lines have a status_layout with a "left" field; the third line has none, which shows
  // that not every line needs one. The IPv6 entry in names is written in brackets, and no entry
  // carries a port, since a name with a port is refused.
  Config c = parseConfig(R"(
backlog_warning = 200
[layouts]
status = "flags:2 left:4 -:2"
[[line]]
device = "/dev/ttyS0"
terminals = [1]
direction = "rts"
low_latency = false
attempts = 5
reply_timeout_ms = 350
status_layout = "status"
[[line]]
device = "/dev/ttyS1"
terminals = [1]
direction = "kernel-rs485"
status_layout = "left:6"
[[line]]
device = "/dev/ttyS2"
terminals = [1]
direction = "dtr"
[http]
names = ["vornd.example", "10.1.2.3", "[fe80::1]"]
)");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.backlog_warning, 200);
  EXPECT_EQ(c.lines[0].direction, vorn::DirectionControl::Rts);
  EXPECT_FALSE(c.lines[0].low_latency);
  EXPECT_EQ(c.lines[0].attempts, 5);
  EXPECT_EQ(c.lines[0].reply_timeout_ms, 350);
  // The parser stores the text of the layout, not the name "status", so code reading the
  // configuration needs no second lookup in [layouts]. The second line's "left:6" is written out
  // in place and comes through unchanged.
  EXPECT_EQ(c.lines[0].status_layout, "flags:2 left:4 -:2") << "a name from [layouts]";
  EXPECT_EQ(c.lines[1].direction, vorn::DirectionControl::KernelRs485);
  EXPECT_EQ(c.lines[1].status_layout, "left:6");
  EXPECT_TRUE(c.lines[1].low_latency) << "on unless turned off";
  // An unset value tests as false, and the file cannot produce that result itself: the lowest
  // number accepted is 1, both for attempts and for reply_timeout_ms.
  EXPECT_FALSE(c.lines[1].attempts) << "unset: the library's own";
  EXPECT_FALSE(c.lines[1].reply_timeout_ms);
  EXPECT_EQ(c.lines[2].direction, vorn::DirectionControl::Dtr);
  EXPECT_EQ(c.lines[2].status_layout, "");
  EXPECT_EQ(c.http.names, (std::vector<std::string>{"vornd.example", "10.1.2.3", "[fe80::1]"}));
}

TEST(Config, ALayoutIsNamedOrWrittenOutPerLineAndPerTerminal) {
  // Terminal 3 has its own entry in terminal_layouts, while 1 and 2 fall back to the line's
  // layout. The number used as a key there has to be one of the line's terminals; with terminals =
  // [1], an entry for 7 is refused.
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
  // layoutOf() gives the expanded text of "punch", not the name.
  EXPECT_EQ(c.lines[0].layoutOf(1), "seq:6 date:DDMMYY time:hhmm card:16 dir:1");
  EXPECT_EQ(c.lines[0].layoutOf(2), c.lines[0].layoutOf(1));
  EXPECT_EQ(c.lines[0].layoutOf(3), "seq:6 -:30") << "a terminal's own layout";
  EXPECT_EQ(c.lines[1].layoutOf(1), "") << "no layout: digits only";
}

TEST(Config, TheShippedExampleIsValid) {
  // readConfig() takes the file without asking whether its devices and folders exist here.
  // loadConfig() also makes those checks, the ones exercised by SystemCheck below, so it could
  // refuse a correct example merely because of the machine the test runs on.
  Config c = readConfig(VORND_EXAMPLE);  // its store folder is on the target machine
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[2].device, "rfc2217://10.0.0.5:2217") << "a line behind a serial device server";
  // A file that cannot be opened is reported as ConfigError, the same type as a mistake in its
  // text, so a caller has one type to catch.
  EXPECT_THROW(loadConfig("/nonexistent/vornd.toml"), ConfigError);
}

// The keys each document lists, by table: the example's "key =" lines
// (commented out or not) under each [table] (commented out or not), and the
// man page's ".B key" entries under each ".SS [table]" (".SS Top level" for
// the top).
std::set<std::pair<std::string, std::string>> documentedKeys(const std::string& file, bool manPage) {
  // A file that cannot be opened gives an empty set after this failure, so the caller then reports
  // every known key as undocumented. Look at this first message before the long list that follows
  // it.
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  std::set<std::pair<std::string, std::string>> keys;
  std::string table, text, previous;
  // Both patterns capture the name without its brackets, so "[http]" gives "http" and
  // "[[http.tokens]]" gives "http.tokens". The example's form also takes a leading "#" and a
  // trailing comment. The character class has no capitals or spaces, which is why ".SS Top level"
  // cannot match and is handled separately in the loop.
  const std::regex header(manPage ? R"(^\.SS \[*([a-z.]+)\]*$)" : R"(^#?\s*\[*([a-z.]+)\]*\s*(#.*)?$)");
  // In the example, "# baud = 9600" gives "baud" just as "baud = 9600" does. The man page's form
  // must fill the line: ".B" followed by one key and nothing else.
  const std::regex entry(manPage ? R"(^\.B ([a-z_]+)$)" : R"(^#?\s*([a-z_]+)\s*=)");
  std::smatch m;
  while (std::getline(in, text)) {
    // Without this reset, keys listed under "Top level" would be filed under whichever table came
    // before it.
    if (manPage && text == ".SS Top level") table = "";
    else if (std::regex_search(text, m, header)) {
      table = m[1];
      // [[http.tokens]] is the key "tokens" of [http].
      const auto dot = table.rfind('.');
      // In the example a header also counts as a key of its parent table: "[[http.tokens]]" splits
      // at its last dot into "tokens" of "http", and "[clock]" becomes "clock" of the top level.
      // Extra pairs do no harm, because the example is only searched for known keys and not
      // checked the other way. The man page must list such a key with an entry of its own.
      if (!manPage)
        keys.insert(dot == std::string::npos ? std::pair{std::string(), table}
                                             : std::pair{table.substr(0, dot), table.substr(dot + 1)});
    } else if (std::regex_search(text, m, entry) && (!manPage || previous == ".TP")) {
      // In the man page an entry counts when the line before it is ".TP", the macro that starts a
      // tagged paragraph. A key name set in bold within running text is therefore not mistaken for
      // its documentation.
      keys.insert({table, m[1]});
    }
    // Set after the tests above, so that during the next pass it still holds the line before the
    // current one.
    previous = text;
  }
  return keys;
}

TEST(Config, EveryKeyIsInTheExampleAndTheManPage) {
  const auto example = documentedKeys(VORND_EXAMPLE, false);
  const auto manPage = documentedKeys(VORND_MANPAGE, true);
  // The first direction: each key the parser knows must be in both documents, under the right
  // table. A key listed under the wrong heading counts as missing, since the pair of table and key
  // is compared.
  for (const auto& k : knownKeys()) {
    std::pair<std::string, std::string> key{std::string(k.table), std::string(k.key)};
    std::string name = (key.first.empty() ? "" : key.first + ".") + key.second;
    EXPECT_TRUE(example.count(key)) << name << " is not in " << VORND_EXAMPLE;
    EXPECT_TRUE(manPage.count(key)) << name << " is not in " << VORND_MANPAGE;
  }
  // The second direction, for the man page alone: a key removed or renamed in the parser must not
  // linger there. Entries under [layouts] are exempt because the parser leaves those names to the
  // user and has no fixed list of them.
  for (const auto& [table, key] : manPage) {
    bool known = false;
    for (const auto& k : knownKeys()) known = known || (k.table == table && k.key == key);
    EXPECT_TRUE(known || table == "layouts")
        << "the man page documents " << table << "." << key << ", unknown to the parser";
  }
}

// Named tokens: each its own name and its own secret, the file's secret
// kept as the write token's is, and none of them ever in a message.
TEST(Config, NamedTokensAreEachTheirOwn) {
  test::TempDir dir;
  // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
  // the file closed before its mode is changed. chmod sets the exact mode, where creating the file
  // alone would leave it to the umask.
  auto secretFile = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir / name;
    std::ofstream(path) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // Three files for three outcomes: one private with blanks around its token, which must be
  // stripped; one that others can read, which is refused; and one whose first line is empty, so
  // there is no token to take. Secrets here contain "51e9", the mark searched for in the messages
  // at the end. A new secret needs the same mark or a leak of it would go unnoticed.
  const std::string kept = secretFile("kept", "  tok-kept-51e9\n", 0600);
  const std::string open = secretFile("open", "tok-open-51e9\n", 0644);
  const std::string blank = secretFile("blank", "\n", 0600);
  const std::string line = "[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\n";
  // Ends with the [http] table still open, so a case can append "tokens = ..." straight into it,
  // or go on with [[http.tokens]] entries from named().
  const std::string http = line + "[http]\ntoken = \"tok-read-51e9\"\nwrite_token = \"tok-write-51e9\"\n";
  auto named = [](const std::string& body) { return "[[http.tokens]]\n" + body + "\n"; };
  const std::string frontdesk = named("name = \"frontdesk\"\ntoken = \"tok-desk-51e9\"\nwrite = true");

  const Config c = parseConfig(http + frontdesk + named("name = \"viewer\"\ntoken_file = \"" + kept + "\""));
  std::vector<std::tuple<std::string, std::string, bool>> got;
  // The order is part of what is compared: the token under "read", the one under "write", then the
  // named ones as they stand in the file. Copying into tuples lets one comparison cover name,
  // secret and write permission together.
  for (const HttpToken& t : acceptedTokens(c.http)) got.emplace_back(t.name, t.token, t.write);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, bool>>{{"read", "tok-read-51e9", false},
                                                                          {"write", "tok-write-51e9", true},
                                                                          {"frontdesk", "tok-desk-51e9", true},
                                                                          {"viewer", "tok-kept-51e9", false}}))
      << "the existing keys as \"read\" and \"write\", a file's token without its blanks, write off by default";
  const Config fromFile = parseConfig(line + "[http]\ntoken_file = \"" + kept + "\"\n");
  EXPECT_EQ(fromFile.http.token, "tok-kept-51e9") << "the read token from its file";
  // The opposite case closes the list below: a single named token with write = true does not meet
  // the requirement for an address off loopback, and http.token is still asked for.
  EXPECT_NO_THROW(parseConfig(line + "[http]\nbind = \"0.0.0.0\"\n" + named("name = \"v\"\ntoken = \"t\"")))
      << "off loopback a named token for reads alone stands for http.token";

  // frontdesk, where a case includes it, is http.tokens[0], so the entry after it is reported as
  // http.tokens[1]. Names and secrets are compared across the plain keys and the named entries
  // alike: "write" is taken as soon as write_token is set, and a secret equal to http.token is
  // refused even under a new name. A secret read from a file takes part in that comparison too.
  struct Case {
    std::string text;
    std::string expected;  // a part of the message
  } cases[] = {
      {http + frontdesk + named("name = \"frontdesk\"\ntoken = \"tok-other-51e9\""),
       "http.tokens[1].name: \"frontdesk\" is the name of http.tokens[0] too"},
      {http + named("name = \"write\"\ntoken = \"tok-other-51e9\""),
       "http.tokens[0].name: \"write\" is the name of http.write_token too"},
      {http + named("name = \"\"\ntoken = \"tok-other-51e9\""), "http.tokens[0].name: must not be empty"},
      {http + named("token = \"tok-other-51e9\""), "http.tokens[0].name: missing"},
      {http + named("name = \"a\"\ntoken = \"\""), "http.tokens[0].token: must not be empty"},
      {http + named("name = \"a\""), "http.tokens[0].token: missing (give token or token_file)"},
      {http + named("name = \"a\"\ntoken_file = \"\""), "http.tokens[0].token_file: must not be empty"},
      {http + frontdesk + named("name = \"desk2\"\ntoken = \"tok-desk-51e9\"\nwrite = false"),
       "http.tokens[1].token: the same token as \"frontdesk\" (http.tokens[0])"},
      {http + named("name = \"a\"\ntoken = \"tok-read-51e9\""),
       "http.tokens[0].token: the same token as \"read\" (http.token)"},
      {line + "[http]\ntoken_file = \"" + kept + "\"\n" + named("name = \"a\"\ntoken_file = \"" + kept + "\""),
       "http.tokens[0].token_file: the same token as \"read\" (http.token_file)"},
      {http + named("name = \"a\"\ntoken = \"tok-other-51e9\"\ntoken_file = \"" + kept + "\""),
       "http.tokens[0].token_file: give token or token_file, not both"},
      {http + named("name = \"a\"\ntoken_file = \"" + open + "\""),
       "http.tokens[0].token_file: \"" + open + "\" is readable by everyone: run chmod o-r"},
      {http + named("name = \"a\"\ntoken_file = \"" + blank + "\""), "holds no token on its first line"},
      {http + named("name = \"a\"\ntoken_file = \"" + (dir / "none") + "\""),
       "http.tokens[0].token_file: \"" + (dir / "none") + "\" cannot be read"},
      {http + named("name = \"a\"\ntoken = \"tok-other-51e9\"\nwrite = \"yes\""),
       "http.tokens[0].write: must be true or false"},
      {http + named("name = 7\ntoken = \"tok-other-51e9\""), "http.tokens[0].name: must be a string"},
      {http + "tokens = [\"tok-other-51e9\"]\n", "http.tokens[0]: must be a table"},
      {http + "tokens = \"tok-other-51e9\"\n", "http.tokens: must be a list of tables"},
      {line + "[http]\ntoken = \"tok-read-51e9\"\ntoken_file = \"" + kept + "\"\n",
       "http.token_file: give http.token or this, not both"},
      {line + "[http]\nbind = \"0.0.0.0\"\n" + named("name = \"w\"\ntoken = \"t\"\nwrite = true"),
       "http.token: required when http.bind (0.0.0.0) is not a loopback address"},
  };
  for (const auto& k : cases) {
    try {
      parseConfig(k.text);
      ADD_FAILURE() << "accepted:\n" << k.text;
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(k.expected), std::string::npos)
          << "message \"" << what << "\" lacks \"" << k.expected << "\" for:\n"
          << k.text;
      // Checked for every refused case, including the duplicates, where the message has to point
      // at the other entry by name and key because it may not quote the shared secret.
      EXPECT_EQ(what.find("51e9"), std::string::npos) << "a token in the message: " << what;
    }
  }
}

TEST(Config, LoopbackNeedsNoToken) {
  const std::string line = "[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\n";
  EXPECT_NO_THROW(parseConfig(line + "[http]\nbind = \"127.0.0.1\"\n"));
  EXPECT_NO_THROW(parseConfig(line + "[http]\nbind = \"::1\"\n"));
  EXPECT_NO_THROW(parseConfig(line + "[http]\nbind = \"0.0.0.0\"\ntoken = \"t\"\n"));
  EXPECT_THROW(parseConfig(line + "[http]\nbind = \"192.168.1.4\"\n"), ConfigError);
}

// What a configuration needs of the machine, in a temp dir standing in for
// it: "%" in a case's text is that dir. The zone database is one of ours
// (TZDIR), holding America/Sao_Paulo and a file that is no zone file.
class SystemCheck : public ::testing::Test {
 protected:
  test::TempDir dir;
  void SetUp() override {
    std::filesystem::create_directories(dir.path / "zoneinfo/America");
    // The length is given because the literal contains null characters: built from the pointer
    // alone, the string would stop after the five characters of "TZif2". "TZif" is the mark that
    // begins a compiled zone file, and this short header is enough for the check to tell it from
    // the README beside it.
    std::ofstream(dir / "zoneinfo/America/Sao_Paulo", std::ios::binary) << std::string("TZif2\0\0\0", 8);
    std::ofstream(dir / "zoneinfo/America/README") << "not a zone\n";
    ::setenv("TZDIR", (dir / "zoneinfo").c_str(), 1);
    std::filesystem::create_directory(dir.path / "state");
    std::ofstream(dir / "plain.txt") << "a regular file\n";
    // A link to a character device, shaped like the stable names adapters get under /dev. It must
    // be accepted as a device, and recognised as the same one as /dev/null when two lines use
    // both.
    std::filesystem::create_symlink("/dev/null", dir.path / "by-id-link");
    std::ofstream(dir / "desk.token") << "tok-7f3a9\n";
    // Narrowed after the token is written, since a file without write permission could not
    // ordinarily be opened for writing. Readable by its owner alone, it passes the check on token
    // files.
    std::filesystem::permissions(dir.path / "desk.token", std::filesystem::perms::owner_read);
  }
  // The environment belongs to the whole process; left set, TZDIR would send later tests to this
  // fixture's small zone database.
  void TearDown() override { ::unsetenv("TZDIR"); }
  std::string expand(std::string text) const {
    // The search resumes after the inserted path rather than at its start, so a "%" within the
    // path itself would not be replaced again and again. With a directory of 6 characters and a
    // match at 0, it goes on from 6.
    for (auto at = text.find('%'); at != std::string::npos; at = text.find('%', at + dir.path.string().size()))
      text.replace(at, 1, dir.path.string());
    return text;
  }
};

TEST_F(SystemCheck, TheMachineMustHaveWhatTheFileNames) {
  auto line = [](const std::string& device, int terminal = 1) {
    return "[[line]]\ndevice = \"" + device + "\"\nterminals = [" + std::to_string(terminal) + "]\n";
  };
  // SetUp makes the folder "state" but no records.db, so the accepted cases show that the folder
  // has to exist beforehand and the store file does not. Cases that are not about the store
  // include this text so that a default path outside the temp dir cannot decide their result.
  const std::string store = "[database]\npath = \"%/state/records.db\"\n";
  const std::string ok = line("/dev/null") + store;
  struct Case {
    std::string text;
    // The mode given to the configuration file. It matters when the text itself holds a secret:
    // 0644 and 0604 let others read and are refused, 0640 is accepted. A token, or a password in
    // conninfo, either as "password = ..." or between ":" and "@" in a URL, counts as a secret. A
    // user name, a passfile or a token_file path does not, so those pass at 0644.
    mode_t mode;
    std::string error;  // a part of the message; empty: accepted
    std::string note;   // a part of a note, when accepted
  } cases[] = {
      {ok, 0644, "", ""},
      {ok + "[clock]\ntime_zone = \"America/Sao_Paulo\"\n", 0644, "", ""},
      {ok + "[clock]\ntime_zone = \"America/Sao_Paolo\"\n", 0644,
       "clock.time_zone: \"America/Sao_Paolo\" is not in the time zone database", ""},
      {ok + "[clock]\ntime_zone = \"Mars/Base\"\n", 0644, "clock.time_zone: \"Mars/Base\" is not in the time zone", ""},
      {ok + "[clock]\ntime_zone = \"America\"\n", 0644, "clock.time_zone: \"America\" is not in", ""},  // a folder
      {ok + "[clock]\ntime_zone = \"America/README\"\n", 0644, "clock.time_zone: \"America/README\" is not", ""},
      // A device that is there must be a character device; one that is not
      // yet is an adapter to come.
      {line("%") + store, 0644, "line[0].device: \"%\" is a directory, not a serial device", ""},
      {line("%/plain.txt") + store, 0644, "line[0].device: \"%/plain.txt\" is a regular file, not a serial", ""},
      {line("%/ttyUSB7") + store, 0644, "", "line[0].device: \"%/ttyUSB7\" does not exist now"},
      {line("%/by-id-link") + store, 0644, "", ""},
      // One device under two names.
      {line("/dev/null") + line("%/by-id-link", 2) + store, 0644,
       "line[1].device: \"%/by-id-link\" is the device of line[0] (\"/dev/null\")", ""},
      {line("%/by-id-link") + line("/dev/../dev/null", 2) + store, 0644, "line[1].device: \"/dev/../dev/null\" is the",
       ""},
      {line("tcp://10.0.0.5:4001") + line("tcp://10.0.0.5:4002", 2) + store, 0644, "", ""},
      // The store's folder.
      {line("/dev/null") + "[database]\npath = \"%/state\"\n", 0644, "database.path: \"%/state\" is a directory", ""},
      {line("/dev/null") + "[database]\npath = \"%/nowhere/records.db\"\n", 0644,
       "database.path: \"%/nowhere/records.db\": its folder \"%/nowhere\" does not exist", ""},
      {line("/dev/null") + "[database]\npath = \"%/plain.txt/records.db\"\n", 0644,
       "database.path: \"%/plain.txt/records.db\": \"%/plain.txt\" is not a folder", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"host=db\"\nspool = \"%/state\"\n", 0644,
       "database.spool: \"%/state\" is a directory", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"host=db\"\nspool = \"%/no/spool.db\"\n", 0644,
       "database.spool: \"%/no/spool.db\": its folder", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"host=db\"\nspool = \"%/state/spool.db\"\n",
       0644, "", ""},
      // A secret in a file others can read.
      {ok + "[http]\nbind = \"0.0.0.0\"\ntoken = \"tok-7f3a9\"\n", 0644,
       "http.token: %/vornd.toml holds a secret and is readable by everyone (mode 0644): run chmod o-r %/vornd.toml",
       ""},
      {ok + "[http]\nbind = \"0.0.0.0\"\ntoken = \"tok-7f3a9\"\n", 0640, "", ""},
      {ok + "[http]\ntoken = \"tok-7f3a9\"\n", 0604, "http.token: %/vornd.toml holds a secret", ""},
      {ok + "[[http.tokens]]\nname = \"desk\"\ntoken = \"tok-7f3a9\"\n", 0644,
       "http.tokens[0].token: %/vornd.toml holds a secret", ""},
      {ok + "[[http.tokens]]\nname = \"desk\"\ntoken_file = \"%/desk.token\"\n", 0644, "", ""},
      {ok + "[http]\ntoken_file = \"%/desk.token\"\n", 0644, "", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"host=db password=tok-7f3a9\"\n"
                           "spool = \"%/state/spool.db\"\n",
       0644, "database.conninfo: %/vornd.toml holds a secret", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"host=db password = tok-7f3a9\"\n"
                           "spool = \"%/state/spool.db\"\n",
       0644, "database.conninfo: %/vornd.toml holds a secret", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"postgresql://vornd:tok-7f3a9@db/punches\"\n"
                           "spool = \"%/state/spool.db\"\n",
       0644, "database.conninfo: %/vornd.toml holds a secret", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"postgresql://vornd@db/punches\"\n"
                           "spool = \"%/state/spool.db\"\n",
       0644, "", ""},
      {line("/dev/null") + "[database]\nkind = \"postgres\"\nconninfo = \"host=db user=vornd passfile=/etc/pgpass\"\n"
                           "spool = \"%/state/spool.db\"\n",
       0644, "", ""},
  };
  // One file is rewritten for each case. The modes used all leave the owner write permission,
  // which the next case needs in order to truncate it.
  const std::string path = dir / "vornd.toml";
  for (const auto& c : cases) {
    std::string text = expand(c.text);
    std::ofstream(path, std::ios::trunc) << text;
    // Set explicitly, because the mode of a rewritten file stays as the previous case left it. If
    // this failed, the case would test another mode than the one it states, hence the ASSERT.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Made anew for each case, so a note about a missing device cannot be counted against the next
    // one.
    std::vector<std::string> notes;
    try {
      Config config = loadConfig(path, &notes);
      EXPECT_TRUE(c.error.empty()) << "accepted:\n" << text;
      std::string all;
      for (const auto& n : notes) all += n + "\n";
      // An empty expectation has to be handled apart: find("") succeeds on any string, so the
      // search alone would let unexpected notes through.
      if (c.note.empty()) EXPECT_EQ(all, "") << text;
      else EXPECT_NE(all.find(expand(c.note)), std::string::npos) << "notes \"" << all << "\" for:\n" << text;
    } catch (const ConfigError& e) {
      std::string what = e.what();
      // Needed beside the search below for the same reason: a case meant to be accepted has an
      // empty error, which would be found in whatever message came.
      EXPECT_FALSE(c.error.empty()) << "refused: " << what << "\nfor:\n" << text;
      EXPECT_NE(what.find(expand(c.error)), std::string::npos)
          << "message \"" << what << "\" lacks \"" << expand(c.error) << "\" for:\n"
          << text;
      EXPECT_EQ(what.find("tok-7f3a9"), std::string::npos) << "the secret itself is never shown: " << what;
    }
    // Run for accepted and refused cases alike, this holds the division of work in place: a check
    // on devices, folders, the zone database or the mode of the configuration file belongs in
    // loadConfig(), and moving it into parseConfig() would fail here.
    EXPECT_NO_THROW(parseConfig(text)) << "the text alone is fine; what is wrong is on the machine:\n" << text;
  }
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
  // The result depends on the network the test runs in, so it is looked up first. Zero means
  // success, and then the returned list must be freed before GTEST_SKIP, which leaves the function
  // at once.
  if (getaddrinfo("127.0.0.1.nip.io", nullptr, nullptr, &found) == 0) {
    freeaddrinfo(found);
    GTEST_SKIP() << "127.0.0.1.nip.io resolves here";
  }
  // Reached when the lookup failed, so the expected answer is certain: a name without an address
  // is not loopback, however much its text looks like 127.0.0.1.
  EXPECT_FALSE(isLoopback("127.0.0.1.nip.io"));
}

}  // namespace
}  // namespace vornd
