// The other end of the line goes away in the middle of a command.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>

#include <vorn/cVornDll.hpp>
#include <vorn/event_loop.hpp>

#include "support/error_of.hpp"
#include "support/hex.hpp"
#include "support/scripted_terminal.hpp"

namespace vorn {
namespace {

using namespace std::chrono;

milliseconds cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return duration_cast<milliseconds>(seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                                     microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec));
}

TEST(Unplugged, TheCommandEndsTheNextRaisesAndANewLineWorks) {
  // Set after the terminal's thread has started, read on it: atomic, since
  // the frame that orders the two crosses the kernel, which ThreadSanitizer
  // does not see.
  std::atomic<test::ScriptedTerminal*> t{nullptr};
  test::ScriptedTerminal terminal([&t](const std::string&) -> std::vector<test::Piece> {
    t.load()->unplug();  // unplugged as the frame arrives: no reply ever
    return {};
  });
  t = &terminal;
  cVornDll c;
  ASSERT_TRUE(c.InitComPort(terminal.path(), 9600, "N", 8, "1"));

  auto start = steady_clock::now();
  ASSERT_EQ(test::errorOf<DeviceError>([&] { c.baColetaMantendo(5); }), errc::LineLost)
      << "a line lost during the command must raise from it";
  // One attempt: its time-out, the largest frame at 9600 8N1 (272 ms), slack.
  EXPECT_LT(steady_clock::now() - start, 200ms + 272ms + 500ms) << "the remaining attempts are skipped";
  EXPECT_EQ(c.chegaramDadosRelogio(5), Aguardando);
  EXPECT_FALSE(c.PortOpen());

  // Nothing spins once the line is gone.
  auto before = cpu();
  EventLoop::current().runFor(300ms);
  EXPECT_LT(cpu() - before, 100ms);

  ASSERT_EQ(test::errorOf<DeviceError>([&] { c.baSolicitaStatus(5); }), errc::PortClosed)
      << "a command on the lost line must raise";

  test::ScriptedTerminal fresh([](const std::string& q) -> std::vector<test::Piece> {
    return {{1, test::reply(static_cast<unsigned char>(q[1]) / 16 * 10 + static_cast<unsigned char>(q[1]) % 16, 15)}};
  });
  ASSERT_TRUE(c.InitComPort(fresh.path(), 9600, "N", 8, "1"));
  c.baIniciaBackUp(5);
  EXPECT_EQ(c.chegaramDadosRelogio(5), OK);
  EXPECT_EQ(c.getFuncaoRelogio(5), MensagemOK);
}

}  // namespace
}  // namespace vorn
