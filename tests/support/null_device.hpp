#pragma once
// A serial device that is always open and does nothing: the base of the
// devices of benchmarks and fuzzers, which override what they need.

#include <string>

#include <vorn/serial_device.hpp>

namespace vorn::teste {

class NullDevice : public SerialDevice {
 public:
  void CommPort(int16_t) override {}
  void DevicePath(const std::string&) override {}
  void Settings(const std::string&) override {}
  void RThreshold(int16_t) override {}
  void Handshaking(int32_t) override {}
  void InputMode(int32_t) override {}
  void InputLen(int16_t) override {}
  void NullDiscard(bool) override {}
  bool PortOpen() const override { return true; }
  void PortOpen(bool) override {}
  void DTREnable(bool) override {}
  void Output(const std::string&) override {}
  int16_t InBufferCount() const override { return 0; }
  std::string Input() override { return {}; }
  int16_t CommEvent() const override { return comm_event::Received; }
  void OnComm(std::function<void()>) override {}
  void drain() override {}
};

}  // namespace vorn::teste
