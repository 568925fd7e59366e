// Faults injected where the line and the output meet the system: output
// writes that fail (ENOSPC, EIO) at the Nth write, under vornctl collect,
// through the fail_write shim; and the serial device failing a read or a
// write in the middle of a frame.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>
#include <vornsim/simulator.hpp>

#include "support/component_fixture.hpp"
#include "support/error_of.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

struct Run {
  int code;         // exit status, -1 if killed or not run
  std::string out;  // standard output and error
};

// Runs vornctl with the shim preloaded and `env` set; kills it past a
// generous deadline.
Run vornctl(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
  char log[] = "/tmp/vorn-fault-XXXXXX";
  int fd = ::mkstemp(log);
  if (fd < 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::setenv("LD_PRELOAD", FAIL_WRITE_SHIM, 1);
    // A sanitizer build's runtime wants to be first; the shim comes first.
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> all{VORNCTL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  auto until = steady_clock::now() + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  std::ifstream f(log);
  std::stringstream text;
  text << f.rdbuf();
  ::unlink(log);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

struct OutputFault {
  std::string name;
  std::vector<std::string> mode;  // extra collect options
  int nth;
  std::string error;  // ENOSPC or EIO
  bool sticky;
  bool deleting = false;
  int givenUp = 0;  // at least this many records end up given up by the terminal
};

// What a failed output write must never cost: a record the terminal no
// longer holds missing from the file, half a line, or a zero exit.
void collectUnder(const OutputFault& t) {
  SCOPED_TRACE(t.name);
  vornsim::Config cfg;
  cfg.clocks = {1};
  cfg.initialRecords = 8;
  vornsim::Simulator sim(cfg);
  const std::string path = sim.openPty();
  sim.start();
  const auto before = sim.state()["1"]["records"];

  const fs::path out = fs::temp_directory_path() / ("vorn-fault-" + std::to_string(::getpid()) + ".csv");
  fs::remove(out);
  std::vector<std::string> args{"--device", path, "collect", "1", "--out", out.string(), "--format", "csv"};
  args.insert(args.end(), t.mode.begin(), t.mode.end());
  auto r = vornctl(args, {{"FAIL_WRITE_PATH", out.string()},
                          {"FAIL_WRITE_NTH", std::to_string(t.nth)},
                          {"FAIL_WRITE_ERRNO", t.error},
                          {"FAIL_WRITE_STICKY", t.sticky ? "1" : "0"}});
  const std::string message = t.error == "EIO" ? std::strerror(EIO) : std::strerror(ENOSPC);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.code, -1) << "vornctl ends by itself";
  EXPECT_NE(r.out.find(message), std::string::npos) << "a clear message names the error: " << r.out;

  std::string stored;
  {
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    stored = text.str();
  }
  EXPECT_TRUE(stored.empty() || stored.back() == '\n') << "every record is one whole line: " << stored;
  std::set<std::string> lines;
  std::istringstream in(stored);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  // Every record the terminal has given up (removed, or passed by its
  // pointer) is in the file; in deleting mode the one whose write failed,
  // already removed, is named in the message instead.
  const auto after = sim.state()["1"];
  std::set<std::string> held;
  for (std::size_t i = after["pointer"].get<std::size_t>(); i < after["records"].size(); ++i)
    held.insert(after["records"][i].get<std::string>());
  int givenUp = 0, named = 0;
  for (const auto& rec : before) {
    const std::string digits = rec.get<std::string>();
    if (held.count(digits)) continue;
    ++givenUp;
    if (lines.count("1,\"" + digits + "\"")) continue;  // csv: clock, quoted digits
    if (t.deleting && r.out.find("the record not written: " + digits) != std::string::npos) {
      ++named;
      continue;
    }
    ADD_FAILURE() << "record " << digits << " given up by the terminal but neither stored nor named: " << r.out;
  }
  EXPECT_LE(named, 1) << "only the record whose write failed is lost";
  EXPECT_GE(givenUp, t.givenUp) << "the terminal gives up the records before the failed write";
  fs::remove(out);
}

// Keeping: the run stops at the failed write and the terminal's pointer
// passes no record that is not in the file.
TEST(OutputFaults, AKeepingCollectionStopsWithAClearErrorAndLosesNothing) {
  const OutputFault cases[] = {
      {"first write, disk full", {"--keep"}, 1, "ENOSPC", true},
      {"third write, disk full", {"--keep"}, 3, "ENOSPC", true},
      {"third write, an I/O error once", {"--keep"}, 3, "EIO", false},
      {"third write, disk full, pointer saved after each record", {"--checkpoint", "1"}, 3, "ENOSPC", true, false, 2},
      {"third write, an I/O error once, pointer saved after each record",
       {"--checkpoint", "1"},
       3,
       "EIO",
       false,
       false,
       2},
  };
  for (const auto& t : cases) collectUnder(t);
}

// The default collection (checkpointed, keeping): a record is stored or the
// collection stops, and nothing the terminal has given up is missing.
TEST(OutputFaults, TheDefaultCollectionLosesNoRecord) {
  const OutputFault cases[] = {
      {"first write, disk full", {}, 1, "ENOSPC", true},
      {"third write, disk full", {}, 3, "ENOSPC", true},
      {"third write, an I/O error once", {}, 3, "EIO", false},
  };
  for (const auto& t : cases) collectUnder(t);
}

// Deleting: each record is in the file before the next deleting request;
// the run stops at the failed write, and the one record then removed and
// not written is named.
TEST(OutputFaults, ADeletingCollectionStoresOrNamesEveryRecordItRemoved) {
  const OutputFault cases[] = {
      {"first write, disk full", {"--delete"}, 1, "ENOSPC", true, true, 1},
      {"third write, disk full", {"--delete"}, 3, "ENOSPC", true, true, 3},
      {"third write, an I/O error once", {"--delete"}, 3, "EIO", false, true, 3},
  };
  for (const auto& t : cases) collectUnder(t);
}

// The serial device failing in the middle of a frame.
class DeviceFaults : public test::ComponentTest {};

TEST_F(DeviceFaults, AReadThatFailsMidReplyRaisesAndStoresNothing) {
  for (auto command : {&cVornDll::baColetaMantendo, &cVornDll::baColetaEliminando}) {
    fake->onWrite = [](test::FakeDevice& d, const std::string&) {
      d.deliver(test::reply(5, 0, test::hex("12 34 56")).substr(0, 5), 2);  // half the record
      d.loseLine(10);
    };
    EXPECT_EQ(test::errorOf<DeviceError>([&] { (c.get()->*command)(5); }), errc::LineLost)
        << "a line lost in the middle of a reply raises from the command";
    EXPECT_EQ(c->chegaramDadosRelogio(5), Aguardando) << "half a reply is not a reply";
    EXPECT_EQ(fake->writes.size(), 1u) << "no attempt on a lost line";
    EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::LineLost);
    fake->writes.clear();
    ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1"));
  }
}

TEST_F(DeviceFaults, AWriteThatFailsMidFrame) {
  struct Case {
    const char* name;
    int32_t error;
    int failing;  // writes that fail part-way
    bool raises;  // the command raises (else a later attempt gets through)
    ExchangeReport::End end;
  } cases[] = {
      {"the line takes half the frame once", errc::WriteFailed, 1, false, ExchangeReport::End::Reply},
      {"the line takes half the frame every time", errc::WriteFailed, 3, true, ExchangeReport::End::WriteFailed},
      {"the line goes away in the middle of the frame", errc::LineLost, 1, true, ExchangeReport::End::LineLost},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fake->writes.clear();
    fake->partialWrites = t.failing;
    fake->partialBytes = 3;
    fake->partialError = t.error;
    alwaysReply(test::reply(5, 15));
    bool raised = false;
    try {
      c->baIniciaBackUp(5);
    } catch (const DeviceError& e) {
      raised = true;
      EXPECT_EQ(e.number(), t.error);
    }
    EXPECT_EQ(raised, t.raises);
    EXPECT_EQ(c->lastExchange().end, t.end);
    if (!t.raises) {
      EXPECT_EQ(c->getFuncaoRelogio(5), MensagemOK);
    }
    fake->partialWrites = 0;
    if (!c->PortOpen()) {
      ASSERT_TRUE(c->InitComPort(1, 9600, "N", 8, "1"));
    }
  }
}

}  // namespace
}  // namespace vorn
