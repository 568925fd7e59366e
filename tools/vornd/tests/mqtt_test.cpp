// [mqtt]: its section read and checked, the publisher's cursor and reads in
// the store, and how records and line names go into messages and topics.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "mqtt.hpp"
#include "storage.hpp"
#include "temp_dir.hpp"

namespace vornd {
namespace {

// The tests go from configuration text to outgoing messages: parseConfig and checkSystem are run
// on [mqtt] sections, the cursor and record queries on a real SQLite file in a temporary folder,
// and topicLevel, punchMessage and stateMessage on values built by hand. No MqttPublisher is
// constructed; the store test only borrows its cursor name. Message JSON is parsed before it is
// compared, so key order and spacing do not matter there. kLine supplies the line a configuration
// needs, so that what a case shows comes from its [mqtt] part.
const std::string kLine = "[[line]]\ndevice = \"/dev/ttyS0\"\nterminals = [1]\n";

TEST(MqttConfig, DefaultsAndTheirDependencies) {
  EXPECT_FALSE(parseConfig(kLine).mqtt.enabled) << "no section, no publishing";
  MqttConfig m = parseConfig(kLine + "[mqtt]\nhost = \"broker\"\n").mqtt;
  EXPECT_TRUE(m.enabled) << "the section alone turns it on";
  EXPECT_EQ(m.host, "broker");
  EXPECT_EQ(m.port, 1883);
  EXPECT_EQ(m.client_id, "vornd");
  EXPECT_EQ(m.topic_prefix, "vorn");
  EXPECT_EQ(m.keepalive_s, 60);
  EXPECT_EQ(m.max_inflight, 100);
  // The default port follows the TLS settings: naming a cafile moves it from 1883 to 8883. A port
  // that is written wins over both, so the same cafile with port = 1884 stays at 1884.
  EXPECT_EQ(parseConfig(kLine + "[mqtt]\nhost = \"b\"\ncafile = \"/ca.pem\"\n").mqtt.port, 8883) << "TLS";
  EXPECT_EQ(parseConfig(kLine + "[mqtt]\nhost = \"b\"\ncafile = \"/ca.pem\"\nport = 1884\n").mqtt.port, 1884);
  m = parseConfig(kLine +
                  "[mqtt]\nhost = \"b\"\nusername = \"u\"\npassword_file = \"/p\"\ncapath = \"/certs\"\n"
                  "certfile = \"/c.pem\"\nkeyfile = \"/k.pem\"\ntopic_prefix = \"site/a\"\nkeepalive_s = 5\n"
                  "max_inflight = 1\nclient_id = \"vornd-a\"\n")
          .mqtt;
  // The values are positional, so a field added to or moved within MqttConfig shifts them. No port
  // was written, so 8883 shows that capath alone also counts as TLS. The 5 and the 1 are the
  // lowest keepalive_s and max_inflight accepted; the next test has 4 and 0 refused.
  EXPECT_EQ(m, (MqttConfig{true, "b", 8883, "vornd-a", "u", "/p", "", "/certs", "/c.pem", "/k.pem", "site/a", 5, 1}));
  EXPECT_FALSE(parseConfig(kLine + "[mqtt]\nenabled = false\n").mqtt.enabled) << "off needs no host";
  // Both stores keep the cursor publishing follows.
  const Config pg =
      parseConfig(kLine + "[database]\nkind = \"postgres\"\nconninfo = \"host=db\"\n[mqtt]\nhost = \"b\"\n");
  EXPECT_EQ(pg.database.kind, DatabaseConfig::Kind::Postgres);
  EXPECT_TRUE(pg.mqtt.enabled);
}

TEST(MqttConfig, MistakesAreNamedByTheirKey) {
  // The smallest section that is accepted, so a case that starts with it fails through the keys it
  // adds and not through a missing host.
  const std::string h = "[mqtt]\nhost = \"b\"\n";
  struct Case {
    // expected is searched for inside the message, so a case may give only the telling part of it.
    // Most include the key, since that is what leads a user to the mistake.
    std::string section, expected;
  } cases[] = {
      {"mqtt = 1\n", "mqtt: must be a table"},
      {"[mqtt]\nport = 1883\n", "mqtt.host: missing"},
      {"[mqtt]\nhost = \"\"\n", "mqtt.host: missing"},
      {h + "hots = \"b\"\n", "mqtt.hots: unknown key"},
      {h + "port = 0\n", "mqtt.port: must be between 1 and 65535"},
      {h + "port = 70000\n", "mqtt.port: must be between 1 and 65535"},
      {h + "port = \"1883\"\n", "mqtt.port: must be an integer"},
      {h + "client_id = \"\"\n", "mqtt.client_id: must be 1 to 65535 bytes"},
      {h + "password_file = \"/p\"\n", "mqtt.password_file: a password needs mqtt.username"},
      {h + "cafile = \"/ca\"\ncertfile = \"/c\"\n", "mqtt.keyfile: the client certificate needs both"},
      {h + "cafile = \"/ca\"\nkeyfile = \"/k\"\n", "mqtt.certfile: the client certificate needs both"},
      {h + "certfile = \"/c\"\nkeyfile = \"/k\"\n", "mqtt.certfile: a client certificate needs TLS"},
      {h + "topic_prefix = \"\"\n", "mqtt.topic_prefix: must not be empty"},
      {h + "topic_prefix = \"a/+\"\n", "mqtt.topic_prefix: \"a/+\": '+' and '#' are wildcards"},
      {h + "topic_prefix = \"#\"\n", "'+' and '#' are wildcards"},
      {h + "topic_prefix = \"a//b\"\n", "mqtt.topic_prefix: \"a//b\" has an empty topic level"},
      {h + "topic_prefix = \"vorn/\"\n", "has an empty topic level"},
      {h + "topic_prefix = \"/vorn\"\n", "has an empty topic level"},
      {h + "topic_prefix = \"a\\tb\"\n", "holds a control character"},
      {h + "keepalive_s = 4\n", "mqtt.keepalive_s: must be between 5 and 65535"},
      {h + "max_inflight = 0\n", "mqtt.max_inflight: must be between 1 and 10000"},
      {h + "enabled = 1\n", "mqtt.enabled: must be true or false"},
  };
  for (const auto& c : cases) {
    try {
      // A top-level key goes before the line's table.
      parseConfig(c.section.starts_with("[") ? kLine + c.section : c.section + kLine);
      // Reached only if parseConfig did not throw. The failure is recorded without leaving the
      // loop, so one run reports every wrongly accepted section.
      ADD_FAILURE() << "accepted:\n" << c.section;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << "message \"" << e.what() << "\" lacks \"" << c.expected << "\" for:\n"
          << c.section;
    }
  }
}

// The files [mqtt] names, as checkSystem finds them on the machine; the
// password never appears in a message.
TEST(MqttConfig, TheMachineMustHaveItsFiles) {
  test::TempDir dir;
  std::ofstream(dir / "password") << "s3cret-pass\n";
  std::ofstream(dir / "ca.pem") << "ca\n";
  std::ofstream(dir / "key.pem") << "key\n";
  std::ofstream(dir / "cert.pem") << "cert\n";
  // The settings being checked are parsed from the string base, so this file can stay empty; its
  // path is what checkSystem receives. Its mode is set explicitly, which keeps the test
  // independent of the umask.
  std::ofstream(dir / "vornd.toml") << "";
  ::chmod((dir / "vornd.toml").c_str(), 0640);
  // The text ends inside the [mqtt] table, so each case only appends bare keys to it. The database
  // path lies in the temporary folder, which keeps the check away from the default location on the
  // machine running the test.
  const std::string base = kLine + "[database]\npath = \"" + (dir / "r.db") + "\"\n[mqtt]\nhost = \"b\"\n";
  struct Case {
    std::string section;
    // The deciding bit is reading by others. A password file at 0640 passes although its group can
    // read it, 0644 is refused, and so is a key at 0604, where the group has no access but others
    // do.
    mode_t passwordMode, keyMode;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"", 0600, 0600, ""},
      {"username = \"u\"\npassword_file = \"" + (dir / "password") + "\"\n", 0640, 0600, ""},
      {"username = \"u\"\npassword_file = \"" + (dir / "password") + "\"\n", 0644, 0600,
       "mqtt.password_file: \"" + (dir / "password") + "\" holds a secret and is readable by everyone (mode 0644)"},
      {"username = \"u\"\npassword_file = \"" + (dir / "nothere") + "\"\n", 0600, 0600,
       "mqtt.password_file: \"" + (dir / "nothere") + "\": No such file or directory"},
      {"cafile = \"" + (dir / "ca.pem") + "\"\ncertfile = \"" + (dir / "cert.pem") + "\"\nkeyfile = \"" +
           (dir / "key.pem") + "\"\n",
       0600, 0600, ""},
      {"cafile = \"" + (dir / "ca.pem") + "\"\ncertfile = \"" + (dir / "cert.pem") + "\"\nkeyfile = \"" +
           (dir / "key.pem") + "\"\n",
       0600, 0604, "mqtt.keyfile: \"" + (dir / "key.pem") + "\" holds a secret and is readable by everyone"},
      {"cafile = \"" + (dir / "none.pem") + "\"\n", 0600, 0600, "mqtt.cafile: \"" + (dir / "none.pem") + "\": No such"},
      {"capath = \"" + (dir / "ca.pem") + "\"\n", 0600, 0600,
       "mqtt.capath: \"" + (dir / "ca.pem") + "\" is not a folder"},
      {"capath = \"" + dir.path.string() + "\"\n", 0600, 0600, ""},
      {"cafile = \"" + dir.path.string() + "\"\n", 0600, 0600,
       "mqtt.cafile: \"" + dir.path.string() + "\" is a folder"},
  };
  // The cases share the same files, so both modes are set anew each time; otherwise a case would
  // inherit what the one before it left.
  for (const auto& c : cases) {
    ::chmod((dir / "password").c_str(), c.passwordMode);
    ::chmod((dir / "key.pem").c_str(), c.keyMode);
    const Config config = parseConfig(base + c.section);
    try {
      checkSystem(config, dir / "vornd.toml");
      EXPECT_EQ(c.expected, "") << "accepted:\n" << c.section;
    } catch (const ConfigError& e) {
      const std::string m = e.what();
      // Needed beside the search below: find("") returns 0, not npos, so a case meant to be
      // accepted would otherwise pass with any error thrown.
      EXPECT_NE(c.expected, "") << m;
      EXPECT_NE(m.find(c.expected), std::string::npos) << "message \"" << m << "\" lacks \"" << c.expected << "\"";
      EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    }
  }
}

// What the publisher reads of the store: the records after its cursor, in
// id order, with their ids; its cursor, kept across a reopening.
TEST(MqttStore, TheCursorAndTheRecordsAfterIt) {
  test::TempDir dir;
  {
    // The inner scope destroys this store before the file is opened again, so the later reads come
    // from what was written to disk and not from the first object's memory.
    auto s = openSqlite(dir / "r.db");
    EXPECT_EQ(s->cursor(MqttPublisher::kCursor), 0) << "no cursor yet";
    for (const char* digits : {"1", "2", "3", "4"}) EXPECT_TRUE(s->store(rawRecord("hall", 1, digits, 5)));
    // The collection time differs (6 against 5), yet the record is a repeat: line, terminal and
    // digits decide. As it uses up no id, the gate record stored next gets 5, which the table
    // below depends on.
    EXPECT_FALSE(s->store(rawRecord("hall", 1, "2", 6))) << "a repeat takes no id";
    EXPECT_TRUE(s->store(rawRecord("gate", 2, "5", 7)));
    s->storeCursor(MqttPublisher::kCursor, 2);
    s->storeCursor("another", 4);
    EXPECT_EQ(s->cursor(MqttPublisher::kCursor), 2);
    // A second write under the same name replaces the first, so 3 is expected after reopening,
    // while the cursor named "another" keeps its 4.
    s->storeCursor(MqttPublisher::kCursor, 3);
  }
  auto s = openSqlite(dir / "r.db");
  EXPECT_EQ(s->cursor(MqttPublisher::kCursor), 3) << "kept in the file";
  EXPECT_EQ(s->cursor("another"), 4) << "cursors are kept by name";
  struct Case {
    // The bound is exclusive: after 3 gives ids 4 and 5, and after 5, the last id, gives nothing.
    // The limit counts from the cursor, so after 1 with limit 2 gives 2 and 3.
    int64_t after;
    std::size_t limit;
    std::vector<std::pair<int64_t, std::string>> expected;  // id, digits
  } cases[] = {
      {0, 100, {{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}}},
      {3, 100, {{4, "4"}, {5, "5"}}},
      {1, 2, {{2, "2"}, {3, "3"}}},
      {5, 100, {}},
  };
  for (const auto& c : cases) {
    RecordQuery q;
    q.after_id = c.after;
    q.limit = c.limit;
    std::vector<std::pair<int64_t, std::string>> got;
    for (const Record& r : s->records(q)) got.emplace_back(r.id, r.digits);
    EXPECT_EQ(got, c.expected) << "after " << c.after << ", limit " << c.limit;
  }
  // Ids 2 to 5 come after 1, but 5 belongs to gate, which leaves the three hall records 2, 3 and
  // 4.
  RecordQuery q;
  q.after_id = 1;
  q.line = "hall";
  EXPECT_EQ(s->count(q), 3u) << "after_id with the other filters";
}

TEST(MqttMessages, LineNamesAsTopicLevels) {
  // A slash would split the level, and '+' and '#' are wildcards in subscriptions. The percent
  // sign is escaped too, so different names cannot meet: "/" becomes %2F, while a name that
  // already reads "%2F" becomes %252F. NEL and the no-break space share the lead byte C2, so the
  // second byte has to be looked at before escaping.
  const std::pair<std::string, std::string> cases[] = {
      {"hall", "hall"},
      {"gate/2", "gate%2F2"},
      {"a+b", "a%2Bb"},
      {"#1", "%231"},
      {"50%", "50%25"},
      {"%2F", "%252F"},
      {"recepção", "recepção"},
      {"a b", "a b"},
      // Control characters, which a broker refuses in a topic: C0, DEL
      // and C1 (two bytes in UTF-8); a no-break space is none.
      {"a\tb", "a%09b"},
      {"x\x7f", "x%7F"},
      {"nel\u0085", "nel%C2%85"},
      {"nbsp\u00a0", "nbsp\u00a0"},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(topicLevel(name), level) << name;
}

TEST(MqttMessages, ARecordsMessageCarriesItsIdAndDecodedFields) {
  Record raw = rawRecord("hall", 3, "0042", 1700000000123);
  // The id is set by hand because this record has not been through a store, which is what assigns
  // ids.
  raw.id = 17;
  // The whole object is compared, so an extra key, even one with an empty value, fails the test.
  EXPECT_EQ(nlohmann::json::parse(punchMessage(raw)),
            (nlohmann::json{
                {"id", 17}, {"line", "hall"}, {"terminal", 3}, {"digits", "0042"}, {"collected_ms", 1700000000123}}))
      << "undecoded: no decoded keys";
  Record r = raw;
  r.punch_at = "2026-12-23T08:30:15";
  r.card = "0000000100000001";
  r.direction = "1";
  // In the record, fields is text that itself holds JSON. punchMessage has to parse it before
  // nesting it, or subscribers would get a quoted string that needs decoding a second time.
  r.fields = R"({"card":"0000000100000001","dir":"1"})";
  auto j = nlohmann::json::parse(punchMessage(r));
  EXPECT_EQ(j["punch_at"], "2026-12-23T08:30:15");
  EXPECT_EQ(j["card"], "0000000100000001") << "digits stay text";
  EXPECT_EQ(j["direction"], "1");
  EXPECT_EQ(j["fields"], (nlohmann::json{{"card", "0000000100000001"}, {"dir", "1"}})) << "an object, not text";
  EXPECT_FALSE(j.contains("decode_error"));
  // Copied from raw and not from r, so the error stands on a record without decoded values.
  Record misfit = raw;
  misfit.decode_error = "the record has 4 digits, the layout 36";
  EXPECT_EQ(nlohmann::json::parse(punchMessage(misfit))["decode_error"], misfit.decode_error);
}

TEST(MqttMessages, AStateMessageSaysWhatTheWorkerSaw) {
  LineView line;
  line.name = "hall";
  line.up = true;
  line.up_since_ms = 10;
  TerminalView t;
  t.activity = TerminalActivity::Failing;
  t.activity_since_ms = 20;
  t.reason = "no answer";
  t.stats.exchanges = 5;
  // While the line is up, since_ms and reason come from the terminal: 20 and "no answer", not the
  // line's 10. The exact comparison also shows that the exchange counter is left out.
  EXPECT_EQ(nlohmann::json::parse(stateMessage(line, 2, t)),
            (nlohmann::json{
                {"line", "hall"}, {"terminal", 2}, {"state", "failing"}, {"since_ms", 20}, {"reason", "no answer"}}));
  const std::string failing = stateMessage(line, 2, t);
  t.stats.exchanges = 6;
  // Compared as text and not as parsed JSON: an unchanged state must give the identical string,
  // whatever the counters do.
  EXPECT_EQ(stateMessage(line, 2, t), failing) << "counters are no change of state";
  // A line that is down takes precedence over its terminals. t still says Failing since 20, but
  // the message takes since_ms 10 from up_since_ms and its reason from line.error.
  line.up = false;
  line.error = "cannot open /dev/ttyUSB0";
  EXPECT_EQ(nlohmann::json::parse(stateMessage(line, 2, t)), (nlohmann::json{{"line", "hall"},
                                                                             {"terminal", 2},
                                                                             {"state", "line down"},
                                                                             {"since_ms", 10},
                                                                             {"reason", "cannot open /dev/ttyUSB0"}}));
  // line.error is still set from the step above, so these cases also show that an old error does
  // not keep the state at "line down" once up is true.
  line.up = true;
  t.reason.clear();
  // Only the first element spells out std::pair; the list's element type is deduced from it, and
  // the other braces are converted to that type.
  for (auto [a, name] : {std::pair{TerminalActivity::Waiting, "waiting"},
                         {TerminalActivity::Answering, "answering"},
                         {TerminalActivity::Collecting, "collecting"},
                         {TerminalActivity::Absent, "absent"}}) {
    t.activity = a;
    EXPECT_EQ(nlohmann::json::parse(stateMessage(line, 2, t))["state"], name);
  }
}

}  // namespace
}  // namespace vornd
