#pragma once
// Collecting every record of one terminal without losing one (extension).
//
// A terminal's reply carries its address and a function byte and nothing
// that ties it to a request: a reply that comes late, a copy of the one
// before, an acknowledge of a pointer command, another command's status
// reply or a reply damaged where the 7-bit checksum cannot see all look
// like an answer. A terminal also moves its pointer (and, deleting, removes
// its record) when it sends a record, whether or not the reply arrives. So
// the engine trusts no answer it can check:
//
// - a record with a digit that is not decimal, or of another length than the
//   terminal's records (`recordDigits`, else the first record of the run),
//   is damaged or foreign: never stored;
// - a record equal to one stored since the last checkpoint (or the one just
//   before it), or whose `sequence` field does not follow the one before, is
//   suspect: stored only when reading again from the checkpoint finds the
//   same digits at the same place;
// - "no record left" is taken only when two readings in a row, the line
//   quiet between them, say so with no late frame and no repeat counted;
//   unless the first came right after a record on such a clean round (and
//   not in `verify` mode), or, with `resume`, right at the checkpoint with
//   nothing read since (an end there saves no pointer), the pointer is
//   first restored to the last checkpoint and the records since are read
//   again and found equal. With `resume`, right at the checkpoint on a run
//   where no exchange gave up, met a late frame or dropped a copy, one
//   reading is enough once the reading's own time-out has passed and
//   cVornDll::awaitQuiet finds that no frame of the terminal came. The
//   closing save is not sent if a frame of the terminal came before it
//   (the run reads again from the checkpoint then). With
//   `deferClosingSave`, the first "no record left" right after a record on
//   such a run ends it, and the save waits for the next run, which makes it
//   only if nothing went to the terminal or came of it in between (see
//   there for the one case such an end cannot see).
//
// Keeping mode never deletes. It restores the pointer the last run saved
// (`resume`, the default; without it, it saves the pointer where it is),
// then reads with baColetaMantendo one attempt at a time and hands each
// record to a sink; every `checkpointEvery` stored records it has the sink
// make them durable (RecordSink::flush) and saves the pointer again (the
// interval halves with each failure; reading again, once that many are
// found equal, the pointer is saved there). After an exchange
// without a valid reply, or with a damaged, foreign or suspect one, it lets
// the line go quiet, restores the pointer to the last save, reads the
// records since then again (each must equal what was stored, else the run
// stops: the buffer changed under us) and goes on. `Done` means every
// record the terminal held was stored once, in the terminal's order. With
// `verify`, no record is stored before two readings of it agree.
//
// Deleting mode reads with baColetaEliminando, one attempt each. A terminal
// removes the record it sends even when its reply is lost; such a record
// cannot be read again. Each record handed to the sink is made durable
// before the next request goes out. Every exchange that may have cost one
// is listed with its position and cause; a damaged, foreign or repeated
// reply is never handed to the sink but kept in `rejected` with its digits.
//
// Both modes send no request after a stop request, after the sink fails, or
// after `retries` exchanges in a row without a valid reply (a restore of the
// pointer after a lost reply or a failing sink aside), and whatever ends the
// run, every record counted in `stored` is durable when it returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vorn/exchange.hpp>
#include <vorn/export.hpp>

namespace vorn {

class cVornDll;

// Where collected records go. A sink may make each record durable in
// store(), or take it and make it durable later, in flush(): the engine
// flushes before every pointer save of keeping mode (each checkpoint, and
// the one at a clean end), before the next request of deleting mode after a
// record stored (one record per flush), and before the run ends.
class VORN_API RecordSink {
 public:
  virtual ~RecordSink();
  // A new record: `index` counts the records stored before it in this run.
  // May return before the record is durable. Throws (anything) to stop the
  // collection before its next request: that record is not taken.
  virtual void store(int32_t clock, uint64_t index, const std::string& digits) = 0;
  // Returns once every record store() took is durable; the default does
  // nothing, for a sink whose store() is durable on return. Throws
  // (anything) to stop the collection: the run ends SinkFailed, and the
  // records taken since the last flush that returned are not counted as
  // stored (deleting: the one record is `unstored`; keeping: the pointer is
  // restored to the last checkpoint, before them).
  virtual void flush();
};

enum class CollectionMode : int32_t {
  Keeping = 0,   // baColetaMantendo with checkpoints; never deletes
  Deleting = 1,  // baColetaEliminando; reports possible losses
};

// An exchange of a deleting collection that may have removed a record the
// host never received.
struct PossibleLoss {
  enum class Cause : int32_t {
    NoValidReply = 0,  // the frame went out and no valid reply came back (`end`, `framesSkipped`)
    NotARecord = 1,    // the reply was damaged, foreign or a repeat: its digits are in `rejected`
    FalseEnd = 2,      // a "no record left" that the next reading contradicted
    SequenceGap = 3,   // the record stored here does not follow the one before (`sequence`)
    // A frame from the terminal came after the answer its request was given
    // (an echo of the request taken for "no record left", or a reply later
    // than a give-up already named), and was not taken: the record it bore
    // is gone from the terminal.
    LateReply = 4,
  };
  uint64_t index = 0;  // records stored before it in this run
  ExchangeReport::End end = ExchangeReport::End::TimedOut;
  int32_t framesSkipped = 0;
  Cause cause = Cause::NoValidReply;
};

// A reply that came as a record and was not handed to the sink.
struct RejectedRecord {
  enum class Reason : int32_t {
    NotDecimal = 0,   // a digit above 9: damage the 7-bit checksum cannot see
    WrongLength = 1,  // not the length of the terminal's records: another reply, or damaged
    Repeat = 2,       // deleting: the same digits as a record stored lately (the last checkpointEvery)
  };
  uint64_t index = 0;  // records stored before it in this run
  std::string digits;  // as received
  Reason reason = Reason::NotDecimal;
};

// A pointer save a run left to the next one (`deferClosingSave`): the
// line's mark for the terminal at its end (cVornDll::lineMark), and the
// time before which a run does not make the save (it restores instead):
// CollectionOptions::deferredSaveAfterMs, or the last reading's time-out if
// longer, after the end.
struct DueSave {
  uint64_t mark = 0;
  std::chrono::steady_clock::time_point notBefore{};
};

struct CollectionResult {
  enum class End : int32_t {
    // Every record the terminal held was stored once (deleting: or is listed
    // as lost); with `deferClosingSave`, but in the one case described there.
    Done = 0,
    Stopped = 1,        // the stop flag was set
    NoAnswer = 2,       // `retries` exchanges in a row without a valid reply
    Refused = 3,        // the terminal refused to save or restore its pointer
    BufferChanged = 4,  // a record read again differs from the one stored
    SinkFailed = 5,     // the sink threw; `message` says why
    LineLost = 6,       // the line went away (the DeviceError's text in `message`)
    Rejected = 7,       // keeping: the reply at one place was rejected `retries` times (the last in `rejected`)
  };
  int32_t clock = 0;
  CollectionMode mode = CollectionMode::Keeping;
  End end = End::Done;
  // Records handed to the sink; at the end, only those it made durable (as
  // `progress` sees it during the run, those handed so far).
  uint64_t stored = 0;
  uint64_t reread = 0;                       // keeping: records read again after a loss and found equal
  uint64_t pointerBehind = 0;                // keeping: stored records the terminal's pointer is behind at the end
  int32_t checkpoints = 0;                   // keeping: pointer saves acknowledged
  int32_t restores = 0;                      // keeping: restores after a lost, rejected or suspect reply
  int32_t failedExchanges = 0;               // exchanges without a valid reply, or with one not trusted, in all
  int32_t damagedReplies = 0;                // records with a non-decimal digit or of another length, in all
  int32_t suspects = 0;                      // keeping: records read again because they repeated or broke the sequence
  int32_t falseEnds = 0;                     // "no record left" answers that a second reading contradicted
  uint64_t exchanges = 0;                    // exchanges in all (frames asked for, pointer commands included)
  uint64_t endExchanges = 0;                 // of them: spent confirming "no record left"
  uint64_t verifyExchanges = 0;              // of them: spent on the second readings of `verify`
  int32_t lateFrames = 0;                    // ExchangeReport::lateFrames summed over the run
  int32_t repeatsDropped = 0;                // ExchangeReport::repeatsDropped summed over the run
  std::vector<PossibleLoss> possibleLosses;  // deleting
  std::vector<RejectedRecord> rejected;      // deleting: every reply not stored; keeping: the one that ended it
  // Deleting, SinkFailed: the record the terminal removed and the sink could
  // not store or make durable (a person may still save it from here).
  std::optional<std::string> unstored;
  // Keeping, Done with `deferClosingSave`: the pointer is past every record
  // stored but not saved there; what the next run needs to save it (its
  // `saveDue`). The records read since the last checkpoint are read again by
  // a run that does not make that save.
  std::optional<DueSave> saveDue;
  std::string message;  // why it ended, for a person
};

// Where a record carries its sequence number: `length` digits from digit
// `offset`, each record's one more than the one before, wrapping to 0 after
// all nines.
struct SequenceField {
  int32_t offset = 0;
  int32_t length = 0;
};

struct CollectionOptions {
  int32_t checkpointEvery = 32;  // keeping: stored records between pointer saves (1 or more)
  int32_t retries = 8;           // exchanges in a row without a valid reply before giving up
  // Per exchange. Unset: the line's reply bound (LineLatency::replyBoundMs)
  // once it has been learnt, else what the instance has in force.
  std::optional<int32_t> replyTimeoutMs;
  const std::atomic<bool>* stop = nullptr;  // read between exchanges (may be set from a signal handler)
  // Keeping: start from the pointer the last run saved instead of saving the
  // current one, and save it again at a clean end. Every record behind the
  // saved pointer is stored, so an abrupt stop (a killed process) loses
  // none; the next run hands the records read since the last save to the
  // sink again. Off: the records before the terminal's current pointer are
  // taken as collected, whatever a killed run left unstored.
  bool resume = true;
  // Keeping: no record is stored, and no checkpoint saved, before every
  // record since the last checkpoint was read twice with the same digits
  // (the pointer restored between the readings): for lines whose damage the
  // 7-bit checksum misses. Costs about one more reading of every record
  // (CollectionResult::verifyExchanges).
  bool verify = false;
  // The terminal's record layout, when known: the digits of a record (a
  // reply of another length is not one), and its sequence field.
  std::optional<int32_t> recordDigits;
  std::optional<SequenceField> sequence;
  // After each record stored, with the totals so far.
  std::function<void(const CollectionResult&)> progress;
  // After each exchange (pointer commands included), with the totals so far
  // and what the exchange did on the line: a caller shows a terminal's
  // contact and failures while a long run goes on.
  std::function<void(const CollectionResult&, const ExchangeReport&)> exchanged;
  // Between two exchanges, where the host may make exchanges of its own (a
  // command to any terminal of the line): only after one of the run's that
  // ended with a valid reply, no late frame and no repeat, or after one that
  // gave up once the line has been quiet for the late window (so that no
  // reply to it may still come), never between the two readings that
  // confirm "no record left", nor before reading a place again after a
  // quiet line. A
  // DeviceError raised here ends the run LineLost, with no loss counted for
  // it.
  std::function<void()> between;
  // Keeping, with `resume`: a run where no exchange gave up, met a late
  // frame or dropped a copy ends on its first "no record left" right behind
  // a record, once the terminal's real answer, were that a copy, would have
  // begun and no frame of the terminal came: the records made durable and
  // the pointer not saved (CollectionResult::saveDue). The next run of the
  // terminal on the same instance, given that as `saveDue`, saves the
  // pointer in place of the restore if `deferredSaveAfterMs` has passed
  // and the line's mark for the terminal is still the same: nothing went to
  // the terminal and nothing came of it since. Otherwise it restores, and
  // reads again what the last run stored. For a collector that runs round
  // after round: each round spares the second "no record left" reading,
  // its wait and the closing save.
  //
  // What that end cannot see, and a second reading does: a stray
  // acknowledge taken for "no record left" where the answer would come,
  // with the real answer (a record) coming behind it later than the line's
  // learnt bound. The run says Done without that record; the record moves
  // the mark when it comes, so the next run restores and reads it (an
  // answer later than `deferredSaveAfterMs` would be lost to the save; one
  // lost whole is lost to a second reading too).
  bool deferClosingSave = false;
  std::optional<DueSave> saveDue;
  // The soonest a left save is made after its run ended: longer than any
  // answer of the terminal can take on the line (a late window backs off
  // to 3 s).
  int32_t deferredSaveAfterMs = 10000;
};

// Collects every record of terminal `clock` on `line` into `sink`. Raises
// what the commands raise for misuse (RuntimeError 8101, 8102, 9) and
// Error(InvalidArgument) for a checkpointEvery, retries, replyTimeoutMs or
// recordDigits below 1, or a sequence field outside 1 to 18 digits or past
// recordDigits; a lost line ends the run with End::LineLost instead.
VORN_API CollectionResult collect(cVornDll& line, int32_t clock, CollectionMode mode, RecordSink& sink,
                                  const CollectionOptions& options = {});

}  // namespace vorn
