#pragma once
// A serial device that writes every frame out and in, with a timestamp, as
// hex, to a stream. Bytes of a card password are masked.

#include <iosfwd>
#include <memory>
#include <vector>

#include <vorn/serial_device.hpp>

namespace vornctl {

class TracingDevice final : public vorn::SerialDevice {
 public:
  TracingDevice(std::unique_ptr<vorn::SerialDevice> inner, std::ostream& out) : inner_(std::move(inner)), out_(out) {}

  // Positions of the next frames' bytes to mask (the password and the
  // checksum, which would give its XOR away); empty for none.
  void mascara(std::vector<std::size_t> posicoes) { mascara_ = std::move(posicoes); }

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
  void DTREnable(bool e) override;
  void Output(const std::string& bytes) override;
  int16_t InBufferCount() const override { return inner_->InBufferCount(); }
  std::string Input() override;
  int16_t CommEvent() const override { return inner_->CommEvent(); }
  void OnComm(std::function<void()> h) override { inner_->OnComm(std::move(h)); }
  void drain() override { inner_->drain(); }

 private:
  void linha(const char* sentido, const std::string& texto);
  std::unique_ptr<vorn::SerialDevice> inner_;
  std::ostream& out_;
  std::vector<std::size_t> mascara_;
};

std::string hex(const std::string& bytes, const std::vector<std::size_t>& mascara = {});

}  // namespace vornctl
