#pragma once
// Internal: the Asio context behind a thread's EventLoop.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <vorn/event_loop.hpp>

namespace vorn {

struct EventLoop::Impl {
  // One thread only: no locking inside the scheduler.
  asio::io_context context{1};
  // Keeps runOne() blocking while nothing is scheduled.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

namespace platform {
inline asio::io_context& contexto() { return EventLoop::current().impl().context; }
}  // namespace platform

}  // namespace vorn
