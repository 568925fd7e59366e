// The HTTP side against a real store: the token, bad parameters, formats.

#include <gtest/gtest.h>

#include <httplib.h>

#include "decoded.hpp"
#include "http.hpp"
#include "temp_dir.hpp"

namespace vornd {
namespace {

struct Served {
  test::TempDir dir;
  std::unique_ptr<Storage> storage = openSqlite(dir / "r.db");
  Registry registry;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  explicit Served(const std::string& token) {
    Config c;
    c.http.port = 0;
    c.http.token = token;
    LineView v;
    v.name = "hall";
    v.up = true;
    v.exchanges = 7;
    v.terminals[1].stats.last_contact_ms = 1;  // long ago: silent
    registry.reset({v});
    storage->store(rawRecord("hall", 1, "000001", 1000));
    storage->store(rawRecord("hall", 2, "000002", 2000));
    Record punch = rawRecord("hall", 3, "000042231226083015123456789012345610", 3000);
    applyLayout(punch, *vorn::layout::parseLayout("seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1"));
    storage->store(punch);
    Record misfit = rawRecord("hall", 3, "0042", 4000);
    applyLayout(misfit, *vorn::layout::parseLayout("seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1"));
    storage->store(misfit);
    server = std::make_unique<HttpServer>(c, *storage, registry);
    port = server->start();
  }
};

TEST(Http, TheTokenIsRequiredWhenSet) {
  Served s("s3cret");
  httplib::Client cl("127.0.0.1", s.port);
  EXPECT_EQ(cl.Get("/api/lines")->status, 401);
  EXPECT_EQ(cl.Get("/metrics", {{"Authorization", "Bearer wrong"}})->status, 401);
  EXPECT_EQ(cl.Get("/api/lines", {{"Authorization", "Bearer s3cret"}})->status, 200);
  EXPECT_EQ(cl.Get("/")->status, 200) << "the page holds no data; its script sends the token";
}

TEST(Http, BadParametersAre400WithAMessage) {
  Served s("");
  httplib::Client cl("127.0.0.1", s.port);
  struct Case {
    std::string query, message;
  } cases[] = {
      {"from=yesterday", "is neither Unix seconds nor"},
      {"to=2024-13-01", "to: "},
      {"from=2024-02-31", "from: "},
      {"from=2024-01-01T25:00", "from: "},
      {"from=2024-01-02&to=2024-01-01", "to is before from"},
      {"terminal=33", "must be a number from 0 to 32"},
      {"terminal=-1", "terminal: "},
      {"terminal=1x", "terminal: "},
      {"limit=0", "limit: "},
      {"format=xml", "format: must be json or csv"},
      {"colour=red", "unknown parameter"},
      {"from=99999999999999999999", "from: "},
  };
  for (const auto& c : cases) {
    auto r = cl.Get("/api/records?" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 400) << c.query;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << c.query << " -> " << r->body;
  }
}

TEST(Http, RecordsAsJsonAndCsvLinesTerminalsAndMetrics) {
  Served s("");
  httplib::Client cl("127.0.0.1", s.port);
  auto r = cl.Get("/api/records?terminal=2");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[{\"line\":\"hall\",\"terminal\":2,\"digits\":\"000002\",\"collected_ms\":2000}]\n");
  r = cl.Get("/api/records?format=csv&from=0&to=2");
  EXPECT_EQ(r->body,
            "line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n"
            "\"hall\",1,\"000001\",1000,,,,,\r\n");
  // A terminal with a layout: its fields, and a record that did not fit it.
  r = cl.Get("/api/records?terminal=3");
  EXPECT_EQ(r->body,
            R"([{"line":"hall","terminal":3,"digits":"000042231226083015123456789012345610","collected_ms":3000,)"
            R"("punch_at":"2026-12-23T08:30:15","card":"1234567890123456","direction":"1","fields":)"
            R"({"card":"1234567890123456","date":"231226","dir":"1","seq":"000042","time":"083015"}},)"
            R"({"line":"hall","terminal":3,"digits":"0042","collected_ms":4000,)"
            R"("decode_error":"the record has 4 digits, the layout 36"}])"
            "\n");
  r = cl.Get("/api/records?terminal=3&format=csv");
  EXPECT_EQ(r->body,
            "line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n"
            "\"hall\",3,\"000042231226083015123456789012345610\",3000,2026-12-23T08:30:15,\"1234567890123456\",\"1\","
            "\"{\"\"card\"\":\"\"1234567890123456\"\",\"\"date\"\":\"\"231226\"\",\"\"dir\"\":\"\"1\"\",\"\"seq\"\":"
            "\"\"000042\"\","
            "\"\"time\"\":\"\"083015\"\"}\",\r\n"
            "\"hall\",3,\"0042\",4000,,,,,\"the record has 4 digits, the layout 36\"\r\n");
  r = cl.Get("/api/terminals");
  EXPECT_NE(r->body.find("\"terminal\":1,\"line_up\":true,\"last_contact_ms\":1,\"silent\":true"), std::string::npos)
      << r->body;
  r = cl.Get("/metrics");
  EXPECT_NE(r->body.find("vornd_exchanges_total{line=\"hall\"} 7\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("vornd_line_up{line=\"hall\"} 1\n"), std::string::npos);
  EXPECT_EQ(cl.Post("/api/records", "", "text/plain")->status, 404) << "nothing changes anything over HTTP";
}

// A database that cannot be reached, as PostgreSQL's backend is while the
// server is away.
struct UnreachableStore : Storage {
  [[noreturn]] static void away() { throw StorageUnavailable("postgres: unreachable; 3 record(s) in the spool"); }
  bool store(const Record&) override { return true; }
  void storeStatus(const TerminalStatus&) override {}
  void storeStats(const ExchangeStats&) override {}
  std::vector<Record> records(const RecordQuery&) override { away(); }
  uint64_t count(const RecordQuery&) override { away(); }
  std::vector<TerminalStatus> statuses() override { away(); }
  void probe() override {}
};

TEST(Http, WhileTheDatabaseIsAwayRecordsAre503AndTheRestIsServedFromMemory) {
  UnreachableStore store;
  Registry registry;
  LineView v;
  v.name = "hall";
  v.up = true;
  v.exchanges = 7;
  v.terminals[1].stats.last_contact_ms = 1;
  v.terminals[1].status = "0012";
  registry.reset({v});
  Config c;
  c.http.port = 0;
  HttpServer server(c, store, registry);
  httplib::Client cl("127.0.0.1", server.start());
  for (const char* path : {"/api/records", "/api/records?format=csv"}) {
    auto r = cl.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << path;
    EXPECT_EQ(r->get_header_value("Retry-After"), "10") << path;
    EXPECT_NE(r->body.find("\"error\":\"the database is unreachable; try again later (postgres: unreachable"),
              std::string::npos)
        << r->body;
  }
  auto r = cl.Get("/api/terminals");
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"last_status\":\"0012\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"records_today\":null"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"database_error\":\"postgres: unreachable"), std::string::npos) << r->body;
  EXPECT_EQ(cl.Get("/api/lines")->status, 200);
  EXPECT_EQ(cl.Get("/metrics")->status, 200);
}

}  // namespace
}  // namespace vornd
