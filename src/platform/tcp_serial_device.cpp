// Serial lines behind a device server: raw TCP, or Telnet with the
// COM-PORT-OPTION. Every wait runs the thread's event loop: connecting,
// negotiating, writing and draining never block the thread.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <vorn/error.hpp>
#include <vorn/serial_device.hpp>

#include "platform/asio_loop.hpp"
#include "platform/device_url.hpp"
#include "platform/network_serial_device.hpp"
#include "platform/rfc2217.hpp"
#include "platform/serial_settings.hpp"

namespace vorn::platform {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
namespace r = rfc2217;
namespace tn = rfc2217::telnet;

[[noreturn]] void deviceError(int32_t number, const std::string& message) { throw DeviceError(number, message); }

constexpr std::size_t PieceSize = 4096;
// What may wait for the socket. Our frames are a hundred bytes or so and the
// protocol's answers a few: only a server that stopped reading lets this
// much pile up.
constexpr std::size_t MaxOutbox = 256 * 1024;

class TcpSerialDevice final : public SerialDevice {
 public:
  explicit TcpSerialDevice(NetworkTimeouts timeouts) : context_(threadContext()), timeouts_(timeouts) {}
  ~TcpSerialDevice() override { close(); }

  void open(const std::string& path, const std::string& settings) override {
    close();
    auto url = parseDeviceUrl(path);
    if (!url)
      deviceError(errc::InvalidPort, "\"" + path + "\" is no network line (tcp://host:port or rfc2217://host:port)");
    auto c = parseSettings(settings);
    if (!c) deviceError(errc::InvalidSettings, "line settings \"" + settings + "\" cannot be used");
    config_ = *c;
    url_ = *url;
    telnet_ = url_.scheme == DeviceUrl::Scheme::Rfc2217;
    name_ = path;
    try {
      connect();
      if (telnet_) negotiate();
    } catch (...) {
      close();
      throw;
    }
  }

  std::optional<std::chrono::microseconds> probedRoundTrip() const override {
    return socket_ ? roundTrip_ : std::nullopt;
  }

  void close() noexcept override {
    guard_.reset();
    if (!socket_) return;
    asio::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
    outbox_.clear();
    writing_ = false;
    queued_ = written_ = 0;
    decoder_.reset();
    replies_.clear();
  }

  bool isOpen() const override { return socket_ != nullptr && ready_; }

  void write(std::string_view bytes) override {
    if (!isOpen()) deviceError(errc::PortClosed, "the port is not open");
    const auto deadline = Clock::now() + wireTime(bytes.size()) + std::chrono::milliseconds(1000);
    std::string wire = telnet_ ? r::escape(bytes) : std::string(bytes);
    if (wire.size() > MaxOutbox)
      deviceError(errc::WriteFailed,
                  std::to_string(wire.size()) + " bytes are more than a network line queues at once");
    const uint64_t target = send(std::move(wire));
    runUntil([&] { return !socket_ || written_ >= target; }, deadline);
    if (!socket_) deviceError(errc::LineLost, lostWhy("the connection to " + name_ + " went away while writing"));
    if (written_ < target)
      deviceError(errc::WriteFailed, "the device server took not the whole frame within the time allowed");
    auto now = Clock::now();
    if (endOfTransmission_ < now) endOfTransmission_ = now;
    endOfTransmission_ += wireTime(bytes.size());
  }

  // No output queue of the server's is visible: the wire time of what was
  // sent stands for it.
  void drain() override {
    if (!isOpen()) return;
    const auto until = endOfTransmission_;
    runUntil([] { return false; }, until);
  }

  void discardInput() override {
    if (!isOpen()) return;
    // What the socket holds already arrived before now; what the server
    // still buffers is purged there.
    asio::error_code ec;
    std::size_t n = socket_->available(ec);
    while (!ec && n > 0) {
      char piece[PieceSize];
      std::size_t got = socket_->read_some(asio::buffer(piece, std::min(n, sizeof piece)), ec);
      if (ec) break;
      if (telnet_) take(std::string_view(piece, got), false);
      if (!socket_) return;  // our answers to it found the line lost
      n = socket_->available(ec);
    }
    if (telnet_ && comPort_) send(r::purgeData(r::PurgeReceive));
  }

  void setModemLine(ModemLine line, bool on) override {
    (line == ModemLine::DTR ? dtr_ : rts_) = on;
    if (isOpen()) applyModemLine(line, on);
  }

  void onReceive(ReceiveHandler handler) override { onReceive_ = std::move(handler); }
  void onLineLost(LineLostHandler handler) override { onLineLost_ = std::move(handler); }

 private:
  Clock::duration wireTime(std::size_t bytes) const { return platform::wireTime(config_, bytes); }

  // Runs the loop until `done` or `deadline`; true if done.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    if (done()) return true;
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer t(context_->context);
    t.expires_at(deadline);
    t.async_wait([expired](const asio::error_code& ec) {
      if (!ec) *expired = true;
    });
    while (!done() && !*expired) context_->context.run_one();
    t.cancel();
    return done();
  }

  void connect() {
    socket_ = std::make_shared<tcp::socket>(context_->context);
    guard_ = std::make_shared<int>(0);
    ready_ = false;
    lost_.clear();
    options_ = makeOptions();
    comPort_ = comPortRefused_ = false;
    controlSilent_ = false;
    const auto connectStarted = Clock::now();
    const auto deadline = connectStarted + timeouts_.connect;
    auto state = std::make_shared<std::optional<asio::error_code>>();
    auto resolver = std::make_shared<tcp::resolver>(context_->context);
    resolver->async_resolve(url_.host, url_.port,
                            [state, resolver, socket = socket_, guard = std::weak_ptr<int>(guard_)](
                                const asio::error_code& ec, const tcp::resolver::results_type& results) {
                              if (guard.expired()) return;
                              if (ec) {
                                *state = ec;
                                return;
                              }
                              asio::async_connect(
                                  *socket, results,
                                  [state, guard, socket](const asio::error_code& e, const tcp::endpoint&) {
                                    if (!guard.expired()) *state = e;
                                  });
                            });
    if (!runUntil([&] { return state->has_value(); }, deadline)) {
      resolver->cancel();
      deviceError(errc::OpenFailed, "no connection to " + url_.host + ":" + url_.port + " within " +
                                        std::to_string(timeouts_.connect.count()) + " ms");
    }
    if (auto ec = **state) {
      if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
          ec == asio::error::service_not_found)
        deviceError(errc::InvalidPort, "no such host: " + url_.host);
      deviceError(errc::OpenFailed, "cannot connect to " + url_.host + ":" + url_.port + ": " + ec.message());
    }
    // Resolving is local or cached; the handshake is one round trip.
    roundTrip_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - connectStarted);
    asio::error_code ignored;
    socket_->set_option(tcp::no_delay(true), ignored);
    quickAck();
    socket_->set_option(asio::socket_base::keep_alive(true), ignored);
    ready_ = true;
    endOfTransmission_ = Clock::now();
    watch();
  }

  // Agrees on binary data and the COM-PORT-OPTION, then sets the line. A
  // server that does not take the option, or that answers a setting with
  // another value, refuses the line.
  void negotiate() {
    const auto asked = Clock::now();
    send(options_.ask(tn::WILL, tn::ComPort) + options_.ask(tn::WILL, tn::Binary) + options_.ask(tn::DO, tn::Binary) +
         options_.ask(tn::WILL, tn::SuppressGoAhead) + options_.ask(tn::DO, tn::SuppressGoAhead));
    if (!runUntil([&] { return !socket_ || comPort_ || comPortRefused_; }, Clock::now() + timeouts_.answer))
      deviceError(errc::OpenFailed, name_ + " did not take the COM-PORT-OPTION (is it a telnet port with RFC 2217?)");
    if (!socket_) deviceError(errc::OpenFailed, "the connection to " + name_ + " closed while negotiating");
    // The server's answer came through everything between us and it: a
    // truer round trip than the handshake, which a local relay may answer.
    roundTrip_ = std::max(roundTrip_.value_or(std::chrono::microseconds{0}),
                          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked));
    if (comPortRefused_) deviceError(errc::OpenFailed, name_ + " refused the COM-PORT-OPTION");

    auto setting = [&](const std::string& cmd, uint8_t code, const std::string& expected, const char* what) {
      auto answer = request(cmd, code, timeouts_.answer);
      if (!socket_) deviceError(errc::OpenFailed, "the connection to " + name_ + " closed while setting the line");
      if (!answer) deviceError(errc::InvalidSettings, name_ + " did not answer the " + std::string(what) + " setting");
      if (*answer != expected)
        deviceError(errc::InvalidSettings, name_ + " refused the " + std::string(what) + " setting");
    };
    const uint32_t baud = static_cast<uint32_t>(config_.baud);
    const std::string baudValue{static_cast<char>(baud >> 24), static_cast<char>(baud >> 16),
                                static_cast<char>(baud >> 8), static_cast<char>(baud)};
    setting(r::setBaudRate(baud), r::SetBaudRate, baudValue, "baud rate");
    setting(r::setDataSize(config_.dataBits), r::SetDataSize, std::string(1, static_cast<char>(config_.dataBits)),
            "data size");
    setting(*r::setParity(config_.parity), r::SetParity,
            std::string(1, static_cast<char>(r::parityCode(config_.parity))), "parity");
    setting(*r::setStopSize(config_.stopBitsTimes10), r::SetStopSize,
            std::string(1, static_cast<char>(r::stopSizeCode(config_.stopBitsTimes10))), "stop bits");
    if (dtr_) applyModemLine(ModemLine::DTR, *dtr_);
    if (rts_) applyModemLine(ModemLine::RTS, *rts_);
  }

  // Sends a COM-PORT command and waits up to `within` for the server's answer
  // to it: its value, or nothing.
  std::optional<std::string> request(const std::string& cmd, uint8_t code, Clock::duration within) {
    const uint8_t answer = static_cast<uint8_t>(code + r::ServerOffset);
    replies_.erase(answer);
    send(cmd);
    runUntil([&] { return !socket_ || replies_.count(answer); }, Clock::now() + within);
    auto it = replies_.find(answer);
    if (it == replies_.end()) return std::nullopt;
    std::string value = std::move(it->second);
    replies_.erase(it);
    return value;
  }

  void applyModemLine(ModemLine line, bool on) {
    if (!telnet_) return;  // a raw connection has no modem lines to switch
    const bool dtr = line == ModemLine::DTR;
    const uint8_t value = dtr ? (on ? r::DtrOn : r::DtrOff) : (on ? r::RtsOn : r::RtsOff);
    // Some servers never answer (ser2net in front of a pseudo-terminal,
    // which has no modem lines): a short wait, then on, as a local driver
    // without the line is tolerated. An answer with another state is a
    // refusal.
    if (controlSilent_) {
      send(r::setControl(value));
      if (!socket_) deviceError(errc::LineLost, lostWhy("the connection to " + name_ + " went away"));
      return;
    }
    auto answer = request(r::setControl(value), r::SetControl, timeouts_.control);
    if (!answer) controlSilent_ = true;  // such a server stays silent: no more waits
    if (!socket_) deviceError(errc::LineLost, lostWhy("the connection to " + name_ + " went away"));
    if (answer && *answer != std::string(1, static_cast<char>(value)))
      deviceError(errc::LineControlFailed,
                  std::string("the device server refused to switch ") + (dtr ? "DTR" : "RTS") + (on ? " on" : " off"));
  }

  // Queues bytes for the socket; returns the count that must be written for
  // them to have gone. Past MaxOutbox the server has stopped reading: the
  // line is lost, as if it had closed the connection.
  uint64_t send(std::string bytes) {
    if (!socket_ || bytes.empty()) return queued_;
    const uint64_t waiting = queued_ - written_;
    if (waiting + bytes.size() > MaxOutbox) {
      lose("the device server " + name_ + " stopped reading: " + std::to_string(waiting) +
           " bytes are still waiting to be sent");
      return queued_;
    }
    queued_ += bytes.size();
    outbox_.push_back(std::move(bytes));
    if (!writing_) writeNext();
    return queued_;
  }

  void writeNext() {
    if (!socket_ || outbox_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto bytes = std::make_shared<std::string>(std::move(outbox_.front()));
    outbox_.pop_front();
    asio::async_write(*socket_, asio::buffer(*bytes),
                      [this, bytes, guard = std::weak_ptr<int>(guard_)](const asio::error_code& ec, std::size_t n) {
                        if (guard.expired()) return;
                        if (ec) {
                          lose("the connection to " + name_ + " went away: " + ec.message());
                          return;
                        }
                        written_ += n;
                        writeNext();
                      });
  }

  void watch() {
    socket_->async_read_some(asio::buffer(inbox_, sizeof inbox_), [this, guard = std::weak_ptr<int>(guard_)](
                                                                      const asio::error_code& ec, std::size_t n) {
      if (guard.expired()) return;
      if (ec) {
        lose(ec == asio::error::eof ? "the device server " + name_ + " closed the connection"
                                    : "the connection to " + name_ + " went away: " + ec.message());
        return;
      }
      std::weak_ptr<int> g = guard;
      quickAck();
      if (telnet_) take(std::string_view(inbox_, n), true);
      else if (onReceive_) onReceive_(std::string_view(inbox_, n));
      if (!g.expired() && socket_) watch();
    });
  }

  // A server that answers our commands (PURGE-DATA, SET-CONTROL) sends its
  // answer and the reply that follows as two small segments; with Nagle on
  // its side the reply waits for our ACK of the answer, which the kernel
  // would delay by up to 40 ms. Quick ACKs, re-armed after each read (the
  // kernel drops back to delayed ACKs on its own).
  void quickAck() {
    if (!socket_) return;
    int one = 1;
    ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  // Splits what a telnet server sent; hands the data on when `deliver`.
  void take(std::string_view bytes, bool deliver) {
    std::string data;
    std::vector<r::Event> events;
    decoder_.feed(bytes, data, events);
    for (const auto& e : events) {
      if (!socket_) return;  // an answer found the line lost
      handle(e);
    }
    if (deliver && !data.empty() && onReceive_ && socket_) onReceive_(data);
  }

  void handle(const r::Event& e) {
    if (e.kind == r::Event::Kind::Subnegotiation) {
      if (e.option != tn::ComPort || e.payload.empty()) return;
      const auto code = static_cast<uint8_t>(e.payload[0]);
      std::string value = e.payload.substr(1);
      if (code == r::NotifyLineState + r::ServerOffset) lineState_ = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
      else if (code == r::NotifyModemState + r::ServerOffset)
        modemState_ = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
      else replies_[code] = std::move(value);
      return;
    }
    if (std::string answer = options_.receive(e.verb, e.option); !answer.empty()) send(std::move(answer));
    if (e.option == tn::ComPort && e.verb == tn::DO) comPort_ = options_.enabled(true, tn::ComPort);
    if (e.option == tn::ComPort && e.verb == tn::DONT) comPortRefused_ = true;
  }

  void lose(const std::string& why) {
    close();
    lost_ = why;
    if (onLineLost_) onLineLost_(DeviceError(errc::LineLost, why));
  }

  // Why the line was lost, or `otherwise` when that is not known.
  std::string lostWhy(std::string otherwise) const { return lost_.empty() ? otherwise : lost_; }

  // Binary data and no go-aheads both ways, and the COM-PORT-OPTION on ours.
  static r::Options makeOptions() {
    return r::Options({tn::ComPort, tn::Binary, tn::SuppressGoAhead}, {tn::Binary, tn::SuppressGoAhead});
  }

  std::shared_ptr<ThreadContext> context_;
  NetworkTimeouts timeouts_;
  DeviceUrl url_;
  std::string name_;
  bool telnet_ = false;
  termios2::LineSettings config_;
  // Shared with a connect in flight: Asio's connect operation uses the socket
  // object until it completes, even when the device gave up on it first.
  std::shared_ptr<tcp::socket> socket_;
  bool ready_ = false;
  std::shared_ptr<int> guard_;
  char inbox_[PieceSize];
  std::deque<std::string> outbox_;
  bool writing_ = false;
  uint64_t queued_ = 0, written_ = 0;
  r::Decoder decoder_;
  r::Options options_ = makeOptions();
  std::string lost_;  // why the line was lost, for the write it ends
  bool comPort_ = false, comPortRefused_ = false;
  bool controlSilent_ = false;  // the server never answers SET-CONTROL
  std::map<uint8_t, std::string> replies_;
  uint8_t lineState_ = 0, modemState_ = 0;
  std::optional<bool> dtr_, rts_;
  ReceiveHandler onReceive_;
  LineLostHandler onLineLost_;
  Clock::time_point endOfTransmission_{};
  std::optional<std::chrono::microseconds> roundTrip_;
};

}  // namespace

std::unique_ptr<SerialDevice> makeNetworkSerialDevice(NetworkTimeouts timeouts) {
  return std::make_unique<TcpSerialDevice>(timeouts);
}

}  // namespace vorn::platform
