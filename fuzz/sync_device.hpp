#pragma once
// A serial device for fuzzing: it records what is written and answers each
// frame at once, inside Output, so that no command ever waits on a timer.

#include <string>
#include <vector>

#include <vorn/serial_device.hpp>

namespace vorn::fuzz {

class SyncDevice final : public SerialDevice {
 public:
  std::vector<std::string> escritas;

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
  void Output(const std::string& q) override {
    escritas.push_back(q);
    // Acknowledge from the address byte as sent: a valid reply for 0..99,
    // an invalid one (another address) for 100..159; either ends the wait.
    std::string corpo;
    corpo += q.size() > 1 ? q[1] : '\0';
    corpo += '\x0F';
    corpo += '\0';
    unsigned char x = 0;
    for (char c : corpo) x ^= static_cast<unsigned char>(c);
    entrada_ = "\xFE" + corpo + static_cast<char>(x & 0x7F) + "\xF0";
    if (onComm_) onComm_();
  }
  int16_t InBufferCount() const override { return static_cast<int16_t>(entrada_.size()); }
  std::string Input() override { return std::exchange(entrada_, {}); }
  int16_t CommEvent() const override { return comm_event::Received; }
  void OnComm(std::function<void()> h) override { onComm_ = std::move(h); }
  void drain() override {}

 private:
  std::string entrada_;
  std::function<void()> onComm_;
};

}  // namespace vorn::fuzz
