// The device a cVornDll uses by default: the backend is chosen at each open
// by the path, a network line for tcp://, socket:// and rfc2217://, the POSIX
// serial device for anything else.

#include <optional>
#include <utility>

#include <vorn/serial_device.hpp>

#include "platform/device_url.hpp"
#include "platform/network_serial_device.hpp"

namespace vorn {
namespace {

// Forwards to one backend at a time and keeps the handlers, modem lines and latency choice itself,
// so that they outlive a change of backend.
class SystemSerialDevice final : public SerialDevice {
 public:
  void open(const std::string& path, const std::string& settings) override {
    // Comes first because the backend may be replaced below; the old line is therefore closed even
    // when the new open fails.
    close();
    const bool network = platform::isNetworkPath(path);
    if (!backend_ || network != network_) {
      backend_ = network ? platform::makeNetworkSerialDevice() : makePosixSerialDevice();
      network_ = network;
      // The lambda looks up onReceive_ at each call, so a handler set or changed later takes
      // effect without wiring the backend again.
      backend_->onReceive([this](std::string_view b) {
        if (onReceive_) onReceive_(b);
      });
      backend_->onLineLost([this](const DeviceError& e) {
        if (onLineLost_) onLineLost_(e);
      });
      // Modem-line settings made while closed carry over to the new backend.
      if (dtr_) backend_->setModemLine(ModemLine::DTR, *dtr_);
      if (rts_) backend_->setModemLine(ModemLine::RTS, *rts_);
      // Passed on unconditionally, as this setting has a default, while a modem line is passed on
      // only once it was set.
      backend_->setLowLatency(lowLatency_);
    }
    backend_->open(path, settings);
  }
  void close() noexcept override {
    if (backend_) backend_->close();
  }
  bool isOpen() const override { return backend_ && backend_->isOpen(); }
  void write(std::string_view bytes) override {
    // Only true before the first open: close() keeps the backend, which then answers for a closed
    // port itself.
    if (!backend_) throw DeviceError(errc::PortClosed, "the port is not open");
    backend_->write(bytes);
  }
  void drain() override {
    if (backend_) backend_->drain();
  }
  void discardInput() override {
    if (backend_) backend_->discardInput();
  }
  void setModemLine(ModemLine line, bool on) override {
    (line == ModemLine::DTR ? dtr_ : rts_) = on;
    if (backend_) backend_->setModemLine(line, on);
  }
  void setRs485(const Rs485Settings& s) override {
    if (!backend_) throw DeviceError(errc::PortClosed, "the port is not open");
    backend_->setRs485(s);
  }
  void setLowLatency(bool on) override {
    lowLatency_ = on;
    if (backend_) backend_->setLowLatency(on);
  }
  std::optional<bool> lowLatency() const override { return backend_ ? backend_->lowLatency() : std::nullopt; }
  std::optional<std::chrono::microseconds> probedRoundTrip() const override {
    return backend_ ? backend_->probedRoundTrip() : std::nullopt;
  }
  void onReceive(ReceiveHandler handler) override { onReceive_ = std::move(handler); }
  void onLineLost(LineLostHandler handler) override { onLineLost_ = std::move(handler); }

 private:
  std::unique_ptr<SerialDevice> backend_;
  bool network_ = false;
  // Empty until setModemLine is called, which keeps "never set" apart from "off".
  std::optional<bool> dtr_, rts_;
  bool lowLatency_ = true;
  ReceiveHandler onReceive_;
  LineLostHandler onLineLost_;
};

}  // namespace

std::unique_ptr<SerialDevice> makeSystemSerialDevice() { return std::make_unique<SystemSerialDevice>(); }

}  // namespace vorn
