#pragma once
// The terminal's side of a serial line, served on a thread of its own: a new
// pseudo-terminal pair (the host opens the other end) or a descriptor opened
// elsewhere (a serial port). The thread hands on what arrives. A stop ends
// the thread; an unplug closes the line, as an unplugged adapter, and the
// thread waits for the stop. Pauses and writes on the thread give way to
// either, which stays pending for the loop.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::support {

class LineThread {
 public:
  struct Handlers {
    // Bytes as they arrive, in pieces of at most 1 KiB.
    std::function<void(std::string_view)> received;
    // Before each wait, the first included.
    std::function<void()> idle;
    // How long the next wait may last before `idle` runs again; -1: until
    // bytes arrive. Unset: -1.
    std::function<int()> waitMs;
  };

  // std::runtime_error when the stop pipe cannot be made.
  LineThread();
  ~LineThread();
  LineThread(const LineThread&) = delete;
  LineThread& operator=(const LineThread&) = delete;

  // A new pseudo-terminal pair, raw, our end non-blocking; the other end is
  // kept open too, so that the line never reads as hung up while no host has
  // it open. The path the host opens; std::runtime_error on failure.
  std::string openPty();
  // Serves `fd` (set up and non-blocking) instead; the thread owns it.
  void adopt(int fd);
  // Our end; -1 once closed.
  int fd() const { return ours_; }

  void start(Handlers h);
  bool running() const { return thread_.joinable(); }
  // Ends the thread and waits for it.
  void stop();
  // Closes the line: on the thread when it runs, at once otherwise.
  void unplug();

  // On the thread (or before it starts):
  // closes both ends now, as a hang-up in the middle of a reply;
  void closeLine();
  // waits `ms`; false if a stop or an unplug came first;
  bool pause(int ms);
  // waits until `until`, to the microsecond; false as pause();
  bool pauseUntil(std::chrono::steady_clock::time_point until);
  // writes all of `bytes`; false if a stop or an unplug came first or the
  // line failed.
  bool writeAll(std::string_view bytes);

 private:
  void run();

  Handlers handlers_;
  int ours_ = -1;
  int theirs_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vorn::support
