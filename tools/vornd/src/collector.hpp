#pragma once
// Collecting one terminal's records. A Collector runs on its line's thread
// with that line's cVornDll; records go to a sink that makes each durable
// before it returns, and only then does the collector go on (delete it from
// the terminal, or move the checkpoint past it).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vorn/cVornDll.hpp>

namespace vornd {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Durable on return; false when the record was already stored. Throws when
  // it cannot be stored, which stops the collection.
  virtual bool store(const std::string& digits) = 0;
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

struct CollectResult {
  uint64_t stored = 0;                      // new records made durable
  uint64_t reread = 0;                      // records read again after a lost reply
  bool answered = false;                    // the terminal answered at least once
  bool complete = false;                    // reached the end of its records
  std::string error;                        // why it stopped early (empty: it did not)
  std::vector<std::string> possibleLosses;  // deleting mode: exchanges that may have cost a record
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Collects until the terminal has no record left, an error, or stop (checked
  // between exchanges: the exchange in flight always finishes and is stored).
  virtual CollectResult collect(vorn::cVornDll& dll, int terminal, RecordSink& sink, ExchangeCounters& counters,
                                const std::atomic<bool>& stop) = 0;
};

// Keeping collection with a saved pointer: read with baColetaMantendo, save
// the pointer every `checkpointEvery` durable records; after an exchange
// without a valid reply on its first attempt, restore the pointer and read
// again from it, each record checked against what was read before. A retried
// exchange is told by the line's exchange report.
std::unique_ptr<Collector> makeCheckpointedCollector(int checkpointEvery, int maxFailures);
// Deleting collection with baColetaEliminando: one attempt per record, every
// exchange without a valid reply reported as a possible loss.
std::unique_ptr<Collector> makeDeletingCollector(int maxFailures);

}  // namespace vornd
