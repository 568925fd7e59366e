// The HTTP side against a real store: the token, the Host header, the
// connection bound, the port, bad parameters, formats.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
  explicit Served(const std::string& token, const std::vector<std::string>& names = {}, int maxConnections = 64) {
    Config c;
    c.http.port = 0;
    c.http.token = token;
    c.http.names = names;
    c.http.max_connections = maxConnections;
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
  for (const char* wrong : {"Bearer s3cre", "Bearer s3cret2", "Bearer ", "s3cret", "Bearer  s3cret"})
    EXPECT_EQ(cl.Get("/api/lines", {{"Authorization", wrong}})->status, 401) << wrong;
}

TEST(Http, SecretsCompareWholly) {
  struct Case {
    std::string_view given, expected;
    bool same;
  } cases[] = {
      {"s3cret", "s3cret", true},
      {"", "", true},
      {"s3cret", "s3creT", false},
      {"x3cret", "s3cret", false},
      {"s3cre", "s3cret", false},
      {"s3cret!", "s3cret", false},
      {"", "s3cret", false},
      {"s3cret", "", false},
      {std::string_view("s3\0cret", 6), "s3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSecret(c.given, c.expected), c.same) << c.given << " / " << c.expected;
}

// On loopback, without a token, the Host header is what keeps a page from
// elsewhere (its name rebound to 127.0.0.1) from reading the API.
TEST(Http, OnlyTheServersOwnHostNamesAreAnswered) {
  Served s("", {"vornd.example", "Clock-Room"});
  httplib::Client cl("127.0.0.1", s.port);
  const std::string p = std::to_string(s.port);
  struct Case {
    std::string host;
    bool answered;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:" + p, true},
      {"localhost", true},
      {"LocalHost:" + p, true},
      {"[::1]", true},
      {"[::1]:" + p, true},
      {"vornd.example", true},
      {"vornd.example:8080", true},
      {"clock-room", true},
      {"evil.example", false},
      {"evil.example:" + p, false},
      {"127.0.0.1.nip.io:" + p, false},
      {"localhost.evil.example", false},
      {"vornd.example.evil", false},
      {"127.0.0.2", false},
      {"::1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:http", false},
      {"", false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/lines", "/"}) {
      auto r = cl.Get(path, {{"Host", c.host}});
      ASSERT_TRUE(r) << c.host;
      if (c.answered) {
        EXPECT_EQ(r->status, 200) << c.host << " " << path;
      } else {
        EXPECT_EQ(r->status, 421) << c.host << " " << path;
        EXPECT_NE(r->body.find("{\"error\":\"this server does not answer to the host"), std::string::npos) << r->body;
      }
    }
  }
  // Off loopback only the bind address and the names; on a wildcard bind
  // the address the request came in on.
  HttpConfig lan;
  lan.bind = "192.0.2.10";
  lan.names = {"vornd.example"};
  for (const char* ok : {"192.0.2.10", "192.0.2.10:8417", "vornd.example"})
    EXPECT_TRUE(HostNames(lan).allows(ok, "192.0.2.10")) << ok;
  for (const char* no : {"localhost", "127.0.0.1", "[::1]", "192.0.2.1"})
    EXPECT_FALSE(HostNames(lan).allows(no, "192.0.2.1")) << no;
  lan.bind = "2001:db8::10";
  EXPECT_TRUE(HostNames(lan).allows("[2001:db8::10]:8417"));
  EXPECT_FALSE(HostNames(lan).allows("localhost"));
  lan.bind = "0.0.0.0";
  EXPECT_TRUE(HostNames(lan).allows("192.0.2.10:8417", "192.0.2.10"));
  EXPECT_FALSE(HostNames(lan).allows("192.0.2.11:8417", "192.0.2.10"));
  EXPECT_FALSE(HostNames(lan).allows("evil.example", "192.0.2.10"));
  lan.bind = "::";
  EXPECT_TRUE(HostNames(lan).allows("192.0.2.10", "::ffff:192.0.2.10"));
  EXPECT_TRUE(HostNames(lan).allows("[2001:db8::10]", "2001:db8::10"));
  EXPECT_FALSE(HostNames(lan).allows("localhost", "::1")) << "not a loopback bind";
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends on a connection before it closes it, waiting at
// most `within` for it.
std::string readAll(int fd, std::chrono::seconds within) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + within;
  char b[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

TEST(Http, AConnectionOverTheBoundIs503AtOnceAndTheIdleOnesAreLetGo) {
  Served s("", {}, 2);
  int idle[2] = {connectTo(s.port), connectTo(s.port)};
  ASSERT_GE(idle[0], 0);
  ASSERT_GE(idle[1], 0);
  // The two idle connections hold the bound; a third is refused without
  // waiting for its request.
  int third = connectTo(s.port);
  ASSERT_GE(third, 0);
  std::string reply = readAll(third, std::chrono::seconds(30));
  ::close(third);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"too many connections; try again later\"}\n"), std::string::npos) << reply;
  // A connection that never sends a request is closed by the server after
  // its keep-alive time: the bound frees itself.
  for (int fd : idle) {
    EXPECT_EQ(readAll(fd, std::chrono::seconds(60)), "") << "closed without a reply";
    ::close(fd);
  }
  httplib::Client cl("127.0.0.1", s.port);
  auto r = cl.Get("/api/lines");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Http, APortInUseIsAnErrorNamingIt) {
  Served first("");
  Config c;
  c.http.port = first.port;
  HttpServer second(c, *first.storage, first.registry);
  try {
    second.start();
    ADD_FAILURE() << "a second server started on port " << first.port;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("port " + std::to_string(first.port) + " on 127.0.0.1 is already in use"),
              std::string::npos)
        << e.what();
  }
  httplib::Client cl("127.0.0.1", first.port);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cl.Get("/api/lines")->status, 200) << "the first server answers every time";
}

TEST(Http, ABoundTheDescriptorLimitCannotHoldIsRefusedAtStart) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  test::TempDir dir;
  auto storage = openSqlite(dir / "r.db");
  Registry registry;
  Config c;
  c.http.port = 0;
  c.http.max_connections = 200;
  c.lines.resize(2);
  std::string message;
  {
    HttpServer server(c, *storage, registry);
    try {
      server.start();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  }
  c.http.max_connections = 64;
  HttpServer fits(c, *storage, registry);
  EXPECT_NO_THROW(fits.start());
  fits.stop();
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_NE(message.find("max_connections = 200 with 2 line(s) needs 280 descriptors, and the limit is 256"),
            std::string::npos)
      << message;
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
