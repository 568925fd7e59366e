// The POSIX serial device. Every system call of the serial line is here.

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <vorn/error.hpp>
#include <vorn/serial_device.hpp>

#include "platform/asio_loop.hpp"
#include "platform/lock_owner.hpp"
#include "platform/serial_settings.hpp"
#include "platform/termios2.hpp"
#include "protocol/frame.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void deviceError(int32_t number, const std::string& message) { throw DeviceError(number, message); }

std::string describe(int e) { return std::strerror(e); }

// No such modem line on this device (a pseudo-terminal, some adapters).
bool noModemLine(int e) { return e == ENOTTY || e == EINVAL; }

// One read hands the exchange at most this much; the loop services its timers
// between pieces, so a flood can neither grow memory nor starve a time-out.
constexpr std::size_t PieceSize = 4096;

// Takes the port exclusively, feeds what arrives to the receive handler through the thread's loop,
// and gives the driver its old settings back on close. write and drain wait by running that same
// loop, so other handlers run inside them and may close this port; fd_ is therefore tested again
// after a wait.
class PosixSerialDevice final : public SerialDevice {
 public:
  PosixSerialDevice() : context_(platform::threadContext()) {}
  ~PosixSerialDevice() override { close(); }

  void open(const std::string& path, const std::string& settings) override {
    // Done before config_ and path_ change. Settings that cannot be used therefore leave the
    // device closed, not on its former port.
    close();
    if (path.empty()) deviceError(errc::InvalidPort, "empty device path");
    auto c = platform::parseSettings(settings);
    if (!c) deviceError(errc::InvalidSettings, "line settings \"" + settings + "\" cannot be used");
    config_ = *c;
    path_ = path;
    openPath();
  }

  void close() noexcept override {
    // Expires the weak copies held by read handlers already queued, which then return without
    // touching this object.
    guard_.reset();
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (descriptor_) {
      asio::error_code ignored;
      descriptor_->cancel(ignored);
      // release hands the descriptor back without closing it; the calls below still need fd.
      descriptor_->release();
      descriptor_.reset();
    }
    // Unsent output is dropped so that close never waits on it.
    ::tcflush(fd, TCIOFLUSH);
    if (rs485Saved_) {
      ::ioctl(fd, TIOCSRS485, &*rs485Saved_);
      rs485Saved_.reset();
    }
    if (serialSaved_) {
      ::ioctl(fd, TIOCSSERIAL, &*serialSaved_);
      serialSaved_.reset();
    }
    lowLatencyNow_.reset();
    // The settings go back while the lock is still held, so they cannot overwrite those of the
    // next program to take the port.
    platform::termios2::restore(fd, saved_);
    ::close(fd);
  }

  bool isOpen() const override { return fd_ >= 0; }

  // Hands all the bytes to the driver or throws. On return they may still be on their way out;
  // drain waits for that, by the end time kept here.
  void write(std::string_view bytes) override {
    if (fd_ < 0) deviceError(errc::PortClosed, "the port is not open");
    // A line that takes nothing for this long is not going to: a peer that
    // does not read, or flow control that never releases.
    const auto deadline = Clock::now() + wireTime(bytes.size()) + std::chrono::milliseconds(1000);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The descriptor is non-blocking, so a full driver buffer shows up as EAGAIN. The deadline
        // covers the whole write and is not renewed when some bytes get through.
        if (!waitWritable(deadline))
          deviceError(errc::WriteFailed, "the line took " + std::to_string(sent) + " of " +
                                             std::to_string(bytes.size()) + " bytes and no more");
        continue;
      }
      // A write that returns 0 sets no errno; EIO stands in for it and leads to the lost-line
      // branch.
      int e = n < 0 ? errno : EIO;
      if (e == EIO || e == ENXIO || e == ENODEV) {
        // The caller learns of the loss from the exception; onLineLost_ is not called on this
        // path.
        close();
        deviceError(errc::LineLost, "the line went away while writing: " + describe(e));
      }
      deviceError(errc::WriteFailed, "writing to the port failed: " + describe(e));
    }
    auto now = Clock::now();
    if (endOfTransmission_ < now) endOfTransmission_ = now;
    endOfTransmission_ += wireTime(bytes.size());
  }

  void drain() override {
    if (fd_ < 0) return;
    // No new wait starts past this limit, so a driver whose output count never falls, as under
    // flow control, cannot hold the caller for ever.
    auto limit =
        std::max(endOfTransmission_, Clock::now()) + std::chrono::milliseconds(100) + wireTime(protocol::LargestFrame);
    // First the computed wire time, then whatever the driver still holds.
    waitUntil(endOfTransmission_);
    while (fd_ >= 0 && Clock::now() < limit) {
      int pending = 0;
      // A driver that cannot report its output queue leaves the computed time as the only wait.
      if (::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending <= 0) break;
      waitUntil(Clock::now() + wireTime(static_cast<std::size_t>(pending)) + std::chrono::milliseconds(1));
    }
  }

  void discardInput() override {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
  }

  // The wish is kept even while the port is closed; openPath applies it at the next opening.
  void setModemLine(ModemLine line, bool on) override {
    (line == ModemLine::DTR ? dtr_ : rts_) = on;
    if (fd_ >= 0) applyModemLine(line, on);
  }

  // Unlike the modem lines, this needs an open port and is not remembered: close puts the driver's
  // former mode back and openPath does not ask for ours again.
  void setRs485(const Rs485Settings& s) override {
    if (fd_ < 0) deviceError(errc::PortClosed, "the port is not open");
    serial_rs485 now{};
    if (::ioctl(fd_, TIOCGRS485, &now) != 0) {
      // Switching off a mode the driver does not have is already done.
      if (!s.enabled) return;
      deviceError(errc::LineControlFailed, "the driver of " + path_ + " has no RS-485 mode (" + describe(errno) +
                                               "); use DTR or RTS direction control");
    }
    // Only the first call saves; a later one would record our own change as the driver's state.
    if (!rs485Saved_) rs485Saved_ = now;
    serial_rs485 want = now;
    if (s.enabled) {
      want.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      // RTS falls after sending, and the receiver is off meanwhile, so our own frame does not come
      // back as input.
      want.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
      // Without the clamp a delay of -1 would become 4294967295 in the unsigned field.
      want.delay_rts_before_send = static_cast<uint32_t>(std::max(0, s.delayBeforeSendMs));
      want.delay_rts_after_send = static_cast<uint32_t>(std::max(0, s.delayAfterSendMs));
    } else {
      want.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED);
    }
    if (::ioctl(fd_, TIOCSRS485, &want) != 0)
      deviceError(errc::LineControlFailed, "the driver of " + path_ + " refused RS-485 mode: " + describe(errno));
  }

  void setLowLatency(bool on) override {
    lowLatency_ = on;
    if (fd_ >= 0) applyLowLatency(fd_);
  }
  std::optional<bool> lowLatency() const override { return lowLatencyNow_; }

  void onReceive(ReceiveHandler handler) override { onReceive_ = std::move(handler); }
  void onLineLost(LineLostHandler handler) override { onLineLost_ = std::move(handler); }

 private:
  Clock::duration wireTime(std::size_t bytes) const { return platform::wireTime(config_, bytes); }

  // Runs the loop until `when`.
  void waitUntil(Clock::time_point when) {
    if (Clock::now() >= when) return;
    // Shared with the handler, which can run after this function has been left: if another handler
    // throws out of run_one, the timer's cancelled wait is still delivered later.
    auto done = std::make_shared<bool>(false);
    asio::steady_timer t(context_->context);
    t.expires_at(when);
    t.async_wait([done](const asio::error_code&) { *done = true; });
    while (!*done) context_->context.run_one();
  }

  // Runs the loop until the port takes bytes again or `deadline` passes.
  bool waitWritable(Clock::time_point deadline) {
    if (!descriptor_) return false;
    // Whichever wait loses has its handler run after this function returns, so the state cannot
    // live on the stack.
    auto state = std::make_shared<int>(0);  // 1 writable, 2 deadline
    asio::steady_timer t(context_->context);
    t.expires_at(deadline);
    t.async_wait([state](const asio::error_code& ec) {
      if (!ec && *state == 0) *state = 2;
    });
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_write, [state](const asio::error_code& ec) {
      // A wait cancelled by close ends as 2, the same as a deadline: not writable.
      if (*state == 0) *state = ec ? 2 : 1;
    });
    while (*state == 0 && fd_ >= 0) context_->context.run_one();
    t.cancel();
    return *state == 1 && fd_ >= 0;
  }

  void openPath() {
    int fd;
    do {
      // O_NONBLOCK keeps open from waiting for a carrier. O_NOCTTY keeps the port from becoming
      // the controlling terminal. O_CLOEXEC keeps programs started later from inheriting the
      // descriptor, and the lock with it.
      fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int e = errno;
      if (e == EBUSY) deviceError(errc::PortBusy, platform::busyMessage(path_));
      if (e == ENOENT || e == ENODEV || e == ENXIO) deviceError(errc::InvalidPort, path_ + " does not exist");
      if (e == EACCES || e == EPERM)
        deviceError(errc::PermissionDenied, "no permission to open " + path_ +
                                                " (serial ports usually belong to the dialout group: "
                                                "sudo usermod -aG dialout $USER, then log in again)");
      deviceError(errc::OpenFailed, "cannot open " + path_ + ": " + describe(e));
    }
    // Until fd_ is set, close() does not know this descriptor, so a failure has to close it here.
    // Callers build the message first, while errno is still that of the failed call.
    auto failOpening = [&](int32_t number, const std::string& msg) {
      ::close(fd);
      deviceError(number, msg);
    };
    if (!::isatty(fd)) failOpening(errc::NotSerialDevice, path_ + " is not a serial device");
    // flock binds root as well, which TIOCEXCL does not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) failOpening(errc::PortBusy, platform::busyMessage(path_));
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)
      failOpening(errc::OpenFailed, "cannot take " + path_ + " exclusively: " + describe(errno));
    if (int e = platform::termios2::save(fd, saved_))
      failOpening(errc::OpenFailed, "cannot read the settings of " + path_ + ": " + describe(e));
    if (int e = platform::termios2::apply(fd, config_)) {
      platform::termios2::restore(fd, saved_);
      failOpening(errc::InvalidSettings, "the driver refused the settings: " + describe(e));
    }
    ::tcflush(fd, TCIOFLUSH);
    applyLowLatency(fd);
    // From here close() can undo everything done to the port, which the catch below relies on.
    fd_ = fd;
    endOfTransmission_ = Clock::now();
    try {
      if (dtr_) applyModemLine(ModemLine::DTR, *dtr_);
      if (rts_) applyModemLine(ModemLine::RTS, *rts_);
      descriptor_ = std::make_unique<asio::posix::stream_descriptor>(context_->context, fd_);
    } catch (...) {
      close();
      throw;
    }
    // A new token for each opening, made before watch() copies it. Handlers left from an earlier
    // opening hold an expired one, even if the system hands out the same descriptor number again.
    guard_ = std::make_shared<int>(0);
    watch();
  }

  // Asks for the driver's low-latency mode, or gives it back. Drivers
  // without the serial ioctls (pseudo-terminals, some adapters) and those
  // that refuse (it needs CAP_SYS_ADMIN on some kernels) are left as they are.
  void applyLowLatency(int fd) {
    serial_struct now{};
    if (::ioctl(fd, TIOCGSERIAL, &now) != 0) {
      lowLatencyNow_.reset();
      return;
    }
    // Saved once per opening, so that close gives back the driver's own flags and not ours.
    if (!serialSaved_) serialSaved_ = now;
    // serial_struct's flags are an int; the kernel's flag constants unsigned.
    constexpr int lowLatencyFlag = ASYNC_LOW_LATENCY;
    // Switching the mode off only withdraws our request: a port that had the flag when it was
    // opened keeps it.
    const bool want = lowLatency_ || (serialSaved_->flags & lowLatencyFlag);
    serial_struct changed = now;
    if (want) changed.flags |= lowLatencyFlag;
    else changed.flags &= ~lowLatencyFlag;
    if (changed.flags != now.flags && ::ioctl(fd, TIOCSSERIAL, &changed) != 0) {
      // A refusal is no error; lowLatency() then reports the flag as the driver has it.
      lowLatencyNow_ = (now.flags & lowLatencyFlag) != 0;
      return;
    }
    lowLatencyNow_ = (changed.flags & lowLatencyFlag) != 0;
  }

  void applyModemLine(ModemLine line, bool on) {
    // TIOCMBIS and TIOCMBIC touch only the bits given, so the other modem line keeps its state.
    int bit = line == ModemLine::DTR ? TIOCM_DTR : TIOCM_RTS;
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0 && !noModemLine(errno))
      deviceError(errc::LineControlFailed,
                  std::string("cannot switch ") + (line == ModemLine::DTR ? "DTR" : "RTS") + ": " + describe(errno));
  }

  // Arms a single wait. Reception goes on only because readPiece calls this again after each
  // piece.
  void watch() {
    if (!descriptor_) return;
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this, guard = std::weak_ptr<int>(guard_)](const asio::error_code& ec) {
                              if (ec || guard.expired()) return;
                              readPiece(guard);
                            });
  }

  // One bounded read per readiness event.
  void readPiece(const std::weak_ptr<int>& guard) {
    char piece[PieceSize];
    ssize_t n;
    do {
      n = ::read(fd_, piece, sizeof piece);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      if (onReceive_) onReceive_(std::string_view(piece, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      // Taken before close(), whose system calls can change errno. A read of 0 bytes is a hang-up
      // and sets none, so EIO is used.
      int e = n == 0 ? EIO : errno;
      // The line is gone: stop watching it, so no event storm follows.
      close();
      if (onLineLost_) onLineLost_(DeviceError(errc::LineLost, "the line went away: " + describe(e)));
      return;
    }
    // The receive handler may have closed or reopened the port. After a reopening the guard has
    // expired and openPath has armed a watch of its own, so a second one is not added.
    if (!guard.expired() && fd_ >= 0) watch();
  }

  // Declared before descriptor_ and so destroyed after it: the descriptor needs a live context.
  std::shared_ptr<platform::ThreadContext> context_;
  std::string path_;
  platform::termios2::LineSettings config_;
  platform::termios2::SavedSettings saved_;
  // Empty until setModemLine is called; a line nobody asked for is left as the driver sets it.
  std::optional<bool> dtr_, rts_;
  std::optional<serial_rs485> rs485Saved_;  // what the driver had before we changed it
  std::optional<serial_struct> serialSaved_;
  bool lowLatency_ = true;
  // Empty while the port is closed or when the driver has no serial ioctls.
  std::optional<bool> lowLatencyNow_;
  int fd_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  std::shared_ptr<int> guard_;
  ReceiveHandler onReceive_;
  LineLostHandler onLineLost_;
  // Computed time at which the last byte written leaves the wire; writes extend it and drain waits
  // for it.
  Clock::time_point endOfTransmission_{};
};

}  // namespace

std::unique_ptr<SerialDevice> makePosixSerialDevice() { return std::make_unique<PosixSerialDevice>(); }

}  // namespace vorn
