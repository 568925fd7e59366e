#include "timers/lite_timer.hpp"

#include <memory>
#include <vector>

#include "platform/asio_loop.hpp"

namespace vorn::timers {

// Entries in order of registration. Created by the first start request of a
// thread and released with its last entry (the running timers hold it).
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  explicit Registry(std::shared_ptr<platform::ThreadContext> context) : context_(std::move(context)) {}

  static std::shared_ptr<Registry> ofThisThread() {
    auto r = slot().lock();
    if (!r) {
      r = std::make_shared<Registry>(platform::threadContext());
      slot() = r;
    }
    return r;
  }
  static std::weak_ptr<Registry>& slot() {
    thread_local std::weak_ptr<Registry> registry;
    return registry;
  }

  int32_t start(CLiteTimer& timer, int32_t interval) {
    int32_t id = context_->timers.set(interval, [weak = weak_from_this()](uint32_t message, int32_t timerId) {
      if (auto r = weak.lock()) r->timerProc(message, timerId);
    });
    if (id == 0) return 0;
    try {
      entries_.push_back({id, timer.weak_from_this()});
    } catch (...) {
      context_->timers.kill(id);
      return 0;
    }
    timer.registry_ = shared_from_this();
    return id;
  }

  // False when the platform refused to kill the timer.
  bool stop(CLiteTimer& timer, bool evenIfRefused) {
    bool killed = context_->timers.kill(timer.timerId_);
    if (!killed && !evenIfRefused) return false;
    std::erase_if(entries_, [&](const Entry& e) { return e.id == timer.timerId_; });
    return killed;
  }

  void timerProc(uint32_t message, int32_t id) noexcept {
    if (message != platform::TimerMessage) return;
    try {
      auto self = shared_from_this();
      // Handlers may start, stop or destroy timers while we walk: walk a copy,
      // and call only timers that are still registered and still alive.
      std::vector<Entry> copy = entries_;
      for (const Entry& e : copy) {
        bool registered = false;
        for (const Entry& now : entries_)
          if (now.id == e.id && !now.timer.owner_before(e.timer) && !e.timer.owner_before(now.timer)) registered = true;
        if (!registered) continue;
        if (auto alive = e.timer.lock()) alive->TimerCallBack(id);
      }
    } catch (...) {
    }
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int32_t id;
    std::weak_ptr<CLiteTimer> timer;  // never keeps a timer alive
  };
  std::shared_ptr<platform::ThreadContext> context_;
  std::vector<Entry> entries_;
};

namespace timerRegistry {

int32_t StartTimer(CLiteTimer& timer, int32_t interval, int32_t current) noexcept {
  try {
    if (current != 0 || interval <= 0) return current;
    return Registry::ofThisThread()->start(timer, interval);
  } catch (...) {
    return 0;
  }
}

void StopTimer(CLiteTimer& timer) noexcept {
  try {
    if (timer.TimerId() == 0 || !timer.registry_) return;
    if (!timer.registry_->stop(timer, false)) return;
    timer.timerId_ = 0;
    timer.registry_.reset();
  } catch (...) {
  }
}

bool TimerRunning(int32_t id) noexcept { return id != 0; }

bool exists() noexcept { return !Registry::slot().expired(); }
std::size_t entries() noexcept {
  auto r = Registry::slot().lock();
  return r ? r->size() : 0;
}

}  // namespace timerRegistry

std::shared_ptr<CLiteTimer> CLiteTimer::create() { return std::shared_ptr<CLiteTimer>(new CLiteTimer()); }

CLiteTimer::~CLiteTimer() {
  // The entry must not outlive the object even if the platform refused to
  // kill its timer.
  try {
    if (timerId_ != 0 && registry_) registry_->stop(*this, true);
  } catch (...) {
  }
}

bool CLiteTimer::Enabled() const noexcept { return timerRegistry::TimerRunning(timerId_); }

void CLiteTimer::Enabled(bool blnEnabled) noexcept {
  if (!blnEnabled) {
    timerRegistry::StopTimer(*this);
  } else if (timerId_ == 0) {
    timerId_ = timerRegistry::StartTimer(*this, interval_, timerId_);
  }
}

void CLiteTimer::Interval(int32_t lngInterval) noexcept {
  if (lngInterval <= 0) {
    interval_ = 0;
    timerRegistry::StopTimer(*this);
    return;
  }
  if (timerId_ != 0) {
    timerRegistry::StopTimer(*this);
    timerId_ = timerRegistry::StartTimer(*this, lngInterval, timerId_);
  }
  interval_ = lngInterval;
}

void CLiteTimer::TimerCallBack(int32_t id) noexcept {
  if (id != timerId_ || id == 0) return;
  try {
    if (Timer) Timer();
  } catch (...) {
    // A handler's failure ends here; the timer stays as the handler left it.
  }
}

}  // namespace vorn::timers
