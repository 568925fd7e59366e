/*
 * Gives each thread one Asio context, made on first use, and runs its handlers in the thread that
 * calls the run methods. The EventLoop object and the callers of threadContext hold shares of the
 * same Impl.
 */
#include "platform/asio_loop.hpp"

#include <asio/post.hpp>

namespace vorn {
namespace {

std::shared_ptr<EventLoop::Impl>& threadSlot() {
  thread_local std::shared_ptr<EventLoop::Impl> context = std::make_shared<EventLoop::Impl>();
  return context;
}

}  // namespace

namespace platform {
std::shared_ptr<ThreadContext> threadContext() { return threadSlot(); }
}  // namespace platform

EventLoop::EventLoop() : impl_(threadSlot()) {}
EventLoop::~EventLoop() = default;

EventLoop& EventLoop::current() {
  thread_local std::unique_ptr<EventLoop> loop{new EventLoop()};
  return *loop;
}

// Blocks while nothing is ready, because the work guard keeps the context from running out of
// work.
std::size_t EventLoop::runOne() { return impl_->context.run_one(); }

std::size_t EventLoop::poll() { return impl_->context.poll(); }

std::size_t EventLoop::runFor(std::chrono::milliseconds duration) { return impl_->context.run_for(duration); }

std::size_t EventLoop::runOneFor(std::chrono::milliseconds duration) { return impl_->context.run_one_for(duration); }

void EventLoop::post(std::function<void()> work) { asio::post(impl_->context, std::move(work)); }

}  // namespace vorn
