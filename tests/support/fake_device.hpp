#pragma once
// A scripted serial device: records every write, modem-line change, drain and
// input discard with a timestamp, and delivers received bytes and line loss
// through the event loop, as a real device would.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vorn/serial_device.hpp>

namespace vorn::test {

using Clock = std::chrono::steady_clock;

class FakeDevice final : public SerialDevice {
 public:
  struct Write {
    Clock::time_point at;
    std::string bytes;
  };
  struct ModemChange {
    Clock::time_point at;
    ModemLine line;
    bool on;
  };

  // Called for each frame written, to script the terminal's answer.
  std::function<void(FakeDevice&, const std::string& frame)> onWrite;

  // Delivers bytes as received data after `delayMs`.
  void deliver(const std::string& bytes, int delayMs = 0);
  // The line goes away after `delayMs`: the device closes and says so.
  void loseLine(int delayMs = 0);

  std::vector<Write> writes;
  std::vector<ModemChange> modem;
  std::vector<Clock::time_point> drains;
  int discards = 0;
  std::string settings;
  std::string path;
  int32_t refuseOpen = 0;  // a DeviceError number open() raises
  int drainMs = 0;         // how long drain() takes
  // Writes the line does not take: the next `stalledWrites` raise WriteFailed
  // after `stallMs` spent in the loop.
  int stalledWrites = 0;
  int stallMs = 0;
  // The driver's RS-485 mode: each setting made, and whether the driver has one.
  std::vector<Rs485Settings> rs485;
  bool hasRs485 = true;
  std::vector<bool> lowLatencyRequests;
  // A write that fails part-way: the next `partialWrites` take only the first
  // `partialBytes` of the frame (recorded), then raise `partialError`.
  int partialWrites = 0;
  std::size_t partialBytes = 0;
  int32_t partialError = 0;

  void open(const std::string& path, const std::string& settings) override;
  void close() noexcept override { open_ = false; }
  bool isOpen() const override { return open_; }
  void write(std::string_view bytes) override;
  void drain() override;
  void discardInput() override { discards += 1; }
  void setModemLine(ModemLine line, bool on) override { modem.push_back({Clock::now(), line, on}); }
  void setRs485(const Rs485Settings& s) override;
  void setLowLatency(bool on) override { lowLatencyRequests.push_back(on); }
  void onReceive(ReceiveHandler handler) override { onReceive_ = std::move(handler); }
  void onLineLost(LineLostHandler handler) override { onLineLost_ = std::move(handler); }

  // DTR changes only, in order.
  std::vector<ModemChange> dtr() const;

 private:
  void later(int delayMs, std::function<void()> action);
  void runFor(int ms);
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // pending deliveries die with the device
  bool open_ = false;
  ReceiveHandler onReceive_;
  LineLostHandler onLineLost_;
};

}  // namespace vorn::test
