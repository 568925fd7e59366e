#pragma once
// The thread timer service: periodic millisecond timers whose expiries are
// delivered through the owning thread's event loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace asio {
class io_context;
}

namespace vorn::platform {

// Message number handed to the expiry procedure for a timer expiry.
inline constexpr uint32_t TimerMessage = 275;

using TimerProc = void (*)(uint32_t message, int32_t id);

class TimerService {
 public:
  using Expiry = std::function<void(uint32_t message, int32_t id)>;
  explicit TimerService(asio::io_context& context) : context_(context) {}
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Creates a periodic timer. Returns its identifier, nonzero and unique among
  // the live timers of this service, or 0 when none was made.
  int32_t set(int32_t intervalMs, Expiry expiry);
  // Destroys a timer; false when no such timer lives.
  bool kill(int32_t id);

  struct Timer;

 private:
  int32_t newId();
  asio::io_context& context_;
  std::map<int32_t, std::shared_ptr<Timer>> timers_;
  int32_t last_ = 0;
};

// The calling thread's service.
int32_t SetTimer(int32_t intervalMs, TimerProc proc);
bool KillTimer(int32_t id);

}  // namespace vorn::platform
