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

  int32_t start(CLiteTimer& timer, int32_t intervalo) {
    int32_t id = context_->timers.set(intervalo, [weak = weak_from_this()](uint32_t mensagem, int32_t timerId) {
      if (auto r = weak.lock()) r->timerProc(mensagem, timerId);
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

  void timerProc(uint32_t mensagem, int32_t identificador) noexcept {
    if (mensagem != platform::TimerMessage) return;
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
        if (auto alive = e.timer.lock()) alive->TimerCallBack(identificador);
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

namespace registro {

int32_t StartTimer(CLiteTimer& timer, int32_t intervalo, int32_t atual) noexcept {
  try {
    if (atual != 0 || intervalo <= 0) return atual;
    return Registry::ofThisThread()->start(timer, intervalo);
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

bool TimerRunning(int32_t identificador) noexcept { return identificador != 0; }

bool Existe() noexcept { return !Registry::slot().expired(); }
std::size_t Entradas() noexcept {
  auto r = Registry::slot().lock();
  return r ? r->size() : 0;
}

}  // namespace registro

std::shared_ptr<CLiteTimer> CLiteTimer::criar() { return std::shared_ptr<CLiteTimer>(new CLiteTimer()); }

CLiteTimer::~CLiteTimer() {
  // The entry must not outlive the object even if the platform refused to
  // kill its timer.
  try {
    if (timerId_ != 0 && registry_) registry_->stop(*this, true);
  } catch (...) {
  }
}

bool CLiteTimer::Enabled() const noexcept { return registro::TimerRunning(timerId_); }

void CLiteTimer::Enabled(bool blnEnabled) noexcept {
  if (!blnEnabled) {
    registro::StopTimer(*this);
  } else if (timerId_ == 0) {
    timerId_ = registro::StartTimer(*this, interval_, timerId_);
  }
}

void CLiteTimer::Interval(int32_t lngInterval) noexcept {
  if (lngInterval <= 0) {
    interval_ = 0;
    registro::StopTimer(*this);
    return;
  }
  if (timerId_ != 0) {
    registro::StopTimer(*this);
    timerId_ = registro::StartTimer(*this, lngInterval, timerId_);
  }
  interval_ = lngInterval;
}

void CLiteTimer::TimerCallBack(int32_t identificador) noexcept {
  if (identificador != timerId_ || identificador == 0) return;
  try {
    if (Timer) Timer();
  } catch (...) {
    // A handler's failure ends here; the timer stays as the handler left it.
  }
}

}  // namespace vorn::timers
