/*
 * Runs periodic timers on an asio loop, each known by a positive number. set() stores a timer in
 * the map and arms it; each expiry moves the deadline on, arms the next wait and calls the
 * handler, until kill() or the destructor stops it. The map holds the lasting reference, a pending
 * wait only a weak one. Nothing here locks, so calls belong on the thread that runs the loop.
 */
#include "platform/timer_service.hpp"

#include <asio/steady_timer.hpp>

#include <climits>

#include "platform/asio_loop.hpp"

namespace vorn::platform {

struct TimerService::Timer {
  explicit Timer(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
  std::chrono::milliseconds period{0};
  std::chrono::steady_clock::time_point next;
  Expiry expiry;
  bool alive = true;
};

namespace {

void arm(const std::shared_ptr<TimerService::Timer>& t, int32_t id) {
  t->timer.expires_at(t->next);
  t->timer.async_wait([weak = std::weak_ptr<TimerService::Timer>(t), id](const asio::error_code& ec) {
    auto live = weak.lock();
    if (ec || !live || !live->alive) return;
    // Next expiry on the original grid, so the period does not drift; a
    // thread that was kept from its loop for whole periods gets one expiry,
    // not a burst.
    live->next += live->period;
    auto now = std::chrono::steady_clock::now();
    // With a 100 ms period, a deadline of 1000 handled at 1350 first moves to 1100, already past,
    // so 1450 is used.
    if (live->next <= now) live->next = now + live->period;
    arm(live, id);
    auto expiry = live->expiry;  // the handler may kill this timer
    expiry(TimerMessage, id);
  });
}

}  // namespace

TimerService::~TimerService() {
  for (auto& [id, t] : timers_) {
    t->alive = false;
    t->timer.cancel();
  }
}

int32_t TimerService::newId() {
  for (;;) {
    // Wraps to 1 before the increment could overflow, which keeps 0 free to mean failure.
    last_ = last_ == INT32_MAX ? 1 : last_ + 1;
    if (!timers_.contains(last_)) return last_;
  }
}

int32_t TimerService::set(int32_t intervalMs, Expiry expiry) {
  if (intervalMs < 1 || !expiry) return 0;
  auto t = std::make_shared<Timer>(context_);
  t->period = std::chrono::milliseconds(intervalMs);
  t->next = std::chrono::steady_clock::now() + t->period;
  t->expiry = std::move(expiry);
  int32_t id = newId();
  timers_.emplace(id, t);
  arm(t, id);
  return id;
}

bool TimerService::kill(int32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // cancel() cannot recall a completion already queued as successful; this flag makes it return
  // without calling the handler.
  it->second->alive = false;
  it->second->timer.cancel();
  timers_.erase(it);
  return true;
}

int32_t SetTimer(int32_t intervalMs, TimerProc proc) {
  if (proc == nullptr) return 0;
  return threadContext()->timers.set(intervalMs, proc);
}

bool KillTimer(int32_t id) { return threadContext()->timers.kill(id); }

}  // namespace vorn::platform
