/*
 * Plays a serial device from a test's script: deliveries, line loss, stalls and slow drains all
 * pass through one timer helper on the event loop, so they happen only while that loop runs.
 * Writes are recorded with their time before the script callback sees them, and write failures
 * come from counters the test sets beforehand.
 */
#include "support/fake_device.hpp"

#include <asio/steady_timer.hpp>

#include <memory>

#include <vorn/error.hpp>
#include <vorn/event_loop.hpp>

#include "platform/asio_loop.hpp"

namespace vorn::test {

// The handler owns the timer, which must live until it fires, and holds alive_ only weakly, so an
// action whose device has been destroyed is dropped instead of using a dead `this`.
void FakeDevice::later(int delayMs, std::function<void()> action) {
  auto t = std::make_shared<asio::steady_timer>(platform::context());
  t->expires_after(std::chrono::milliseconds(delayMs));
  t->async_wait([t, alive = std::weak_ptr<int>(alive_), action = std::move(action)](const asio::error_code& ec) {
    if (!ec && !alive.expired()) action();
  });
}

// Waits by turning the loop rather than sleeping, so other timers and deliveries still run during
// a stall or a drain.
void FakeDevice::runFor(int ms) {
  auto done = std::make_shared<bool>(false);
  later(ms, [done] { *done = true; });
  while (!*done) EventLoop::current().runOne();
}

void FakeDevice::deliver(const std::string& bytes, int delayMs) {
  later(delayMs, [this, bytes] {
    // Checked when the bytes fall due, not when they were scheduled: bytes due after a close are
    // lost.
    if (open_ && onReceive_) onReceive_(bytes);
  });
}

void FakeDevice::loseLine(int delayMs) {
  later(delayMs, [this] {
    if (!open_) return;
    // Cleared before the handler runs, so the handler finds the port closed and a second scheduled
    // loss does nothing.
    open_ = false;
    if (onLineLost_) onLineLost_(DeviceError(errc::LineLost, "the line went away"));
  });
}

void FakeDevice::open(const std::string& p, const std::string& s) {
  // A refused open leaves the device closed even if it was open before.
  open_ = false;
  if (refuseOpen != 0) throw DeviceError(refuseOpen, "refused");
  if (s.find("9999") != std::string::npos) throw DeviceError(errc::InvalidSettings, "settings refused");
  path = p;
  settings = s;
  open_ = true;
}

void FakeDevice::write(std::string_view bytes) {
  if (!open_) throw DeviceError(errc::PortClosed, "the port is not open");
  if (stalledWrites > 0) {
    stalledWrites -= 1;
    runFor(stallMs);
    throw DeviceError(errc::WriteFailed, "the line took no more bytes");
  }
  if (partialWrites > 0) {
    partialWrites -= 1;
    writes.push_back({Clock::now(), std::string(bytes.substr(0, partialBytes))});
    throw DeviceError(partialError, "the line failed in the middle of the frame");
  }
  writes.push_back({Clock::now(), std::string(bytes)});
  if (onWrite) onWrite(*this, writes.back().bytes);
}

void FakeDevice::setRs485(const Rs485Settings& s) {
  if (!open_) throw DeviceError(errc::PortClosed, "the port is not open");
  if (s.enabled && !hasRs485) throw DeviceError(errc::LineControlFailed, "no RS-485 mode");
  rs485.push_back(s);
}

void FakeDevice::drain() {
  if (drainMs > 0) runFor(drainMs);
  drains.push_back(Clock::now());
}

std::vector<FakeDevice::ModemChange> FakeDevice::dtr() const {
  std::vector<ModemChange> r;
  for (const auto& m : modem)
    if (m.line == ModemLine::DTR) r.push_back(m);
  return r;
}

}  // namespace vorn::test
