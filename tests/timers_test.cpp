// Lightweight timers over the thread timer service. Bounds are generous:
// these machines are shared.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vorn/event_loop.hpp>

#include "platform/timer_service.hpp"
#include "timers/lite_timer.hpp"

namespace vorn::timers {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

void spin(milliseconds d) { EventLoop::current().runFor(d); }

TEST(LiteTimer, NewTimerIsStoppedAndRaisesNothing) {
  auto t = CLiteTimer::create();
  int events = 0;
  t->Timer = [&] { ++events; };
  EXPECT_FALSE(t->Enabled());
  EXPECT_EQ(t->Interval(), 1000);
  t->Interval(20);
  spin(100ms);
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(t->Enabled());
  EXPECT_EQ(t->Interval(), 20);
}

TEST(LiteTimer, PeriodicUntilStopped) {
  auto t = CLiteTimer::create();
  int events = 0;
  t->Timer = [&] { ++events; };
  t->Interval(20);
  t->Enabled(true);
  EXPECT_TRUE(t->Enabled());
  spin(210ms);
  t->Enabled(false);
  EXPECT_GE(events, 5);
  EXPECT_LE(events, 11);
  int before = events;
  spin(60ms);
  EXPECT_EQ(events, before);
  t->Enabled(false);  // stopping a stopped timer changes nothing
  EXPECT_FALSE(t->Enabled());
}

TEST(LiteTimer, EnablingTwiceDoesNotRestartTheCountdown) {
  auto t = CLiteTimer::create();
  Clock::time_point fired{};
  t->Timer = [&] {
    fired = Clock::now();
    t->Enabled(false);
  };
  t->Interval(150);
  auto start = Clock::now();
  t->Enabled(true);
  int32_t id = t->TimerId();
  spin(100ms);
  t->Enabled(true);
  EXPECT_EQ(t->TimerId(), id);
  spin(200ms);
  ASSERT_NE(fired, Clock::time_point{});
  EXPECT_LT(fired - start, 240ms) << "the second Enabled must not restart the countdown";
}

TEST(LiteTimer, SettingIntervalRestartsARunningTimer) {
  auto t = CLiteTimer::create();
  Clock::time_point fired{};
  t->Timer = [&] {
    fired = Clock::now();
    t->Enabled(false);
  };
  t->Interval(150);
  t->Enabled(true);
  int32_t id = t->TimerId();
  spin(100ms);
  auto restarted = Clock::now();
  t->Interval(150);  // the same value still restarts
  EXPECT_NE(t->TimerId(), id);
  spin(300ms);
  ASSERT_NE(fired, Clock::time_point{});
  EXPECT_GE(fired - restarted, 140ms);
}

TEST(LiteTimer, ZeroOrNegativeIntervalStops) {
  for (int32_t value : {0, -5}) {
    auto t = CLiteTimer::create();
    int events = 0;
    t->Timer = [&] { ++events; };
    t->Interval(20);
    t->Enabled(true);
    t->Interval(value);
    EXPECT_FALSE(t->Enabled());
    EXPECT_EQ(t->Interval(), 0);
    t->Enabled(true);  // an interval of 0 does not start
    EXPECT_FALSE(t->Enabled());
    spin(60ms);
    EXPECT_EQ(events, 0);
  }
}

TEST(LiteTimer, TwoTimersRaiseOnlyTheirOwnEvents) {
  auto fast = CLiteTimer::create();
  auto slow = CLiteTimer::create();
  int r = 0, l = 0;
  fast->Timer = [&] { ++r; };
  slow->Timer = [&] { ++l; };
  fast->Interval(10);
  slow->Interval(100);
  fast->Enabled(true);
  slow->Enabled(true);
  spin(250ms);
  fast->Enabled(false);
  slow->Enabled(false);
  EXPECT_GE(r, 8);
  EXPECT_GE(l, 1);
  EXPECT_LE(l, 3);
  EXPECT_GT(r, 3 * l);
}

TEST(LiteTimer, StoppedOrDestroyedInsideItsHandler) {
  auto t = CLiteTimer::create();
  int events = 0;
  t->Timer = [&] {
    ++events;
    t->Enabled(false);
  };
  t->Interval(5);
  t->Enabled(true);
  spin(80ms);
  EXPECT_EQ(events, 1);

  // The handler drops the owner's reference: the timer lives until the
  // handler returns, then goes, taking its registry entry with it.
  auto owner = CLiteTimer::create();
  std::weak_ptr<CLiteTimer> weak = owner;
  int calls = 0;
  owner->Timer = [&] {
    ++calls;
    owner.reset();
  };
  owner->Interval(5);
  owner->Enabled(true);
  spin(80ms);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(timerRegistry::exists());
}

TEST(LiteTimer, HandlerThatStartsAndStopsOthersDuringTheWalk) {
  auto a = CLiteTimer::create();
  auto b = CLiteTimer::create();
  auto c = CLiteTimer::create();
  int ea = 0, eb = 0, ec = 0;
  a->Timer = [&] {
    ++ea;
    b.reset();         // destroyed while the walk is on
    c->Enabled(true);  // started while the walk is on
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
  spin(100ms);
  EXPECT_EQ(ea, 1);
  EXPECT_LE(eb, 1);
  EXPECT_EQ(ec, 1);
}

TEST(LiteTimer, RegistryIsReleasedWithItsLastEntryAndMadeAgain) {
  auto t = CLiteTimer::create();
  t->Interval(50);
  t->Enabled(true);
  EXPECT_TRUE(timerRegistry::exists());
  EXPECT_EQ(timerRegistry::entries(), 1u);
  t->Enabled(false);
  EXPECT_FALSE(timerRegistry::exists());
  t->Enabled(true);
  EXPECT_TRUE(timerRegistry::exists());
  t.reset();  // destruction stops the timer
  EXPECT_FALSE(timerRegistry::exists());
}

TEST(LiteTimer, HandlerFailureIsDropped) {
  auto t = CLiteTimer::create();
  int events = 0;
  t->Timer = [&] {
    if (++events == 1) throw std::runtime_error("boom");
    t->Enabled(false);
  };
  t->Interval(10);
  t->Enabled(true);
  EXPECT_NO_THROW(spin(100ms));
  EXPECT_EQ(events, 2);  // still running after the failure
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
  static std::vector<Clock::time_point> firings;
  firings.clear();
  auto start = Clock::now();
  int32_t id = platform::SetTimer(
      20, +[](uint32_t, int32_t) { firings.push_back(Clock::now()); });
  while (firings.size() < 25 && Clock::now() - start < 5s) EventLoop::current().runOne();
  platform::KillTimer(id);
  ASSERT_EQ(firings.size(), 25u);
  // Each expiry stays on the 20 ms grid, so the 25th lands near 500 ms even
  // though each single wait has its own latency.
  auto twentyFifth = firings[24] - start;
  EXPECT_GE(twentyFifth, 500ms);
  EXPECT_LT(twentyFifth, 1000ms);
}

// runOneFor() ends at the first event, work another thread posted being
// one (run on the loop's thread), and after its time with none.
TEST(EventLoop, RunOneForEndsAtWorkPostedFromAnotherThread) {
  EventLoop& loop = EventLoop::current();
  loop.poll();  // what the timers of the tests before left ready
  auto start = Clock::now();
  EXPECT_EQ(loop.runOneFor(50ms), 0u);
  EXPECT_GE(Clock::now() - start, 50ms);

  const auto here = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread poster([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
  start = Clock::now();
  EXPECT_EQ(loop.runOneFor(60s), 1u);
  EXPECT_LT(Clock::now() - start, 30s);
  poster.join();
  EXPECT_EQ(ranOn, here);
}

}  // namespace
}  // namespace vorn::timers
