// vornctl collect killed with SIGKILL at random moments, then run again until
// the terminals are drained: what the output holds afterwards. Nothing here
// can run a handler, so this is what a crash or a power cut leaves.
//
// The seed is printed with every failure; VORN_KILL_SEED=N replays one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int Records = 100;   // per terminal, two terminals
constexpr int Checkpoint = 4;  // records between two saves of the pointer
constexpr int MaxKills = 60;

uint32_t seed() {
  if (const char* s = std::getenv("VORN_KILL_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd >= 0) ::dup2(outFd, 1);
    if (errFd >= 0) ::dup2(errFd, 2);
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    ::execv(v[0], v.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` within a generous deadline; its wait status, or -1.
int reap(pid_t pid, seconds deadline = seconds(30)) {
  const auto end = steady_clock::now() + deadline;
  int status = 0;
  while (steady_clock::now() < end) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A simulator process with two terminals on a paced pseudo-terminal.
class Simulator {
 public:
  Simulator(const fs::path& dir, int records) : state_(dir / "sim.json") {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ =
        spawn({VORN_SIM, "--clocks", "1,2", "--records", std::to_string(records), "--pace", "--state", state_.string()},
              out[1], -1);
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    ::close(out[0]);
  }
  ~Simulator() {
    if (pid_ > 0) stop();
  }
  const std::string& path() const { return path_; }
  // The terminals' records, as the state file has them now.
  std::map<int, std::vector<std::string>> records() const {
    std::map<int, std::vector<std::string>> m;
    auto j = json::parse(readFile(state_));
    for (int t : {1, 2}) m[t] = j[std::to_string(t)]["records"].get<std::vector<std::string>>();
    return m;
  }
  // Stops it; the state file is written on the way out.
  void stop() {
    ::kill(pid_, SIGTERM);
    EXPECT_NE(reap(pid_), -1);
    pid_ = -1;
  }

 private:
  fs::path state_;
  pid_t pid_ = -1;
  std::string path_;
};

struct Output {
  std::map<int, std::vector<std::string>> records;  // per clock, in file order
  bool wholeLines = true;
};

Output readOutput(const fs::path& p) {
  Output o;
  const std::string text = readFile(p);
  o.wholeLines = text.empty() || text.back() == '\n';
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    auto j = json::parse(l, nullptr, false);
    if (j.is_discarded()) {
      o.wholeLines = false;
      continue;
    }
    o.records[j["clock"].get<int>()].push_back(j["record"].get<std::string>());
  }
  return o;
}

struct KillRun {
  int kills = 0;                                  // runs that SIGKILL ended
  std::vector<std::map<int, std::size_t>> after;  // records per clock in the output after each kill
  int finalStatus = -1;                           // the clean run's wait status
  std::string finalErr;
};

// Runs `collect` over and over, each run killed at a random moment, until a
// run ends by itself (the terminals drained) or MaxKills; then one clean run.
KillRun killRepeatedly(const Simulator& sim, const fs::path& out, bool deleting, std::mt19937& rng) {
  std::vector<std::string> argv{VORNCTL,
                                "--device",
                                sim.path(),
                                "collect",
                                "1,2",
                                "--out",
                                out.string(),
                                "--format",
                                "jsonl",
                                "--checkpoint",
                                std::to_string(Checkpoint)};
  if (deleting) argv.push_back("--delete");
  const fs::path err = out.string() + ".err";
  KillRun k;
  for (int i = 0; i < MaxKills; ++i) {
    int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = spawn(argv, -1, errFd);
    ::close(errFd);
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(20, 700)(rng)));
    ::kill(pid, SIGKILL);
    int status = reap(pid);
    if (WIFEXITED(status)) break;  // it ended first: nothing left to collect
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ++k.kills;
    Output o = readOutput(out);
    k.after.push_back({{1, o.records[1].size()}, {2, o.records[2].size()}});
  }
  int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = spawn(argv, -1, errFd);
  ::close(errFd);
  k.finalStatus = reap(pid, seconds(60));
  k.finalErr = readFile(err);
  return k;
}

class CollectKill : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = seed();
    dir_ = fs::temp_directory_path() / ("vorn-kill-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    rng_.seed(seed_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string trace() const { return "VORN_KILL_SEED=" + std::to_string(seed_) + " (files in " + dir_.string() + ")"; }
  uint32_t seed_ = 0;
  fs::path dir_;
  std::mt19937 rng_;
};

// Keeping: each run starts again at the terminal's last checkpoint, all of
// whose records are in the file, so a kill costs nothing and repeats at most
// the records read since that checkpoint. In the file, each record follows the
// one before it, or (after a kill) goes back to at most `Checkpoint` records
// before it: never forward past one.
TEST_F(CollectKill, KeepingLosesNothingAndRepeatsOnlyTheLastCheckpointsRecords) {
  SCOPED_TRACE(trace());
  Simulator sim(dir_, Records);
  ASSERT_FALSE(sim.path().empty());
  const auto held = sim.records();
  const fs::path out = dir_ / "keeping.jsonl";
  KillRun k = killRepeatedly(sim, out, false, rng_);
  ASSERT_TRUE(WIFEXITED(k.finalStatus) && WEXITSTATUS(k.finalStatus) == 0) << k.finalErr;
  EXPECT_GE(k.kills, 5) << "too few kills landed mid-run to say anything";
  sim.stop();
  EXPECT_EQ(sim.records(), held) << "the records stay in the terminals";

  Output o = readOutput(out);
  EXPECT_TRUE(o.wholeLines);
  std::size_t again = 0;
  for (int clock : {1, 2}) {
    SCOPED_TRACE("clock " + std::to_string(clock));
    const auto& all = held.at(clock);
    if (o.records[clock].size() > all.size()) again += o.records[clock].size() - all.size();
    std::map<std::string, long> index;
    for (std::size_t i = 0; i < all.size(); ++i) index[all[i]] = static_cast<long>(i);
    const auto& got = o.records[clock];
    ASSERT_FALSE(got.empty());
    long previous = -1;
    int backs = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(index.count(got[i])) << "not a record of the terminal: " << got[i];
      const long at = index[got[i]];
      ASSERT_LE(at, previous + 1) << "record " << previous + 1 << " is missing, line " << i;
      ASSERT_GE(at, previous + 1 - Checkpoint) << "gone back further than a checkpoint, line " << i;
      backs += at <= previous;
      previous = at;
    }
    EXPECT_EQ(previous, static_cast<long>(all.size()) - 1) << "the last record";
    EXPECT_LE(backs, k.kills) << "a repeat without a kill";
  }
  std::cout << "keeping: " << k.kills << " kills, " << again << " records written again\n";
}

// Deleting: each record is on disk before the next deleting request, so a
// kill loses at most the one record the terminal had just removed: the one
// after the last in the file at that kill. No record is written twice.
TEST_F(CollectKill, DeletingLosesAtMostTheRecordInFlightAtEachKill) {
  SCOPED_TRACE(trace());
  Simulator sim(dir_, Records);
  ASSERT_FALSE(sim.path().empty());
  const auto held = sim.records();
  const fs::path out = dir_ / "deleting.jsonl";
  KillRun k = killRepeatedly(sim, out, true, rng_);
  ASSERT_TRUE(WIFEXITED(k.finalStatus) && WEXITSTATUS(k.finalStatus) == 0) << k.finalErr;
  EXPECT_GE(k.kills, 5) << "too few kills landed mid-run to say anything";
  sim.stop();
  const auto left = sim.records();

  Output o = readOutput(out);
  EXPECT_TRUE(o.wholeLines);
  int lost = 0;
  for (int clock : {1, 2}) {
    SCOPED_TRACE("clock " + std::to_string(clock));
    EXPECT_TRUE(left.at(clock).empty()) << "drained";
    const auto& all = held.at(clock);
    const auto& got = o.records[clock];
    // Where in the file each kill left this clock: a lost record may only
    // sit right after one of those places.
    std::set<std::size_t> killedAt;
    for (const auto& a : k.after) killedAt.insert(a.at(clock));
    std::size_t g = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (g < got.size() && got[g] == all[i]) {
        ++g;
        continue;
      }
      ++lost;
      EXPECT_TRUE(killedAt.count(g)) << "record " << i << " (" << all[i] << ") lost with no kill after line " << g;
    }
    EXPECT_EQ(g, got.size()) << "a record out of order, repeated or not the terminal's: "
                             << (g < got.size() ? got[g] : "");
  }
  EXPECT_LE(lost, k.kills);
  std::cout << "deleting: " << k.kills << " kills, " << lost << " records lost in flight\n";
}

}  // namespace
