#include "tracing_device.hpp"

#include <chrono>
#include <ctime>
#include <ostream>

#include "support/wire.hpp"

namespace vornctl {

void TracingDevice::writeLine(const char* direction, const std::string& text) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  char m[8];
  std::snprintf(m, sizeof m, ".%03d", static_cast<int>(ms));
  out_ << b << m << " " << direction << " " << text << std::endl;
}

void TracingDevice::setModemLine(vorn::ModemLine line, bool on) {
  writeLine(line == vorn::ModemLine::DTR ? "DTR" : "RTS", on ? "on" : "off");
  inner_->setModemLine(line, on);
}

void TracingDevice::setRs485(const vorn::Rs485Settings& s) {
  writeLine("RS485", s.enabled ? "on, delays " + std::to_string(s.delayBeforeSendMs) + "/" +
                                     std::to_string(s.delayAfterSendMs) + " ms"
                               : std::string("off"));
  inner_->setRs485(s);
}

void TracingDevice::write(std::string_view bytes) {
  writeLine(">", vorn::wire::toHex(bytes, mask_));
  inner_->write(bytes);
}

void TracingDevice::onReceive(ReceiveHandler handler) {
  inner_->onReceive([this, handler = std::move(handler)](std::string_view bytes) {
    writeLine("<", vorn::wire::toHex(bytes));
    if (handler) handler(bytes);
  });
}

}  // namespace vornctl
