// vorn_collect: the library's collection engine behind a C callback, and its
// result as a plain struct whose arrays and texts one owner holds.

#include <vorn/vorn.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vorn/collection.hpp>

#include "capi/capi_handle.hpp"
#include "capi/exchange_structs.hpp"

namespace {

using vorn::CollectionOptions;
using vorn::CollectionResult;

// What a result's pointers point into; released by vorn_collect_result_free.
struct ResultStorage {
  std::vector<vorn_possible_loss> losses;
  std::vector<std::string> rejectedDigits;
  std::vector<vorn_rejected_record> rejected;
  std::optional<std::string> unstored;
  std::string message;
};

// A sink that is a C function: a nonzero return stops the run, with what
// the function gave vorn_collect_sink_error, if anything.
class CallbackSink final : public vorn::RecordSink {
 public:
  CallbackSink(vorn_sink_fn f, void* user, std::string& why) : f_(f), user_(user), why_(why) {}
  void store(int32_t clock, uint64_t index, const std::string& digits) override {
    why_.clear();
    int rc = f_(user_, clock, index, digits.c_str(), digits.size());
    if (rc == 0) return;
    throw std::runtime_error(why_.empty() ? "the sink returned " + std::to_string(rc) : why_);
  }

 private:
  vorn_sink_fn f_;
  void* user_;
  std::string& why_;
};

// The counters of `r`, without its arrays and texts.
vorn_collect_result counters(const CollectionResult& r) {
  vorn_collect_result c{};
  c.clock = r.clock;
  c.mode = static_cast<int32_t>(r.mode);
  c.end = static_cast<int32_t>(r.end);
  c.stored = r.stored;
  c.reread = r.reread;
  c.pointer_behind = r.pointerBehind;
  c.checkpoints = r.checkpoints;
  c.restores = r.restores;
  c.failed_exchanges = r.failedExchanges;
  c.damaged_replies = r.damagedReplies;
  c.suspects = r.suspects;
  c.false_ends = r.falseEnds;
  c.exchanges = r.exchanges;
  c.end_exchanges = r.endExchanges;
  c.verify_exchanges = r.verifyExchanges;
  c.late_frames = r.lateFrames;
  c.repeats_dropped = r.repeatsDropped;
  c.message = "";
  return c;
}

// The whole of `r`, its arrays and texts in `s`.
vorn_collect_result whole(const CollectionResult& r, ResultStorage& s) {
  vorn_collect_result c = counters(r);
  for (const auto& l : r.possibleLosses)
    s.losses.push_back({l.index, static_cast<int32_t>(l.end), l.framesSkipped, static_cast<int32_t>(l.cause)});
  s.rejectedDigits.reserve(r.rejected.size());
  for (const auto& j : r.rejected) {
    s.rejectedDigits.push_back(j.digits);
    s.rejected.push_back({j.index, s.rejectedDigits.back().c_str(), static_cast<int32_t>(j.reason)});
  }
  s.unstored = r.unstored;
  s.message = r.message;
  c.possible_loss_count = s.losses.size();
  c.possible_losses = s.losses.empty() ? nullptr : s.losses.data();
  c.rejected_count = s.rejected.size();
  c.rejected = s.rejected.empty() ? nullptr : s.rejected.data();
  c.unstored = s.unstored ? s.unstored->c_str() : nullptr;
  c.message = s.message.c_str();
  return c;
}

// The C options in the engine's form; `stop` is the flag the engine reads,
// set from the caller's as the run goes.
CollectionOptions engineOptions(const vorn_collect_options& o, std::atomic<bool>& stop) {
  using vorn::capi::unlessUnset;
  CollectionOptions e;
  e.checkpointEvery = o.checkpoint_every;
  e.retries = o.retries;
  e.replyTimeoutMs = unlessUnset(o.reply_timeout_ms);
  e.resume = o.resume != 0;
  e.verify = o.verify != 0;
  e.recordDigits = unlessUnset(o.record_digits);
  if (o.sequence_offset != VORN_UNSET && o.sequence_length != VORN_UNSET)
    e.sequence = vorn::SequenceField{o.sequence_offset, o.sequence_length};
  e.stop = &stop;
  const volatile sig_atomic_t* callerStop = o.stop;
  vorn_exchanged_fn exchanged = o.exchanged;
  void* user = o.exchanged_user;
  // The engine reads its flag between exchanges, each of which ends here.
  e.exchanged = [&stop, callerStop, exchanged, user](const CollectionResult& r, const vorn::ExchangeReport& x) {
    if (exchanged) {
      vorn_collect_result totals = counters(r);
      vorn_exchange_report report = vorn::capi::report(x);
      exchanged(user, &totals, &report);
    }
    if (callerStop && *callerStop) stop.store(true);
  };
  return e;
}

}  // namespace

extern "C" {

void vorn_collect_options_init(vorn_collect_options* o) {
  if (o == nullptr) return;
  const CollectionOptions d;
  *o = {};
  o->checkpoint_every = d.checkpointEvery;
  o->retries = d.retries;
  o->reply_timeout_ms = VORN_UNSET;
  o->resume = d.resume ? 1 : 0;
  o->verify = d.verify ? 1 : 0;
  o->record_digits = VORN_UNSET;
  o->sequence_offset = VORN_UNSET;
  o->sequence_length = VORN_UNSET;
}

int vorn_collect(vorn_t* v, int32_t Relogio, int32_t mode, const vorn_collect_options* options, vorn_sink_fn sink,
                 void* sink_user, vorn_collect_result* result) {
  if (result) *result = {};
  return vorn::capi::guarded(v, [&](vorn::cVornDll& c) {
    vorn::capi::requireNonNull(result, "the result");
    if (sink == nullptr) vorn::capi::nullArgument("the sink");
    if (mode != static_cast<int32_t>(vorn::CollectionMode::Keeping) &&
        mode != static_cast<int32_t>(vorn::CollectionMode::Deleting))
      throw vorn::RuntimeError(vorn::errc::InvalidArgument,
                               "invalid argument: no collection mode " + std::to_string(mode));
    vorn_collect_options o;
    vorn_collect_options_init(&o);
    if (options) o = *options;
    std::atomic<bool> stop{o.stop != nullptr && *o.stop != 0};
    CallbackSink s(sink, sink_user, v->sinkWhy);
    CollectionResult r = vorn::collect(c, Relogio, static_cast<vorn::CollectionMode>(mode), s, engineOptions(o, stop));
    auto storage = std::make_unique<ResultStorage>();
    *result = whole(r, *storage);
    result->owner_ = storage.release();
  });
}

void vorn_collect_sink_error(vorn_t* v, const char* why) {
  if (v == nullptr) return;
  try {
    v->sinkWhy = why ? why : "";
  } catch (...) {
    v->sinkWhy.clear();  // out of memory: the return value says it failed
  }
}

void vorn_collect_result_free(vorn_collect_result* result) {
  if (result == nullptr) return;
  delete static_cast<ResultStorage*>(result->owner_);
  *result = {};
}

}  // extern "C"
