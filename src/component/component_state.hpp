#pragma once
// Internal: the state of a cVornDll instance. Everything an exchange needs
// lives here, in the instance: two instances on one thread share nothing but
// the thread's event loop and timer service.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <vorn/cVornDll.hpp>

#include "commands/command_table.hpp"
#include "component/clock_table.hpp"
#include "link/exchange.hpp"
#include "platform/asio_loop.hpp"

namespace vorn {

struct __attribute__((visibility("hidden"))) cVornDll::State {
  explicit State(std::unique_ptr<SerialDevice> device);

  // Raises RuntimeError 8102 unless called on the thread that created the
  // instance.
  void checkThread() const;
  // The line between commands, on its own thread, for a clock of 0..32.
  link::Exchange& idleLine(int32_t Relogio);

  // Opens `path` with the settings; false (and lastOpenError) on failure.
  bool openPort(const std::string& path, int32_t BaudRate, const std::string& Parity, int32_t ByteSize,
                const std::string& StopBit);
  bool refuseOpen(int32_t number, std::string message);
  // The driver's RS-485 mode with the guard times as its delays.
  void applyRs485(bool on);

  // The common shape of every command: the frame is built, the reply
  // time-out an online command sets is set, the frame is sent and its reply
  // awaited, with the kind and attempts of the command's row. Raises
  // RuntimeError 8101 if this instance is already waiting.
  void run(const commands::Command& command, std::string bytes, int32_t clock);

  std::thread::id owner = std::this_thread::get_id();
  std::shared_ptr<platform::ThreadContext> context = platform::threadContext();
  ClockTable clocks;
  // The frame in flight.
  std::string frame;
  // The holiday list, (day, month): 31 places, the first 30 sent.
  std::array<std::pair<int32_t, int32_t>, 31> holidays{};
  int32_t holidayCount = 0;
  OpenError lastOpenError;
  link::Exchange exchange;
};

}  // namespace vorn
