// The line side of the simulator: frames in, replies out, misbehaving on
// request.

#include <vornsim/simulator.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "misbehaviour.hpp"
#include "platform/serial_settings.hpp"
#include "support/line_thread.hpp"
#include "support/wire.hpp"
#include "terminal.hpp"

namespace vornsim {

namespace wire = vorn::wire;

using Clock = std::chrono::steady_clock;

struct Simulator::Impl {
  Config cfg;
  std::map<int, Terminal> terminals;
  mutable std::mutex mutex;
  Counters counters;
  std::vector<Removal> removals;
  std::mt19937 rng;
  Misbehaving misbehaving;
  std::set<std::string_view> notSimulatedSeen;

  wire::FrameReader received;
  Clock::time_point lastByte{};
  // Paced: when the last byte received so far has crossed the wire, and
  // when the line is free again after what we sent.
  Clock::time_point receivedDue{}, sentDue{};
  // The state file: written when something changed, at most once per
  // stateIntervalMs, and when the line's thread stops.
  std::atomic<bool> stateDirty{false};
  Clock::time_point stateWritten{};
  // Last: its thread, which uses the members above, ends first.
  vorn::support::LineThread line;

  explicit Impl(Config c) : cfg(std::move(c)), rng(cfg.faults.seed) {
    for (int r : cfg.clocks) terminals.try_emplace(r, r).first->second.fill(cfg.initialRecords);
  }

  bool roll(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  // What `bytes` characters take on the wire at the line's framing.
  Clock::duration wire(std::size_t bytes) const { return wireTime(cfg, bytes); }

  // Writes `bytes` starting no earlier than `start`: paced, the n-th byte
  // goes out at start + n byte times, in bursts written when their last
  // byte is due; unpaced, at once. False if a stop or an unplug came first.
  bool write(std::string_view bytes, Clock::time_point start) {
    if (!cfg.paced) return line.writeAll(bytes);
    start = std::max(start, sentDue);
    const auto burst = std::max<std::size_t>(1, static_cast<std::size_t>(std::chrono::microseconds(cfg.paceBurstUs) /
                                                                         std::max(wire(1), Clock::duration(1))));
    sentDue = start + wire(bytes.size());
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t n = std::min(burst, bytes.size() - done);
      if (!line.pauseUntil(start + wire(done + n))) return false;
      if (!line.writeAll(bytes.substr(done, n))) return false;
      done += n;
    }
    return true;
  }

  // Pieces, each after its pause; the first starts no earlier than `start`.
  // Paced, a pause runs from the end of the piece before on the wire.
  bool writePieces(const std::vector<std::pair<int, std::string>>& pieces, Clock::time_point start) {
    for (auto& [delay, bytes] : pieces) {
      if (cfg.paced) {
        start = std::max(start, sentDue) + std::chrono::milliseconds(delay);
        if (!line.pauseUntil(start)) return false;
      } else if (!line.pause(delay)) {
        return false;
      }
      if (!write(bytes, start)) return false;
    }
    return true;
  }

  // When a reply to a request that arrived at `arrived` may start: after
  // the terminal's reply delay; waits until then. Nullopt on a stop or an
  // unplug.
  std::optional<Clock::time_point> replyStart(Clock::time_point arrived) {
    if (!cfg.paced) {
      if (!line.pause(cfg.replyDelayMs)) return std::nullopt;
      return Clock::now();
    }
    const auto start = arrived + std::chrono::milliseconds(cfg.replyDelayMs);
    if (!line.pauseUntil(start)) return std::nullopt;
    return start;
  }

  // Sends one reply, with whatever fault the dice choose.
  void sendReply(int address, const Reply& r, const std::string& request, Clock::time_point arrived) {
    std::string q = wire::reply(address, r.function, r.payload);
    if (misbehave(address, r, request, q, arrived)) return;
    bool intact = true, withGarbage = false;
    std::vector<std::pair<int, std::string>> pieces;
    {
      std::lock_guard l(mutex);
      auto& f = cfg.faults;
      if (f.dropNext > 0 || roll(f.drop)) {
        if (f.dropNext > 0) --f.dropNext;
        counters.dropped++;
        intact = false;
        q.clear();
      } else if (roll(f.otherAddress)) {
        counters.fromOtherAddress++;
        intact = false;
        q = wire::reply((address + 1) % 33, r.function, r.payload);
      } else if (roll(f.stopMidFrame)) {
        counters.cutShort++;
        intact = false;
        q.resize(1 + std::uniform_int_distribution<std::size_t>(0, q.size() - 2)(rng));
      } else if (roll(f.corrupt)) {
        counters.corrupted++;
        intact = false;
        auto i = std::uniform_int_distribution<std::size_t>(0, q.size() - 1)(rng);
        int bit = std::uniform_int_distribution<int>(0, 7)(rng);
        q[i] = static_cast<char>(q[i] ^ (1 << bit));
        // The checksum keeps 7 bits: the top bit of a byte it covers goes unseen.
        if (bit == 7 && i >= 1 && i + 2 < q.size()) counters.pastChecksum++;
      }
      if (!q.empty() && roll(f.garbage)) {
        counters.withGarbage++;
        withGarbage = true;
        std::string garbage;
        int n = std::uniform_int_distribution<int>(1, 8)(rng);
        for (int i = 0; i < n; ++i) garbage += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        q = garbage + q;
      }
      if (!q.empty() && q.size() > 2 && roll(f.split)) {
        counters.splitReplies++;
        int parts = std::uniform_int_distribution<int>(2, 4)(rng);
        std::size_t from = 0;
        for (int i = 0; i < parts && from < q.size(); ++i) {
          std::size_t last =
              i == parts - 1 ? q.size() : std::uniform_int_distribution<std::size_t>(from + 1, q.size())(rng);
          pieces.emplace_back(i == 0 ? 0 : std::uniform_int_distribution<int>(5, 30)(rng), q.substr(from, last - from));
          from = last;
        }
      } else if (!q.empty()) {
        pieces.emplace_back(0, q);
      }
      if (intact) counters.replies++;
      if (r.removedRecord) removals.push_back({address, r.removedDigits, intact, withGarbage});
    }
    auto start = replyStart(arrived);
    if (!start) return;
    writePieces(pieces, *start);
  }

  // A misbehaviour on purpose, when one is due: true if it took the reply.
  bool misbehave(int address, const Reply& r, const std::string& request, const std::string& q,
                 Clock::time_point arrived) {
    std::optional<Delivery> d;
    {
      std::lock_guard l(mutex);
      d = misbehaving.plan(cfg.faults, address, request, q);
      if (!d) return false;
      if (d->hostCanTake) counters.replies++;
      if (r.removedRecord) removals.push_back({address, r.removedDigits, d->hostCanTake, false});
    }
    auto start = replyStart(arrived);
    if (!start) return true;
    // A flood is noise at full speed, paced or not.
    bool whole = false;
    if (line.fd() >= 0 && cfg.paced && d->kind != Misbehaviour::Flood) {
      std::vector<std::pair<int, std::string>> pieces;
      for (const auto& p : d->pieces) pieces.emplace_back(p.delayMs, p.bytes);
      whole = writePieces(pieces, *start);
    } else if (line.fd() >= 0) {
      whole = deliver(d->pieces, line);
    }
    if (d->hangUp) line.closeLine();
    std::lock_guard l(mutex);
    if (whole || d->hangUp) Misbehaving::count(counters, d->kind);
    return true;
  }

  // Written beside the file and renamed over it, so that a reader never
  // sees half a state. False if either step failed.
  bool writeState() {
    if (cfg.stateFile.empty()) return true;
    nlohmann::json j = state();
    std::string temporary = cfg.stateFile + ".tmp";
    {
      std::ofstream f(temporary);
      if (!f) return false;
      f << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      f.flush();
      if (!f) return false;
    }
    return std::rename(temporary.c_str(), cfg.stateFile.c_str()) == 0;
  }

  nlohmann::json state() const {
    std::lock_guard l(mutex);
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [e, t] : terminals) j[std::to_string(e)] = t.json();
    return j;
  }

  // Once per row, so that a command added to the table and not yet to the
  // simulator shows, without flooding the output.
  void reportNotSimulated(const vorn::commands::Command& row) {
    std::lock_guard l(mutex);
    counters.notSimulated++;
    if (!notSimulatedSeen.insert(row.method).second) return;
    std::fprintf(stderr, "vorn-sim: %.*s (function 0x%02X) is not simulated: acknowledged\n",
                 static_cast<int>(row.method.size()), row.method.data(), static_cast<unsigned>(row.code));
  }

  // Reads complete frames from what was received and answers each.
  void process() {
    for (;;) {
      // A frame shorter than its length byte: a real terminal gives up on it
      // after a pause and looks for the next start byte.
      auto step = received.next(Clock::now() - lastByte > std::chrono::milliseconds(40));
      if (step.kind == wire::FrameReader::Step::Waiting) return;
      if (step.kind == wire::FrameReader::Step::Rejected) {
        std::lock_guard l(mutex);
        counters.ignored++;
        continue;
      }
      const std::string& q = step.frame;
      // On a real line the frame arrives when its last byte has crossed the
      // wire; a pseudo-terminal delivers it at once. The bytes held past it
      // crossed after it.
      Clock::time_point arrived = Clock::now();
      if (cfg.paced) {
        arrived = receivedDue - wire(received.held());
        if (!line.pauseUntil(arrived)) return;
      }
      const int address = wire::fromBcd(static_cast<uint8_t>(q[1]));
      const int code = static_cast<uint8_t>(q[2]);
      Reply r{};
      bool served = false;
      {
        std::lock_guard l(mutex);
        auto it = terminals.find(address);
        if (it != terminals.end()) {
          served = true;
          counters.frames++;
          r = it->second.handle({address, code, q.substr(4, q.size() - 6)});
        } else {
          counters.ignored++;
        }
      }
      if (served) {
        // A status request changes nothing a dump shows but the clock.
        if (!r.row || r.row->kind != vorn::commands::Kind::Status) stateDirty = true;
        if (r.notSimulated) reportNotSimulated(*r.row);
        sendReply(address, r, q, arrived);
      }
    }
  }

  // Writes the state if it changed and the interval has passed (or `now`).
  void writeStateIfChanged(bool now) {
    if (!stateDirty || cfg.stateFile.empty()) return;
    if (!now && Clock::now() - stateWritten < std::chrono::milliseconds(cfg.stateIntervalMs)) return;
    stateDirty = false;
    stateWritten = Clock::now();
    writeState();
  }

  // How long the loop may sleep: until a partial frame's pause ends, or the
  // next state write is due.
  int waitMs() const {
    int ms = received.empty() ? -1 : 10;
    if (stateDirty && !cfg.stateFile.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
                      stateWritten + std::chrono::milliseconds(cfg.stateIntervalMs) - Clock::now())
                      .count();
      int f = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      ms = ms < 0 ? f : std::min(ms, f);
    }
    return ms;
  }

  void start() {
    line.start({[this](std::string_view bytes) {
                  received.feed(bytes);
                  lastByte = Clock::now();
                  // Bytes that arrive together crossed the wire one after
                  // another, from now or from the end of those before.
                  if (cfg.paced) receivedDue = std::max(receivedDue, lastByte) + wire(bytes.size());
                },
                [this] {
                  if (line.fd() >= 0) process();
                  writeStateIfChanged(false);
                },
                [this] { return waitMs(); }});
  }
};

Simulator::Simulator(Config c) : impl_(std::make_unique<Impl>(std::move(c))) {
  impl_->stateWritten = Clock::now();
  if (!impl_->writeState())
    throw std::invalid_argument("--state: cannot write " + impl_->cfg.stateFile + ": " + std::strerror(errno));
}

Simulator::~Simulator() { stop(); }

std::string Simulator::openPty() { return impl_->line.openPty(); }

void Simulator::openDevice(const std::string& path, int baud) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // A regular file or a pipe never blocks a read: the line loop would spin.
  if (!::isatty(fd)) {
    ::close(fd);
    throw std::invalid_argument("--device: " + path + " is not a terminal (a serial port or a pseudo-terminal)");
  }
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  const Config& c = impl_->cfg;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= c.dataBits == 7 ? CS7 : CS8;
  if (c.parity != 'N') t.c_cflag |= PARENB | (c.parity == 'O' ? PARODD : 0);
  if (c.stopBitsTimes10 > 10) t.c_cflag |= CSTOPB;
  speed_t v = baud == 19200    ? B19200
              : baud == 38400  ? B38400
              : baud == 57600  ? B57600
              : baud == 115200 ? B115200
              : baud == 4800   ? B4800
              : baud == 2400   ? B2400
              : baud == 1200   ? B1200
                               : B9600;
  ::cfsetspeed(&t, v);
  ::tcsetattr(fd, TCSANOW, &t);
  impl_->line.adopt(fd);
  impl_->cfg.baud = baud;
}

void Simulator::start() { impl_->start(); }

void Simulator::stop() {
  if (!impl_->line.running()) return;
  impl_->line.stop();
  impl_->writeStateIfChanged(true);
}

void Simulator::unplug() { impl_->line.unplug(); }

nlohmann::json Simulator::state() const { return impl_->state(); }

void Simulator::setFaults(const Faults& f) {
  std::lock_guard l(impl_->mutex);
  bool newSeed = f.seed != impl_->cfg.faults.seed;
  impl_->cfg.faults = f;
  if (newSeed) impl_->rng.seed(f.seed);
}

Counters Simulator::counters() const {
  std::lock_guard l(impl_->mutex);
  return impl_->counters;
}

std::vector<Removal> Simulator::removals() const {
  std::lock_guard l(impl_->mutex);
  return impl_->removals;
}

bool Simulator::passwordMatches(int clock, const std::string& card, const std::string& password) const {
  std::lock_guard l(impl_->mutex);
  auto it = impl_->terminals.find(clock);
  return it != impl_->terminals.end() && it->second.passwordMatches(card, password);
}

std::optional<std::string> Simulator::cardAttributes(int clock, const std::string& card) const {
  std::lock_guard l(impl_->mutex);
  auto it = impl_->terminals.find(clock);
  if (it == impl_->terminals.end()) return std::nullopt;
  return it->second.attributes(card);
}

void Simulator::appendRecord(int clock, const std::string& card, int direction) {
  {
    std::lock_guard l(impl_->mutex);
    auto it = impl_->terminals.find(clock);
    if (it != impl_->terminals.end()) it->second.appendRecord(card, direction);
  }
  // Written by the line's thread when it runs, at once otherwise.
  impl_->stateDirty = true;
  if (!impl_->line.running()) impl_->writeStateIfChanged(true);
}

namespace {

// One address, 0 to 32, written in decimal digits only.
int address(std::string_view text, const std::string& part) {
  int v = -1;
  auto [last, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || err != std::errc{} || last != text.data() + text.size() || v > 32 || v < 0 ||
      !std::isdigit(static_cast<unsigned char>(text[0])))
    throw std::invalid_argument("\"" + part + "\" is not an address: addresses are 0 to 32, as 5, 1,2 or 1-4");
  return v;
}

}  // namespace

void parseFraming(const std::string& text, Config& cfg) {
  if (text.size() != 3 || (text[0] != '7' && text[0] != '8') ||
      std::string_view("NEO").find(text[1]) == std::string_view::npos || (text[2] != '1' && text[2] != '2'))
    throw std::invalid_argument("\"" + text +
                                "\" is not a framing: data bits 7 or 8, parity N, E or O, stop bits 1 or 2, as 8N1");
  cfg.dataBits = text[0] - '0';
  cfg.parity = text[1];
  cfg.stopBitsTimes10 = (text[2] - '0') * 10;
}

std::chrono::microseconds wireTime(const Config& cfg, std::size_t bytes) {
  return vorn::platform::wireTime(
      {.baud = cfg.baud, .parity = cfg.parity, .dataBits = cfg.dataBits, .stopBitsTimes10 = cfg.stopBitsTimes10},
      bytes);
}

std::set<int> parseAddresses(const std::string& text) {
  std::set<int> r;
  std::string_view rest = text;
  if (rest.empty()) throw std::invalid_argument("no address given: addresses are 0 to 32, as 5, 1,2 or 1-4");
  for (;;) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    std::string name(part);
    if (part.empty()) throw std::invalid_argument("empty address in \"" + text + "\"");
    auto dash = part.find('-');
    int a = address(part.substr(0, dash), name);
    int b = dash == std::string_view::npos ? a : address(part.substr(dash + 1), name);
    if (a > b) throw std::invalid_argument("address range \"" + name + "\" runs backwards");
    for (int e = a; e <= b; ++e) r.insert(e);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return r;
}

}  // namespace vornsim
