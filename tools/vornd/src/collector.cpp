#include "collector.hpp"

#include <exception>
#include <map>
#include <set>
#include <stdexcept>

namespace vornd {

using vorn::CollectionMode;
using vorn::CollectionResult;
using vorn::cVornDll;

Exchange runExchange(cVornDll& dll, int terminal, void (cVornDll::*command)(int32_t), ExchangeCounters& counters) {
  (dll.*command)(terminal);
  ++counters.exchanges;
  Exchange e;
  e.attempts = static_cast<uint64_t>(dll.lastExchange().attempts);
  if (e.attempts > 1) ++counters.retried;
  vorn::EnResposta r = dll.chegaramDadosRelogio(terminal);
  if (r == vorn::OK) {
    e.answered = true;
    e.function = dll.getFuncaoRelogio(terminal);
    e.data = dll.getDadosRelogio(terminal);
  } else if (r == vorn::Erro) {
    ++counters.timeouts;
  }
  return e;
}

namespace {

const char* endName(vorn::ExchangeReport::End e) {
  using E = vorn::ExchangeReport::End;
  switch (e) {
    case E::NotSent: return "nothing sent";
    case E::Reply: return "a reply that was not a record";
    case E::InvalidReply: return "an invalid reply";
    case E::TimedOut: return "no reply";
    case E::LineLost: return "the line lost";
    case E::WriteFailed: return "the frame not fully written";
    case E::Collision: return "a collision on the line";
  }
  return "an unknown end";
}

// The engine's sink over vornd's: turns whatever the store throws into a
// std::exception, so that the engine ends the run on it (and hands back the
// record in flight) instead of unwinding past it.
class EngineSink : public vorn::RecordSink {
 public:
  explicit EngineSink(vornd::RecordSink& s) : s_(s), freshBefore_(s.fresh()) {}
  void store(int32_t, uint64_t, const std::string& digits) override {
    guarded([&] { s_.store(digits); });
  }
  void flush() override {
    guarded([&] { s_.flush(); });
  }
  // New records made durable so far in this collection.
  uint64_t fresh() { return s_.fresh() - freshBefore_; }
  bool failed() const { return failed_; }

 private:
  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception&) {
      failed_ = true;
      throw;
    } catch (...) {
      failed_ = true;
      throw std::runtime_error("the store failed with an exception of an unknown type");
    }
  }

  vornd::RecordSink& s_;
  const uint64_t freshBefore_;
  bool failed_ = false;
};

// The engine's result in vornd's terms.
CollectResult mapped(const CollectionResult& r, EngineSink& sink, ExchangeCounters& counters) {
  using End = CollectionResult::End;
  CollectResult out;
  out.stored = sink.fresh();
  out.received = r.stored;
  out.reread = r.reread;
  out.complete = r.end == End::Done;
  out.lineLost = r.end == End::LineLost;
  out.storeFailed = r.end == End::SinkFailed || sink.failed();
  if (r.end != End::Done && r.end != End::Stopped) out.error = r.message;
  for (const auto& l : r.possibleLosses)
    out.possibleLosses.push_back(
        {l.index, l.cause == vorn::PossibleLoss::Cause::LateReply
                      ? std::string("another frame for its answer (an echo?), its record coming after")
                      : std::string(endName(l.end)) +
                            (l.framesSkipped ? ", " + std::to_string(l.framesSkipped) + " frame(s) skipped" : "")});
  if (r.unstored) {
    out.unstored = r.unstored;
    out.unstoredPosition = r.stored;
  }
  for (const auto& j : r.rejected) {
    using Reason = vorn::RejectedRecord::Reason;
    out.rejected.push_back({j.index,
                            j.reason == Reason::NotDecimal    ? "a digit above 9"
                            : j.reason == Reason::WrongLength ? "not a record's length"
                                                              : "a copy of a record just stored",
                            j.digits});
  }
  // Every exchange the engine ran, pointer commands and the readings that
  // confirm "no record left" included; a timeout is one without a valid (or
  // a trusted) reply.
  const bool answeredLast =
      r.end == End::Done || r.end == End::Refused || r.end == End::BufferChanged || r.end == End::SinkFailed;
  const uint64_t answered = r.stored + r.reread + static_cast<uint64_t>(r.checkpoints) +
                            static_cast<uint64_t>(r.restores) + (answeredLast ? 1 : 0);
  counters.exchanges += r.exchanges;
  counters.timeouts += static_cast<uint64_t>(r.failedExchanges);
  out.answered = answered > 0;
  return out;
}

class EngineCollector : public Collector {
 public:
  EngineCollector(CollectionMode mode, int checkpointEvery, int maxFailures) : mode_(mode) {
    options_.checkpointEvery = checkpointEvery;
    options_.retries = maxFailures;
  }

  CollectResult collect(cVornDll& dll, int t, RecordSink& sink, ExchangeCounters& counters,
                        const std::atomic<bool>& stop, const ProgressHandler& progress) override {
    vorn::CollectionOptions o = options_;
    o.stop = &stop;
    o.between = between_;
    // The pointer may be past a record whose reply was lost before this
    // round (a crash, a stop after a lost reply, a store that failed, a
    // false end): every round starts from the saved pointer, all of whose
    // records are stored. A clean end saves the pointer, or leaves the save
    // to this terminal's next round (made there in place of the restore
    // when nothing went to the terminal or came of it in between), so that
    // nothing is read twice; what is read again after an end that could not
    // is already in the store, which ignores it.
    o.resume = mode_ == CollectionMode::Keeping;
    o.deferClosingSave = o.resume && !saveAtTheEnd_.erase(t);
    auto due = due_.find(t);
    if (due != due_.end()) o.saveDue = due->second;
    EngineSink engineSink(sink);
    bool replied = false;
    if (progress) {
      o.progress = [&](const CollectionResult& sofar) {
        progress({engineSink.fresh(), sofar.exchanges, static_cast<uint64_t>(sofar.failedExchanges), false});
      };
    }
    o.exchanged = [&](const CollectionResult& sofar, const vorn::ExchangeReport& x) {
      const bool answered = x.end == vorn::ExchangeReport::End::Reply;
      replied = replied || answered;
      // The engine counts an exchange without a reply as failed after this
      // call; the total at the end is its own.
      if (progress)
        progress({engineSink.fresh(), sofar.exchanges,
                  static_cast<uint64_t>(sofar.failedExchanges) + (answered ? 0u : 1u), answered});
    };
    CollectionResult r = vorn::collect(dll, t, mode_, engineSink, o);
    if (r.saveDue) due_[t] = *r.saveDue;
    else if (due != due_.end()) due_.erase(due);
    CollectResult out = mapped(r, engineSink, counters);
    out.answered = out.answered || replied;
    return out;
  }

  bool saveDue(int t) const override { return due_.count(t) != 0; }
  void saveAtTheEnd(int t) override { saveAtTheEnd_.insert(t); }

 private:
  CollectionMode mode_;
  vorn::CollectionOptions options_;
  std::map<int, vorn::DueSave> due_;  // saves left to each terminal's next round
  std::set<int> saveAtTheEnd_;        // terminals whose next collection saves at its end
};

}  // namespace

std::unique_ptr<Collector> makeCheckpointedCollector(int every, int maxFailures) {
  return std::make_unique<EngineCollector>(CollectionMode::Keeping, every, maxFailures);
}
std::unique_ptr<Collector> makeDeletingCollector(int maxFailures) {
  return std::make_unique<EngineCollector>(CollectionMode::Deleting, 1, maxFailures);
}

}  // namespace vornd
