// A line's options from the configuration, given to its instance, as the
// exchanges on the line show them: terminal 1 is served, 9 is silent.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <vorn/cVornDll.hpp>
#include <vornsim/simulator.hpp>

#include "line_options.hpp"

namespace vornd {
namespace {

TEST(LineOptions, TheLineSettingsReachItsExchanges) {
  vornsim::Config cfg;
  cfg.clocks = {1};
  vornsim::Simulator sim(cfg);
  std::string path = sim.openPty();
  sim.start();
  struct Case {
    std::string name;
    std::function<void(LineConfig&)> set;
    int statusAttempts;  // frames sent to the silent terminal for one status request, or one command
    int replyTimeoutMs;  // what the status request and the deleting collection ran with
    vorn::DirectionControl direction;
  } cases[] = {
      {"defaults", [](LineConfig&) {}, 3, 200, vorn::DirectionControl::Dtr},
      {"attempts and time-out",
       [](LineConfig& l) {
         l.attempts = 2;
         l.reply_timeout_ms = 80;
       },
       2, 80, vorn::DirectionControl::Dtr},
      {"attempts alone", [](LineConfig& l) { l.attempts = 1; }, 1, 200, vorn::DirectionControl::Dtr},
      {"time-out alone", [](LineConfig& l) { l.reply_timeout_ms = 120; }, 3, 120, vorn::DirectionControl::Dtr},
      {"rts, no low latency",
       [](LineConfig& l) {
         l.direction = vorn::DirectionControl::Rts;
         l.low_latency = false;
         l.link_type = 1;
       },
       3, 200, vorn::DirectionControl::Rts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineConfig line;
    line.device = path;
    c.set(line);
    std::thread th([&] {
      vorn::cVornDll dll;
      applyLineOptions(dll, line);
      ASSERT_TRUE(dll.InitComPort(path, 9600, "N", 8, "1"));
      EXPECT_EQ(dll.directionControl(), c.direction);

      dll.baSolicitaStatus(1);
      EXPECT_EQ(dll.chegaramDadosRelogio(1), vorn::OK) << "a served terminal answers with these settings";

      dll.baSolicitaStatus(9);
      EXPECT_NE(dll.chegaramDadosRelogio(9), vorn::OK);
      EXPECT_EQ(dll.lastExchange().attempts, c.statusAttempts);
      EXPECT_EQ(dll.lastExchange().replyTimeoutMs, c.replyTimeoutMs);

      dll.baAtualizaData(9);
      EXPECT_EQ(dll.lastExchange().attempts, c.statusAttempts) << "a command's attempts";

      dll.baColetaEliminando(9);
      EXPECT_EQ(dll.lastExchange().attempts, 1) << "a deleting request is never sent twice";
      EXPECT_EQ(dll.lastExchange().replyTimeoutMs, c.replyTimeoutMs);
      dll.ClosePort();
    });
    th.join();
  }
}

}  // namespace
}  // namespace vornd
