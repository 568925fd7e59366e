#include "support/scripted_terminal.hpp"
#include "support/wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vorn::test {

ScriptedTerminal::ScriptedTerminal(Script script) : script_(std::move(script)) {
  char name[256];
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  path_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Raw on our side too, so that every byte passes unchanged.
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_, TCSANOW, &t);
  if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { run(); });
}

ScriptedTerminal::~ScriptedTerminal() {
  char c = 0;
  (void)!::write(stop_[1], &c, 1);
  thread_.join();
  for (int fd : {master_, slave_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> ScriptedTerminal::frames() {
  std::lock_guard l(mutex_);
  return frames_;
}

void ScriptedTerminal::unplug() {
  char c = 1;
  (void)!::write(stop_[1], &c, 1);
}

// Writes everything unless asked to stop meanwhile: a host that no longer
// reads must not keep this thread, and the fixture's destructor, waiting.
bool ScriptedTerminal::writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd p[2] = {{master_, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents & POLLIN) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    if (!(p[0].revents & POLLOUT)) continue;
    ssize_t n = ::write(master_, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 4096));
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return true;
}

void ScriptedTerminal::run() {
  wire::FrameCutter cutter;
  for (;;) {
    pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents & POLLIN) {
      char c = 0;
      (void)!::read(stop_[0], &c, 1);
      if (c == 1) {
        // Unplugged: both of our ends go, so the host's read sees the hang-up.
        ::close(master_);
        ::close(slave_);
        master_ = slave_ = -1;
      }
      return;
    }
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLHUP | POLLERR)) {
        // No host has the line open yet; wait a little before polling again.
        ::usleep(2000);
      }
      continue;
    }
    char block[512];
    ssize_t n = ::read(master_, block, sizeof block);
    if (n <= 0) continue;
    cutter.feed(std::string_view(block, static_cast<std::size_t>(n)));
    while (auto cut = cutter.next()) {
      const std::string& frame = *cut;
      {
        std::lock_guard l(mutex_);
        frames_.push_back(frame);
      }
      for (const Piece& piece : script_(frame)) {
        if (piece.delayMs > 0) ::usleep(static_cast<useconds_t>(piece.delayMs) * 1000);
        bool stopped = false;
        for (int k = 0; k < piece.times && !stopped; ++k) stopped = !writeAll(piece.bytes);
        if (stopped) break;
      }
    }
  }
}

}  // namespace vorn::test
