// Two lines, each on its own thread, at once, each against its own
// simulator: what ThreadSanitizer watches (make tsan), and what no shared
// state may break.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>

namespace vorn {
namespace {

TEST(TwoThreads, TwoLinesAtOnceEachGetTheirOwnReplies) {
  struct Line {
    std::unique_ptr<vornsim::Simulator> sim;
    std::string path;
    int clock;
  };
  Line lines[2];
  for (int i = 0; i < 2; ++i) {
    vornsim::Config cfg;
    lines[i].clock = i == 0 ? 3 : 7;
    cfg.clocks = {lines[i].clock};
    cfg.initialRecords = 60;
    lines[i].sim = std::make_unique<vornsim::Simulator>(cfg);
    lines[i].path = lines[i].sim->openPty();
    lines[i].sim->start();
  }
  std::atomic<int> ready{0};
  int collected[2] = {0, 0}, answered[2] = {0, 0};
  auto work = [&](int i) {
    cVornDll c;  // created on, and used only by, this thread
    if (!c.InitComPort(lines[i].path, 9600, "N", 8, "1")) return;
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    const int clock = lines[i].clock, other = lines[1 - i].clock;
    for (int n = 0; n < 60; ++n) {
      c.baSolicitaStatus(clock);
      if (c.chegaramDadosRelogio(clock) == OK && c.getFuncaoRelogio(clock) == MensagemStatus) answered[i]++;
      c.baColetaEliminando(clock);
      if (c.chegaramDadosRelogio(clock) == OK && c.getFuncaoRelogio(clock) == MensagemTemDados) collected[i]++;
      // Nothing of the other line ever lands in this instance's table.
      if (c.chegaramDadosRelogio(other) != Aguardando) return;
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answered[i], 60) << "line " << i;
    EXPECT_EQ(collected[i], 60) << "line " << i;
    EXPECT_TRUE(lines[i].sim->state()[std::to_string(lines[i].clock)]["records"].empty()) << "line " << i;
  }
}

}  // namespace
}  // namespace vorn
