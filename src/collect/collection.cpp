// The checkpointed and the deleting collection, on the public commands only.

#include <vorn/collection.hpp>

#include <algorithm>
#include <deque>
#include <exception>

#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>

namespace vorn {

RecordSink::~RecordSink() = default;

namespace {

using End = CollectionResult::End;

// What one exchange brought back.
enum class Answer { Record, NoData, Ack, Refused, Other, Nothing };

class Collector {
 public:
  Collector(cVornDll& line, int32_t clock, CollectionMode mode, RecordSink& sink, const CollectionOptions& o)
      : line_(line), clock_(clock), sink_(sink), o_(o), window_(o.checkpointEvery) {
    r_.clock = clock;
    r_.mode = mode;
  }

  CollectionResult keeping() {
    try {
      // The pointer may be past a record whose host died before storing it.
      if (o_.resume && !pointerCommand(&cVornDll::baRestauraPonteiroColeta, "restore")) return r_;
      if (!save()) return r_;
      for (;;) {
        if (stopRequested()) {
          closingSave();
          return finish(End::Stopped, "stopped on request");
        }
        Answer a = exchange(&cVornDll::baColetaMantendo);
        if (a == Answer::Record) {
          Next n = afterKeptRecord();
          if (n == Next::End) return r_;
          if (n == Next::Restore && (!failed() || !restore())) return r_;
          continue;
        }
        if (a == Answer::NoData) {
          if (replay_ < pending_.size())
            return finish(End::BufferChanged, "the terminal's buffer changed: it holds fewer records than were read");
          closingSave();
          return finish(End::Done, "no record left");
        }
        // No valid reply: the pointer may have moved past a record we never
        // received. Back to the checkpoint, and read again what we have.
        if (!failed()) return r_;
        if (!restore()) return r_;
      }
    } catch (const DeviceError& e) {
      return finish(End::LineLost, e.what());
    }
  }

  CollectionResult deleting() {
    for (;;) {
      if (stopRequested()) return finish(End::Stopped, "stopped on request");
      Answer a;
      try {
        a = exchange(&cVornDll::baColetaEliminando);
      } catch (const DeviceError& e) {
        if (line_.lastExchange().attempts > 0) lossReported();
        return finish(End::LineLost, e.what());
      }
      if (a == Answer::Record) {
        consecutive_ = 0;
        try {
          sink_.store(clock_, r_.stored, digits_);
        } catch (const std::exception& e) {
          r_.unstored = digits_;
          return finish(End::SinkFailed, std::string("the record could not be stored: ") + e.what() +
                                             "; the terminal has already removed it");
        }
        ++r_.stored;
        if (o_.progress) o_.progress(r_);
        continue;
      }
      if (a == Answer::NoData) return finish(End::Done, "no record left");
      // The frame went out and no record came back: the terminal may have
      // removed one.
      if (line_.lastExchange().attempts > 0) lossReported();
      if (!failed()) return r_;
    }
  }

 private:
  bool stopRequested() const { return o_.stop && o_.stop->load(); }

  CollectionResult& finish(End e, std::string message) {
    r_.end = e;
    r_.message = std::move(message);
    r_.pointerBehind = r_.mode == CollectionMode::Keeping ? pending_.size() - replay_ : 0;
    return r_;
  }

  // One attempt of `command`, classified.
  Answer exchange(void (cVornDll::*command)(int32_t)) {
    line_.setNextExchangeOptions({1, o_.replyTimeoutMs});
    (line_.*command)(clock_);
    if (line_.lastExchange().end != ExchangeReport::End::Reply || line_.chegaramDadosRelogio(clock_) != OK)
      return Answer::Nothing;
    FuncaoRelogio f = line_.getFuncaoRelogio(clock_);
    digits_ = line_.getDadosRelogio(clock_);
    switch (f) {
      case MensagemTemDados: return Answer::Record;
      case MensagemNaoTemDados: return Answer::NoData;
      case MensagemOK: return Answer::Ack;
      case MensagemErro: return Answer::Refused;
      default: return Answer::Other;
    }
  }

  // Counts an exchange without a valid reply; false (and the run's end)
  // once `retries` came in a row.
  bool failed() {
    ++r_.failedExchanges;
    // Each failure costs a re-reading of the records since the checkpoint:
    // on a bad line, checkpoints come closer together.
    window_ = std::max(1, window_ / 2);
    failedSinceSave_ = true;
    if (++consecutive_ < o_.retries) return true;
    std::string m = "no answer: " + std::to_string(consecutive_) + " exchanges in a row without a valid reply, after " +
                    std::to_string(r_.stored) + " records";
    if (r_.mode == CollectionMode::Keeping)
      m += "; the terminal's pointer may be past one record that was not stored: restore its saved pointer "
           "before collecting again";
    finish(End::NoAnswer, std::move(m));
    return false;
  }

  // Saves or restores the pointer until acknowledged (both can be repeated
  // safely); false and the run's end otherwise. A restore runs to its end
  // even when a stop is asked for: without it the pointer may stay past a
  // record that was never received.
  bool pointerCommand(void (cVornDll::*command)(int32_t), const char* what) {
    const bool restoring = command == &cVornDll::baRestauraPonteiroColeta;
    for (;;) {
      if (!restoring && stopRequested()) {
        finish(End::Stopped, "stopped on request");
        return false;
      }
      Answer a = exchange(command);
      if (a == Answer::Ack) {
        consecutive_ = 0;
        return true;
      }
      if (a == Answer::Refused) {
        finish(End::Refused, std::string("the terminal refused to ") + what + " its collection pointer");
        return false;
      }
      if (!failed()) return false;
    }
  }

  // With `resume`, a last checkpoint at a clean end, so that the next run
  // does not read again what this one stored. Best effort: without it the
  // next run starts at an earlier checkpoint, which costs repeats only.
  void closingSave() {
    if (!o_.resume || replay_ < pending_.size() || pending_.empty()) return;
    for (int32_t i = 0; i < o_.retries; ++i) {
      Answer a = exchange(&cVornDll::baSalvaPonteiroColeta);
      if (a == Answer::Ack) {
        ++r_.checkpoints;
        pending_.clear();
        replay_ = 0;
        return;
      }
      if (a == Answer::Refused) return;
    }
  }

  bool save() {
    if (!pointerCommand(&cVornDll::baSalvaPonteiroColeta, "save")) return false;
    ++r_.checkpoints;
    pending_.clear();
    replay_ = 0;
    return true;
  }

  bool restore() {
    if (!pointerCommand(&cVornDll::baRestauraPonteiroColeta, "restore")) return false;
    ++r_.restores;
    replay_ = 0;
    return true;
  }

  enum class Next { Go, Restore, End };

  // A record from the keeping collection: checked against the stored one
  // while reading again, else stored.
  Next afterKeptRecord() {
    consecutive_ = 0;
    if (replay_ < pending_.size()) {
      const uint64_t index = r_.stored - pending_.size() + replay_;
      if (digits_ != pending_[replay_]) {
        // A reply damaged past the 7-bit checksum reads as a difference
        // too: only one that a second reading confirms ends the run.
        if (doubted_ != index) {
          doubted_ = index;
          return Next::Restore;
        }
        finish(End::BufferChanged,
               "the terminal's buffer changed under us (or the stored copy was damaged on the "
               "line): record " +
                   std::to_string(index) + " read twice as " + digits_ + ", stored as " + pending_[replay_]);
        return Next::End;
      }
      if (doubted_ == index) doubted_.reset();
      ++replay_;
      ++r_.reread;
      return Next::Go;
    }
    try {
      sink_.store(clock_, r_.stored, digits_);
    } catch (const std::exception& e) {
      // The pointer has passed a record that is not stored: back to the
      // checkpoint, so that the next run reads it (and those after the
      // checkpoint) again.
      std::string why = std::string("the record could not be stored: ") + e.what();
      try {
        line_.setNextExchangeOptions({std::nullopt, o_.replyTimeoutMs});
        line_.baRestauraPonteiroColeta(clock_);
        bool acked = line_.chegaramDadosRelogio(clock_) == OK && line_.getFuncaoRelogio(clock_) == MensagemOK;
        if (acked) {
          ++r_.restores;
          replay_ = 0;
        }
        why += acked ? "; the terminal's pointer was restored to the last checkpoint"
                     : "; the terminal's pointer could not be restored: restore it before collecting again";
      } catch (const Error&) {
        why += "; the terminal's pointer could not be restored: restore it before collecting again";
      }
      finish(End::SinkFailed, std::move(why));
      return Next::End;
    }
    ++r_.stored;
    pending_.push_back(digits_);
    replay_ = pending_.size();
    if (o_.progress) o_.progress(r_);
    if (pending_.size() >= static_cast<std::size_t>(window_)) {
      if (!save()) return Next::End;
      // A window read without a failure: back towards the full interval.
      if (!failedSinceSave_) window_ = std::min(o_.checkpointEvery, window_ * 2);
      failedSinceSave_ = false;
    }
    return Next::Go;
  }

  void lossReported() {
    const auto& x = line_.lastExchange();
    r_.possibleLosses.push_back({r_.stored, x.end, x.framesSkipped});
  }

  cVornDll& line_;
  int32_t clock_;
  RecordSink& sink_;
  const CollectionOptions& o_;
  CollectionResult r_;
  std::string digits_;
  // Keeping: the records stored since the last checkpoint, and how many of
  // them have been read again since the last restore (all of them when not
  // reading again).
  std::deque<std::string> pending_;
  std::size_t replay_ = 0;
  std::optional<uint64_t> doubted_;  // a record read again that differed once
  int32_t window_;                   // stored records between checkpoints, halved on each failure
  bool failedSinceSave_ = false;
  int32_t consecutive_ = 0;
};

}  // namespace

CollectionResult collect(cVornDll& line, int32_t clock, CollectionMode mode, RecordSink& sink,
                         const CollectionOptions& options) {
  if (options.checkpointEvery < 1) throw Error(errc::InvalidArgument, "checkpointEvery must be 1 or more");
  if (options.retries < 1) throw Error(errc::InvalidArgument, "retries must be 1 or more");
  if (options.replyTimeoutMs && *options.replyTimeoutMs < 1)
    throw Error(errc::InvalidArgument, "replyTimeoutMs must be 1 or more");
  Collector c(line, clock, mode, sink, options);
  return mode == CollectionMode::Keeping ? c.keeping() : c.deleting();
}

}  // namespace vorn
