#pragma once
// Collecting one terminal's records through the library's collection engine
// (vorn::collect). A Collector runs on its line's thread with that line's
// cVornDll; records go to a sink that takes each at once and makes them
// durable when flushed, which the engine does before it goes on where a
// record must be durable (deletes the next record from the terminal, or
// moves the checkpoint past it) and before the collection ends. What the
// engine checks and how it retries is the engine's: this is only the glue to
// vornd's store and counters.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/cVornDll.hpp>
#include <vorn/collection.hpp>

namespace vornd {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Takes a record to be stored, which may not be durable yet. Throws
  // (anything) when it cannot take it, which stops the collection.
  virtual void store(const std::string& digits) = 0;
  // Returns once every record taken is durable. Throws (anything) when one
  // of them could not be stored, which stops the collection.
  virtual void flush() = 0;
  // Of the records taken, those durable so far that the store did not
  // already have.
  virtual uint64_t fresh() = 0;
};

// What one exchange came to.
struct Exchange {
  bool answered = false;  // a valid reply arrived
  uint64_t attempts = 0;  // frames sent for it (when the line counts them)
  vorn::FuncaoRelogio function = vorn::MensagemDesconhecida;
  std::string data;
};

struct ExchangeCounters {
  uint64_t exchanges = 0, timeouts = 0, retried = 0;  // retried: answered on a later attempt
};

// Runs one command and reads its outcome from the clock table, leaving the
// entry at Aguardando so that a stale OK is never taken for a new reply.
// DeviceError (the line is gone) passes through.
Exchange runExchange(vorn::cVornDll& dll, int terminal, void (vorn::cVornDll::*command)(int32_t),
                     ExchangeCounters& counters);

// A deleting exchange that may have removed a record the host never got.
struct PossibleLoss {
  uint64_t position = 0;  // records stored before it in this round
  std::string why;        // how the exchange ended
};

struct CollectResult {
  uint64_t stored = 0;                       // new records made durable (not counting those the store already had)
  uint64_t received = 0;                     // records handed to the store, new or not
  uint64_t reread = 0;                       // records read again after a lost reply
  bool answered = false;                     // the terminal answered at least once
  bool complete = false;                     // reached the end of its records
  bool lineLost = false;                     // the line went away during the round
  bool storeFailed = false;                  // the store threw: nothing more is collected until it works
  std::string error;                         // why it stopped early (empty: it did not)
  std::vector<PossibleLoss> possibleLosses;  // deleting mode
  // Deleting mode, the store failed: the record the terminal removed and the
  // store could not take, and how many records of this round came before it.
  std::optional<std::string> unstored;
  uint64_t unstoredPosition = 0;
  // Replies refused as records (damaged past the checksum, another reply's
  // length, a copy): where in the round, why, and their digits in full.
  struct Rejected {
    uint64_t position = 0;
    std::string why, digits;
  };
  std::vector<Rejected> rejected;
};

// Where a collection stands, after each of its exchanges and each record
// stored: the worker shows a terminal's contact and counters from it while
// a long collection goes on.
struct Progress {
  uint64_t stored = 0;  // new records stored so far
  // Exchanges so far and, of them, those without a valid (or trusted) reply.
  uint64_t exchanges = 0, timeouts = 0;
  bool answered = false;  // the exchange just made got a valid reply
};
using ProgressHandler = std::function<void(const Progress&)>;

class Collector {
 public:
  virtual ~Collector() = default;
  // Collects until the terminal has no record left, an error, or stop (checked
  // between exchanges: the exchange in flight always finishes and is stored).
  // `progress` is called after every exchange and every record stored.
  virtual CollectResult collect(vorn::cVornDll& dll, int terminal, RecordSink& sink, ExchangeCounters& counters,
                                const std::atomic<bool>& stop, const ProgressHandler& progress = {}) = 0;

  // Called on the line's thread between two exchanges of a collection
  // where others may go (vorn::CollectionOptions::between): the commands
  // queued for the line's terminals run there.
  void setBetween(std::function<void()> f) { between_ = std::move(f); }
  // Keeping: the last collection of `terminal` left its pointer save to the
  // next one (vorn::CollectionOptions::deferClosingSave), which makes it
  // only if nothing goes to the terminal before it.
  virtual bool saveDue(int terminal) const { return (void)terminal, false; }
  // The next collection of `terminal` makes its closing save itself (a
  // command to the terminal follows it, which a save left to the next
  // round would not survive).
  virtual void saveAtTheEnd(int terminal) { (void)terminal; }

 protected:
  std::function<void()> between_;
};

// Keeping collection with a saved pointer (CollectionMode::Keeping). Every
// round starts from the saved pointer, all of whose records are stored. A
// clean round right behind a record ends on its first "no record left" and
// leaves its save to the terminal's next round, which makes it in place of
// the restore if the line carried nothing for the terminal in between
// (else it restores, and what it reads again the store already has).
std::unique_ptr<Collector> makeCheckpointedCollector(int checkpointEvery, int maxFailures);
// Deleting collection (CollectionMode::Deleting): every exchange without a
// valid reply after the frame went out is reported as a possible loss.
std::unique_ptr<Collector> makeDeletingCollector(int maxFailures);

}  // namespace vornd
