// Figures of the library on a line, each measured side by side in one run:
// CPU while waiting, time-out accuracy, transaction overhead against a bare
// blocking loop; through a byte-exact pacer, wire efficiency against the
// wire floor, the checkpointed collection and the scan, with faults and
// without; the process's memory under a flood of garbage. Prints one JSON
// object.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>
#include <vornsim/simulator.hpp>
#include "listen.hpp"
#include "measure.hpp"

#include "platform/serial_settings.hpp"
#include "support/latency_proxy.hpp"
#include "support/null_device.hpp"

using namespace std::chrono;
using Clock = steady_clock;

namespace {

// A terminal that never answers; it notes when each frame went out.
class Silent final : public vorn::test::NullDevice {
 public:
  std::vector<Clock::time_point>* writes;
  explicit Silent(std::vector<Clock::time_point>* e) : writes(e) {}
  void write(std::string_view) override { writes->push_back(Clock::now()); }
};

// A line of these settings between the host and an unpaced simulator: a
// request reaches the terminal when its last byte would have, and each reply
// byte reaches the host no earlier than one byte time after the one before
// it, counted from the end of the request. Counts every byte, both ways, for
// the wire floor.
class Pacer {
 public:
  Pacer(const std::string& terminalPath, const vorn::platform::LineSettings& line)
      : line_(line), byte_(vorn::platform::wireTime(line, 1)) {
    char name[256];
    int slave = -1;
    if (::openpty(&host_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    hostSlave_ = slave;
    path_ = name;
    terminal_ = ::open(terminalPath.c_str(), O_RDWR | O_NOCTTY);
    ::tcgetattr(terminal_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(terminal_, TCSANOW, &t);
    thread_ = std::thread([this] { run(); });
  }
  ~Pacer() {
    stop_ = true;
    thread_.join();
    ::close(host_);
    ::close(hostSlave_);
    ::close(terminal_);
  }
  const std::string& path() const { return path_; }
  uint64_t bytes() const { return bytes_; }
  double floorSeconds() const { return duration<double>(vorn::platform::wireTime(line_, bytes_)).count(); }

 private:
  void run() {
    std::deque<std::pair<Clock::time_point, char>> toHost, toTerminal;
    Clock::time_point lineFree{};
    while (!stop_) {
      auto now = Clock::now();
      // Due bytes out, in order.
      while (!toTerminal.empty() && toTerminal.front().first <= now) {
        (void)!::write(terminal_, &toTerminal.front().second, 1);
        toTerminal.pop_front();
      }
      while (!toHost.empty() && toHost.front().first <= now) {
        (void)!::write(host_, &toHost.front().second, 1);
        toHost.pop_front();
      }
      Clock::time_point due = now + milliseconds(5);
      if (!toTerminal.empty()) due = std::min(due, toTerminal.front().first);
      if (!toHost.empty()) due = std::min(due, toHost.front().first);
      pollfd p[2] = {{host_, POLLIN, 0}, {terminal_, POLLIN, 0}};
      auto wait = duration_cast<microseconds>(due - now).count();
      timespec ts{0, static_cast<long>(std::max<long long>(0, wait) * 1000)};
      if (::ppoll(p, 2, &ts, nullptr) <= 0) continue;
      char b[512];
      now = Clock::now();
      if (p[0].revents & POLLIN) {
        ssize_t n = ::read(host_, b, sizeof b);
        for (ssize_t i = 0; i < n; ++i) {
          lineFree = std::max(lineFree, now) + byte_;
          toTerminal.emplace_back(lineFree, b[i]);
          ++bytes_;
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::read(terminal_, b, sizeof b);
        for (ssize_t i = 0; i < n; ++i) {
          lineFree = std::max(lineFree, now) + byte_;
          toHost.emplace_back(lineFree, b[i]);
          ++bytes_;
        }
      }
    }
  }

  vorn::platform::LineSettings line_;
  Clock::duration byte_;
  int host_ = -1, hostSlave_ = -1, terminal_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

struct Discard : vorn::RecordSink {
  uint64_t n = 0;
  void store(int32_t, uint64_t, const std::string&) override { ++n; }
};

// The keeping collection of `records` through the pacer at 9600 baud, the
// terminal misbehaving as `faults` says; with `eachWayMs`, through the
// latency proxy too (the paced line served over TCP, as a device server
// behind a slow network). Every figure is against a floor measured without
// faults, so that what a fault costs (re-reads included) shows.
nlohmann::json pacedCollection(int records, vornsim::Faults faults, bool verify = false, int eachWayMs = 0) {
  vornsim::Config cfg;
  cfg.clocks = {1};
  cfg.initialRecords = records;
  cfg.faults = faults;
  vornsim::Simulator sim(cfg);
  Pacer pacer(sim.openPty(), {.baud = 9600});  // 8N1
  sim.start();
  std::unique_ptr<vornsim::TcpListener> server;
  std::unique_ptr<vorn::test::LatencyProxy> proxy;
  std::string device = pacer.path();
  if (eachWayMs > 0) {
    server = std::make_unique<vornsim::TcpListener>("tcp:0", pacer.path());
    vorn::test::LatencyProxy::Options o;
    const std::string url = server->url();
    o.targetPort = std::stoi(url.substr(url.rfind(':') + 1));
    o.delay = milliseconds(eachWayMs);
    proxy = std::make_unique<vorn::test::LatencyProxy>(o);
    device = proxy->url();
  }
  vorn::cVornDll c;
  c.InitComPort(device, 9600, "N", 8, "1");
  const auto want = sim.state()["1"]["records"];
  struct Keep : vorn::RecordSink {
    std::vector<std::string> got;
    void store(int32_t, uint64_t, const std::string& d) override { got.push_back(d); }
  } sink;
  vorn::CollectionOptions options;
  options.verify = verify;
  auto t0 = Clock::now();
  auto r = vorn::collect(c, 1, vorn::CollectionMode::Keeping, sink, options);
  double wall = duration<double>(Clock::now() - t0).count();
  bool exact = sink.got.size() == want.size();
  for (std::size_t i = 0; exact && i < want.size(); ++i) exact = sink.got[i] == want[i].get<std::string>();
  return {{"records", sink.got.size()},
          {"complete", r.end == vorn::CollectionResult::End::Done && exact},
          {"seconds", wall},
          {"wire_seconds", pacer.floorSeconds()},
          {"exchanges", r.exchanges},
          {"failed_exchanges", r.failedExchanges},
          {"reread", r.reread},
          {"verify_exchanges", r.verifyExchanges},
          {"late_frames", r.lateFrames},
          {"repeats_dropped", r.repeatsDropped},
          {"latency_ms", static_cast<double>(c.lineLatency().smoothed.count()) / 1000.0}};
}

// The collection figures: clean, faulty against the clean floor, verified,
// and through a slow link against its own floor (wire time plus a round
// trip per exchange).
nlohmann::json collectionFigures() {
  nlohmann::json r;
  auto clean = pacedCollection(1000, {});
  const double floor = clean["wire_seconds"].get<double>();
  clean["ratio"] = clean["seconds"].get<double>() / floor;
  r["clean"] = clean;
  nlohmann::json drops = nlohmann::json::array();
  double worst = 0;
  bool all = true;
  for (uint32_t seed : {7u, 8u, 9u}) {
    vornsim::Faults f;
    f.drop = 0.05;
    f.seed = seed;
    auto d = pacedCollection(1000, f);
    d["seed"] = seed;
    d["ratio"] = d["seconds"].get<double>() / floor;
    worst = std::max(worst, d["ratio"].get<double>());
    all = all && d["complete"].get<bool>();
    drops.push_back(d);
  }
  r["drop5"] = {{"runs", drops}, {"worst_ratio", worst}, {"complete", all}};
  for (auto [name, late] : {std::pair{"late5", true}, std::pair{"previous_reply5", false}}) {
    vornsim::Faults f;
    f.seed = 7;
    (late ? f.lateReply : f.previousReply) = 0.05;
    auto d = pacedCollection(1000, f);
    d["rate_vs_clean"] = clean["seconds"].get<double>() / d["seconds"].get<double>();
    r[name] = d;
  }
  auto v = pacedCollection(1000, {}, true);
  v["cost_vs_keeping"] = v["seconds"].get<double>() / clean["seconds"].get<double>();
  r["verified"] = v;
  // 200 records through 150 ms each way (each exchange waits 300 ms for the
  // network alone: 1000 would take six minutes).
  auto slow = pacedCollection(200, {}, false, 150);
  const double slowFloor = slow["wire_seconds"].get<double>() + slow["exchanges"].get<double>() * 0.300;
  slow["floor_seconds"] = slowFloor;
  slow["efficiency"] = slowFloor / slow["seconds"].get<double>();
  r["slow_link"] = slow;
  return r;
}

// vornctl scan over 33 addresses, 3 of them present, through the pacer: the
// quick pass alone (`passes` 1; the second waits out its time-outs on the
// 30 silent ones) or every pass, the terminals misbehaving as `faults`
// says. Found and missed are against the addresses present; "extra" are
// addresses reported that are not.
nlohmann::json pacedScan(int passes, vornsim::Faults faults) {
  const std::set<int> present = {3, 17, 32};
  vornsim::Config cfg;
  cfg.clocks = present;
  cfg.faults = faults;
  vornsim::Simulator sim(cfg);
  Pacer pacer(sim.openPty(), {.baud = 9600});  // 8N1
  sim.start();
  int out[2];
  if (::pipe(out) != 0) return {};
  auto t0 = Clock::now();
  const std::string passArg = std::to_string(passes);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(VORNCTL, VORNCTL, "--json", "--device", pacer.path().c_str(), "scan", "--passes", passArg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char b[4096];
  for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) text.append(b, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double wall = duration<double>(Clock::now() - t0).count();
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::set<int> answered;
  if (!j.is_discarded() && j.contains("answered"))
    for (const auto& a : j["answered"]) answered.insert(a.get<int>());
  int found = 0, extra = 0;
  for (int a : answered) (present.count(a) ? found : extra)++;
  const auto c = sim.counters();
  return {{"seconds", wall},
          {"passes", passes},
          {"present", present.size()},
          {"found", found},
          {"missed", static_cast<int>(present.size()) - found},
          {"extra", extra},
          {"found_all", found == static_cast<int>(present.size()) && extra == 0},
          {"dropped", c.dropped},
          {"late", c.lateReplies}};
}

nlohmann::json scanFigures() {
  nlohmann::json r;
  r["quick"] = pacedScan(1, {});
  nlohmann::json faulty = nlohmann::json::array();
  for (auto [name, late] : {std::pair{"drop", false}, std::pair{"late", true}})
    for (double p : {0.3})
      for (uint32_t seed : {7u, 8u, 9u}) {
        vornsim::Faults f;
        f.seed = seed;
        (late ? f.lateReply : f.drop) = p;
        auto d = pacedScan(2, f);
        d["fault"] = name;
        d["probability"] = p;
        d["seed"] = seed;
        faulty.push_back(d);
      }
  r["faulty"] = faulty;
  return r;
}

// The resident memory of this process (VmRSS, VmHWM) before and after a
// flood of garbage: a vorn-sim process follows each status reply with
// `floodMiB` MiB of noise at full speed while the library goes on asking.
nlohmann::json floodMemory(int floods, int floodMiB) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const std::string bytes = std::to_string(floodMiB << 20);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(VORN_SIM, VORN_SIM, "--clocks", "5", "--flood", "1", "--flood-bytes", bytes.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string path;
  for (char ch; ::read(out[0], &ch, 1) == 1 && ch != '\n';) path += ch;
  ::close(out[0]);
  auto status = [](const char* field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1L;
  };
  nlohmann::json r;
  {
    vorn::cVornDll c;
    c.InitComPort(path, 9600, "N", 8, "1");
    int answered = 0;
    auto ask = [&] {
      c.baSolicitaStatus(5);
      if (c.chegaramDadosRelogio(5) == vorn::OK) ++answered;
    };
    ask();  // warm-up: the first flood
    const long rss0 = status("VmRSS:"), hwm0 = status("VmHWM:");
    for (int i = 0; i < floods; ++i) ask();
    // The last flood drained: a short command after it.
    for (int i = 0; i < 3; ++i) ask();
    r = {{"flood_mib", floods * floodMiB},
         {"answered", answered},
         {"asked", floods + 4},
         {"rss_before_kib", rss0},
         {"rss_after_kib", status("VmRSS:")},
         {"hwm_before_kib", hwm0},
         {"hwm_after_kib", status("VmHWM:")}};
    r["rss_growth_kib"] = r["rss_after_kib"].get<long>() - rss0;
    r["hwm_growth_kib"] = r["hwm_after_kib"].get<long>() - hwm0;
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return r;
}

}  // namespace

// With an argument, only the parts it names (a comma list of "basic",
// "wire", "collection", "scan", "memory"); all by default.
int main(int argc, char** argv) {
  nlohmann::json r;
  const std::string only = argc > 1 ? std::string(",") + argv[1] + "," : "";
  auto part = [&](const char* name) {
    return only.empty() || only.find(std::string(",") + name + ",") != std::string::npos;
  };

  // CPU while waiting and time-out accuracy: a silent terminal.
  if (part("basic")) {
    std::vector<Clock::time_point> writes;
    vorn::cVornDll c(std::make_unique<Silent>(&writes));
    c.InitComPort(1, 9600, "N", 8, "1");
    std::vector<double> ratios;
    double cpu0 = vorn::bench::cpuSeconds();
    auto t0 = Clock::now();
    double cpuWaiting = 0, wallWaiting = 0;
    for (int command = 0; command < 17; ++command) {
      writes.clear();
      double c0 = vorn::bench::cpuSeconds();
      auto p0 = Clock::now();
      c.baSolicitaStatus(5);
      auto end = Clock::now();
      cpuWaiting += vorn::bench::cpuSeconds() - c0;
      wallWaiting += duration<double>(end - p0).count();
      writes.push_back(end);
      for (std::size_t i = 1; i < writes.size(); ++i)
        ratios.push_back(duration<double, std::milli>(writes[i] - writes[i - 1]).count() / 200.0);
    }
    (void)cpu0;
    (void)t0;
    ratios.resize(50);
    r["cpu_while_waiting"] = cpuWaiting / wallWaiting;
    r["timeout_median"] = vorn::bench::median(ratios);
    r["timeout_worst"] = *std::max_element(ratios.begin(), ratios.end());
  }

  // Transaction overhead: status round trips through the library, against
  // the same bytes written and read by a bare blocking loop on the same line.
  if (part("basic")) {
    vornsim::Config cfg;
    cfg.clocks = {5};
    vornsim::Simulator sim(cfg);
    std::string path = sim.openPty();
    sim.start();
    std::vector<double> library, bare;
    const std::string frame("\xFE\x05\x1F\x00\x1A\xF0", 6);
    for (int block = 0; block < 10; ++block) {
      {
        vorn::cVornDll c;
        c.InitComPort(path, 9600, "N", 8, "1");
        for (int i = 0; i < 30; ++i) {
          auto t = Clock::now();
          c.baSolicitaStatus(5);
          library.push_back(duration<double, std::micro>(Clock::now() - t).count());
          if (c.chegaramDadosRelogio(5) != vorn::OK) {
            std::fprintf(stderr, "bench: no status reply (block %d, %d)\n", block, i);
            return 1;
          }
        }
      }
      int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
      for (int i = 0; i < 30; ++i) {
        auto t0 = Clock::now();
        if (::write(fd, frame.data(), frame.size()) != 6) {
          std::perror("bench: write");
          return 1;
        }
        std::size_t got = 0;
        char b[64];
        while (got < 19) {  // the simulator's status reply: 13 payload bytes
          ssize_t n = ::read(fd, b, sizeof b);
          if (n <= 0) return 1;
          got += static_cast<std::size_t>(n);
        }
        bare.push_back(duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    }
    r["transaction_us"] = vorn::bench::median(library);
    r["bare_loop_us"] = vorn::bench::median(bare);
    r["transaction_overhead"] = vorn::bench::median(library) / vorn::bench::median(bare);
  }

  // The DTR sequence: a status round trip on a type-1 line (DTR on, 5 ms,
  // the frame, drained, DTR off, 5 ms) against a plain line plus the same
  // two guard times.
  if (part("basic")) {
    vornsim::Config cfg;
    cfg.clocks = {5};
    vornsim::Simulator sim(cfg);
    std::string path = sim.openPty();
    sim.start();
    vorn::cVornDll c;
    c.InitComPort(path, 9600, "N", 8, "1");
    auto roundTrip = [&](int type) {
      c.setTipoComunicacao(type);
      c.setTempoDTR(5, 5);
      std::vector<double> v;
      for (int i = 0; i < 60; ++i) {
        auto t = Clock::now();
        c.baSolicitaStatus(5);
        v.push_back(duration<double, std::micro>(Clock::now() - t).count());
        if (c.chegaramDadosRelogio(5) != vorn::OK) return -1.0;
      }
      return vorn::bench::median(v);
    };
    double plain = roundTrip(0), dtr = roundTrip(1);
    if (plain < 0 || dtr < 0) {
      std::fprintf(stderr, "bench: no status reply on the DTR round trip\n");
      return 1;
    }
    r["plain_round_trip_us"] = plain;
    r["dtr_round_trip_us"] = dtr;
    r["dtr_overhead"] = dtr / (plain + 10000.0);
  }

  // Wire efficiency: 1000 records collected one deleting read at a time
  // through the byte pacer at 9600 baud, against the time the bytes
  // carried both ways take on the wire (10 bits a byte).
  if (part("wire")) {
    vornsim::Config cfg;
    cfg.clocks = {1};
    cfg.initialRecords = 1000;
    vornsim::Simulator sim(cfg);
    Pacer pacer(sim.openPty(), {.baud = 9600});  // 8N1
    sim.start();
    vorn::cVornDll c;
    c.InitComPort(pacer.path(), 9600, "N", 8, "1");
    int records = 0;
    auto t0 = Clock::now();
    for (;;) {
      c.baColetaEliminando(1);
      if (c.chegaramDadosRelogio(1) != vorn::OK || c.getFuncaoRelogio(1) != vorn::MensagemTemDados) break;
      ++records;
    }
    double wall = duration<double>(Clock::now() - t0).count();
    r["records_collected"] = records;
    r["wire_bytes"] = pacer.bytes();
    r["wire_seconds"] = wall;
    r["wire_floor_seconds"] = pacer.floorSeconds();
    r["wire_efficiency"] = wall / pacer.floorSeconds();
  }

  if (part("collection")) r["collection"] = collectionFigures();
  if (part("scan")) r["scan"] = scanFigures();

  if (part("memory")) r["flood_memory"] = floodMemory(10, 1);

  std::printf("%s\n", r.dump(2).c_str());
  return 0;
}
