// vornctl's line tools: `ports` on a made-up sysfs tree, `line-check`
// against scripted terminals that echo and that do not, and `scan` against
// simulated terminals that lose replies, turn around slowly or sit behind a
// slow network (the latency proxy).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <vornsim/simulator.hpp>

#include "listen.hpp"
#include "support/hex.hpp"
#include "support/latency_proxy.hpp"
#include "support/scripted_terminal.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::hex;
using test::reply;

struct Output {
  int code;
  std::string text;
};

// Runs vornctl with the arguments (already quoted for the shell), stdout only.
Output vornctl(const std::string& args, const std::string& env = "") {
  std::string cmd = env + " " VORNCTL " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) s.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s};
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

TEST(Ports, DescribesEachDeviceFromSysfs) {
  const fs::path root = fs::temp_directory_path() / ("vorn-ports-" + std::to_string(::getpid()));
  const fs::path sys = root / "sys", dev = root / "dev";
  // An FTDI adapter: USB device, interface, port.
  const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
  writeFile(usb / "idVendor", "0403");
  writeFile(usb / "idProduct", "6001");
  writeFile(usb / "serial", "A50285BI");
  writeFile(usb / "manufacturer", "FTDI");
  writeFile(usb / "product", "FT232R USB UART");
  const fs::path port = usb / "1-1:1.0/ttyUSB0";
  writeFile(port / "latency_timer", "16");
  fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio", port / "driver");
  // Two 16550 slots, one with a UART in it; a virtual console.
  const fs::path platform = sys / "devices/platform/serial8250";
  fs::create_directories(platform);
  fs::create_directories(sys / "bus/platform/drivers/serial8250");
  fs::create_directory_symlink(sys / "bus/platform/drivers/serial8250", platform / "driver");
  for (auto [name, type] : {std::pair{"ttyS0", "4"}, std::pair{"ttyS1", "0"}}) {
    writeFile(sys / "class/tty" / name / "type", type);
    fs::create_directory_symlink(platform, sys / "class/tty" / name / "device");
  }
  writeFile(sys / "class/tty/tty0/dev", "4:0");
  fs::create_directories(sys / "class/tty/ttyUSB0");
  fs::create_directory_symlink(port, sys / "class/tty/ttyUSB0/device");
  fs::create_directories(dev / "serial/by-id");
  fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

  const std::string env = "VORN_SYSFS_ROOT=" + sys.string() + " VORN_DEV_ROOT=" + dev.string();
  auto r = vornctl("ports --json", env);
  ASSERT_EQ(r.code, 0) << r.text;
  auto ports = json::parse(r.text)["ports"];
  ASSERT_EQ(ports.size(), 2u) << r.text;
  EXPECT_EQ(ports[0], (json{{"path", (dev / "ttyS0").string()}, {"driver", "serial8250"}}));
  EXPECT_EQ(ports[1],
            (json{{"path", (dev / "ttyUSB0").string()},
                  {"driver", "ftdi_sio"},
                  {"usb", "0403:6001"},
                  {"serial", "A50285BI"},
                  {"description", "FTDI FT232R USB UART"},
                  {"latency_timer_ms", 16},
                  {"by_id", {(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string()}}}));
  auto all = json::parse(vornctl("ports --all --json", env).text)["ports"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["path"], (dev / "ttyS1").string());
  auto text = vornctl("ports", env).text;
  EXPECT_NE(text.find("ttyUSB0  driver: ftdi_sio  usb: 0403:6001  serial: A50285BI  description: FTDI FT232R USB UART"
                      "  latency timer: 16 ms"),
            std::string::npos)
      << text;
  fs::remove_all(root);
}

TEST(LineCheck, SaysWhetherTheLineEchoes) {
  for (bool echoing : {false, true}) {
    test::ScriptedTerminal terminal([echoing](const std::string& q) -> std::vector<test::Piece> {
      std::vector<test::Piece> p;
      if (echoing) p.push_back({0, q});
      p.push_back({2, reply(static_cast<unsigned char>(q[1]), 0, hex("01 23"))});
      return p;
    });
    auto r = vornctl("--device " + terminal.path() + " line-check --clock 3 --json");
    ASSERT_EQ(r.code, 0) << r.text;
    auto j = json::parse(r.text);
    EXPECT_EQ(j["echo"], echoing) << r.text;
    EXPECT_EQ(j["answered"], true) << r.text;
    EXPECT_EQ(j["clock"], 3);
    EXPECT_GT(j["round_trip_ms"].get<double>(), 0.0);
    EXPECT_LT(j["round_trip_ms"].get<double>(), j["reply_timeout_ms"].get<double>());
    EXPECT_TRUE(j["low_latency"].is_null()) << "a pseudo-terminal has no low-latency mode";
    // The instance's latency estimate after the exchange, whatever it has
    // learnt so far.
    const auto& l = j["latency"];
    ASSERT_TRUE(l.is_object()) << r.text;
    EXPECT_GE(l["samples"].get<int>(), 0) << r.text;
    EXPECT_GE(l["smoothed_ms"].get<double>(), 0.0) << r.text;
    EXPECT_GE(l["spread_ms"].get<double>(), 0.0) << r.text;
    EXPECT_GE(l["reply_bound_ms"].get<int>(), 0) << r.text;
    if (l["samples"].get<int>() > 0) {
      EXPECT_GE(l["reply_bound_ms"].get<double>(), l["smoothed_ms"].get<double>()) << r.text;
    }
    auto text = vornctl("--device " + terminal.path() + " line-check --clock 3");
    EXPECT_NE(text.text.find("latency: smoothed "), std::string::npos) << text.text;
    EXPECT_NE(text.text.find(" samples, reply bound "), std::string::npos) << text.text;
  }
  // Silence: no answer, exit 3.
  test::ScriptedTerminal silent([](const std::string&) { return std::vector<test::Piece>{}; });
  auto r = vornctl("--device " + silent.path() + " line-check");
  EXPECT_EQ(r.code, 3) << r.text;
  EXPECT_NE(r.text.find("no answer"), std::string::npos) << r.text;
}

// --- scan ------------------------------------------------------------------------

// Simulated terminals whose status tells them apart: terminal c holds c
// records, and its status starts "00" and then the records left (4 digits).
struct Terminals {
  explicit Terminals(const vornsim::Config& cfg) : sim(cfg) {
    path = sim.openPty();
    sim.start();
    for (int c : cfg.clocks)
      for (int i = 0; i < c; ++i) sim.appendRecord(c, "0000000000000001", 0);
  }
  vornsim::Simulator sim;
  std::string path;
};

// What is wrong with a JSON scan of `from`..`to` that should have found
// exactly `present`, each with its own status (and confirmed by a second
// one, unless replies are being lost); empty when nothing is.
std::string scanFaults(const Output& r, const std::set<int>& present, int from, int to, bool confirms = true) {
  auto j = json::parse(r.text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "exit " + std::to_string(r.code) + ", not a JSON summary: " + r.text;
  std::string bad;
  if (r.code != 0) bad += "exit " + std::to_string(r.code) + "; ";
  if (j["answered"] != json(std::vector<int>(present.begin(), present.end())))
    bad += "answered " + j["answered"].dump() + "; ";
  if (j["clocks"].size() != static_cast<std::size_t>(to - from + 1)) bad += "clocks " + j["clocks"].dump() + "; ";
  for (const auto& c : j["clocks"]) {
    const int clock = c["clock"];
    char records[8];
    std::snprintf(records, sizeof records, "%04d", clock);
    if (!present.count(clock)) {
      if (c["outcome"] == "ok" || c.contains("pass")) bad += "absent clock " + c.dump() + "; ";
    } else if (c["outcome"] != "ok" || c["data"].get<std::string>().substr(2, 4) != records ||
               (confirms && c["confirmed"] != true)) {
      bad += "clock " + c.dump() + "; ";
    }
  }
  // Each address heard once, by one pass.
  std::multiset<int> found;
  for (const auto& p : j["passes"])
    for (int c : p["found"]) found.insert(c);
  if (found != std::multiset<int>(present.begin(), present.end())) bad += "passes " + j["passes"].dump() + "; ";
  return bad.empty() ? bad : bad + r.text;
}

// Runs `job(i)` for i in 0..n-1, a few at a time.
template <typename Job>
std::vector<std::string> inParallel(int n, Job job) {
  std::vector<std::string> out(static_cast<std::size_t>(n));
  constexpr int AtOnce = 4;
  for (int first = 0; first < n; first += AtOnce) {
    std::vector<std::future<std::string>> running;
    for (int i = first; i < std::min(n, first + AtOnce); ++i) running.push_back(std::async(std::launch::async, job, i));
    for (int i = first; i < std::min(n, first + AtOnce); ++i)
      out[static_cast<std::size_t>(i)] = running[static_cast<std::size_t>(i - first)].get();
  }
  return out;
}

// A reply lost to the first pass is asked for again: under 5 % and 20 %
// replies dropped, every present terminal is found, each with its own status.
TEST(Scan, FindsEveryTerminalWhenRepliesAreLost) {
  const double drops[] = {0.05, 0.2};
  constexpr int Seeds = 20;
  auto faults = inParallel(2 * Seeds, [&](int i) {
    vornsim::Config cfg;
    cfg.clocks = {1, 2, 4};
    cfg.faults.drop = drops[i / Seeds];
    cfg.faults.seed = static_cast<uint32_t>(1 + i % Seeds);
    Terminals t(cfg);
    return scanFaults(vornctl("--json --device " + t.path + " scan --from 1 --to 4"), cfg.clocks, 1, 4, false);
  });
  for (int i = 0; i < 2 * Seeds; ++i)
    EXPECT_EQ(faults[static_cast<std::size_t>(i)], "") << "drop " << drops[i / Seeds] << ", seed " << 1 + i % Seeds;
}

// Terminals slower to turn around than the first pass waits are found on the
// second; the late replies the first pass leaves behind land while other
// addresses are asked, and are taken for none of them.
TEST(Scan, FindsTerminalsThatTurnAroundSlowly) {
  for (int turnaroundMs : {60, 150}) {
    SCOPED_TRACE(turnaroundMs);
    vornsim::Config cfg;
    cfg.clocks = {3, 4, 6};
    cfg.replyDelayMs = turnaroundMs;
    cfg.paced = true;
    Terminals t(cfg);
    auto r = vornctl("--json --device " + t.path + " scan --from 3 --to 6");
    EXPECT_EQ(scanFaults(r, cfg.clocks, 3, 6), "");
    if (turnaroundMs == 150) {
      auto passes = json::parse(r.text)["passes"];
      ASSERT_EQ(passes.size(), 2u) << r.text;
      EXPECT_EQ(passes[0]["found"], json::array()) << "the first pass waits 57 ms: " << r.text;
      EXPECT_EQ(passes[1]["attempts"], 3);
      EXPECT_GE(passes[1]["timeout_ms"].get<int>(), 200 + passes[0]["timeout_ms"].get<int>());
      auto text = vornctl("--device " + t.path + " scan --from 3 --to 6");
      EXPECT_EQ(text.code, 0) << text.text;
      EXPECT_NE(
          text.text.find("3 of 4 addresses answered: 3, 4, 6 (2 passes: 0 on pass 1 (4 asked, 57 ms), 3 on pass 2 "
                         "(4 asked, "),
          std::string::npos)
          << text.text;
      EXPECT_NE(text.text.find("clock 4: answered 000004"), std::string::npos) << text.text;
    }
  }
}

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Behind a device server 50, 150 and 300 ms away each way, with jitter: the
// scan finds every terminal, each with its own status.
TEST(Scan, FindsEveryTerminalThroughASlowNetwork) {
#if defined(__SANITIZE_THREAD__)
  // Three lines at 300 ms each way beside other suites: ThreadSanitizer's
  // slowdown stretches the replies past what the scan has learnt. The plain
  // and the AddressSanitizer builds run it.
  GTEST_SKIP() << "timing under ThreadSanitizer";
#endif
  const int eachWayMs[] = {50, 150, 300};
  auto faults = inParallel(3, [&](int i) {
    vornsim::Config cfg;
    cfg.clocks = {3, 4, 6};
    cfg.paced = true;
    Terminals t(cfg);
    vornsim::TcpListener server("tcp:0", t.path);
    test::LatencyProxy::Options slow;
    slow.targetPort = portOf(server.url());
    slow.delay = std::chrono::milliseconds(eachWayMs[i]);
    slow.jitter = std::chrono::milliseconds(25);
    slow.seed = static_cast<uint32_t>(i + 1);
    test::LatencyProxy proxy(slow);
    std::string bad = scanFaults(vornctl("--json --device " + proxy.url() + " scan --from 3 --to 6"), cfg.clocks, 3, 6);
    if (eachWayMs[i] == 50) {
      // Within the commands' 200 ms: an ordinary status through it is exact.
      auto s = vornctl("--json --device " + proxy.url() + " status 6");
      auto j = json::parse(s.text, nullptr, false);
      if (s.code != 0 || j.is_discarded() || j["data"].get<std::string>().substr(0, 6) != "000006")
        bad += "status 6: " + s.text;
    }
    return bad;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(faults[static_cast<std::size_t>(i)], "") << eachWayMs[i] << " ms each way";
}

// --- the latency proxy -------------------------------------------------------------

// Echoes every byte back, one client after another, on a loopback port.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("echo server: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        char b[4096];
        for (ssize_t n; (n = ::read(c, b, sizeof b)) > 0;)
          if (::write(c, b, static_cast<std::size_t>(n)) != n) break;
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1, port_ = 0;
  std::thread thread_;
};

int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Reads until `want` bytes, the peer's end, or the deadline; `eof` says
// whether the peer closed.
std::string readFor(int fd, std::size_t want, std::chrono::milliseconds within, bool* eof = nullptr,
                    std::chrono::steady_clock::time_point* first = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string got;
  if (eof) *eof = false;
  while (got.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    if (got.empty() && first) *first = std::chrono::steady_clock::now();
    got.append(b, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LatencyProxy, DelaysBothWaysKeepsTheOrderAndCuts) {
  EchoServer echo;
  {
    test::LatencyProxy::Options o;
    o.targetPort = echo.port();
    o.delay = std::chrono::milliseconds(40);
    o.jitter = std::chrono::milliseconds(30);
    o.seed = 7;
    test::LatencyProxy proxy(o);
    int s = connectTo(proxy.port());
    ASSERT_GE(s, 0);
    // Many small pieces, so that the jitter draws a delay for each.
    std::string sent;
    for (int i = 0; i < 1000; ++i) sent += static_cast<char>(i % 251);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < sent.size(); at += 20) {
      ASSERT_EQ(::write(s, sent.data() + at, 20), 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::chrono::steady_clock::time_point first;
    auto got = readFor(s, sent.size(), std::chrono::seconds(10), nullptr, &first);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes came back out of order";
    EXPECT_GE(first - start, std::chrono::milliseconds(80)) << "40 ms to the server and 40 ms back";
    EXPECT_EQ(proxy.bytesForwarded(test::LatencyProxy::Direction::ToTarget), sent.size());
    ::close(s);
  }
  // Cut after 100 bytes towards the client: those, then the end.
  test::LatencyProxy::Options cut;
  cut.targetPort = echo.port();
  cut.delay = std::chrono::milliseconds(5);
  cut.cutAfterBytes = 100;
  cut.cutCounts = test::LatencyProxy::Direction::ToClient;
  test::LatencyProxy cutting(cut);
  int s = connectTo(cutting.port());
  ASSERT_GE(s, 0);
  ASSERT_EQ(::write(s, std::string(300, 'x').data(), 300), 300);
  bool eof = false;
  auto got = readFor(s, 1000, std::chrono::seconds(10), &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(got, std::string(100, 'x'));
  EXPECT_EQ(cutting.bytesForwarded(test::LatencyProxy::Direction::ToClient), 100u);
  EXPECT_EQ(cutting.connections(), 1u);
  ::close(s);
}

}  // namespace
}  // namespace vorn
