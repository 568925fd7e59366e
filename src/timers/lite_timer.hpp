#pragma once
// Lightweight millisecond timers raised on the owning thread (CLiteTimer), and
// the per-thread registry that routes platform expiries to them.
//
// No timer operation ever fails towards its caller: every failure inside is
// dropped, and the operation returns with whatever state it had reached.

#include <cstdint>
#include <functional>
#include <memory>

namespace vorn::timers {

class Registry;
class CLiteTimer;
namespace timerRegistry {
void StopTimer(CLiteTimer& timer) noexcept;
}

class CLiteTimer : public std::enable_shared_from_this<CLiteTimer> {
 public:
  // Timers are shared so that an expiry can hold its timer alive while the
  // handler runs, even if the handler releases the owner's reference.
  static std::shared_ptr<CLiteTimer> create();
  ~CLiteTimer();
  CLiteTimer(const CLiteTimer&) = delete;
  CLiteTimer& operator=(const CLiteTimer&) = delete;

  bool Enabled() const noexcept;
  // true starts a stopped timer (a running one goes on, not restarted);
  // false stops it.
  void Enabled(bool blnEnabled) noexcept;
  int32_t Interval() const noexcept { return interval_; }
  // Stores the period; restarts a running timer from zero; 0 or less stops.
  void Interval(int32_t lngInterval) noexcept;

  // The Timer event: raised once per expiry while running.
  std::function<void()> Timer;

  // Called by the registry: raise Timer if the identifier is this timer's.
  void TimerCallBack(int32_t id) noexcept;
  int32_t TimerId() const noexcept { return timerId_; }

 private:
  friend class Registry;
  friend void timerRegistry::StopTimer(CLiteTimer& timer) noexcept;
  CLiteTimer() = default;
  int32_t interval_ = 1000;
  int32_t timerId_ = 0;
  // The registry this timer is entered in while it runs. Holding it keeps the
  // registry, and the thread context under it, alive for as long as any timer
  // of the thread runs, whatever order the thread's objects go in at exit.
  std::shared_ptr<Registry> registry_;
};

// The registry of the calling thread.
namespace timerRegistry {
int32_t StartTimer(CLiteTimer& timer, int32_t interval, int32_t current) noexcept;
void StopTimer(CLiteTimer& timer) noexcept;
bool TimerRunning(int32_t id) noexcept;
// For tests: whether the thread holds a registry, and how many entries.
bool exists() noexcept;
std::size_t entries() noexcept;
}  // namespace timerRegistry

}  // namespace vorn::timers
