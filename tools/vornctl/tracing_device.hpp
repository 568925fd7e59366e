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
  void mask(std::vector<std::size_t> positions) { mask_ = std::move(positions); }

  void open(const std::string& path, const std::string& settings) override { inner_->open(path, settings); }
  void close() noexcept override { inner_->close(); }
  bool isOpen() const override { return inner_->isOpen(); }
  void write(std::string_view bytes) override;
  void drain() override { inner_->drain(); }
  void discardInput() override { inner_->discardInput(); }
  void setModemLine(vorn::ModemLine line, bool on) override;
  void setRs485(const vorn::Rs485Settings& s) override;
  void setLowLatency(bool on) override { inner_->setLowLatency(on); }
  std::optional<bool> lowLatency() const override { return inner_->lowLatency(); }
  std::optional<std::chrono::microseconds> probedRoundTrip() const override { return inner_->probedRoundTrip(); }
  void onReceive(ReceiveHandler handler) override;
  void onLineLost(LineLostHandler handler) override { inner_->onLineLost(std::move(handler)); }

 private:
  void writeLine(const char* direction, const std::string& text);
  std::unique_ptr<vorn::SerialDevice> inner_;
  std::ostream& out_;
  std::vector<std::size_t> mask_;
};

}  // namespace vornctl
