#pragma once
// The POSIX serial device with a count of frames sent. A command retries on
// its own; in a keeping collection a retry may have skipped the record whose
// reply was lost (the terminal moved its pointer when it sent it), so the
// collector must know whether the reply it got came from the first attempt.

#include <memory>

#include <vorn/serial_device.hpp>

namespace vornd {

class CountingDevice : public vorn::SerialDevice {
 public:
  explicit CountingDevice(std::unique_ptr<vorn::SerialDevice> inner, uint64_t* sent)
      : inner_(std::move(inner)), sent_(sent) {}
  void CommPort(int16_t p) override { inner_->CommPort(p); }
  void DevicePath(const std::string& p) override { inner_->DevicePath(p); }
  void Settings(const std::string& s) override { inner_->Settings(s); }
  void RThreshold(int16_t c) override { inner_->RThreshold(c); }
  void Handshaking(int32_t m) override { inner_->Handshaking(m); }
  void InputMode(int32_t m) override { inner_->InputMode(m); }
  void InputLen(int16_t l) override { inner_->InputLen(l); }
  void NullDiscard(bool d) override { inner_->NullDiscard(d); }
  bool PortOpen() const override { return inner_->PortOpen(); }
  void PortOpen(bool o) override { inner_->PortOpen(o); }
  void DTREnable(bool e) override { inner_->DTREnable(e); }
  void Output(const std::string& bytes) override {
    inner_->Output(bytes);
    ++*sent_;
  }
  int16_t InBufferCount() const override { return inner_->InBufferCount(); }
  std::string Input() override { return inner_->Input(); }
  int16_t CommEvent() const override { return inner_->CommEvent(); }
  void OnComm(std::function<void()> h) override { inner_->OnComm(std::move(h)); }
  void drain() override { inner_->drain(); }

 private:
  std::unique_ptr<vorn::SerialDevice> inner_;
  uint64_t* sent_;
};

// A cVornDll on the POSIX device, counting the frames it sends into *sent.
inline std::unique_ptr<vorn::cVornDll> makeCountingDll(uint64_t* sent);

}  // namespace vornd

#include <vorn/cVornDll.hpp>

namespace vornd {
inline std::unique_ptr<vorn::cVornDll> makeCountingDll(uint64_t* sent) {
  return std::make_unique<vorn::cVornDll>(std::make_unique<CountingDevice>(vorn::makePosixSerialDevice(), sent));
}
}  // namespace vornd
