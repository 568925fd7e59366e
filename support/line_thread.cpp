/*
 * Serves one line from a thread of its own: run() polls the line and hands what it reads to
 * handlers_.received. A pipe polled beside the line carries one-byte orders, so stop() and
 * unplug() also cut short a wait in pauseUntil() or writeAll(). Those two leave the byte unread,
 * and run() takes it at its next poll and acts on it.
 */
#include "support/line_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vorn::support {

namespace {

// What the stop pipe carries.
constexpr char Stop = 0, Unplug = 1;

}  // namespace

LineThread::LineThread() {
  if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
}

LineThread::~LineThread() {
  stop();
  closeLine();
  for (int fd : stop_) ::close(fd);
}

std::string LineThread::openPty() {
  char name[256];
  int ours, theirs;
  if (::openpty(&ours, &theirs, name, nullptr, nullptr) != 0) throw std::runtime_error("cannot open a pseudo-terminal");
  // Raw on the far end too, so that every byte passes unchanged.
  termios t{};
  ::tcgetattr(theirs, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(theirs, TCSANOW, &t);
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  // The old line goes only once the new pair is open, so a failed openpty leaves it in use.
  closeLine();
  ours_ = ours;
  theirs_ = theirs;
  return name;
}

void LineThread::adopt(int fd) {
  closeLine();
  ours_ = fd;
}

void LineThread::start(Handlers h) {
  if (running()) return;
  handlers_ = std::move(h);
  thread_ = std::thread([this] { run(); });
}

void LineThread::stop() {
  if (!running()) return;
  (void)!::write(stop_[1], &Stop, 1);
  // Not for a handler to reach: the thread would be joining itself.
  thread_.join();
}

void LineThread::unplug() {
  // A running thread closes the line itself, so that unplugging does not pull a descriptor from
  // under its poll or read.
  if (running()) (void)!::write(stop_[1], &Unplug, 1);
  else closeLine();
}

void LineThread::closeLine() {
  if (theirs_ >= 0) ::close(theirs_);
  if (ours_ >= 0) ::close(ours_);
  // poll ignores a negative descriptor, so run() goes on waiting on the pipe alone, and a second
  // call closes nothing.
  ours_ = theirs_ = -1;
}

bool LineThread::pause(int ms) {
  if (ms <= 0) return true;
  return pauseUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

bool LineThread::pauseUntil(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  for (;;) {
    auto left = duration_cast<nanoseconds>(until - steady_clock::now()).count();
    if (left <= 0) return true;
    // One wait lasts a minute at most: a 90 s pause takes 60 s, then about 30 s.
    left = std::min<long long>(left, 60'000'000'000LL);
    timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd p{stop_[0], POLLIN, 0};
    int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return false;
    if (r < 0 && errno != EINTR) return true;
  }
}

// A host that no longer reads must not keep the thread, and whoever stops
// it, waiting.
bool LineThread::writeAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (ours_ < 0) return false;
    pollfd p[2] = {{ours_, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents & POLLIN) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    if (!(p[0].revents & POLLOUT)) continue;
    ssize_t n = ::write(ours_, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 4096));
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return true;
}

void LineThread::run() {
  for (;;) {
    if (handlers_.idle) handlers_.idle();
    pollfd p[2] = {{ours_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int r = ::poll(p, 2, handlers_.waitMs ? handlers_.waitMs() : -1);
    if (r < 0 && errno == EINTR) continue;
    // The pipe is looked at first, so an order wins over waiting input; if the read fails, c still
    // says Stop and the thread ends.
    if (p[1].revents & POLLIN) {
      char c = Stop;
      (void)!::read(stop_[0], &c, 1);
      if (c != Unplug) return;
      closeLine();
      continue;
    }
    if (ours_ < 0) continue;
    // Input is tested before hang-up, so bytes still queued when the far end closes are read
    // first.
    if (p[0].revents & POLLIN) {
      char block[1024];
      ssize_t n = ::read(ours_, block, sizeof block);
      if (n > 0 && handlers_.received) handlers_.received(std::string_view(block, static_cast<std::size_t>(n)));
    } else if (p[0].revents & (POLLHUP | POLLERR)) {
      // A device no host holds open: wait a little before polling again.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace vorn::support
