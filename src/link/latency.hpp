#pragma once
// How long a line takes to answer beyond the wire time of the bytes: a
// device server's network, a converter's buffering, the terminal's own
// turnaround. Smoothed with its spread as TCP estimates its round trip
// (RFC 6298: gain 1/8 for the mean, 1/4 for the mean deviation), from the
// replies the line brings, late ones included, and from a probe at open.
// Pure: the exchange feeds it durations and reads bounds back.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <vorn/exchange.hpp>

#include "platform/serial_settings.hpp"

namespace vorn::link {

class LatencyEstimate {
 public:
  using us = std::chrono::microseconds;

  // No sample is taken above this: a line that took longer than this to
  // answer is broken, not slow, and must not stretch every later wait.
  static constexpr us Ceiling{5'000'000};

  void reset() { *this = LatencyEstimate{}; }

  // One measured answer: from the end of our write to the reply's last
  // byte, less the wire time of the request and the reply.
  void sample(us beyondWire) {
    const double s = static_cast<double>(std::clamp(beyondWire, us{0}, Ceiling).count());
    if (samples_ == 0 && !probed_) {
      smoothed_ = s;
      spread_ = s / 2;
    } else {
      spread_ = 0.75 * spread_ + 0.25 * (smoothed_ > s ? smoothed_ - s : s - smoothed_);
      smoothed_ = 0.875 * smoothed_ + 0.125 * s;
    }
    ++samples_;
  }

  // A round trip measured at open (a network line's connect): the start,
  // which the first replies then correct.
  void probe(us roundTrip) {
    if (samples_ > 0) return;
    const double s = static_cast<double>(std::clamp(roundTrip, us{0}, Ceiling).count());
    smoothed_ = s;
    spread_ = s / 2;
    probed_ = true;
  }

  bool known() const { return samples_ > 0 || probed_; }
  int32_t samples() const { return samples_; }
  us smoothed() const { return us{static_cast<int64_t>(smoothed_)}; }
  us spread() const { return us{static_cast<int64_t>(spread_)}; }

  // What a reply may take beyond the wire time, by the estimate: the mean
  // and four deviations, bounded.
  us allowance() const { return std::min(Ceiling, us{static_cast<int64_t>(smoothed_ + 4 * spread_)}); }

  // The longest a reply's first byte may take after our write on a line of
  // these settings: the request on the wire (up to `requestBytes`), the
  // allowance, two byte times and a margin for the scheduler. Used where the
  // commands' fixed intervals are not required (the collection engine, the
  // scan).
  int32_t replyBoundMs(const platform::LineSettings& line, int32_t requestBytes) const {
    if (!known()) return 0;
    const int64_t wire = wireUs(line, static_cast<std::size_t>(std::max(0, requestBytes)) + 2);
    return toMs(wire + allowance().count() + Margin.count());
  }

  // How long after an attempt gave up its reply may still come: a reply
  // that took the allowance beyond its time-out, plus the wire time of a
  // long reply. Before anything is known, half a second.
  int32_t lateWindowMs(const platform::LineSettings& line) const {
    if (!known()) return UnknownLateWindowMs;
    const int64_t wire = wireUs(line, LongReplyBytes);
    const int32_t w = std::clamp(toMs(wire + allowance().count() + 2 * Margin.count()), 50, 3000);
    // A probe alone may have measured only a relay near us.
    return samples_ == 0 ? std::max(w, UnknownLateWindowMs) : w;
  }

  LineLatency view(const platform::LineSettings& line, int32_t requestBytes) const {
    LineLatency l;
    l.smoothed = smoothed();
    l.spread = spread();
    l.samples = samples_;
    l.replyBoundMs = replyBoundMs(line, requestBytes);
    l.lateWindowMs = lateWindowMs(line);
    return l;
  }

  // The wire time of `bytes` at the line's own framing, which the samples
  // have taken off: what is left is the time beyond the wire.
  static int64_t wireUs(const platform::LineSettings& line, std::size_t bytes) {
    return platform::wireTime(line, bytes).count();
  }

 private:
  static constexpr us Margin{10'000};
  static constexpr int32_t UnknownLateWindowMs = 500;
  static constexpr std::size_t LongReplyBytes = 64;
  static int32_t toMs(int64_t usec) { return static_cast<int32_t>((usec + 999) / 1000); }

  double smoothed_ = 0;
  double spread_ = 0;
  int32_t samples_ = 0;
  bool probed_ = false;
};

}  // namespace vorn::link
