// Figures of the network lines: a status round trip through ser2net, raw and
// RFC 2217, against a bare blocking TCP client doing the same write and read
// through the same server; CPU while waiting on a silent terminal over TCP.
// Prints one JSON object ({"skipped": ...} where ser2net is not installed).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>
#include "measure.hpp"

#include "platform/rfc2217.hpp"

// Times status round trips two ways over the same TCP servers and prints their medians and ratios.
// main gives two simulators a pseudo-terminal each, has a spawned ser2net serve one raw and one
// over Telnet, then runs bareMicros and vornMicros in turn on each port. Those two send the same
// kind of request Rounds times, so their quotient shows what the library adds. A second part needs
// no ser2net: a local socket swallows the request, and CPU time is set against the time spent
// waiting.
extern char** environ;

using namespace std::chrono;
using Clock = steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int Rounds = 300;

// Leaves sin_port at zero, so bind lets the kernel choose an unused loopback port, and getsockname
// reads the choice back. The socket is closed again because ser2net has to bind that number
// itself.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1, which main's start-up loop
// takes to mean that the server is not listening yet.
int connectTo(int port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    return -1;
  }
  // Without TCP_NODELAY, the kernel may hold back a small write while earlier data is
  // unacknowledged, and that delay would count as round-trip time.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

// The length is given because the frame holds a zero byte, at which a plain C string would end
// after three bytes. The fifth byte is the XOR of the three after FE: 01 ^ 1F ^ 00 = 1E.
const std::string Status("\xFE\x01\x1F\x00\x1E\xF0", 6);
constexpr std::size_t StatusReply = 19;  // FE 01 00 0D, 13 bytes, XOR, F0

// The same write and read as vorn's, blocking, through the same server; in
// telnet mode the server's negotiation is read past, and data counted after
// the Telnet decoding.
double bareMicros(int port, bool telnet) {
  int c = connectTo(port);
  if (c < 0) return -1;
  vorn::platform::rfc2217::Decoder d;
  std::string data;
  std::vector<vorn::platform::rfc2217::Event> events;
  char buf[512];
  if (telnet) {
    // Whatever the server opens with, for a moment.
    pollfd p{c, POLLIN, 0};
    // Ends once 200 ms pass with nothing to read, so the opening negotiation does not fall into
    // the first timed round.
    while (::poll(&p, 1, 200) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }
  std::vector<double> v;
  for (int i = 0; i < Rounds; ++i) {
    data.clear();
    auto t0 = Clock::now();
    (void)!::send(c, Status.data(), Status.size(), MSG_NOSIGNAL);
    bool lost = false;
    while (data.size() < StatusReply) {
      pollfd p{c, POLLIN, 0};
      // The limit applies to each wait for more bytes, not to the whole reply.
      if (::poll(&p, 1, 1000) <= 0) {
        lost = true;  // counted apart, as vorn's time-outs would be
        break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (telnet) d.feed(std::string_view(buf, static_cast<std::size_t>(n)), data, events);
      else data.append(buf, static_cast<std::size_t>(n));
    }
    if (lost) {
      std::fprintf(stderr, "bare client: reply %d lost (%zu bytes)\n", i, data.size());
      // A lost round adds no sample, so the median covers answered rounds; with no sample at all
      // the result is -1.
      continue;
    }
    v.push_back(duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(c);
  if (v.empty()) return -1;
  return vorn::bench::median(v);
}

// Returns the median time of the baSolicitaStatus call in microseconds, or -1 if the line never
// opens or a single round brings no reply. The clock stops before the reply is checked and
// fetched, so those two calls are not in the figure.
double vornMicros(const std::string& url) {
  vorn::cVornDll c;
  for (int attempt = 0; !c.InitComPort(url, 9600, "N", 8, "1"); ++attempt) {
    if (attempt > 100) return -1;  // ser2net lets go of the line of the last client asynchronously
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::vector<double> v;
  for (int i = 0; i < Rounds; ++i) {
    auto t0 = Clock::now();
    c.baSolicitaStatus(1);
    v.push_back(duration<double, std::micro>(Clock::now() - t0).count());
    if (c.chegaramDadosRelogio(1) != vorn::OK) return -1;
    c.getDadosRelogio(1);
  }
  return vorn::bench::median(v);
}

}  // namespace

int main() {
  nlohmann::json r;
  std::string bin = ::access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "/usr/bin/ser2net";
  vornsim::Config cfg;
  // Each mode has its own simulator and pseudo-terminal, so the two ser2net connections never
  // compete for one serial device.
  vornsim::Simulator simRaw(cfg), simTelnet(cfg);
  const std::string ptyRaw = simRaw.openPty(), ptyTelnet = simTelnet.openPty();
  simRaw.start();
  simTelnet.start();

  if (::access(bin.c_str(), X_OK) == 0) {
    const int raw = freePort(), telnet = freePort();
    fs::path dir = fs::temp_directory_path() / ("vorn-bench-ser2net-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the whole configuration is
    // written before ser2net is started to read it.
    std::ofstream(dir / "s.yaml") << "%YAML 1.1\n---\nconnection: &raw\n  accepter: tcp,127.0.0.1," << raw
                                  << "\n  connector: serialdev," << ptyRaw << ",9600n81,local\n"
                                  << "connection: &telnet\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << telnet
                                  << "\n  connector: serialdev," << ptyTelnet << ",9600n81,local\n";
    std::vector<std::string> args = {bin, "-n", "-u", "-P", (dir / "pid").string(), "-c", (dir / "s.yaml").string()};
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // has returned; the null entry marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Tries the raw port up to 500 times, 10 ms apart, so start-up may take about 5 s before the
    // measurements go ahead.
    for (int i = 0; i < 500; ++i) {
      int c = connectTo(raw);
      if (c >= 0) {
        ::close(c);
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(200));  // the probe's hold on the line goes
    const double bareRaw = bareMicros(raw, false);
    // Two clients in a row on one port need this gap for the server to release the line. The
    // change from the raw to the Telnet port needs none, as that line has not been used yet.
    std::this_thread::sleep_for(milliseconds(200));
    const double vornRaw = vornMicros("tcp://127.0.0.1:" + std::to_string(raw));
    const double bareTelnet = bareMicros(telnet, true);
    std::this_thread::sleep_for(milliseconds(200));
    const double vornTelnet = vornMicros("rfc2217://127.0.0.1:" + std::to_string(telnet));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    r["ser2net_raw_us"] = vornRaw;
    r["ser2net_raw_bare_us"] = bareRaw;
    r["ser2net_raw_ratio"] = vornRaw / bareRaw;
    r["ser2net_rfc2217_us"] = vornTelnet;
    r["ser2net_rfc2217_bare_us"] = bareTelnet;
    r["ser2net_rfc2217_ratio"] = vornTelnet / bareTelnet;
  } else {
    r["skipped"] = "ser2net is not installed";
  }

  // A terminal that never answers, behind a TCP server that takes the bytes.
  {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 1);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    // Takes one connection and discards what arrives; the loop ends when the client closes its
    // side.
    std::thread mute([s] {
      int c = ::accept(s, nullptr, nullptr);
      char buf[256];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
    {
      // The inner block destroys c before mute.join(): the thread leaves its recv loop only when
      // the connection ends, so joining while c still held it open would hang.
      vorn::cVornDll c;
      c.InitComPort("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 9600, "N", 8, "1");
      vorn::ExchangeOptions o;
      // Three attempts of 1000 ms each make a wait of about 3 s, long enough for a small CPU share
      // to show: 0.03 s of CPU would give 0.01.
      o.attempts = 3;
      o.replyTimeoutMs = 1000;
      double c0 = vorn::bench::cpuSeconds();
      auto t0 = Clock::now();
      c.setNextExchangeOptions(o);
      c.baSolicitaStatus(1);
      double wall = duration<double>(Clock::now() - t0).count();
      r["tcp_cpu_while_waiting"] = (vorn::bench::cpuSeconds() - c0) / wall;
    }
    mute.join();
    ::close(s);
  }
  std::printf("%s\n", r.dump().c_str());
}
