#pragma once
// The event loop of a thread. Serial-device events and timer expiries are
// delivered only from these calls, on the thread that owns the loop; a waiting
// command runs the loop itself, so they also arrive inside the command.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <vorn/export.hpp>

namespace vorn {

class VORN_API EventLoop {
 public:
  // The calling thread's loop, created on first use.
  static EventLoop& current();

  // Dispatches at least one event, blocking until one arrives. Never spins:
  // a thread waiting here uses no CPU.
  std::size_t runOne();
  // Dispatches the events that are ready, without blocking.
  std::size_t poll();
  // Runs the loop for the given time (what a host calls between commands so
  // that late bytes and timers are delivered).
  std::size_t runFor(std::chrono::milliseconds duration);
  // Dispatches one event, waiting for it at most the given time; 0 when
  // none came. Work post()ed from another thread is such an event: a host
  // that waits here between commands is woken by it at once.
  std::size_t runOneFor(std::chrono::milliseconds duration);
  // Queues the host's own work on this loop. Any thread may call it while
  // the loop exists; the work runs on the loop's thread.
  void post(std::function<void()> work);

  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  EventLoop();
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn
