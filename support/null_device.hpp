#pragma once
// A serial device that is always open and does nothing: the base of the
// devices of benchmarks and fuzzers, which override what they need.

#include <string>

#include <vorn/serial_device.hpp>

namespace vorn::test {

class NullDevice : public SerialDevice {
 public:
  void open(const std::string&, const std::string&) override {}
  void close() noexcept override {}
  bool isOpen() const override { return true; }
  void write(std::string_view) override {}
  void drain() override {}
  void discardInput() override {}
  void setModemLine(ModemLine, bool) override {}
  void setRs485(const Rs485Settings&) override {}
  void onReceive(ReceiveHandler h) override { receive = std::move(h); }
  void onLineLost(LineLostHandler) override {}

  // Hands bytes to the instance as the line would.
  void deliver(std::string_view bytes) {
    if (receive) receive(bytes);
  }
  ReceiveHandler receive;
};

}  // namespace vorn::test
