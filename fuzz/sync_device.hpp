#pragma once
// A serial device for fuzzing: it records what is written and answers each
// frame at once, inside Output, so that no command ever waits on a timer.

#include <string>
#include <vector>

#include "support/null_device.hpp"

namespace vorn::fuzz {

class SyncDevice final : public teste::NullDevice {
 public:
  std::vector<std::string> escritas;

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
  void OnComm(std::function<void()> h) override { onComm_ = std::move(h); }

 private:
  std::string entrada_;
  std::function<void()> onComm_;
};

}  // namespace vorn::fuzz
