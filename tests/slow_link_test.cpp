// Simulated terminals behind a slow network: a device server reached over a
// VPN or a mobile link, made here by the latency proxy between the library
// and the simulator served over TCP (50, 150 and 300 ms each way, with
// jitter). The line's latency must be learnt and waited for: a status is
// exact, a keeping collection stores every record once and in order, a
// deleting one loses none, and vornctl says "collected" only when it is.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>
#include <vornsim/simulator.hpp>

#include "listen.hpp"
#include "support/latency_proxy.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> recordsOf(const nlohmann::json& terminal) {
  std::vector<std::string> out;
  for (const auto& r : terminal["records"]) out.push_back(r.get<std::string>());
  return out;
}

struct Sink : RecordSink {
  std::vector<std::string> got;
  void store(int32_t, uint64_t, const std::string& digits) override { got.push_back(digits); }
};

// Terminals 3 (keeping) and 4 (deleting) with records, behind the proxy.
struct SlowLine {
  explicit SlowLine(int eachWayMs, uint32_t seed) : sim(config()) {
    path = sim.openPty();
    sim.start();
    server = std::make_unique<vornsim::TcpListener>("tcp:0", path);
    test::LatencyProxy::Options o;
    const std::string url = server->url();
    o.targetPort = std::stoi(url.substr(url.rfind(':') + 1));
    o.delay = std::chrono::milliseconds(eachWayMs);
    o.jitter = 20ms;
    o.seed = seed;
    proxy = std::make_unique<test::LatencyProxy>(o);
  }
  static vornsim::Config config() {
    vornsim::Config c;
    c.clocks = {3, 4};
    c.initialRecords = 12;
    c.paced = true;
    return c;
  }
  vornsim::Simulator sim;
  std::string path;
  std::unique_ptr<vornsim::TcpListener> server;
  std::unique_ptr<test::LatencyProxy> proxy;
};

// What went wrong on one line, or nothing.
std::string throughTheLink(int eachWayMs) {
  SlowLine link(eachWayMs, static_cast<uint32_t>(eachWayMs));
  const auto before = link.sim.state();
  std::string bad;
  cVornDll line;
  if (!line.InitComPort(link.proxy->url(), 9600, "N", 8, "1")) return "cannot open: " + line.lastOpenError().message;

  line.baSolicitaStatus(3);
  if (line.chegaramDadosRelogio(3) != OK) {
    const auto x = line.lastExchange();
    bad += " status: no answer (" + std::to_string(x.attempts) + " attempts of " + std::to_string(x.replyTimeoutMs) +
           " ms, end " + std::to_string(static_cast<int>(x.end)) + ", late " + std::to_string(x.lateFrames) +
           ", skipped " + std::to_string(x.framesSkipped) + ");";
  }

  Sink keeping;
  auto k = collect(line, 3, CollectionMode::Keeping, keeping);
  if (k.end != CollectionResult::End::Done) bad += " keeping ended " + k.message + ";";
  if (keeping.got != recordsOf(before["3"]))
    bad += " keeping stored " + std::to_string(keeping.got.size()) + " of 12 (or out of order);";

  Sink deleting;
  auto d = collect(line, 4, CollectionMode::Deleting, deleting);
  const auto left = recordsOf(link.sim.state()["4"]);
  if (deleting.got.size() + d.possibleLosses.size() < 12 - left.size())
    bad += " deleting lost a record without naming it;";
  // Done is "no record left": a reply that came too late for its read is
  // gone with its record, and must be among the possible losses (above).
  if (d.end != CollectionResult::End::Done || !left.empty()) bad += " deleting ended " + d.message + ";";
  for (std::size_t i = 1; i < deleting.got.size(); ++i)
    if (deleting.got[i] <= deleting.got[i - 1]) bad += " deleting stored out of order;";

  const auto latency = line.lineLatency();
  if (latency.samples == 0 || latency.smoothed < std::chrono::milliseconds(eachWayMs))
    bad += " latency learnt: " + std::to_string(latency.smoothed.count() / 1000) + " ms;";
  return bad;
}

TEST(SlowLink, StatusAndBothCollectionsAreExact) {
  const int eachWay[] = {50, 150, 300};
  std::vector<std::future<std::string>> runs;
  for (int ms : eachWay) runs.push_back(std::async(std::launch::async, throughTheLink, ms));
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), "") << eachWay[i] << " ms each way";
}

TEST(SlowLink, VornctlCollectSaysCollectedOnlyWhenEveryRecordIsIn) {
  SlowLine link(150, 7);
  const auto want = recordsOf(link.sim.state()["3"]);
  const auto out = std::filesystem::temp_directory_path() / ("vorn-slow-" + std::to_string(::getpid()));
  const std::string cmd = VORNCTL " --device " + link.proxy->url() + " collect 3 --out " + out.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char b[4096];
  while (std::size_t n = std::fread(b, 1, sizeof b, p)) text.append(b, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  std::vector<std::string> got;
  std::ifstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) got.push_back(l);
  std::filesystem::remove(out);
  ASSERT_EQ(got.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NE(got[i].find(want[i]), std::string::npos) << "line " << i << ": " << got[i];
}

}  // namespace
}  // namespace vorn
