#pragma once
// Collecting every record of one terminal without losing one (extension).
//
// Keeping mode never deletes. It saves the terminal's collection pointer
// (acknowledged), then reads with baColetaMantendo one attempt at a time and
// hands each record to a sink that makes it durable before returning; every
// `checkpointEvery` stored records it saves the pointer again. A terminal
// moves its pointer when it sends a record, whether or not the reply
// arrives: when an exchange ends without a valid reply the pointer is
// restored to the last save, the records since then are read again and each
// must equal what was stored (else the run stops: the buffer changed under
// us), and collection goes on. Each record is stored once, in the
// terminal's order.
//
// Deleting mode reads with baColetaEliminando, one attempt each. A terminal
// removes the record it sends even when its reply is lost; such a record
// cannot be read again. Every exchange that may have cost one (the frame
// went out and no valid reply came back) is listed with its position.
//
// Both modes send no request after a stop request, after the sink fails, or
// after `retries` exchanges in a row without a valid reply.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vorn/exchange.hpp>
#include <vorn/export.hpp>

namespace vorn {

class cVornDll;

// Where collected records go.
class VORN_API RecordSink {
 public:
  virtual ~RecordSink();
  // A new record: `index` counts the records stored before it in this run.
  // Returns only once the record is durable; throws (any std::exception) to
  // stop the collection before its next request.
  virtual void store(int32_t clock, uint64_t index, const std::string& digits) = 0;
};

enum class CollectionMode : int32_t {
  Keeping = 0,   // baColetaMantendo with checkpoints; never deletes
  Deleting = 1,  // baColetaEliminando; reports possible losses
};

// An exchange of a deleting collection that may have removed a record the
// host never received.
struct PossibleLoss {
  uint64_t index = 0;  // records stored before it in this run
  ExchangeReport::End end = ExchangeReport::End::TimedOut;
  int32_t framesSkipped = 0;
};

struct CollectionResult {
  enum class End : int32_t {
    Done = 0,           // the terminal has no record left (for this pointer)
    Stopped = 1,        // the stop flag was set
    NoAnswer = 2,       // `retries` exchanges in a row without a valid reply
    Refused = 3,        // the terminal refused to save or restore its pointer
    BufferChanged = 4,  // a record read again differs from the one stored
    SinkFailed = 5,     // the sink threw; `message` says why
    LineLost = 6,       // the line went away (the DeviceError's text in `message`)
  };
  int32_t clock = 0;
  CollectionMode mode = CollectionMode::Keeping;
  End end = End::Done;
  uint64_t stored = 0;                       // records handed to the sink
  uint64_t reread = 0;                       // keeping: records read again and found equal
  uint64_t pointerBehind = 0;                // keeping: stored records the terminal's pointer is behind at the end
  int32_t checkpoints = 0;                   // keeping: pointer saves acknowledged
  int32_t restores = 0;                      // keeping: pointer restores acknowledged
  int32_t failedExchanges = 0;               // exchanges without a valid reply, in all
  std::vector<PossibleLoss> possibleLosses;  // deleting
  // Deleting, SinkFailed: the record the terminal removed and the sink could
  // not store (a person may still save it from here).
  std::optional<std::string> unstored;
  std::string message;  // why it ended, for a person
};

struct CollectionOptions {
  int32_t checkpointEvery = 32;             // keeping: stored records between pointer saves (1 or more)
  int32_t retries = 8;                      // exchanges in a row without a valid reply before giving up
  std::optional<int32_t> replyTimeoutMs;    // per exchange; unset: what the instance has in force
  const std::atomic<bool>* stop = nullptr;  // read between exchanges (may be set from a signal handler)
  // Keeping, for a host that keeps no memory of what it stored (a process
  // that may be killed): start from the saved pointer instead of saving the
  // current one, and save it again at a clean end. Every record behind the
  // saved pointer is stored, so an abrupt stop loses none; the next run hands
  // the records read since the last save to the sink again.
  bool resume = false;
  // After each record stored, with the totals so far.
  std::function<void(const CollectionResult&)> progress;
};

// Collects every record of terminal `clock` on `line` into `sink`. Raises
// what the commands raise for misuse (RuntimeError 8101, 8102, 9) and
// Error(InvalidArgument) for a checkpointEvery or retries below 1; a lost
// line ends the run with End::LineLost instead.
VORN_API CollectionResult collect(cVornDll& line, int32_t clock, CollectionMode mode, RecordSink& sink,
                                  const CollectionOptions& options = {});

}  // namespace vorn
