#pragma once
// Internal: the Asio context behind a thread's EventLoop, and the thread's
// timer service. Both live in one object that every user holds a share of, so
// that an instance outliving its thread's loop object (one with static
// storage, destroyed after the thread's own objects at exit) still closes its
// port and stops its timers on a live context.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>

#include <vorn/event_loop.hpp>

#include "platform/timer_service.hpp"

namespace vorn {

struct EventLoop::Impl {
  // Run by one thread only, which lets Asio keep the work posted from a
  // handler on a queue of that thread's own. The scheduler still locks:
  // posting from another thread is safe (only the special hints
  // ASIO_CONCURRENCY_HINT_UNSAFE and _UNSAFE_IO turn locking off).
  asio::io_context context{1};
  // Keeps runOne() blocking while nothing is scheduled.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  platform::TimerService timers{context};
};

namespace platform {
using ThreadContext = EventLoop::Impl;
// The calling thread's context, shared.
std::shared_ptr<ThreadContext> threadContext();
inline asio::io_context& context() { return threadContext()->context; }
}  // namespace platform

}  // namespace vorn
