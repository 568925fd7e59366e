// The library against a simulator that misbehaves on purpose, over a
// pseudo-terminal: what a host sees under each misbehaviour.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>
#include <vornsim/simulator.hpp>

#include "support/error_of.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

// Polls a condition until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& holds, milliseconds deadline = 10s) {
  auto until = Clock::now() + deadline;
  while (!holds()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Misbehaving : public ::testing::Test {
 protected:
  void start(const std::map<int, std::string>& addresses, const std::function<void(vornsim::Faults&)>& tune = {}) {
    vornsim::Config cfg;
    cfg.clocks = {1, 2};
    cfg.initialRecords = 5;
    cfg.faults.misbehavingAddresses = addresses;
    if (tune) tune(cfg.faults);
    sim = std::make_unique<vornsim::Simulator>(cfg);
    path = sim->openPty();
    sim->start();
    c = std::make_unique<cVornDll>();
    ASSERT_TRUE(c->InitComPort(path, 9600, "N", 8, "1"));
  }
  void behave() {
    vornsim::Faults none;
    sim->setFaults(none);
  }
  std::string record(int clock, std::size_t i) {
    return sim->state()[std::to_string(clock)]["records"][i].get<std::string>();
  }
  void TearDown() override {
    c.reset();
    sim.reset();
  }

  std::unique_ptr<vornsim::Simulator> sim;
  std::unique_ptr<cVornDll> c;
  std::string path;
};

// Misbehaviours a host rides out within the one command: the real reply gets
// through on the first attempt.
TEST_F(Misbehaving, TheRealReplyGetsThrough) {
  struct Case {
    std::string kind;
    int linkType;
    std::function<uint64_t(const vornsim::Counters&)> count;
  } cases[] = {
      {"stray-byte", 0, [](const auto& k) { return k.strayBytes; }},
      {"bogus-length", 0, [](const auto& k) { return k.bogusLengths; }},
      {"flood", 0, [](const auto& k) { return k.floods; }},
      {"previous-reply", 0, [](const auto& k) { return k.previousReplies; }},
      {"echo", 1, [](const auto& k) { return k.echoes; }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.kind);
    start({{1, t.kind}});
    if (t.linkType == 1) {
      c->setTipoComunicacao(1);
      c->setTempoDTR(0, 100);
    }
    std::string expected = record(1, 0);
    c->baColetaMantendo(1);
    ASSERT_EQ(c->chegaramDadosRelogio(1), OK);
    EXPECT_EQ(c->getFuncaoRelogio(1), MensagemTemDados);
    EXPECT_EQ(c->getDadosRelogio(1), expected);
    auto report = c->lastExchange();
    EXPECT_EQ(report.end, ExchangeReport::End::Reply);
    EXPECT_EQ(report.attempts, 1);
    if (t.kind == "echo") {
      EXPECT_EQ(report.echoesDropped, 1) << "the echo of our frame is dropped on a type-1 line";
    }
    // Another address on the same line is untouched (the host reads the
    // rest of a flood only while a command runs).
    c->baSolicitaStatus(2);
    EXPECT_EQ(c->chegaramDadosRelogio(2), OK);
    EXPECT_EQ(c->getFuncaoRelogio(2), MensagemStatus);
    EXPECT_TRUE(eventually([&] { return t.count(sim->counters()) >= 1; })) << "the misbehaviour happened";
    TearDown();
  }
}

// A reply that comes after the host has given up, or comes again unasked,
// is never taken as the answer to the host's next command.
TEST_F(Misbehaving, AnOldReplyIsNotTheNextCommandsAnswer) {
  struct Case {
    std::string kind;
    EnResposta first;
    std::function<uint64_t(const vornsim::Counters&)> count;
  } cases[] = {
      {"late", Erro, [](const auto& k) { return k.lateReplies; }},
      {"previous-reply", OK, [](const auto& k) { return k.previousReplies; }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.kind);
    start({{1, t.kind}}, [](vornsim::Faults& f) {
      f.lateReplyMs = 500;
      f.previousReplyMs = 50;
    });
    c->setNextExchangeOptions({1, 200});
    c->baSolicitaStatus(1);
    EXPECT_EQ(c->chegaramDadosRelogio(1), t.first);
    // The old status reply is on the line before the next command goes out.
    ASSERT_TRUE(eventually([&] { return t.count(sim->counters()) == 1; }));
    behave();
    std::string expected = record(1, 0);
    c->baColetaMantendo(1);
    ASSERT_EQ(c->chegaramDadosRelogio(1), OK);
    EXPECT_EQ(c->getFuncaoRelogio(1), MensagemTemDados) << "not the old status reply";
    EXPECT_EQ(c->getDadosRelogio(1), expected);
    TearDown();
  }
}

TEST_F(Misbehaving, AHangUpMidReplyRaisesLineLost) {
  start({{1, "hang-up"}});
  ASSERT_EQ(test::errorOf<DeviceError>([&] { c->baSolicitaStatus(1); }), errc::LineLost)
      << "a line lost in the middle of a reply raises from the command";
  EXPECT_EQ(c->lastExchange().end, ExchangeReport::End::LineLost);
  EXPECT_FALSE(c->PortOpen());
}

TEST_F(Misbehaving, AReplySlowerThanTheTimeOutEndsEachAttemptAndIsNeverPatchedTogether) {
  start({{1, "slow"}}, [](vornsim::Faults& f) { f.slowByteMs = 120; });
  auto started = Clock::now();
  c->baSolicitaStatus(1);
  auto took = Clock::now() - started;
  auto report = c->lastExchange();
  EXPECT_EQ(report.attempts, 3);
  EXPECT_EQ(report.end, ExchangeReport::End::TimedOut);
  EXPECT_EQ(c->chegaramDadosRelogio(1), Erro);
  // Three attempts of 200 ms, each with at most the incomplete-frame bound.
  EXPECT_LT(took, 5s);
}

// The dice are seeded: the same seed gives the same misbehaviours, and the
// host gets every reply through those it can ride out.
TEST_F(Misbehaving, KnobsAreSeededAndReproducible) {
  auto run = [&](uint32_t seed) {
    start({}, [seed](vornsim::Faults& f) {
      f.seed = seed;
      f.strayByte = 0.3;
      f.bogusLength = 0.3;
      f.echo = 0;
    });
    for (int i = 0; i < 40; ++i) {
      c->baSolicitaStatus(1);
      EXPECT_EQ(c->chegaramDadosRelogio(1), OK) << "command " << i;
      EXPECT_EQ(c->lastExchange().attempts, 1) << "command " << i;
    }
    // A misbehaviour is counted once its delivery has finished, which can be
    // just after the host has the reply: stop the line first, so that the
    // count of the last one is in.
    c.reset();
    sim->stop();
    auto k = sim->counters();
    TearDown();
    return std::pair{k.strayBytes, k.bogusLengths};
  };
  auto a = run(7), b = run(7), other = run(8);
  EXPECT_EQ(a, b);
  EXPECT_GT(a.first + a.second, 0u);
  EXPECT_NE(a, other) << "another seed, other dice";
}

TEST(MisbehavingAddresses, Parse) {
  EXPECT_EQ(vornsim::parseMisbehavingAddresses("7=late,8=echo"),
            (std::map<int, std::string>{{7, "late"}, {8, "echo"}}));
  EXPECT_TRUE(vornsim::parseMisbehavingAddresses("").empty());
  for (const char* bad : {"7", "=late", "33=late", "7=lat", "7=late,", "-1=echo", "x=echo"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(vornsim::parseMisbehavingAddresses(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vorn
