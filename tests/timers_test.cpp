// Lightweight timers over the thread timer service. Bounds are generous:
// these machines are shared.

#include <gtest/gtest.h>

#include <chrono>

#include <vorn/event_loop.hpp>

#include "platform/timer_service.hpp"
#include "timers/lite_timer.hpp"

namespace vorn::timers {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

void corre(milliseconds d) { EventLoop::current().runFor(d); }

TEST(LiteTimer, NewTimerIsStoppedAndRaisesNothing) {
  auto t = CLiteTimer::criar();
  int eventos = 0;
  t->Timer = [&] { ++eventos; };
  EXPECT_FALSE(t->Enabled());
  EXPECT_EQ(t->Interval(), 1000);
  t->Interval(20);
  corre(100ms);
  EXPECT_EQ(eventos, 0);
  EXPECT_FALSE(t->Enabled());
  EXPECT_EQ(t->Interval(), 20);
}

TEST(LiteTimer, PeriodicUntilStopped) {
  auto t = CLiteTimer::criar();
  int eventos = 0;
  t->Timer = [&] { ++eventos; };
  t->Interval(20);
  t->Enabled(true);
  EXPECT_TRUE(t->Enabled());
  corre(210ms);
  t->Enabled(false);
  EXPECT_GE(eventos, 5);
  EXPECT_LE(eventos, 11);
  int antes = eventos;
  corre(60ms);
  EXPECT_EQ(eventos, antes);
  t->Enabled(false);  // stopping a stopped timer changes nothing
  EXPECT_FALSE(t->Enabled());
}

TEST(LiteTimer, EnablingTwiceDoesNotRestartTheCountdown) {
  auto t = CLiteTimer::criar();
  Clock::time_point disparo{};
  t->Timer = [&] {
    disparo = Clock::now();
    t->Enabled(false);
  };
  t->Interval(150);
  auto inicio = Clock::now();
  t->Enabled(true);
  int32_t id = t->TimerId();
  corre(100ms);
  t->Enabled(true);
  EXPECT_EQ(t->TimerId(), id);
  corre(200ms);
  ASSERT_NE(disparo, Clock::time_point{});
  EXPECT_LT(disparo - inicio, 240ms) << "the second Enabled must not restart the countdown";
}

TEST(LiteTimer, SettingIntervalRestartsARunningTimer) {
  auto t = CLiteTimer::criar();
  Clock::time_point disparo{};
  t->Timer = [&] {
    disparo = Clock::now();
    t->Enabled(false);
  };
  t->Interval(150);
  t->Enabled(true);
  int32_t id = t->TimerId();
  corre(100ms);
  auto reinicio = Clock::now();
  t->Interval(150);  // the same value still restarts
  EXPECT_NE(t->TimerId(), id);
  corre(300ms);
  ASSERT_NE(disparo, Clock::time_point{});
  EXPECT_GE(disparo - reinicio, 140ms);
}

TEST(LiteTimer, ZeroOrNegativeIntervalStops) {
  for (int32_t valor : {0, -5}) {
    auto t = CLiteTimer::criar();
    int eventos = 0;
    t->Timer = [&] { ++eventos; };
    t->Interval(20);
    t->Enabled(true);
    t->Interval(valor);
    EXPECT_FALSE(t->Enabled());
    EXPECT_EQ(t->Interval(), 0);
    t->Enabled(true);  // an interval of 0 does not start
    EXPECT_FALSE(t->Enabled());
    corre(60ms);
    EXPECT_EQ(eventos, 0);
  }
}

TEST(LiteTimer, TwoTimersRaiseOnlyTheirOwnEvents) {
  auto rapido = CLiteTimer::criar();
  auto lento = CLiteTimer::criar();
  int r = 0, l = 0;
  rapido->Timer = [&] { ++r; };
  lento->Timer = [&] { ++l; };
  rapido->Interval(10);
  lento->Interval(100);
  rapido->Enabled(true);
  lento->Enabled(true);
  corre(250ms);
  rapido->Enabled(false);
  lento->Enabled(false);
  EXPECT_GE(r, 8);
  EXPECT_GE(l, 1);
  EXPECT_LE(l, 3);
  EXPECT_GT(r, 3 * l);
}

TEST(LiteTimer, StoppedOrDestroyedInsideItsHandler) {
  auto t = CLiteTimer::criar();
  int eventos = 0;
  t->Timer = [&] {
    ++eventos;
    t->Enabled(false);
  };
  t->Interval(5);
  t->Enabled(true);
  corre(80ms);
  EXPECT_EQ(eventos, 1);

  // The handler drops the owner's reference: the timer lives until the
  // handler returns, then goes, taking its registry entry with it.
  auto dono = CLiteTimer::criar();
  std::weak_ptr<CLiteTimer> fraco = dono;
  int vezes = 0;
  dono->Timer = [&] {
    ++vezes;
    dono.reset();
  };
  dono->Interval(5);
  dono->Enabled(true);
  corre(80ms);
  EXPECT_EQ(vezes, 1);
  EXPECT_TRUE(fraco.expired());
  EXPECT_FALSE(registro::Existe());
}

TEST(LiteTimer, HandlerThatStartsAndStopsOthersDuringTheWalk) {
  auto a = CLiteTimer::criar();
  auto b = CLiteTimer::criar();
  auto c = CLiteTimer::criar();
  int ea = 0, eb = 0, ec = 0;
  a->Timer = [&] {
    ++ea;
    b.reset();           // destroyed while the walk is on
    c->Enabled(true);    // started while the walk is on
    a->Enabled(false);
  };
  b->Timer = [&] { ++eb; };
  c->Timer = [&] {
    ++ec;
    c->Enabled(false);
  };
  a->Interval(10);
  b->Interval(10);
  c->Interval(20);
  a->Enabled(true);
  b->Enabled(true);
  corre(100ms);
  EXPECT_EQ(ea, 1);
  EXPECT_LE(eb, 1);
  EXPECT_EQ(ec, 1);
}

TEST(LiteTimer, RegistryIsReleasedWithItsLastEntryAndMadeAgain) {
  auto t = CLiteTimer::criar();
  t->Interval(50);
  t->Enabled(true);
  EXPECT_TRUE(registro::Existe());
  EXPECT_EQ(registro::Entradas(), 1u);
  t->Enabled(false);
  EXPECT_FALSE(registro::Existe());
  t->Enabled(true);
  EXPECT_TRUE(registro::Existe());
  t.reset();  // destruction stops the timer
  EXPECT_FALSE(registro::Existe());
}

TEST(LiteTimer, HandlerFailureIsDropped) {
  auto t = CLiteTimer::criar();
  int eventos = 0;
  t->Timer = [&] {
    if (++eventos == 1) throw std::runtime_error("boom");
    t->Enabled(false);
  };
  t->Interval(10);
  t->Enabled(true);
  EXPECT_NO_THROW(corre(100ms));
  EXPECT_EQ(eventos, 2);  // still running after the failure
}

TEST(TimerService, IdentifiersAreUniqueAndNonzero) {
  auto proc = +[](uint32_t, int32_t) {};
  int32_t a = platform::SetTimer(1000, proc);
  int32_t b = platform::SetTimer(1000, proc);
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(platform::SetTimer(0, proc), 0);
  EXPECT_TRUE(platform::KillTimer(a));
  EXPECT_FALSE(platform::KillTimer(a));
  EXPECT_TRUE(platform::KillTimer(b));
}

TEST(TimerService, PeriodDoesNotDrift) {
  static std::vector<Clock::time_point> disparos;
  disparos.clear();
  auto inicio = Clock::now();
  int32_t id = platform::SetTimer(20, +[](uint32_t, int32_t) { disparos.push_back(Clock::now()); });
  while (disparos.size() < 25 && Clock::now() - inicio < 5s) EventLoop::current().runOne();
  platform::KillTimer(id);
  ASSERT_EQ(disparos.size(), 25u);
  // Each expiry stays on the 20 ms grid, so the 25th lands near 500 ms even
  // though each single wait has its own latency.
  auto vigesimoQuinto = disparos[24] - inicio;
  EXPECT_GE(vigesimoQuinto, 500ms);
  EXPECT_LT(vigesimoQuinto, 1000ms);
}

}  // namespace
}  // namespace vorn::timers
