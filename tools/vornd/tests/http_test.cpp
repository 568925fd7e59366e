// The HTTP side against a real store: the token, the Host header, the
// connection bound, the port, bad parameters, formats.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <httplib.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <map>
#include <regex>

#include "csv_cell.hpp"
#include "decoded.hpp"
#include "http.hpp"
#include "http_lists.hpp"
#include "list_sync.hpp"
#include "lists.hpp"
#include "summary.hpp"
#include "temp_dir.hpp"

namespace vornd {
namespace {

// With VORND_HTTP_LOG set, every response a test's client gets is appended
// to that file as a line of JSON (the file emptied at the first), for
// openapi_check.py to hold against the API's document.
void recordResponse(const httplib::Request& req, const httplib::Response& res) {
  // The lock covers both the file and `emptied`, so clients on several threads can't interleave
  // their lines or empty the file twice. The flag lasts as long as the process, whichever test
  // makes the first request.
  static std::mutex m;
  static bool emptied = false;
  const char* log = std::getenv("VORND_HTTP_LOG");
  if (!log || !*log) return;
  nlohmann::json headers = nlohmann::json::object();
  // A response may carry the same header twice; the object keeps one value for each name, as a
  // later assignment replaces the earlier one.
  for (const auto& [k, v] : res.headers) headers[k] = v;
  const nlohmann::json line = {{"method", req.method},          {"path", req.path},
                               {"status", res.status},          {"content_type", res.get_header_value("Content-Type")},
                               {"headers", std::move(headers)}, {"body", res.body}};
  std::lock_guard l(m);
  std::ofstream out(log, emptied ? std::ios::app : std::ios::trunc);
  emptied = true;
  // The tests provoke answers to requests with bytes that are not UTF-8, and a plain dump() throws
  // on such a string. With `replace` a bad byte becomes U+FFFD, so logging never makes a test fail
  // in place of its own checks.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The server sees the numeric loopback address and the port as the Host header unless a test sets
// its own, and that is a name it answers to. Each client taken from here also feeds
// recordResponse.
httplib::Client clientOf(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_logger(recordResponse);
  return c;
}

// A server on a free port of `store`, and a client of it.
struct Serving {
  // The order of these two matters: the client's initializer calls server.start() for the port, so
  // the server must be built first. At the end the client goes before the server it talks to.
  HttpServer server;
  httplib::Client client;
  Serving(const Config& config, Storage& store, Registry& registry)
      : server(config, store, registry), client(clientOf(server.start())) {}
};

// Port 0 lets the system pick a free port, which start() then returns. Tests must take the port
// from there and not from the config.
Config onAnyPort() {
  Config c;
  c.http.port = 0;
  return c;
}

// Line "hall" up, its terminal 1 heard long ago (silent) with `status`.
LineView hallHeardLongAgo(const std::string& status = "") {
  // The contact time is 1 ms after the epoch and not 0, as 0 stands for a terminal never heard
  // (see Fleet). The gap to now is decades, so the terminal is silent under any sensible threshold
  // and no test has to wait for it.
  LineView v;
  v.name = "hall";
  v.up = true;
  v.terminals[1].stats.last_contact_ms = 1;
  v.terminals[1].status = status;
  return v;
}

// A server with records of three terminals in its store, one of them
// decoded by a layout, and line "hall" in its registry.
struct Served {
  // Members are destroyed from the last to the first: the server stops before the registry and the
  // store it refers to, and the store closes its file before the directory is removed. Keep the
  // server below them.
  test::TempDir dir;
  std::unique_ptr<Storage> storage = openSqlite(dir / "r.db");
  Registry registry;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  explicit Served(const std::string& token, const std::vector<std::string>& names = {}, int maxConnections = 64) {
    Config c = onAnyPort();
    c.http.token = token;
    c.http.names = names;
    c.http.max_connections = maxConnections;
    LineView v = hallHeardLongAgo();
    // Any distinct number would do; the metrics test looks for this 7 as the line's exchange
    // total.
    v.exchanges = 7;
    registry.reset({v});
    // The store numbers records from 1 in the order they arrive, so these four get ids 1 to 4, and
    // tests expect those ids in exact bodies. A record added here must come after them.
    storage->store(rawRecord("hall", 1, "000001", 1000));
    storage->store(rawRecord("hall", 2, "000002", 2000));
    // Cut by the layout, the 36 digits are 000042, 231226, 083015, 1234567890123456, 1 and a last
    // 0 that is skipped. That makes number 42, punched on 23 December 2026 at 08:30:15 with that
    // card, direction 1.
    Record punch = rawRecord("hall", 3, "000042231226083015123456789012345610", 3000);
    applyLayout(punch, *vorn::layout::parseLayout("seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1"));
    storage->store(punch);
    // Four digits cannot fill a layout of 36, so applyLayout leaves a decode error in the record
    // and no punch time. It is stored all the same: a misfit is reported, not dropped.
    Record misfit = rawRecord("hall", 3, "0042", 4000);
    applyLayout(misfit, *vorn::layout::parseLayout("seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1"));
    storage->store(misfit);
    server = std::make_unique<HttpServer>(c, *storage, registry);
    port = server->start();
  }
  httplib::Client client() const { return clientOf(port); }
};

TEST(Http, TheTokenIsRequiredWhenSet) {
  // A missing token and a wrong one both give 401. No host names are configured, so the requests
  // pass the Host check by their loopback address and the token alone decides.
  Served s("s3cret");
  httplib::Client cl = s.client();
  EXPECT_EQ(cl.Get("/api/lines")->status, 401);
  EXPECT_EQ(cl.Get("/metrics", {{"Authorization", "Bearer wrong"}})->status, 401);
  EXPECT_EQ(cl.Get("/api/lines", {{"Authorization", "Bearer s3cret"}})->status, 200);
  EXPECT_EQ(cl.Get("/")->status, 200) << "the page holds no data; its script sends the token";
  // Near misses: one character short, one too many, nothing after the scheme, no scheme, and a
  // second space. A comparison that stopped at the shorter length, or trimmed the value, would let
  // some of them in.
  for (const char* wrong : {"Bearer s3cre", "Bearer s3cret2", "Bearer ", "s3cret", "Bearer  s3cret"})
    EXPECT_EQ(cl.Get("/api/lines", {{"Authorization", wrong}})->status, 401) << wrong;
}

// Every token reads, a write token writes: the existing keys as "read" and
// "write" and the named ones alike. A write the tokens admit reaches its
// route (here 503: no lines serve commands in this server).
TEST(Http, EachTokenReadsAndOnlyAWriteTokenWrites) {
  test::TempDir dir;
  std::unique_ptr<Storage> storage = openSqlite(dir / "r.db");
  Registry registry;
  registry.reset({hallHeardLongAgo()});
  Config c = onAnyPort();
  c.http.token = "tok-read";
  c.http.write_token = "tok-write";
  // The last member tells whether the token may write. The first is a label and no credential,
  // which the row with "Bearer frontdesk" checks by expecting 401.
  c.http.tokens = {{"frontdesk", "tok-desk", "", true}, {"viewer", "tok-view", "", false}};
  HttpServer server(c, *storage, registry);
  httplib::Client cl = clientOf(server.start());
  // The pairs read as three kinds: 200 and 403 for a token that may read, 200 and 503 for one that
  // may also write, 401 twice for one not known. The scheme matches in any case, as HTTP has it,
  // while the token must match exactly after one space.
  struct Case {
    std::string authorization;  // empty: none
    int read, write;
  } cases[] = {
      {"Bearer tok-read", 200, 403},
      {"Bearer tok-write", 200, 503},
      {"Bearer tok-desk", 200, 503},
      {"Bearer tok-view", 200, 403},
      {"bearer tok-desk", 200, 503},
      {"BEARER tok-view", 200, 403},
      {"Bearer frontdesk", 401, 401},
      {"Bearer tok-des", 401, 401},
      {"Bearer  tok-desk", 401, 401},
      {"Basic tok-desk", 401, 401},
      {"Bearertok-desk", 401, 401},
      {"tok-desk", 401, 401},
      {"", 401, 401},
  };
  for (const auto& k : cases) {
    httplib::Headers h;
    // With an empty string the header is left out altogether, so the last row is a request without
    // any Authorization header, not one with an empty value.
    if (!k.authorization.empty()) h.emplace("Authorization", k.authorization);
    EXPECT_EQ(cl.Get("/api/lines", h)->status, k.read) << k.authorization;
    auto r = cl.Post("/api/lines/hall/terminals/1/commands", h, "{}", "application/json");
    // The status shows how far the request got: 401 and 403 come from the token check, and 503 can
    // come only from the route behind it.
    EXPECT_EQ(r->status, k.write) << k.authorization << ": " << r->body;
    if (k.write == 403) {
      EXPECT_NE(r->body.find("does not grant writes"), std::string::npos) << r->body;
    }
    // All the tokens configured here begin with "tok-", so one search finds any of them, whether
    // sent by the client or known to the server, in an error text.
    EXPECT_EQ(r->body.find("tok-"), std::string::npos) << "a token in the answer: " << r->body;
  }
  // Without a token for reads alone, reads need none; writes still do.
  c.http.token.clear();
  // The viewer is dropped along with the read token, because a named token without the write right
  // is also one for reads alone. What is left, the write token and frontdesk, guards writes and
  // leaves reads open.
  c.http.tokens = {{"frontdesk", "tok-desk", "", true}};
  HttpServer open(c, *storage, registry);
  httplib::Client ocl = clientOf(open.start());
  EXPECT_EQ(ocl.Get("/api/lines")->status, 200);
  EXPECT_EQ(ocl.Post("/api/lines/hall/terminals/1/commands", "{}", "application/json")->status, 401);
  open.stop();
  server.stop();
}

TEST(Http, SecretsCompareWholly) {
  // The pairs differ at the first byte, at the last, and in length both ways. The one with a NUL
  // inside is six bytes long; a comparison of C strings would stop at the NUL and take it for
  // "s3".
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
  // With an empty token nothing but the Host header is checked. The second name is configured in
  // mixed case and asked for in lower case below, since host names compare without regard to case.
  Served s("", {"vornd.example", "Clock-Room"});
  httplib::Client cl = s.client();
  const std::string p = std::to_string(s.port);
  // A port may follow a name and need not be the server's own, as 8080 shows, but it must be a
  // number: an empty port or "http" is refused. IPv6 needs its brackets. Names must match whole,
  // so one that merely begins with an accepted name or address is turned away.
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
      {"\xff\xfe.example", false},  // not UTF-8: still a JSON answer
  };
  for (const auto& c : cases) {
    // The page is tried as well as the API: it needs no token, but it too must not answer under a
    // foreign name.
    for (const char* path : {"/api/lines", "/"}) {
      auto r = cl.Get(path, {{"Host", c.host}});
      ASSERT_TRUE(r) << c.host;
      if (c.answered) {
        EXPECT_EQ(r->status, 200) << c.host << " " << path;
      } else {
        EXPECT_EQ(r->status, 421) << c.host << " " << path;
        EXPECT_NE(r->body.find("{\"error\":\"this server does not answer to the host"), std::string::npos) << r->body;
        // The error repeats the host it was given, so quotes or broken UTF-8 in the header could
        // spoil the JSON if they were copied as they came.
        EXPECT_TRUE(nlohmann::json::accept(r->body)) << r->body;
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
  // The last host equals the address the request came in on and is still refused: that address
  // counts only when the bind is a wildcard. Loopback names are no exception, since the server is
  // not bound there.
  for (const char* no : {"localhost", "127.0.0.1", "[::1]", "192.0.2.1"})
    EXPECT_FALSE(HostNames(lan).allows(no, "192.0.2.1")) << no;
  // The bind address is written without brackets and the Host header with them, so the two forms
  // have to be brought together before they are compared.
  lan.bind = "2001:db8::10";
  EXPECT_TRUE(HostNames(lan).allows("[2001:db8::10]:8417"));
  EXPECT_FALSE(HostNames(lan).allows("localhost"));
  lan.bind = "0.0.0.0";
  EXPECT_TRUE(HostNames(lan).allows("192.0.2.10:8417", "192.0.2.10"));
  EXPECT_FALSE(HostNames(lan).allows("192.0.2.11:8417", "192.0.2.10"));
  EXPECT_FALSE(HostNames(lan).allows("evil.example", "192.0.2.10"));
  lan.bind = "::";
  // A socket bound to the IPv6 wildcard can also take IPv4 connections and then reports their
  // address in the mapped form, with ::ffff: in front. The Host header carries the plain IPv4
  // address, and the two must count as the same.
  EXPECT_TRUE(HostNames(lan).allows("192.0.2.10", "::ffff:192.0.2.10"));
  EXPECT_TRUE(HostNames(lan).allows("[2001:db8::10]", "2001:db8::10"));
  EXPECT_FALSE(HostNames(lan).allows("localhost", "::1")) << "not a loopback bind";
}

// A bare socket, because an httplib client connects only when it has a request to send and these
// tests need connections that stay quiet. Gives -1 on failure; otherwise the caller must close it.
// If socket() fails, connect() fails on the -1 too, so one check does for both.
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
    // The time left is worked out anew in each round, so a reply that trickles in cannot stretch
    // the wait beyond `within`. Less than a millisecond left rounds down to 0 and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A timeout, a poll error, a close by the server and a recv error all end the loop alike. The
    // caller gets the bytes that came until then and no word on which it was.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

TEST(Http, AConnectionOverTheBoundIs503AtOnceAndTheIdleOnesAreLetGo) {
  Served s("", {}, 2);
  // These stay open and send nothing, so the two of them use up the bound of 2 that the server was
  // given.
  int idle[2] = {connectTo(s.port), connectTo(s.port)};
  ASSERT_GE(idle[0], 0);
  ASSERT_GE(idle[1], 0);
  // The two idle connections hold the bound; a third is refused without
  // waiting for its request.
  int third = connectTo(s.port);
  // The connect itself succeeds even over the bound, as the system completes it before the server
  // has its say; the refusal comes as an HTTP reply.
  ASSERT_GE(third, 0);
  std::string reply = readAll(third, std::chrono::seconds(30));
  ::close(third);
  // rfind with position 0 can match nowhere but at the start, so this tests that the reply begins
  // with the status line. The next check ties the JSON body to the blank line that ends the
  // headers.
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"too many connections; try again later\"}\n"), std::string::npos) << reply;
  // A connection that never sends a request is closed by the server after
  // its keep-alive time: the bound frees itself.
  for (int fd : idle) {
    EXPECT_EQ(readAll(fd, std::chrono::seconds(60)), "") << "closed without a reply";
    ::close(fd);
  }
  // An ordinary request now gets through, which shows that the places of the idle connections were
  // given back.
  httplib::Client cl = s.client();
  auto r = cl.Get("/api/lines");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Http, APortInUseIsAnErrorNamingIt) {
  Served first("");
  // The bind address is left at its default, the same as the first server's, so that the two
  // really compete for one port.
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
  httplib::Client cl = first.client();
  // If both servers could listen on the port, the system would share new connections out between
  // them. One good answer might be luck, hence four requests, while `second` is still in scope.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cl.Get("/api/lines")->status, 200) << "the first server answers every time";
}

TEST(Http, ABoundTheDescriptorLimitCannotHoldIsRefusedAtStart) {
  rlimit was{};
  // The limit belongs to the whole process, so the old value is kept and put back at the end;
  // later tests in the same run would otherwise inherit 256.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  // Only the soft limit is lowered. A process may raise that again up to the hard limit without
  // privileges, which is what makes the restoring below possible.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  test::TempDir dir;
  auto storage = openSqlite(dir / "r.db");
  Registry registry;
  Config c = onAnyPort();
  c.http.max_connections = 200;
  // Two lines with default settings: the check counts them, as the message below shows. 200
  // connections alone would fit under 256, but the total needed comes to 280.
  c.lines.resize(2);
  // The text is kept and checked last, after the limit is restored. If start() does not throw, it
  // stays empty and the check at the end fails.
  std::string message;
  {
    HttpServer server(c, *storage, registry);
    try {
      server.start();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  }
  // The same two lines with 64 connections do fit under 256, so the refusal above was due to the
  // bound and not to the low limit as such.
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
  httplib::Client cl = s.client();
  // Each row breaks one rule: a month 13, a day the month lacks, hour 25, a range turned round, a
  // number out of range or with a letter after it, a limit of 0, and a time of twenty digits,
  // which overflows 64 bits. Most messages start with the parameter's name, so the caller knows
  // which to mend.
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
      {"format=xml", "format: must be json, csv or xlsx"},
      {"colour=red", "unknown parameter"},
      {"from=99999999999999999999", "from: "},
      {"%FF%FE=1", "unknown parameter"},  // a name that is not UTF-8
      {"from=%FF", "from: "},
  };
  for (const auto& c : cases) {
    auto r = cl.Get("/api/records?" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 400) << c.query;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << c.query << " -> " << r->body;
    // Messages may repeat what was sent, so the rows with %FF check that bytes which are not UTF-8
    // still end in valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(r->body)) << c.query << " -> " << r->body;
  }
}

// A text cell, and a name in a header line.
TEST(Http, CsvCellsAreQuotedTextThatNoSpreadsheetReadsAsAFormula) {
  // A text that starts with =, +, -, @, a tab or a carriage return gets an apostrophe in front,
  // inside the quotes; an = further on, as in "hall 1=2", is left alone. Data cells are always
  // quoted, header cells only when something in them calls for it. Inner quotes are doubled.
  struct Case {
    std::string text, cell, header;
  } cases[] = {
      {R"c(=HYPERLINK("http://x","y"))c", R"c("'=HYPERLINK(""http://x"",""y"")")c",
       R"c("'=HYPERLINK(""http://x"",""y"")")c"},
      {"+1", R"("'+1")", R"("'+1")"},
      {"-1", R"("'-1")", R"("'-1")"},
      {"@SUM(A1)", R"c("'@SUM(A1)")c", R"c("'@SUM(A1)")c"},
      {"\t=1", "\"'\t=1\"", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\"", "\"'\r=1\""},
      {"0000000100000001", R"("0000000100000001")", "0000000100000001"},
      {"hall 1=2", R"("hall 1=2")", "hall 1=2"},
      {"", R"("")", ""},
      {R"(say "hi")", R"("say ""hi""")", R"("say ""hi""")"},
      {"a,b", R"("a,b")", R"("a,b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::layout::csvCell(c.text), c.cell) << c.text;
    EXPECT_EQ(vorn::layout::csvHeaderCell(c.text), c.header) << c.text;
  }
}

TEST(Http, RecordsAsJsonAndCsvLinesTerminalsAndMetrics) {
  Served s("");
  httplib::Client cl = s.client();
  auto r = cl.Get("/api/records?terminal=2");
  ASSERT_EQ(r->status, 200);
  // The body is compared whole, so the order of the members counts. A record without a layout has
  // no decoded members at all, not empty ones.
  EXPECT_EQ(r->body, "[{\"id\":2,\"line\":\"hall\",\"terminal\":2,\"digits\":\"000002\",\"collected_ms\":2000}]\n");
  // The times are in seconds and `to` is exclusive: from 0 up to 2 takes the record collected at
  // 1000 ms and leaves out the one at exactly 2000 ms.
  r = cl.Get("/api/records?format=csv&from=0&to=2");
  EXPECT_EQ(r->body,
            "id,line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n"
            "1,\"hall\",1,\"000001\",1000,,,,,\r\n");
  // A terminal with a layout: its fields, and a record that did not fit it.
  r = cl.Get("/api/records?terminal=3");
  // Members of `fields` come in alphabetical order, and the digit the layout skips is not among
  // them. The second record has its error in place of the decoded members.
  EXPECT_EQ(
      r->body,
      R"([{"id":3,"line":"hall","terminal":3,"digits":"000042231226083015123456789012345610","collected_ms":3000,)"
      R"("punch_at":"2026-12-23T08:30:15","card":"1234567890123456","direction":"1","fields":)"
      R"({"card":"1234567890123456","date":"231226","dir":"1","seq":"000042","time":"083015"}},)"
      R"({"id":4,"line":"hall","terminal":3,"digits":"0042","collected_ms":4000,)"
      R"("decode_error":"the record has 4 digits, the layout 36"}])"
      "\n");
  r = cl.Get("/api/records?terminal=3&format=csv");
  // The digits and the card are quoted as text, while the id, the times and the terminal are bare.
  // `fields` is the JSON object in a single cell, hence its doubled quotes. The misfit leaves five
  // columns empty and fills the last.
  EXPECT_EQ(r->body,
            "id,line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n"
            "3,\"hall\",3,\"000042231226083015123456789012345610\",3000,2026-12-23T08:30:15,\"1234567890123456\",\"1\","
            "\"{\"\"card\"\":\"\"1234567890123456\"\",\"\"date\"\":\"\"231226\"\",\"\"dir\"\":\"\"1\"\",\"\"seq\"\":"
            "\"\"000042\"\","
            "\"\"time\"\":\"\"083015\"\"}\",\r\n"
            "4,\"hall\",3,\"0042\",4000,,,,,\"the record has 4 digits, the layout 36\"\r\n");
  // By punch time, beside the collection time: the record punched on the
  // 23rd (collected at 3 s after the epoch) and none without a punch time.
  struct PunchCase {
    // The punch is at 08:30:15. A range from that second includes it, and one up to that second
    // does not, so ranges that meet neither share a record nor lose one. A space may stand for the
    // T. The last row filters by collection time, which is in 1970 here, and so finds nothing.
    const char* query;
    std::vector<int64_t> ids;
  } punchCases[] = {
      {"punch_from=2026-12-23&punch_to=2026-12-24", {3}},
      {"punch_from=2026-12-23T08:30:15", {3}},
      {"punch_from=2026-12-23T08:30:16", {}},
      {"punch_to=2026-12-23 08:30:15", {}},
      {"punch_to=2026-12-23T08:31", {3}},
      {"from=2026-12-23", {}},
  };
  for (const auto& c : punchCases) {
    auto got = cl.Get(std::string("/api/records?") + c.query);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << c.query << ": " << got->body;
    std::vector<int64_t> ids;
    for (const auto& o : nlohmann::json::parse(got->body)) ids.push_back(o.at("id").get<int64_t>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // A line named as a formula comes out as text.
  s.storage->store(rawRecord(R"c(=HYPERLINK("http://x","y"))c", 4, "000004", 5000));
  r = cl.Get("/api/records?terminal=4&format=csv");
  EXPECT_EQ(r->body,
            "id,line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n"
            R"c(5,"'=HYPERLINK(""http://x"",""y"")",4,"000004",5000,,,,,)c"
            "\r\n");
  r = cl.Get("/api/terminals");
  EXPECT_NE(r->body.find("\"terminal\":1,\"line_up\":true,\"last_contact_ms\":1,\"silent\":true"), std::string::npos)
      << r->body;
  r = cl.Get("/metrics");
  EXPECT_NE(r->body.find("vornd_exchanges_total{line=\"hall\"} 7\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("vornd_line_up{line=\"hall\"} 1\n"), std::string::npos);
  EXPECT_EQ(cl.Post("/api/records", "", "text/plain")->status, 403) << "writes are off without http.write_token";
}

// More records than the default answer holds: refused with what to do,
// not cut; with a limit, cut and saying so.
// Pages go by id: a page cut at its limit says so and links to the next,
// keeping the other parameters; a page that holds all that is left has
// neither; following the links gives every record once, those stored
// while paging included.
TEST(Http, RecordsArePagedByIdAndACutPageSaysSo) {
  test::TempDir dir;
  const std::string path = dir / "r.db";
  // Opened for its side effect: this creates the tables, and the store is closed again at the end
  // of the statement. The rows can then be put in through SQLite directly, in one statement
  // instead of a hundred thousand calls.
  openSqlite(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // i runs from 1 to 100001, one more than the largest limit allowed. In the empty table the ids
  // come out equal to i, and so do the digits and the collection time in ms, which makes each
  // expected page below easy to work out.
  ASSERT_EQ(sqlite3_exec(db,
                         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100001) "
                         "INSERT INTO records(line, terminal, digits, collected_at) SELECT 'hall', 1, i, i FROM k",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto storage = openSqlite(path);
  Registry registry;
  Serving on(onAnyPort(), *storage, registry);
  httplib::Client& cl = on.client;
  // Answers with 100000 records take a while to build and read, above all in slow builds.
  cl.set_read_timeout(120);
  auto ids = [](const std::string& body) {
    std::vector<int64_t> v;
    for (const auto& o : nlohmann::json::parse(body)) v.push_back(o.at("id").get<int64_t>());
    return v;
  };
  // The page after id 1 holds ids 2 to 100001, exactly its limit of 100000, and is not cut, as
  // nothing is left. A full page therefore does not mean that more follows. After 99990 there are
  // 11 records left. An empty page has no last id. The link lists the parameters by name with
  // `after` at the end.
  struct Case {
    const char* query;
    std::size_t records;
    const char* lastId;  // "": no X-Last-Id
    const char* next;    // "": not cut
  } cases[] = {
      {"", 10000, "10000", "</api/records?after=10000>; rel=\"next\""},
      {"?from=0&to=1", 999, "999", ""},  // collected 1..999 ms
      {"?after=99990&line=hall", 11, "100001", ""},
      {"?after=5&limit=2&terminal=1&line=a%20b%26c", 0, "", ""},
      {"?after=5&limit=2&terminal=1&line=hall", 2, "7",
       "</api/records?limit=2&line=hall&terminal=1&after=7>; rel=\"next\""},
      {"?limit=100000&after=1", 100000, "100001", ""},
      {"?limit=100000", 100000, "100000", "</api/records?limit=100000&after=100000>; rel=\"next\""},
      {"?after=100001", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = cl.Get(std::string("/api/records") + c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto got = ids(r->body);
    EXPECT_EQ(got.size(), c.records);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(r->get_header_value("X-Last-Id"), c.lastId);
    if (!got.empty()) {
      // The header must agree with the body, as a client may go on from either.
      EXPECT_EQ(std::to_string(got.back()), c.lastId);
    }
    EXPECT_EQ(r->get_header_value("Link"), c.next);
    EXPECT_EQ(r->has_header("X-Truncated"), *c.next != 0);
    if (*c.next) {
      EXPECT_EQ(r->get_header_value("X-Truncated"), "true");
    }
  }
  // CSV has no place in its body for a note about paging, so a reader of it depends on the same
  // headers, and the link must keep the format.
  auto r = cl.Get("/api/records?limit=3&format=csv");
  EXPECT_EQ(r->get_header_value("X-Truncated"), "true");
  EXPECT_EQ(r->get_header_value("Link"), "</api/records?format=csv&limit=3&after=3>; rel=\"next\"");
  EXPECT_EQ(r->body,
            "id,line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n"
            "1,\"hall\",1,\"1\",1,,,,,\r\n2,\"hall\",1,\"2\",2,,,,,\r\n3,\"hall\",1,\"3\",3,,,,,\r\n");

  // The sync loop: follow the links until a page is not cut; a record
  // stored meanwhile comes on a later page.
  std::vector<int64_t> seen;
  std::string next = "/api/records?limit=7000";
  // At 7000 a page this takes 15 pages: 14 full ones and the rest. The bound of 100 ends the loop
  // if the links should ever go round in a circle; the checks after it would then fail.
  for (int pages = 0; !next.empty() && pages < 100; ++pages) {
    r = cl.Get(next);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    for (int64_t id : ids(r->body)) seen.push_back(id);
    // Stored after the fourth page, with 28000 records read, it gets id 100002. Its collection
    // time of 7 ms is older than nearly all the others; paging by time would have missed it.
    if (pages == 3) storage->store(rawRecord("hall", 2, "9999999", 7));
    const std::string link = r->get_header_value("Link");
    // Takes what stands between the angle brackets: with "</a>; rel", the > is at 3, so two
    // characters from position 1 give "/a". Without a link the empty string ends the loop.
    next = link.empty() ? "" : link.substr(1, link.find('>') - 1);
  }
  ASSERT_EQ(seen.size(), 100002u);
  // Ids that run from 1 without a gap prove three things at once: nothing lost, nothing twice, and
  // the order kept across pages.
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i + 1));

  // The punch times must be dates: Unix seconds, which `from` takes, are refused here, and so is
  // an hour without minutes. 29 February is tried in a year that has none. A parameter given twice
  // is an error too, instead of one of them winning.
  for (const char* bad : {"?limit=100001", "?limit=0", "?after=-1", "?after=x", "?after=1&after=2",
                          "?punch_from=2026-13-01", "?punch_to=2026-02-29", "?punch_from=1767000000",
                          "?punch_from=2026-12-23T08", "?punch_from=2026-12-24&punch_to=2026-12-23"}) {
    r = cl.Get(std::string("/api/records") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
  }
}

// A database that cannot be reached, as PostgreSQL's backend is while the
// server is away.
struct UnreachableStore : Storage {
  // [[noreturn]] lets the functions below end in this call without a return value. The reads throw
  // while the writes go through, as they would with records held back in a spool.
  [[noreturn]] static void away() { throw StorageUnavailable("postgres: unreachable; 3 record(s) in the spool"); }
  bool store(const Record&) override { return true; }
  void storeStatus(const TerminalStatus&) override {}
  void storeStats(const ExchangeStats&) override {}
  std::vector<Record> records(const RecordQuery&) override { away(); }
  uint64_t count(const RecordQuery&) override { away(); }
  std::vector<TerminalStatus> statuses() override { away(); }
  StoreSummary summary(const SummaryWindow&) override { away(); }
  void probe() override {}
};

TEST(Http, WhileTheDatabaseIsAwayRecordsAre503AndTheRestIsServedFromMemory) {
  UnreachableStore store;
  Registry registry;
  // The status is put in the registry alone. When it shows up in the answer below, it can't have
  // come from the store, whose reads all throw.
  LineView v = hallHeardLongAgo("0012");
  v.exchanges = 7;
  registry.reset({v});
  Serving on(onAnyPort(), store, registry);
  httplib::Client& cl = on.client;
  // CSV is tried too: the failure must be known before any rows are sent, or the status could no
  // longer be 503.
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
  // null and not 0: a zero would claim that the store was asked and had no records today.
  EXPECT_NE(r->body.find("\"records_today\":null"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"database_error\":\"postgres: unreachable"), std::string::npos) << r->body;
  EXPECT_EQ(cl.Get("/api/lines")->status, 200);
  EXPECT_EQ(cl.Get("/metrics")->status, 200);
}

// A store whose counts do not come until it is let go, as a database server
// that hangs.
struct HungStore : UnreachableStore {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // Waits for a flag and not for a bare notification, so a call that comes after release() returns
  // at once. The 5 is a number the test can recognise later. The other reads still throw as in the
  // base.
  uint64_t count(const RecordQuery&) override {
    std::unique_lock l(m);
    cv.wait(l, [&] { return released; });
    return 5;
  }
  void release() {
    {
      // The flag is set under the lock, so a reader that has just found it false cannot miss the
      // notification before it goes to sleep.
      std::lock_guard l(m);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(Http, TheTerminalsAreServedWhileTheStoreHangs) {
  HungStore store;
  Registry registry;
  registry.reset({hallHeardLongAgo("0012")});
  Serving on(onAnyPort(), store, registry);
  // Let go before the server ends: its reader waits on the store.
  struct LetGo {
    HungStore& s;
    // Declared after `on` and so destroyed before it. It also runs when an ASSERT leaves the test
    // early; without it the server's end would wait for a store that never answers.
    ~LetGo() { s.release(); }
  } letGo{store};
  httplib::Client& cl = on.client;
  // A handler that waited for the store would run into this timeout, and the missing result then
  // fails the ASSERT_TRUE below instead of hanging the test.
  cl.set_read_timeout(5, 0);
  // The first request, and one while the reading it began still hangs.
  for (int i = 0; i < 2; ++i) {
    auto r = cl.Get("/api/terminals");
    ASSERT_TRUE(r) << "no answer while the store hangs";
    ASSERT_EQ(r->status, 200);
    auto j = nlohmann::json::parse(r->body);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["last_status"], "0012");
    EXPECT_TRUE(j[0]["records_today"].is_null()) << j[0];
    EXPECT_EQ(j[0]["database_error"], "the store has not answered yet");
  }
  store.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  nlohmann::json last;
  // The count is read in the background, so it turns up in some later answer, not necessarily in
  // the first one after the release. Until then the value is null, which does not equal 5.
  while (std::chrono::steady_clock::now() < deadline) {
    last = nlohmann::json::parse(cl.Get("/api/terminals")->body)[0];
    if (last["records_today"] == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(last["records_today"], 5) << "the store's count once it answers";
  EXPECT_FALSE(last.contains("database_error")) << last;
}

// The system clock and not the steady one, because the times in the views and records count from
// the epoch.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lines in every state the page tells apart, with a real store: silent
// after 10 min, behind from 100 records left.
struct Fleet {
  test::TempDir dir;
  std::unique_ptr<Storage> storage = openSqlite(dir / "r.db");
  Registry registry;
  Config config;
  // Taken once and used for all the times here, so tests can compare `since` values exactly and
  // not within a margin.
  int64_t now = wallMs();
  const int64_t minute = 60000;
  Fleet() {
    config.http.port = 0;
    config.silent_after = std::chrono::seconds(600);
    config.backlog_warning = 100;
    LineView down;
    down.name = "gate";
    down.up = false;
    down.up_since_ms = now - 30 * minute;
    down.error = "cannot open /dev/ttyUSB9: No such file or directory";
    // A contact only a minute old would make the terminal look well; the state of the line has to
    // come first.
    down.terminals[1].stats.last_contact_ms = now - minute;  // heard before the line went
    LineView hall;
    hall.name = "hall";
    hall.up = true;
    hall.up_since_ms = now - 60 * minute;
    // The odd half millisecond shows whether fractions survive: the summary gives 12.5 ms and the
    // metrics 0.012500 s.
    hall.latency.smoothed = std::chrono::microseconds(12500);
    hall.latency.samples = 9;
    // A negative contactAgo means never heard and is stored as 0; a backlog of -1 means unknown.
    // The activity began 5 minutes ago and the backlog 2 minutes ago. As those ages differ, from
    // each other and from the contacts, a test can tell which time an answer was taken from.
    auto add = [&](int n, TerminalActivity a, int64_t contactAgo, int64_t backlog, std::string reason = "") {
      TerminalView& t = hall.terminals[n];
      t.activity = a;
      t.activity_since_ms = now - 5 * minute;
      t.reason = std::move(reason);
      t.stats.last_contact_ms = contactAgo < 0 ? 0 : now - contactAgo;
      t.backlog = backlog;
      t.backlog_ms = now - 2 * minute;
    };
    add(1, TerminalActivity::Answering, minute, 3);
    add(2, TerminalActivity::Collecting, minute, -1);
    add(3, TerminalActivity::Answering, 20 * minute, -1);  // silent
    add(4, TerminalActivity::Answering, minute, 250);      // behind
    // This one also has an old contact and a large backlog, but failing must win over both, since
    // it tells why.
    add(5, TerminalActivity::Failing, 20 * minute, 250, "no reply within 150 ms, 5 times in a row");
    add(6, TerminalActivity::Absent, -1, -1, "no reply since the line came up");
    add(7, TerminalActivity::Answering, 20 * minute, 250);  // silent and behind
    add(8, TerminalActivity::Answering, minute, 100);       // at the warning level
    registry.reset({down, hall});
  }
  // The Serving is built directly in the caller's variable, so nothing is copied or moved. The
  // Fleet must outlive it, as the server works on its store and registry.
  Serving serve() { return Serving(config, *storage, registry); }
};

TEST(Http, TheSummaryTellsEachStateWithSinceAndWhy) {
  Fleet f;
  Serving on = f.serve();
  httplib::Client& cl = on.client;
  auto r = cl.Get("/api/summary");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = nlohmann::json::parse(r->body);
  EXPECT_TRUE(j["database_error"].is_null());
  // Each state has its own source for `since`: a line that is down gives the time it went down,
  // silent the last contact, behind the time of the backlog, and the others the start of the
  // activity. Terminal 7 is both silent and behind and shows as silent; terminal 8 shows that
  // reaching the warning level is enough.
  struct Want {
    std::string line;
    int terminal;
    std::string state;
    int64_t since;
    std::string reason;  // a part of it
  } wants[] = {
      {"gate", 1, "line down", f.now - 30 * f.minute, "No such file"},
      {"hall", 1, "answering", f.now - 5 * f.minute, ""},
      {"hall", 2, "collecting", f.now - 5 * f.minute, ""},
      {"hall", 3, "silent", f.now - 20 * f.minute, "no contact for 20 min (silent after 10 min)"},
      {"hall", 4, "behind", f.now - 2 * f.minute, "250 records wait on the terminal (warning at 100)"},
      {"hall", 5, "failing", f.now - 5 * f.minute, "5 times in a row"},
      {"hall", 6, "absent", f.now - 5 * f.minute, "no reply since the line came up"},
      {"hall", 7, "silent", f.now - 20 * f.minute, "no contact for 20 min"},
      {"hall", 8, "behind", f.now - 2 * f.minute, "100 records"},
  };
  ASSERT_EQ(j["terminals"].size(), std::size(wants)) << j["terminals"].dump(1);
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const auto& t = j["terminals"][i];
    const Want& w = wants[i];
    SCOPED_TRACE(t.dump());
    EXPECT_EQ(t["line"], w.line);
    EXPECT_EQ(t["terminal"], w.terminal);
    EXPECT_EQ(t["state"], w.state);
    EXPECT_EQ(t["since_ms"], w.since);
    if (w.reason.empty()) EXPECT_TRUE(t["reason"].is_null());
    else EXPECT_NE(t["reason"].get<std::string>().find(w.reason), std::string::npos);
    EXPECT_EQ(t["records_today"], 0) << "the store answered";
  }
  // Index 0 is the terminal of the other line, so in this list hall's terminal n stands at index
  // n.
  EXPECT_EQ(j["terminals"][1]["backlog"], 3);
  EXPECT_TRUE(j["terminals"][2]["backlog"].is_null()) << "no status layout";
  EXPECT_EQ(j["terminals"][1]["latency_ms"], 12.5);
  EXPECT_EQ(j["lines"][0]["error"], "cannot open /dev/ttyUSB9: No such file or directory");
  // Hours without punches are listed as well, and `latest` is an empty array. Both are null only
  // when the store cannot be read, as the outage test checks.
  EXPECT_EQ(j["per_hour"].size(), 24u);
  EXPECT_EQ(j["latest"], nlohmann::json::array());
}

// The day and the hours by punch time, and the latest punches decoded.
TEST(Http, TheSummaryCountsPunchesByTheirTime) {
  Fleet f;
  const int64_t hour = 60 * f.minute;
  SummaryWindow w = summaryWindow(f.now, 0);
  // Writes a time as twelve digits, day, month, year, then hours, minutes and seconds, which fill
  // the layout's date and time fields in one go. It must be local time, as the punch times are
  // counted by the local day.
  auto local = [](int64_t ms) {
    time_t t = static_cast<time_t>(ms / 1000);
    tm lt{};
    localtime_r(&t, &lt);
    char b[32];
    std::strftime(b, sizeof b, "%d%m%y%H%M%S", &lt);
    return std::string(b);
  };
  const auto layout = *vorn::layout::parseLayout("seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1");
  auto punch = [&](int seq, int64_t at, int64_t collected) {
    char s[8];
    std::snprintf(s, sizeof s, "%06d", seq);
    // Six digits of number, twelve of time, sixteen of card, a 0 for the direction and a 0 that is
    // skipped make the 36 the layout asks for.
    Record r = rawRecord("hall", 1, s + local(at) + "12345678901234560" + "0", collected);
    applyLayout(r, layout);
    ASSERT_TRUE(f.storage->store(r));
  };
  // Collected now: one punched yesterday (before today's start), one in
  // the current hour. One without a layout, collected now.
  punch(1, w.day_from_ms - hour, f.now);
  punch(2, f.now, f.now);
  f.storage->store(rawRecord("hall", 2, "000777", f.now));
  Serving on = f.serve();
  httplib::Client& cl = on.client;
  auto j = nlohmann::json::parse(cl.Get("/api/summary")->body);
  auto terminal = [&](int n) {
    for (const auto& t : j["terminals"])
      if (t["line"] == "hall" && t["terminal"] == n) return t;
    return nlohmann::json();
  };
  EXPECT_EQ(terminal(1)["records_today"], 1) << "punched yesterday, collected today: not today's";
  EXPECT_EQ(terminal(2)["records_today"], 1) << "without a punch time: by its collection";
  // The latest come newest first: index 0 is the record without a layout, 1 the punch of now, 2
  // yesterday's. The terminal's last punch must be the one at index 1, though it has two.
  EXPECT_EQ(terminal(1)["last_punch_at"], j["latest"][1]["punch_at"]);
  EXPECT_EQ(terminal(3)["last_punch_at"], nullptr);
  const auto& hours = j["per_hour"];
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours[23]["punches"], 2) << "the current hour: seq 2 and the one without a layout";
  EXPECT_EQ(hours[23]["hour"], w.hours[23]);
  uint64_t total = 0;
  for (const auto& h : hours) total += h["punches"].get<uint64_t>();
  // Yesterday's punch lies an hour before midnight, so the time of the run decides. At 10:00 it is
  // 11 hours old and counts, which makes 3; at 23:30 it is 24.5 hours old and outside the 24
  // hours, which leaves 2.
  EXPECT_EQ(total, f.now - (w.day_from_ms - hour) < 24 * hour ? 3u : 2u) << "yesterday's within 24 h, or not";
  ASSERT_EQ(j["latest"].size(), 3u);
  EXPECT_EQ(j["latest"][0]["digits"], "000777");
  EXPECT_TRUE(j["latest"][0]["punch_at"].is_null());
  EXPECT_EQ(j["latest"][1]["card"], "1234567890123456");
  EXPECT_EQ(j["latest"][1]["direction"], "0");
  EXPECT_EQ(j["latest"][1]["line"], "hall");
  EXPECT_EQ(j["latest"][1]["terminal"], 1);
}

TEST(Http, DuringAnOutageTheSummaryStillListsTheTerminals) {
  Fleet f;
  UnreachableStore store;
  // The Fleet lends its config and registry but not its store, so all that is still answered comes
  // from the registry.
  Serving on(f.config, store, f.registry);
  httplib::Client& cl = on.client;
  auto r = cl.Get("/api/summary");
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["database_error"], "postgres: unreachable; 3 record(s) in the spool");
  EXPECT_TRUE(j["per_hour"].is_null());
  EXPECT_TRUE(j["latest"].is_null());
  // One terminal on the first line and eight on hall. Their states and backlogs come from memory
  // and must be the same as with a store.
  ASSERT_EQ(j["terminals"].size(), 9u);
  EXPECT_EQ(j["terminals"][5]["state"], "failing");
  EXPECT_EQ(j["terminals"][4]["backlog"], 250);
  for (const auto& t : j["terminals"]) {
    EXPECT_TRUE(t["records_today"].is_null()) << t.dump();
    EXPECT_TRUE(t["last_punch_at"].is_null()) << t.dump();
  }
  r = cl.Get("/metrics");
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("vornd_database_up 0\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("vornd_terminal_backlog{line=\"hall\",terminal=\"4\"} 250\n"), std::string::npos);
  // The brace limits the search to samples, as the name may still stand in a HELP or TYPE line.
  EXPECT_EQ(r->body.find("vornd_terminal_last_punch_timestamp_seconds{"), std::string::npos)
      << "no figure stands in for what the store could not say";
}

// A sample of the text exposition format, read back with its labels unescaped.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  // Kept as text, so that tests can check the digits as printed, such as the three decimals of
  // "0.000".
  std::string value;
};

// Parses the exposition text strictly; a line that is not a comment, a
// TYPE/HELP or a well-formed sample fails the test.
std::vector<Sample> parseExposition(const std::string& text, std::map<std::string, std::string>& types) {
  // Types go into the caller's map and samples into the result. On a broken label it reports the
  // failure and returns what it has so far, as the rest of the line can't be read with any
  // certainty.
  std::vector<Sample> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "the text ends with a newline";
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    // A TYPE line with another type or a malformed name does not match, falls through to the
    // sample parser, finds no name before the # and so fails the test.
    if (std::regex_match(line, m, std::regex("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)"))) {
      types[m[1]] = m[2];
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    Sample s;
    std::size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == ':'))
      s.name += line[i++];
    EXPECT_FALSE(s.name.empty()) << line;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::string key;
        while (i < line.size() && line[i] != '=') key += line[i++];
        if (i + 1 >= line.size() || line[i + 1] != '"') {
          ADD_FAILURE() << "a label without a quoted value: " << line;
          return out;
        }
        // Skips the = and the opening quote, both within the line as just checked.
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            ++i;
            // Inside a label value the format knows three escapes: a backslash, a quote and n for
            // a newline. Anything else after a backslash is an error, as is a backslash at the end
            // of the line.
            if (i >= line.size() || (line[i] != '\\' && line[i] != '"' && line[i] != 'n')) {
              ADD_FAILURE() << "a bad escape: " << line;
              return out;
            }
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        if (i >= line.size()) {
          ADD_FAILURE() << "an unterminated label value: " << line;
          return out;
        }
        ++i;
        s.labels[key] = value;
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;
    }
    EXPECT_TRUE(i < line.size() && line[i] == ' ') << line;
    // substr throws when it starts beyond the end, so a line that stops after the name gives an
    // empty value here, and the next check reports it.
    s.value = line.substr(std::min(i + 1, line.size()));
    // Plain decimals only: an exponent, NaN or a timestamp after the value fails.
    EXPECT_TRUE(std::regex_match(s.value, std::regex("-?[0-9]+(\\.[0-9]+)?"))) << line;
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Http, MetricsEscapeEveryLabelAndGiveEachTerminalItsSeries) {
  Fleet f;
  // A line name that would close its label and start a made-up sample.
  const std::string evil = "a\"b\\c\nvornd_line_up{line=\"x\"} 1";
  auto lines = f.registry.snapshot();
  lines[0].name = evil;
  f.registry.reset(lines);
  // This record has no layout and so no punch time; the last punch of terminal 1 then has to be
  // its collection time, a minute ago.
  f.storage->store(rawRecord("hall", 1, "000001", f.now - 60000));
  Serving on = f.serve();
  httplib::Client& cl = on.client;
  auto r = cl.Get("/metrics");
  ASSERT_EQ(r->status, 200);
  std::map<std::string, std::string> types;
  auto samples = parseExposition(r->body, types);
  std::map<std::string, int> byLine;
  for (const auto& s : samples) {
    EXPECT_TRUE(types.count(s.name)) << s.name << " has no TYPE";
    // By convention the name of a counter ends in _total, and this holds every series to it in
    // both directions.
    EXPECT_EQ(types[s.name], s.name.size() > 6 && s.name.ends_with("_total") ? "counter" : "gauge") << s.name;
    if (s.labels.count("line")) ++byLine[s.labels.at("line")];
  }
  EXPECT_EQ(byLine.count("x"), 0u) << "an injected sample";
  EXPECT_GT(byLine[evil], 0) << "the name comes back whole from its escaped label";
  // The renamed line and hall, nothing else: a name cut or altered on the way would add a third.
  EXPECT_EQ(byLine.size(), 2u);
  // A series that is not there gives "missing", so the table can expect its absence like any other
  // value. Samples without a terminal label belong to the line and are passed over.
  auto value = [&](const std::string& name, int terminal) -> std::string {
    for (const auto& s : samples)
      if (s.name == name && s.labels.count("terminal") && s.labels.at("line") == "hall" &&
          s.labels.at("terminal") == std::to_string(terminal))
        return s.value;
    return "missing";
  };
  struct Want {
    // Up is 0 for a silent terminal as well as for a failing one. An unknown backlog or last punch
    // has no series at all, while a terminal never heard has a last contact of 0.000.
    const char* name;
    int terminal;
    // For the last punch the milliseconds are padded by adding 1000 and dropping the first digit:
    // 7 becomes 1007 and then "007". Without that, 7 ms would read as .7 seconds.
    std::string value;
  } wants[] = {
      {"vornd_terminal_up", 1, "1"},
      {"vornd_terminal_up", 3, "0"},
      {"vornd_terminal_up", 5, "0"},
      {"vornd_terminal_silent", 1, "0"},
      {"vornd_terminal_silent", 3, "1"},
      {"vornd_terminal_backlog", 4, "250"},
      {"vornd_terminal_backlog", 2, "missing"},
      {"vornd_terminal_last_contact_timestamp_seconds", 6, "0.000"},
      {"vornd_terminal_exchanges_total", 1, "0"},
      {"vornd_terminal_last_punch_timestamp_seconds", 1,
       std::to_string((f.now - 60000) / 1000) + "." + std::to_string(1000 + (f.now - 60000) % 1000).substr(1)},
      {"vornd_terminal_last_punch_timestamp_seconds", 2, "missing"},
  };
  for (const auto& w : wants) EXPECT_EQ(value(w.name, w.terminal), w.value) << w.name << " " << w.terminal;
  EXPECT_NE(r->body.find("vornd_build_info{version=\""), std::string::npos);
  EXPECT_NE(r->body.find("vornd_line_latency_seconds{line=\"hall\"} 0.012500\n"), std::string::npos);
}

// Names and texts from a config, a library message or a terminal's status:
// quotes, control bytes and bytes that are not UTF-8 (U+FFFD in the
// answer) leave each answer JSON with every member of its type.
TEST(Http, LinesTerminalsAndSummaryAreJsonWhateverTheirTexts) {
  test::TempDir dir;
  auto storage = openSqlite(dir / "r.db");
  Registry registry;
  LineView v = hallHeardLongAgo("00\x01\xff");
  v.name = "hall \"east\"\\";
  v.device = "/dev/tty\tS0";
  v.error = "no\nport \xff";
  // Too large for 32 bits, so a narrower type anywhere on the way to the answer would show.
  v.exchanges = 12345678901234;
  v.latency.smoothed = std::chrono::microseconds(12500);
  v.latency.samples = 4;
  // This byte begins a sequence of two, and the text ends before the second. It must become one
  // U+FFFD and not swallow the closing quote.
  v.terminals[1].stats.last_error = "bad reply \xc3";
  // The second terminal has nothing but a count. Its status must still be there as an empty
  // string, and not be left out.
  v.terminals[2].stats.exchanges = 3;
  registry.reset({v});
  Serving on(onAnyPort(), *storage, registry);
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD

  auto r = on.client.Get("/api/lines");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const auto lines = nlohmann::json::parse(r->body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["name"], "hall \"east\"\\");
  EXPECT_EQ(lines[0]["device"], "/dev/tty\tS0");
  EXPECT_EQ(lines[0]["error"], "no\nport " + bad);
  EXPECT_EQ(lines[0]["exchanges"], 12345678901234u);
  // On a line this member is the number of its terminals, not a list of them.
  EXPECT_EQ(lines[0]["terminals"], 2);
  EXPECT_TRUE(lines[0]["up"].is_boolean());
  EXPECT_EQ(lines[0]["latency"]["smoothed_ms"], 12.5);
  EXPECT_EQ(lines[0]["latency"]["samples"], 4);

  r = on.client.Get("/api/terminals");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const auto terminals = nlohmann::json::parse(r->body);
  ASSERT_EQ(terminals.size(), 2u);
  EXPECT_EQ(terminals[0]["line"], "hall \"east\"\\");
  EXPECT_EQ(terminals[0]["last_status"], "00\x01" + bad);
  EXPECT_EQ(terminals[0]["last_error"], "bad reply " + bad);
  EXPECT_EQ(terminals[0]["silent"], true);
  EXPECT_EQ(terminals[1]["terminal"], 2);
  EXPECT_EQ(terminals[1]["exchanges"], 3);
  EXPECT_EQ(terminals[1]["last_status"], "");

  r = on.client.Get("/api/summary");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto summary = nlohmann::json::parse(r->body);
  // The summary writes the same texts again by its own route, so they are checked here as well.
  EXPECT_EQ(summary["lines"][0]["error"], "no\nport " + bad);
  EXPECT_EQ(summary["terminals"][0]["last_status"], "00\x01" + bad);
  EXPECT_EQ(summary["terminals"][0]["last_error"], "bad reply " + bad);
}

// The document as built from its fragments, behind the token like the rest
// of the API, and describing every endpoint the server routes.
TEST(Http, TheApiDocumentIsServedAsBuiltBehindTheToken) {
  // Served as vornd serves it: with the card lists' routes, which vornd
  // adds to the server before its start.
  test::TempDir dir;
  auto storage = openSqlite(dir / "r.db");
  Registry registry;
  ListStore lists(*storage, nullptr);
  ListSync sync(
      lists, [](const std::string&, CommandRequest, ListSync::Done) {},
      [](const std::string&, int) { return int64_t{0}; });
  Config c = onAnyPort();
  c.http.token = "s3cret";
  HttpServer server(c, *storage, registry);
  addListRoutes(server, lists, sync);
  httplib::Client cl = clientOf(server.start());
  EXPECT_EQ(cl.Get("/api/openapi.json")->status, 401);
  auto r = cl.Get("/api/openapi.json", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  std::ifstream built(VORND_OPENAPI_DOCUMENT);
  ASSERT_TRUE(built) << VORND_OPENAPI_DOCUMENT;
  const auto served = nlohmann::json::parse(r->body);
  // The parsed documents are compared, so spacing and the order of members do not matter, but
  // every value does.
  EXPECT_EQ(served, nlohmann::json::parse(built));
  EXPECT_EQ(served["openapi"].get<std::string>().rfind("3.0.", 0), 0u);
  for (const char* path :
       {"/", "/api/lines", "/api/terminals", "/api/records", "/api/summary", "/metrics", "/api/openapi.json"})
    EXPECT_TRUE(served["paths"].contains(path) && served["paths"][path].contains("get")) << path;
  // And the other way: nothing described that the server does not route.
  for (const auto& [path, item] : served["paths"].items()) {
    // A path with a placeholder is passed over, because it would need a real name or number in its
    // place and could rightly answer 404 for a made-up one.
    if (!item.contains("get") || path.find('{') != std::string::npos) continue;
    auto got = cl.Get(path, {{"Authorization", "Bearer s3cret"}});
    ASSERT_TRUE(got) << path;
    EXPECT_NE(got->status, 404) << path << " is described but not served";
  }
}

}  // namespace
}  // namespace vornd
