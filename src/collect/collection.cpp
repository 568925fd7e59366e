// The checkpointed and the deleting collection, on the public commands only.

#include <vorn/collection.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>
#include <vorn/event_loop.hpp>

namespace vorn {

RecordSink::~RecordSink() = default;
void RecordSink::flush() {}

namespace {

using End = CollectionResult::End;
using Cause = PossibleLoss::Cause;
using Reason = RejectedRecord::Reason;

// What one exchange brought back.
enum class Answer { Record, NoData, Ack, Refused, Other, Nothing };

// The shortest quiet wait: long enough for bytes already on their way.
constexpr int32_t MinQuietMs = 5;
// The reply time-out of the commands when nothing else is in force.
constexpr int32_t CommandTimeoutMs = 200;
// Replies measured before a keeping read waits less than the commands'
// interval.
constexpr int32_t MinSamplesForShortReads = 8;

const char* reasonText(Reason r) {
  switch (r) {
    case Reason::NotDecimal: return "a digit that is not decimal";
    case Reason::WrongLength: return "another length than the terminal's records";
    case Reason::Repeat: return "the same digits as the record before";
  }
  return "";
}

// What a sink threw, for a person.
std::string sinkError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the sink threw something that is not an exception";
  }
}

class Collector {
 public:
  Collector(cVornDll& line, int32_t clock, CollectionMode mode, RecordSink& sink, const CollectionOptions& o)
      : line_(line), clock_(clock), sink_(sink), o_(o), window_(o.checkpointEvery) {
    r_.clock = clock;
    r_.mode = mode;
    if (o.recordDigits) length_ = static_cast<std::size_t>(*o.recordDigits);
  }

  // Whatever ended the run, what it stored is durable when it returns (or
  // the run ended SinkFailed, the records that are not uncounted).
  CollectionResult run(CollectionMode mode) {
    if (mode == CollectionMode::Keeping) keeping();
    else deleting();
    if (unflushed_ > 0) {
      const std::string before = r_.message;
      if (!durable()) r_.message += " (the run had ended: " + before + ")";
    }
    return r_;
  }

  CollectionResult keeping() {
    try {
      // A late reply to a command sent before this run is the exchange's to
      // wait out: it holds the next frame to a terminal whose command gave up.
      // The pointer may be past a record whose host died before storing it.
      // The restore leaves it at the saved checkpoint, where a save would
      // change nothing; without `resume`, the checkpoint is where it is.
      if (o_.resume) {
        if (!savedInPlace() && !pointerCommand(&cVornDll::baRestauraPonteiroColeta, "restore")) return r_;
      } else if (!save()) {
        return r_;
      }
      for (;;) {
        if (stopRequested()) {
          stopKeeping();
          return r_;
        }
        // The place of a suspect or doubted record is read again only after
        // a quiet line: a copy of the reply just before (the same record,
        // read again) must not be what confirms it.
        const uint64_t next = base() + pos_;
        const bool rereadQuiet = (suspect_ && suspect_->first == next && pos_ == span_.size()) ||
                                 (doubted_ && *doubted_ == next && pos_ < span_.size());
        if (!rereadQuiet) hostExchanges();
        if (stopRequested()) continue;
        if (rereadQuiet) quiet();
        Answer a = exchange(&cVornDll::baColetaMantendo);
        Step s = a == Answer::Record ? keptRecord() : a == Answer::NoData ? keptNoData() : lostReply();
        if (s == Step::Stop) return r_;
      }
    } catch (const DeviceError& e) {
      return finish(End::LineLost, e.what());
    }
  }

  CollectionResult deleting() {
    for (;;) {
      // The next request may remove the next record: the one before must be
      // durable first, one record per flush, so that a failing flush leaves
      // one record unstored, named in the result.
      if (!durable()) return r_;
      if (stopRequested()) return finish(End::Stopped, "stopped on request");
      // Between two requests, the one before settled (its record durable,
      // its end confirmed or not): the host's own exchanges go here.
      try {
        hostExchanges();
      } catch (const DeviceError& e) {
        return finish(End::LineLost, e.what());
      }
      if (stopRequested()) return finish(End::Stopped, "stopped on request");
      Answer a;
      try {
        a = exchange(&cVornDll::baColetaEliminando);
        lateFramesSeen(line_.lastExchange());
        if (a == Answer::NoData) {
          // A late or repeated "no record left" (or an acknowledge) reads the
          // same: only a second one, after a quiet line, ends the run.
          const ExchangeReport first = line_.lastExchange();
          const std::size_t named = r_.possibleLosses.size();
          quiet();
          ++r_.endExchanges;
          a = exchange(&cVornDll::baColetaEliminando);
          lateFramesSeen(line_.lastExchange());
          if (a == Answer::NoData && clean()) return finish(End::Done, "no record left");
          if (a == Answer::Record) {
            ++r_.falseEnds;
            // Unless the record the first stood for came late, named above.
            if (r_.possibleLosses.size() == named) lossReported(first, Cause::FalseEnd);
          }
          // A late frame or a repeat was counted: ask once more, as many
          // times in a row as an exchange without a valid reply (a line
          // that echoes every request never says "nothing left" clean).
          if (a == Answer::NoData) {
            if (!failed()) return r_;
            continue;
          }
        }
      } catch (const DeviceError& e) {
        if (line_.lastExchange().attempts > 0) lossReported(line_.lastExchange(), Cause::NoValidReply);
        return finish(End::LineLost, e.what());
      }
      if (a == Answer::Record) {
        consecutive_ = 0;
        if (!deletedRecord()) return r_;
        continue;
      }
      // The frame went out and no record came back: the terminal may have
      // removed one.
      if (line_.lastExchange().attempts > 0) lossReported(line_.lastExchange(), Cause::NoValidReply);
      if (!failed()) return r_;
    }
  }

 private:
  enum class Step { Go, Stop };
  struct Entry {
    std::string digits;
    bool stored;
  };

  bool stopRequested() const { return o_.stop && o_.stop->load(); }

  // The host's exchanges between two of ours (CollectionOptions::between),
  // once our last one ended with a valid reply and met no late frame and no
  // repeat: no request of ours is then waiting for a reply that another
  // exchange could take, nor a frame due to us that it could count.
  void hostExchanges() {
    if (!o_.between) return;
    const ExchangeReport& x = line_.lastExchange();
    if (x.end != ExchangeReport::End::Reply) return hostExchangesAfterGiveUp();
    if (x.lateFrames != 0 || x.repeatsDropped != 0) return;
    o_.between();
  }

  // After an exchange that gave up, its reply may still come: the host's
  // exchanges only once the line has been quiet for as long as a late reply
  // may take, the wait the next frame to this terminal makes anyway. A
  // terminal gone silent costs its tries, and the host's commands to the
  // others go between them rather than after them all.
  void hostExchangesAfterGiveUp() {
    if (!o_.between) return;
    const ExchangeReport& x = line_.lastExchange();
    if (x.end == ExchangeReport::End::Reply || x.attempts == 0) return;
    quiet();
    o_.between();
  }

  std::size_t storedInSpan() const {
    return static_cast<std::size_t>(std::count_if(span_.begin(), span_.end(), [](const Entry& e) { return e.stored; }));
  }

  CollectionResult& finish(End e, std::string message) {
    r_.end = e;
    r_.message = std::move(message);
    const std::size_t stored = storedInSpan();
    r_.pointerBehind = r_.mode == CollectionMode::Keeping ? stored - std::min(pos_, stored) : 0;
    return r_;
  }

  // The reply time-out of one exchange: the caller's, else what the
  // instance has in force, on which the exchange adds what it has learnt of
  // the line. Never shorter: a reply that comes after its exchange gave up
  // costs a restore and a re-reading in keeping mode, and its record in
  // deleting mode, and a line under load (a busy host, a sanitizer) has
  // moments far slower than its estimate's tail.
  std::optional<int32_t> timeout() const { return o_.replyTimeoutMs; }

  // A keeping read may wait less: a reply that comes after it gave up costs
  // a restore and a re-reading, never a record. Twice the bound learnt from
  // the line, once it has answered often enough, within the commands'
  // interval; the pointer commands keep the full time-out (their late
  // acknowledge reads as "nothing left"). From the first frame seen late,
  // this line is slower than its estimate says: the full time-out for the
  // rest of the run.
  std::optional<int32_t> readTimeout() const {
    if (o_.replyTimeoutMs || r_.mode != CollectionMode::Keeping || lateSeen_) return timeout();
    const LineLatency latency = line_.lineLatency();
    if (latency.samples < MinSamplesForShortReads || latency.replyBoundMs <= 0) return timeout();
    const int32_t shorter = 2 * latency.replyBoundMs;
    if (fullTimeoutMs_ <= 0 || shorter >= fullTimeoutMs_) return timeout();
    return shorter;
  }

  // Lets the line go quiet for as long as a late reply may still come: the
  // learnt late window, else one reply time-out. Whatever arrives meanwhile
  // is dropped before the next frame goes out.
  void quiet() {
    int32_t ms = line_.lineLatency().lateWindowMs;
    if (ms <= 0) {
      auto t = timeout();
      ms = t ? *t : line_.lastExchange().replyTimeoutMs > 0 ? line_.lastExchange().replyTimeoutMs : CommandTimeoutMs;
    }
    EventLoop::current().runFor(std::chrono::milliseconds(std::max(ms, MinQuietMs)));
  }

  // One attempt of `command`, classified.
  // `unlessQuiet`: nothing is sent if a frame of the terminal comes first
  // (see ExchangeOptions).
  Answer exchange(void (cVornDll::*command)(int32_t), bool unlessQuiet = false) {
    const bool read = command == &cVornDll::baColetaMantendo;
    const std::optional<int32_t> wait = read ? readTimeout() : timeout();
    line_.setNextExchangeOptions({1, wait, {}, unlessQuiet});
    ++r_.exchanges;
    (line_.*command)(clock_);
    const ExchangeReport& x = line_.lastExchange();
    // Held back before its write (see ExchangeOptions::unlessQuiet): no
    // exchange, nothing for the hook.
    const bool sent = x.attempts > 0 || x.end != ExchangeReport::End::NotSent;
    if (!sent) --r_.exchanges;
    if (!wait) fullTimeoutMs_ = x.replyTimeoutMs;
    if (x.lateFrames > 0) lateSeen_ = true;
    if (x.lateFrames > 0 || x.repeatsDropped > 0 || x.end != ExchangeReport::End::Reply) troubled_ = true;
    r_.lateFrames += x.lateFrames;
    r_.repeatsDropped += x.repeatsDropped;
    if (!clean()) roundClean_ = false;
    if (o_.exchanged && sent) o_.exchanged(r_, x);
    if (x.end != ExchangeReport::End::Reply || line_.chegaramDadosRelogio(clock_) != OK) return Answer::Nothing;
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

  // Whether the last exchange met no late frame and no repeat.
  bool clean() const {
    const ExchangeReport& x = line_.lastExchange();
    return x.lateFrames == 0 && x.repeatsDropped == 0;
  }

  // Counts an exchange without a valid (or a trusted) reply; false (and the
  // run's end) once `retries` came in a row.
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
  bool pointerCommand(void (cVornDll::*command)(int32_t), const char* what, uint64_t* cost = nullptr) {
    const bool restoring = command == &cVornDll::baRestauraPonteiroColeta;
    for (;;) {
      if (!restoring && stopRequested()) {
        finish(End::Stopped, "stopped on request");
        return false;
      }
      if (cost) ++*cost;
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
      hostExchangesAfterGiveUp();
    }
  }

  // Keeping: the record `digits` handed to the sink; false (and the run's
  // end) when the sink throws.
  bool keep(const std::string& digits) {
    try {
      sink_.store(clock_, r_.stored, digits);
    } catch (...) {
      sinkFailed("the record could not be stored: " + sinkError(), &digits);
      return false;
    }
    ++r_.stored;
    ++unflushed_;
    lastStored_ = digits;
    if (o_.progress) o_.progress(r_);
    return true;
  }

  // Makes every record the sink was given durable; false (and the run's
  // end) when its flush throws.
  bool durable() {
    if (unflushed_ == 0) return true;
    try {
      sink_.flush();
    } catch (...) {
      sinkFailed(
          std::string(r_.mode == CollectionMode::Keeping ? "the records since the last checkpoint" : "the record") +
              " could not be stored: " + sinkError(),
          nullptr);
      return false;
    }
    unflushed_ = 0;
    return true;
  }

  // The sink threw `why`: from store() for the record `refused`, or from
  // flush(). What it was given since its last flush counts as stored only
  // if a flush still succeeds; the run ends.
  void sinkFailed(std::string why, const std::string* refused) {
    if (refused && unflushed_ > 0) {
      try {
        sink_.flush();
        unflushed_ = 0;
      } catch (...) {
      }
    }
    if (unflushed_ > 0) {
      // Not durable: not stored. In keeping mode they are the last ones
      // stored since the checkpoint (those stored come first); in deleting
      // mode a flush precedes every request, so it is the one record just
      // stored, which the terminal has removed.
      r_.stored -= unflushed_;
      if (r_.mode == CollectionMode::Keeping) {
        std::size_t kept = storedInSpan();
        for (uint64_t n = 0; n < unflushed_ && kept > 0; ++n) span_[--kept].stored = false;
      } else {
        r_.unstored = lastStored_;
      }
      unflushed_ = 0;
    }
    if (r_.mode == CollectionMode::Deleting) {
      if (refused) r_.unstored = *refused;
      finish(End::SinkFailed, why + "; the terminal has already removed it");
      return;
    }
    // The pointer has passed records that are not stored: back to the
    // checkpoint, so that the next run reads them (and those after the
    // checkpoint) again.
    try {
      line_.setNextExchangeOptions({std::nullopt, timeout()});
      ++r_.exchanges;
      line_.baRestauraPonteiroColeta(clock_);
      if (o_.exchanged) o_.exchanged(r_, line_.lastExchange());
      bool acked = line_.chegaramDadosRelogio(clock_) == OK && line_.getFuncaoRelogio(clock_) == MensagemOK;
      if (acked) {
        ++r_.restores;
        pos_ = 0;
      }
      why += acked ? "; the terminal's pointer was restored to the last checkpoint"
                   : "; the terminal's pointer could not be restored: restore it before collecting again";
    } catch (const Error&) {
      why += "; the terminal's pointer could not be restored: restore it before collecting again";
    }
    finish(End::SinkFailed, std::move(why));
  }

  // Why `digits` cannot be one of the terminal's records, if it cannot.
  std::optional<Reason> damage(const std::string& digits) const {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return digits.empty() ? Reason::WrongLength : Reason::NotDecimal;
    if (length_ && digits.size() != *length_) return Reason::WrongLength;
    if (o_.sequence && static_cast<std::size_t>(o_.sequence->offset + o_.sequence->length) > digits.size())
      return Reason::WrongLength;
    return std::nullopt;
  }

  // Whether `digits` follows `before` by the sequence field (true without one).
  bool follows(const std::string& before, const std::string& digits) const {
    if (!o_.sequence || before.empty()) return true;
    const auto at = static_cast<std::size_t>(o_.sequence->offset), n = static_cast<std::size_t>(o_.sequence->length);
    if (before.size() < at + n) return true;
    uint64_t modulus = 1;
    for (std::size_t i = 0; i < n; ++i) modulus *= 10;
    const uint64_t a = std::stoull(before.substr(at, n)), b = std::stoull(digits.substr(at, n));
    return (a + 1) % modulus == b;
  }

  // --- Keeping ---------------------------------------------------------------

  // A checkpoint: the pointer saved past records that must be durable first.
  bool save() {
    if (!durable()) return false;
    if (!pointerCommand(&cVornDll::baSalvaPonteiroColeta, "save")) return false;
    ++r_.checkpoints;
    span_.clear();
    pos_ = 0;
    return true;
  }

  // The save the run before left (`saveDue`), in place of the opening
  // restore: only once no answer to its last reading can still be on its
  // way (DueSave::notBefore), and only if the line has carried nothing for
  // the terminal since. False: not made (or not acknowledged), the restore
  // follows, and the records since the last save are read again.
  bool savedInPlace() {
    if (!o_.saveDue || std::chrono::steady_clock::now() < o_.saveDue->notBefore) return false;
    line_.awaitQuiet(clock_);
    if (line_.lineMark(clock_) != o_.saveDue->mark) return false;
    const Answer a = exchange(&cVornDll::baSalvaPonteiroColeta, true);
    if (a == Answer::Ack) {
      ++r_.checkpoints;
      return true;
    }
    // Sent and not answered: counted as any exchange without a valid reply.
    if (a == Answer::Nothing && line_.lastExchange().attempts > 0) ++r_.failedExchanges;
    return false;
  }

  // The first "no record left" right behind a record on a clean run, with
  // `deferClosingSave`: once the terminal's real answer, were that a copy
  // that came when it would, would have begun (and a frame under way has
  // ended), the end if no frame of the terminal came, the records durable
  // and the save left to the next run; a frame came: back to the
  // checkpoint, and confirm from there.
  Step endDeferred() {
    const int32_t readTimeoutMs = line_.lastExchange().replyTimeoutMs;
    if (line_.awaitQuiet(clock_) != 0) return confirmEnd();
    if (!durable()) return Step::Stop;
    const auto after = std::chrono::milliseconds(std::max(readTimeoutMs, o_.deferredSaveAfterMs));
    r_.saveDue = DueSave{line_.lineMark(clock_), std::chrono::steady_clock::now() + after};
    finish(End::Done, "no record left");
    return Step::Stop;
  }

  // Back to the last checkpoint: after a loss, for a second reading, or to
  // confirm the end.
  enum class Why { Loss, Verify, ConfirmEnd };
  bool restore(Why why) {
    uint64_t cost = 0;
    const bool ok = pointerCommand(&cVornDll::baRestauraPonteiroColeta, "restore", &cost);
    if (why == Why::Verify) r_.verifyExchanges += cost;
    if (why == Why::ConfirmEnd) r_.endExchanges += cost;
    if (!ok) return false;
    if (why == Why::Loss) ++r_.restores;
    pass_ = why;
    pos_ = 0;
    roundClean_ = true;
    return true;
  }

  // An exchange without a trusted reply: the pointer may have moved past a
  // record we never received. The line quiet, back to the checkpoint.
  Step lostReply() {
    // After an exchange that gave up, the instance holds the next frame to
    // this terminal until the line is quiet; after a reply that was taken
    // and not trusted, the quiet wait is ours.
    const bool gaveUp = line_.lastExchange().end != ExchangeReport::End::Reply;
    if (!failed()) return Step::Stop;
    if (gaveUp) hostExchangesAfterGiveUp();
    else quiet();
    return restore(Why::Loss) ? Step::Go : Step::Stop;
  }

  Step keptRecord() {
    const std::string d = digits_;
    if (auto why = damage(d)) {
      ++r_.damagedReplies;
      const uint64_t index = base() + pos_;
      if (rejectedAt_ != index) rejectedAt_ = index, rejectedInRow_ = 0;
      if (++rejectedInRow_ >= o_.retries) {
        // The terminal holds it so: the pointer back before it, and a
        // person told what it reads.
        r_.rejected.push_back({index, d, *why});
        ++r_.failedExchanges;
        quiet();
        if (!restore(Why::Loss)) return Step::Stop;
        finish(End::Rejected, "the reply for record " + std::to_string(index) + " was rejected " +
                                  std::to_string(rejectedInRow_) + " times (" + reasonText(*why) + "): " + d);
        return Step::Stop;
      }
      return lostReply();
    }
    if (!length_) length_ = d.size();
    return pos_ < span_.size() ? replayed(d) : frontier(d);
  }

  uint64_t base() const { return r_.stored - storedInSpan(); }

  // A record read again since the checkpoint.
  Step replayed(const std::string& d) {
    Entry& e = span_[pos_];
    const uint64_t index = base() + pos_;
    consecutive_ = 0;
    if (d == e.digits) {
      if (doubted_ == index) doubted_.reset();
      ++pos_;
      if (e.stored) {
        ++(pass_ == Why::ConfirmEnd ? r_.endExchanges : r_.reread);
        return midSpanCheckpoint() ? Step::Go : Step::Stop;
      }
      // verify: the second reading agrees
      ++r_.verifyExchanges;
      if (!keep(d)) return Step::Stop;
      e.stored = true;
      return afterRead();
    }
    if (!e.stored) {
      // verify: the readings differ; this one is a first reading again, and
      // what was read after it is read anew.
      ++r_.verifyExchanges;
      e.digits = d;
      span_.resize(pos_ + 1);
      ++pos_;
      return afterRead();
    }
    // A reply damaged past the 7-bit checksum reads as a difference too:
    // only one that a second reading confirms ends the run.
    if (doubted_ != index) {
      doubted_ = index;
      return lostReply();
    }
    finish(End::BufferChanged,
           "the terminal's buffer changed under us (or the stored copy was damaged on the line): record " +
               std::to_string(index) + " read twice as " + d + ", stored as " + e.digits);
    return Step::Stop;
  }

  // A record past those read since the checkpoint.
  Step frontier(const std::string& d) {
    const uint64_t index = base() + pos_;
    const std::string& before = span_.empty() ? lastStored_ : span_.back().digits;
    const bool repeat =
        d == lastStored_ || std::any_of(span_.begin(), span_.end(), [&](const Entry& e) { return e.digits == d; });
    if ((repeat || !follows(before, d)) && !(suspect_ && suspect_->first == index && suspect_->second == d)) {
      // A late reply or a copy of the one before reads as a repeat or out of
      // sequence; a record that really is one reads the same again.
      suspect_ = {index, d};
      ++r_.suspects;
      return lostReply();
    }
    suspect_.reset();
    rejectedAt_.reset();
    consecutive_ = 0;
    if (confirming_) ++r_.falseEnds;  // a record where "no record left" was read
    confirming_ = false;
    endsInDoubt_ = 0;
    if (o_.verify) {
      span_.push_back({d, false});
    } else {
      if (!keep(d)) return Step::Stop;
      span_.push_back({d, true});
    }
    ++pos_;
    return afterRead();
  }

  // Reading again: the window has shrunk since these records were first
  // read (each failure halves it). Once a window's worth of them has been
  // found equal, and all are stored, the pointer is saved here, so that a
  // later failure goes back no further: on a bad line a long span would
  // otherwise be read again from its start until a pass meets no failure.
  // What is left of the span stays, to be read again from the new place.
  bool midSpanCheckpoint() {
    if (pos_ < static_cast<std::size_t>(window_) || pos_ >= span_.size() || pos_ > storedInSpan()) return true;
    if (!durable()) return false;
    if (!pointerCommand(&cVornDll::baSalvaPonteiroColeta, "save")) return false;
    ++r_.checkpoints;
    span_.erase(span_.begin(), span_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    return true;
  }

  // After a record read: a checkpoint once the span is full and stored, a
  // second reading when it is full and not.
  Step afterRead() {
    if (pos_ < span_.size() || span_.size() < static_cast<std::size_t>(window_)) return Step::Go;
    if (storedInSpan() < span_.size()) return restore(Why::Verify) ? Step::Go : Step::Stop;
    if (!save()) return Step::Stop;
    // A window read without a failure: back towards the full interval.
    if (!failedSinceSave_) window_ = std::min(o_.checkpointEvery, window_ * 2);
    failedSinceSave_ = false;
    return Step::Go;
  }

  Step keptNoData() {
    if (pos_ < span_.size()) {
      const uint64_t index = base() + pos_;
      if (span_[pos_].stored) {
        // Fewer records than were read, or a stale acknowledge: only a
        // second reading ends the run.
        if (doubted_ != index) {
          doubted_ = index;
          return lostReply();
        }
        finish(End::BufferChanged, "the terminal's buffer changed: it holds fewer records than were read");
        return Step::Stop;
      }
      span_.resize(pos_);  // verify: what was read once past here is not there
    }
    // Right after a record, on a round without a late frame or a repeat,
    // "nothing left" answers the request just sent: a copy of the reply
    // before reads as that record again, and a late acknowledge or "nothing
    // left" would have been seen as a late frame or a repeat. The records
    // since the checkpoint need no second reading then (damage the checksum
    // cannot see is the verified mode's), only "nothing left" once more
    // after a quiet line.
    //
    // Right at the checkpoint (nothing read since it was saved or
    // restored), with `resume`, the same holds: the reply before was the
    // pointer command's acknowledge, which reads as "nothing left", and a
    // copy of it is taken only when it comes as a reply to this request
    // would; the real reply behind it then comes within the quiet wait and
    // is counted late. Should even that reply be lost, an end here saves
    // nothing: the saved pointer stays before whatever the terminal may
    // have sent, and the next run restores it and reads that.
    const bool atResumedCheckpoint = o_.resume && pos_ == 0 && span_.empty();
    const bool afterRecord = !confirming_ && roundClean_ && !suspect_ &&
                             (atResumedCheckpoint || (!o_.verify && pos_ > 0 && storedInSpan() == span_.size()));
    if ((confirming_ || afterRecord) && roundClean_ && storedInSpan() == span_.size()) {
      // Right at the resumed checkpoint, on a run where every frame was
      // answered in turn, "nothing left" is the answer, or a copy of an
      // acknowledge that came when the answer would, the answer behind it.
      // Once the reading's own time-out has passed (an answer later than
      // that is late by any exchange's rule) and no frame of the terminal
      // came, none is coming: the end, which saves nothing here, so even an
      // answer lost behind a copy leaves its record to the next run. A
      // frame came: back to the checkpoint, and confirm from there.
      if (atResumedCheckpoint && afterRecord && !troubled_) {
        EventLoop::current().runFor(std::chrono::milliseconds(std::max(line_.lastExchange().replyTimeoutMs, 0)));
        return line_.awaitQuiet(clock_) == 0 ? endRun() : confirmEnd();
      }
      // Right after a record on such a run, with `deferClosingSave`: the
      // same holds, and the save that would come after the second reading
      // is left to the next run, which makes it once nothing can still be
      // coming (see CollectionOptions::deferClosingSave).
      if (afterRecord && !troubled_ && o_.deferClosingSave && o_.resume) return endDeferred();
      // Read again from the checkpoint (or right after a record), every
      // record found equal, and still nothing: once more after a quiet
      // line, and the end if it says so.
      //
      // Where every frame of this run was answered in turn, "nothing left"
      // can stand for another frame only as a copy that came when the real
      // answer would, which then starts right behind it: the exchange holds
      // the next frame to this terminal until that answer would have begun
      // (and lets one under way finish), and counts it late. Once an
      // attempt gave up, a frame came late or a copy was dropped, the
      // terminal has been slower than learnt: the full late window first.
      if (troubled_) quiet();
      ++r_.endExchanges;
      Answer a = exchange(&cVornDll::baColetaMantendo);
      if (a == Answer::NoData && roundClean_) return endRun();
      // A record now may be a new punch, or the one the first "nothing left"
      // stood for: back to the checkpoint, where both are read in order.
      if (a == Answer::Record && afterRecord) {
        ++r_.falseEnds;
        return lostReply();
      }
      if (a == Answer::Record) return keptRecord();
      if (a == Answer::NoData) return confirmEnd();
      return lostReply();
    }
    if (confirming_ && roundClean_) return restore(Why::Verify) ? Step::Go : Step::Stop;
    // The reply may be a late acknowledge or a copy while the terminal sent
    // a record, its last one perhaps: reading again here would find nothing
    // either. Back to the checkpoint and read from there.
    return confirmEnd();
  }

  // "No record left" taken: the end, once the records are durable and the
  // closing save went out behind no frame of the terminal.
  Step endRun() {
    switch (closingSave()) {
      case Close::Saved: finish(End::Done, "no record left"); return Step::Stop;
      case Close::Failed: return Step::Stop;
      case Close::Doubt: return confirmEnd();
    }
    return Step::Stop;
  }

  Step confirmEnd() {
    const bool again = confirming_;
    confirming_ = true;
    quiet();
    if (!restore(Why::ConfirmEnd)) return Step::Stop;
    // Each confirmation met a late frame or a repeat: on a line that echoes
    // every request, say, "no record left" is never clean. The pointer is
    // back at the checkpoint, nothing unstored behind it.
    if (again && ++endsInDoubt_ >= o_.retries) {
      finish(End::NoAnswer, "\"no record left\" could not be confirmed " + std::to_string(endsInDoubt_) +
                                " times in a row: a late frame or a repeat each time (a line that echoes needs echo "
                                "suppression), after " +
                                std::to_string(r_.stored) + " records");
      return Step::Stop;
    }
    return Step::Go;
  }

  // A stop between two exchanges: the pointer left where no unstored
  // record is behind it, and saved there with `resume` at the front.
  void stopKeeping() {
    if (pos_ > storedInSpan()) {
      // verify: the pointer is past records read once and not stored
      if (!restore(Why::Verify)) return;
    } else {
      const Close c = closingSave();
      if (c == Close::Failed) return;
      // A frame came before the save: the pointer may be past a record it
      // brought, back to the checkpoint.
      if (c == Close::Doubt && !restore(Why::Verify)) return;
    }
    finish(End::Stopped, "stopped on request");
  }

  // At a clean end, the records stored made durable and, with `resume`, a
  // last checkpoint, so that the next run does not read again what this one
  // stored. The checkpoint is best effort: without it the next run starts at
  // an earlier one, which costs repeats only. False (and the run's end)
  // when the sink's flush throws. Doubt, with nothing sent, when a frame of
  // the terminal came before the save: an answer still on its way, a
  // record perhaps, which the pointer is then past. On a further attempt a
  // frame is likely the late acknowledge of the one before and the save is
  // made whatever came (saving again at one place changes nothing).
  enum class Close { Saved, Doubt, Failed };
  Close closingSave() {
    if (!durable()) return Close::Failed;
    if (!o_.resume || pos_ < span_.size() || span_.empty() || storedInSpan() < span_.size()) return Close::Saved;
    for (int32_t i = 0; i < o_.retries; ++i) {
      Answer a = exchange(&cVornDll::baSalvaPonteiroColeta, i == 0);
      if (a == Answer::Ack) {
        ++r_.checkpoints;
        span_.clear();
        pos_ = 0;
        return Close::Saved;
      }
      if (a == Answer::Refused) return Close::Saved;
      if (i == 0 && line_.lastExchange().end == ExchangeReport::End::NotSent) return Close::Doubt;
    }
    return Close::Saved;
  }

  // --- Deleting --------------------------------------------------------------

  // A record the terminal has removed: stored, or kept in `rejected`; false
  // (and the run's end) when the sink throws.
  bool deletedRecord() {
    const std::string d = digits_;
    std::optional<Reason> why = damage(d);
    // A copy of a record stored lately: a reply repeated or come late.
    if (!why && std::find(recent_.begin(), recent_.end(), d) != recent_.end()) why = Reason::Repeat;
    if (why) {
      // Not a record we can trust, or a copy of the last one: the record the
      // terminal removed for this request may be another.
      if (*why != Reason::Repeat) ++r_.damagedReplies;
      r_.rejected.push_back({r_.stored, d, *why});
      lossReported(line_.lastExchange(), Cause::NotARecord);
      return true;
    }
    if (!length_) length_ = d.size();
    // A break in the sequence where a loss is already reported is that loss.
    const bool reported = !r_.possibleLosses.empty() && r_.possibleLosses.back().index == r_.stored;
    if (!follows(lastStored_, d) && !reported) lossReported(line_.lastExchange(), Cause::SequenceGap);
    try {
      sink_.store(clock_, r_.stored, d);
    } catch (...) {
      sinkFailed("the record could not be stored: " + sinkError(), &d);
      return false;
    }
    ++r_.stored;
    ++unflushed_;
    lastStored_ = d;
    recent_.push_back(d);
    if (recent_.size() > static_cast<std::size_t>(o_.checkpointEvery)) recent_.pop_front();
    if (o_.progress) o_.progress(r_);
    return true;
  }

  void lossReported(const ExchangeReport& x, Cause cause) {
    r_.possibleLosses.push_back({r_.stored, x.end, x.framesSkipped, cause});
    if (cause == Cause::NoValidReply) ++unansweredNamed_;
  }

  // Deleting: a frame seen late may be the record of a request whose
  // exchange took another frame for its answer (an echo reads as "no
  // record left"); unless a give-up already named accounts for it, its
  // record is named a possible loss.
  void lateFramesSeen(const ExchangeReport& x) {
    for (int32_t n = 0; n < x.lateFrames; ++n) {
      if (unansweredNamed_ > 0) {
        --unansweredNamed_;
        continue;
      }
      lossReported(x, Cause::LateReply);
    }
  }

  cVornDll& line_;
  int32_t clock_;
  RecordSink& sink_;
  uint64_t unflushed_ = 0;  // records the sink was given since its last flush
  const CollectionOptions& o_;
  CollectionResult r_;
  std::string digits_;
  std::optional<std::size_t> length_;  // the terminal's record length, once known
  std::string lastStored_;
  std::deque<std::string> recent_;  // deleting: the last `checkpointEvery` records stored
  int32_t unansweredNamed_ = 0;     // deleting: give-ups named whose late reply has not been seen
  // Keeping: the records read since the last checkpoint in the terminal's
  // order (stored ones first: with `verify` a record is stored once read
  // twice), and the place of the next reading in them.
  std::vector<Entry> span_;
  std::size_t pos_ = 0;
  std::optional<uint64_t> doubted_;                          // a record read again that differed once
  std::optional<std::pair<uint64_t, std::string>> suspect_;  // a repeat or a break in sequence, at its place
  std::optional<uint64_t> rejectedAt_;                       // where damaged replies came in a row
  int32_t rejectedInRow_ = 0;
  Why pass_ = Why::Loss;       // why the reading since the last restore began
  bool confirming_ = false;    // a "no record left" is being confirmed from the checkpoint
  bool roundClean_ = true;     // no late frame nor repeat since the last restore
  int32_t fullTimeoutMs_ = 0;  // the instance's own time-out, as the last exchange that used it ran
  bool lateSeen_ = false;      // a frame came after its exchange gave up: reads wait the full time-out
  bool troubled_ = false;      // an exchange gave up, met a late frame or dropped a repeat in this run
  int32_t endsInDoubt_ = 0;    // keeping: confirmations of the end in a row that met a late frame or a repeat
  int32_t window_;             // stored records between checkpoints, halved on each failure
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
  if (options.deferredSaveAfterMs < 0) throw Error(errc::InvalidArgument, "deferredSaveAfterMs must be 0 or more");
  if (options.recordDigits && *options.recordDigits < 1)
    throw Error(errc::InvalidArgument, "recordDigits must be 1 or more");
  if (const auto& s = options.sequence) {
    if (s->offset < 0 || s->length < 1 || s->length > 18)
      throw Error(errc::InvalidArgument, "the sequence field takes 1 to 18 digits from an offset of 0 or more");
    if (options.recordDigits && s->offset + s->length > *options.recordDigits)
      throw Error(errc::InvalidArgument, "the sequence field ends past recordDigits");
  }
  Collector c(line, clock, mode, sink, options);
  return c.run(mode);
}

}  // namespace vorn
