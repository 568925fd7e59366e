#pragma once
// One thread per line, owning the line's cVornDll (created on that thread, as
// the library requires): collection rounds, status polls and clock setting,
// reopening the line with back-off when it cannot be opened or is lost.

#include <atomic>
#include <chrono>
#include <thread>

#include "config.hpp"
#include "line_commands.hpp"
#include "registry.hpp"
#include "writer.hpp"

namespace vornd {

class LineWorker {
 public:
  // Records go through `storage`, the store's one writer, which outlives the worker.
  LineWorker(const Config& config, const LineConfig& line, StoreWriter& storage, Registry& registry);
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  void start();
  // Asks the thread to end after the exchange in flight (a pause between
  // rounds or a back-off ends at once); join() waits for it.
  void requestStop() {
    stop_ = true;
    commands_->wake();
  }
  void join();

  // The line's command queue: run by this worker between its exchanges.
  const std::shared_ptr<CommandQueue>& commands() const { return commands_; }

 private:
  // One thread's work, from the first open to the stop (worker.cpp).
  class Run;
  void run();
  bool pause(std::chrono::steady_clock::duration d);  // false when asked to stop
  void waitOnLoop(std::chrono::steady_clock::duration left);

  const Config config_;
  const LineConfig line_;
  StoreWriter& storage_;
  Registry& registry_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::shared_ptr<CommandQueue> commands_;
};

// The next moment after `now` at which the schedule (minutes after local
// midnight) sets the clocks; time_point::max() without a schedule.
std::chrono::system_clock::time_point nextClockSetting(const std::vector<int>& minutes,
                                                       std::chrono::system_clock::time_point now);

}  // namespace vornd
