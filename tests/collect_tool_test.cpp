// vornctl collect as a program against the simulator: what it writes, what
// a write failure stops, and what a stop signal at any moment leaves in the
// file and in the terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>

namespace vorn {
namespace {

using namespace std::chrono;
using nlohmann::json;

const char* const SimLayout = "seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1";

struct Run {
  int code = -1;  // exit status, or 128 + the signal that ended it
  std::string out, err;
};

// Runs vornctl with `args` and `env`; `during` runs while it does (with its
// pid), e.g. to signal it.
Run vornctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::function<void(pid_t)>& during = {}) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(VORNCTL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VORNCTL, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::thread reader;
  Run r;
  reader = std::thread([&] {
    char b[4096];
    for (ssize_t n; (n = ::read(err[0], b, sizeof b)) > 0;) r.err.append(b, static_cast<std::size_t>(n));
  });
  if (during) during(pid);
  char b[4096];
  for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) r.out.append(b, static_cast<std::size_t>(n));
  reader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::filesystem::path tempFile(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove(p);
  return p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

class CollectTool : public ::testing::Test {
 protected:
  void start(vornsim::Config cfg) {
    sim = std::make_unique<vornsim::Simulator>(cfg);
    path = sim->openPty();
    sim->start();
  }
  void SetUp() override {
    vornsim::Config cfg;
    cfg.initialRecords = 4;
    start(cfg);
  }
  std::vector<std::string> base() { return {"--device", path, "collect", "1"}; }
  json terminal() { return sim->state()["1"]; }
  std::unique_ptr<vornsim::Simulator> sim;
  std::string path;
};

TEST_F(CollectTool, LayoutNamesTheFieldsInCsvAndGapsAreReported) {
  // Record 2 removed behind the pointer's back: a gap between 1 and 3.
  auto removeSecond = [&] {
    cVornDll c;
    ASSERT_TRUE(c.InitComPort(path, 9600, "N", 8, "1"));
    c.baColetaMantendo(1);
    c.baColetaEliminando(1);
    c.baRestauraPonteiroColeta(1);
  };
  removeSecond();
  auto csv = tempFile("collect-layout.csv");
  auto args = base();
  args.insert(args.end(), {"--format", "csv", "--out", csv.string(), "--layout", SimLayout});
  auto r = vornctl(args);
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = lines(readFile(csv));
  ASSERT_EQ(got.size(), 4u) << readFile(csv);
  EXPECT_EQ(got[0], "clock,timestamp,seq,date,time,card,dir,record");
  // Text fields quoted, so that a spreadsheet keeps their zeros.
  EXPECT_EQ(got[1],
            "1,2026-12-22T08:00:00,\"000001\",\"221226\",\"080000\",\"0000000100000001\",\"0\","
            "\"000001221226080000000000010000000100\"");
  EXPECT_NE(r.err.find("clock 1: sequence gap: 000003 follows 000001"), std::string::npos) << r.err;
  std::filesystem::remove(csv);

  // A field named as a formula heads its column as text. (A record's digits
  // and fields cannot be one: a reply with a digit that is not decimal is
  // rejected.)
  SetUp();
  args = base();
  args.insert(args.end(), {"--keep", "--format", "csv", "--out", csv.string(), "--layout",
                           R"c(seq:6 date:DDMMYY time:hhmmss =HYPERLINK("x","y"):16 dir:1 -:1)c"});
  r = vornctl(args);
  ASSERT_EQ(r.code, 0) << r.err;
  got = lines(readFile(csv));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], R"c(clock,timestamp,seq,date,time,"'=HYPERLINK(""x"",""y"")",dir,record)c");
  std::filesystem::remove(csv);

  // The same in JSON, the gap counted in the summary (on fresh terminals:
  // a clean run saves the pointer at its end).
  SetUp();
  removeSecond();
  args = base();
  args.insert(args.begin(), "--json");
  args.insert(args.end(), {"--layout", SimLayout});
  r = vornctl(args);
  EXPECT_EQ(json::parse(lines(r.out).back())["summary"]["1"]["sequence_gaps"], 1) << r.out;
}

TEST_F(CollectTool, JsonLinesCarryTheDigitsTheFieldsAndTheTimestamp) {
  auto args = base();
  args.insert(args.begin(), "--json");
  args.insert(args.end(), {"--layout", SimLayout});
  auto r = vornctl(args);
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  auto first = json::parse(out[0]);
  EXPECT_EQ(first["record"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["fields"]["seq"], "000001");
  EXPECT_EQ(first["fields"]["card"], "0000000100000001");
  EXPECT_EQ(first["timestamp"], "2026-12-22T08:00:00") << "DDMMYY 221226, hhmmss 080000";
  EXPECT_FALSE(first["fields"].contains("-"));
  EXPECT_EQ(json::parse(out[4])["summary"]["1"], (json{{"records", 4}, {"outcome", "collected"}}));
  EXPECT_EQ(terminal()["records"].size(), 4u) << "kept";

  // Raw digits without a layout; a layout refused before anything is sent.
  r = vornctl({"--device", path, "collect", "1", "--layout", "seq:6 date:DDXX"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("a pattern is made of D, M, Y"), std::string::npos) << r.err;
}

TEST_F(CollectTool, HelpSaysWhatALostReplyCostsWhenDeleting) {
  auto r = vornctl({"collect", "--help"});
  EXPECT_NE(r.out.find("A lost reply then loses the record for good"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--verify"), std::string::npos) << r.out;
}

// Each write failure stops the run before the next request, non-zero, with
// the error named; keeping leaves the pointer where nothing unwritten is
// passed, deleting names the record it could not save.
TEST_F(CollectTool, AWriteFailureStopsTheRunBeforeTheNextRequest) {
  auto r = vornctl({"--device", path, "collect", "1", "--delete", "--out", "/dev/full"});
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(sim->removals().size(), 1u) << "no deleting request after the failure";
  EXPECT_NE(r.err.find("the record not written: " + sim->removals()[0].digits), std::string::npos) << r.err;

  r = vornctl({"--device", path, "collect", "1", "--out", "/dev/full"});
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_EQ(terminal()["pointer"], 0) << "restored: the record is read again next time";
  EXPECT_EQ(terminal()["records"].size(), 3u);
}

TEST_F(CollectTool, TheNthWriteFailingKeepsEverythingBeforeItAndLosesNothingWhenKeeping) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an LD_PRELOAD shim cannot come before the sanitizer's runtime";
#else
  struct Case {
    bool deleting;
    const char* error;
    const char* message;
  };
  for (auto c : {Case{false, "EIO", "Input/output error"}, Case{true, "ENOSPC", "No space left on device"}}) {
    SCOPED_TRACE(c.error);
    SetUp();
    auto out = tempFile("collect-shim");
    auto args = base();
    args.insert(args.end(), {"--out", out.string(), "--checkpoint", "1"});
    if (c.deleting) args.push_back("--delete");
    auto r = vornctl(args, {std::string("LD_PRELOAD=") + FAIL_WRITE_SHIM, "FAIL_WRITE_CLASS=regular",
                            "FAIL_WRITE_NTH=3", "FAIL_WRITE_STICKY=1", std::string("FAIL_WRITE_ERRNO=") + c.error});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    auto written = lines(readFile(out));
    EXPECT_EQ(written.size(), 2u);
    if (c.deleting) {
      EXPECT_EQ(sim->removals().size(), 3u);
      EXPECT_NE(r.err.find(sim->removals()[2].digits), std::string::npos) << "the lost record is named";
    } else {
      EXPECT_EQ(terminal()["pointer"], 2) << "the pointer passes only what was written";
    }
    std::filesystem::remove(out);
  }
#endif
}

// SIGINT, SIGTERM and SIGHUP at random moments of a paced collection: each
// record the terminal removed (deleting) or its pointer passed (keeping) is
// in the file exactly once, and the file ends with a whole line.
TEST_F(CollectTool, AStopSignalAtAnyMomentLosesAndDuplicatesNothing) {
  std::mt19937 rng(1515);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int round = 0; round < 9; ++round) {
    const bool deleting = round % 2 == 1;
    const int sig = signals[round % 3];
    SCOPED_TRACE("round " + std::to_string(round));
    vornsim::Config cfg;
    cfg.initialRecords = 400;
    cfg.paced = true;
    start(cfg);
    const auto held = terminal()["records"].get<std::vector<std::string>>();
    auto out = tempFile("collect-signal");
    auto args = base();
    args.insert(args.end(), {"--out", out.string(), "--format", "jsonl"});
    if (deleting) args.push_back("--delete");
    const int afterMs = std::uniform_int_distribution<int>(20, 900)(rng);
    auto r = vornctl(args, {}, [&](pid_t pid) {
      std::this_thread::sleep_for(milliseconds(afterMs));
      ::kill(pid, sig);
    });
    EXPECT_EQ(r.code, 128 + sig) << r.err;
    EXPECT_NE(r.err.find("stopped by SIG"), std::string::npos) << r.err;
    const std::string text = readFile(out);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << "a whole last line";
    std::map<std::string, int> seen;
    std::vector<std::string> order;
    for (const auto& l : lines(text)) {
      auto rec = json::parse(l)["record"].get<std::string>();
      ++seen[rec];
      order.push_back(rec);
    }
    std::vector<std::string> gone;
    if (deleting) {
      for (const auto& rem : sim->removals()) gone.push_back(rem.digits);
    } else {
      int pointer = terminal()["pointer"];
      gone.assign(held.begin(), held.begin() + pointer);
    }
    EXPECT_EQ(order, gone) << "each once, in the terminal's order, after " << afterMs << " ms";
    EXPECT_LT(order.size(), held.size()) << "stopped part of the way";
    for (const auto& [rec, n] : seen) EXPECT_EQ(n, 1) << rec;
    std::filesystem::remove(out);
  }
}

// Replies that come late, come twice, or are damaged where the checksum
// cannot see (with --verify): the file holds exactly the terminal's records,
// once each, in order, and the run says collected only then.
TEST_F(CollectTool, LateRepeatedAndDamagedRepliesCostNoRecord) {
  struct Case {
    const char* name;
    std::function<void(vornsim::Faults&)> faults;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases{
      {"--late 0.1", [](vornsim::Faults& f) { f.lateReply = 0.1; }, {}},
      {"--previous-reply 0.1", [](vornsim::Faults& f) { f.previousReply = 0.1; }, {}},
      {"--corrupt 0.2 with --verify", [](vornsim::Faults& f) { f.corrupt = 0.2; }, {"--verify"}},
      {"--late 0.1 without a layout", [](vornsim::Faults& f) { f.lateReply = 0.1; }, {"--no-layout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vornsim::Config cfg;
    cfg.initialRecords = 60;
    cfg.faults.seed = 31;
    c.faults(cfg.faults);
    start(cfg);
    const auto held = terminal()["records"].get<std::vector<std::string>>();
    auto out = tempFile("collect-faults");
    auto args = base();
    args.insert(args.begin(), "--json");
    args.insert(args.end(), {"--out", out.string(), "--format", "jsonl", "--retries", "20"});
    bool layout = true;
    for (const auto& e : c.extra) {
      if (e == "--no-layout") {
        layout = false;
      } else {
        args.push_back(e);
      }
    }
    if (layout) args.insert(args.end(), {"--layout", SimLayout});
    auto r = vornctl(args);
    std::vector<std::string> got;
    for (const auto& l : lines(readFile(out))) got.push_back(json::parse(l)["record"].get<std::string>());
    auto summary = json::parse(lines(r.out).back())["summary"]["1"];
    if (summary["outcome"] == "collected") {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(got, held) << "every record once, in order, undamaged";
      EXPECT_EQ(summary["records"], 60);
    } else {
      // While the simulator holds a late reply the line is silent: a run of
      // time-outs may end it early, but never with a false record or a
      // false success.
      EXPECT_NE(r.code, 0) << r.err;
      EXPECT_LE(got.size(), held.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), held.begin())) << "what was written is the terminal's head";
    }
    if (c.extra == std::vector<std::string>{"--verify"}) {
      EXPECT_GE(summary.value("verify_exchanges", 0), 60) << summary;
    }
    std::filesystem::remove(out);
  }
}

TEST_F(CollectTool, AReaderThatGoesAwayEndsTheRunWith141) {
  vornsim::Config cfg;
  cfg.initialRecords = 200;
  cfg.paced = true;
  start(cfg);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(VORNCTL, VORNCTL, "--device", path.c_str(), "collect", "1", "--delete", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Three lines, as `head -3` would read them, then gone.
  std::string got;
  char ch;
  int n = 0;
  while (n < 3 && ::read(out[0], &ch, 1) == 1) n += ch == '\n';
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 141);
  EXPECT_LT(sim->removals().size(), 200u) << "stopped, not run to the end";
}

// Progress, on a terminal: records collected and, from the status, left.
TEST_F(CollectTool, ProgressShowsRecordsCollectedAndLeft) {
  auto out = tempFile("collect-progress");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    ::execl(VORNCTL, VORNCTL, "--device", path.c_str(), "collect", "1", "--out", out.c_str(), "--status-layout",
            "flags:2 left:4 pointer:4 clock:12 firmware:4", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::string text;
  char b[1024];
  for (ssize_t n; (n = ::read(master, b, sizeof b)) > 0;) text.append(b, static_cast<std::size_t>(n));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("clock 1: 1 records collected, 3 left"), std::string::npos) << text;
  EXPECT_NE(text.find("clock 1: 4 records collected, 0 left"), std::string::npos) << text;
  std::filesystem::remove(out);
}

// A scan's first pass: one short attempt per address, its time-out worked
// out from the line's settings, then a confirming status request to each
// that answered.
TEST_F(CollectTool, ScanFindsEveryTerminalWithOneShortAttemptPerAddress) {
  vornsim::Config cfg;
  cfg.clocks = {3, 17, 32};
  cfg.paced = true;
  start(cfg);
  struct Case {
    std::vector<std::string> line;
    int timeoutMs;  // 25 bytes on the wire plus the 30 ms margin
  };
  const std::vector<Case> cases{{{}, 27 + 30},
                                {{"--baud", "19200"}, 14 + 30},
                                {{"--parity", "E", "--stop-bits", "2"}, 32 + 30},
                                {{"--margin", "100"}, 27 + 100},
                                {{"--timeout", "150"}, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    std::vector<std::string> args{"--json", "--device", path, "scan", "--passes", "1"};
    args.insert(args.end(), c.line.begin(), c.line.end());
    auto before = sim->counters().frames;
    auto r = vornctl(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = json::parse(r.out);
    EXPECT_EQ(j["answered"], (json{3, 17, 32}));
    // The first address waits that; the later ones longer where what the
    // line has shown since says so.
    if (c.line.size() == 2 && c.line[0] == "--timeout") EXPECT_EQ(j["timeout_ms"], c.timeoutMs);
    else EXPECT_GE(j["timeout_ms"].get<int>(), c.timeoutMs);
    EXPECT_EQ(j["clocks"][3]["confirmed"], true);
    EXPECT_EQ(sim->counters().frames - before, 6u) << "one probe and one confirmation each";
  }

  // A terminal slower than the margin is missed by the first pass and found
  // by the second; a wider margin finds it on the first.
  cfg.replyDelayMs = 120;
  start(cfg);
  auto r = vornctl({"--json", "--device", path, "scan", "--from", "2", "--to", "4", "--passes", "1"});
  EXPECT_EQ(r.code, 3) << r.out;
  r = vornctl({"--json", "--device", path, "scan", "--from", "2", "--to", "4"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(json::parse(r.out)["passes"][1]["found"], (json{3})) << r.out;
  r = vornctl({"--json", "--device", path, "scan", "--from", "2", "--to", "4", "--margin", "300"});
  EXPECT_EQ(json::parse(r.out)["answered"], (json{3})) << r.out;
  EXPECT_EQ(json::parse(r.out)["passes"][0]["found"], (json{3})) << r.out;
}

}  // namespace
}  // namespace vorn
