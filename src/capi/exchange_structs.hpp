#pragma once
// The exchange settings and report, between their C++ and C forms.

#include <vorn/vorn.h>

#include <optional>

#include <vorn/exchange.hpp>

namespace vorn::capi {

inline std::optional<int32_t> unlessUnset(int32_t v) {
  if (v == VORN_UNSET) return std::nullopt;
  return v;
}

// NULL is every field unset. The range checks are the instance's own.
inline ExchangeOptions exchangeOptions(const vorn_exchange_options* o) {
  if (o == nullptr) return {};
  return {unlessUnset(o->attempts), unlessUnset(o->reply_timeout_ms), unlessUnset(o->late_window_ms)};
}

inline vorn_line_latency latency(const LineLatency& l) {
  return {l.smoothed.count(), l.spread.count(), l.samples, l.replyBoundMs, l.lateWindowMs};
}

inline vorn_exchange_report report(const ExchangeReport& r) {
  vorn_exchange_report c{};
  c.clock = r.clock;
  c.kind = static_cast<int32_t>(r.kind);
  c.reply_timeout_ms = r.replyTimeoutMs;
  c.attempts = r.attempts;
  c.frames_skipped = r.framesSkipped;
  c.echoes_dropped = r.echoesDropped;
  c.collisions = r.collisions;
  c.late_frames = r.lateFrames;
  c.repeats_dropped = r.repeatsDropped;
  c.quiet_wait_ms = r.quietWaitMs;
  c.latency = latency(r.latency);
  c.end = static_cast<int32_t>(r.end);
  c.elapsed_us = r.elapsed.count();
  return c;
}

}  // namespace vorn::capi
