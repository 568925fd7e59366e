#include "collector.hpp"

#include <map>

namespace vornd {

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

bool decimal(const std::string& d) {
  for (char c : d)
    if (c < '0' || c > '9') return false;
  return !d.empty();
}

class CheckpointedCollector : public Collector {
 public:
  CheckpointedCollector(int every, int maxFailures)
      : every_(static_cast<std::size_t>(every)), maxFailures_(maxFailures) {}

  CollectResult collect(cVornDll& dll, int t, RecordSink& sink, ExchangeCounters& counters,
                        const std::atomic<bool>& stop) override {
    CollectResult res;
    int failures = 0;
    // Saving and restoring set the pointer to a fixed place, so either may be
    // sent again until it is acknowledged.
    auto acknowledged = [&](void (cVornDll::*cmd)(int32_t), const char* what) {
      for (;;) {
        Exchange e = runExchange(dll, t, cmd, counters);
        if (e.answered) res.answered = true;
        if (e.answered && e.function == vorn::MensagemOK) return true;
        if (++failures >= maxFailures_) {
          res.error = std::string(what) + ": no acknowledge after " + std::to_string(failures) + " exchanges";
          return false;
        }
        if (stop) {
          res.error = "stopped";
          return false;
        }
      }
    };

    // The pointer may have moved past a record whose reply was lost before
    // this run (a crash, a stop after a lost reply): go back to the last
    // checkpoint, all of whose records are stored. What is read again from it
    // is already in the store, which ignores it.
    if (!clean_[t]) {
      if (!acknowledged(&cVornDll::baRestauraPonteiroColeta, "restoring the collection pointer")) return res;
    } else if (!acknowledged(&cVornDll::baSalvaPonteiroColeta, "saving the collection pointer")) {
      return res;
    }
    clean_[t] = false;
    failures = 0;

    std::vector<std::string> sinceCheckpoint;  // records read after the checkpoint, in order
    std::size_t rereading = 0;                 // how many of them were read again since a restore
    bool restoredThisRound = false;
    for (;;) {
      if (stop && rereading >= sinceCheckpoint.size()) {
        res.error = "stopped";
        return res;
      }
      Exchange e = runExchange(dll, t, &cVornDll::baColetaMantendo, counters);
      // A reply to a second or third attempt may come after a record whose
      // reply was lost; and the checksum's 7 bits miss a flip of a byte's top
      // bit, which shows as a digit above 9.
      bool ok = e.answered && e.attempts == 1 &&
                (e.function == vorn::MensagemNaoTemDados || (e.function == vorn::MensagemTemDados && decimal(e.data)));
      if (e.answered) res.answered = true;
      if (!ok) {
        // The terminal may have sent the record and moved its pointer: go
        // back and read again from the checkpoint.
        if (++failures >= maxFailures_) {
          res.error = "no answer after " + std::to_string(failures) + " exchanges";
          return res;
        }
        if (!acknowledged(&cVornDll::baRestauraPonteiroColeta, "restoring the collection pointer")) return res;
        rereading = 0;
        restoredThisRound = true;
        continue;
      }
      failures = 0;
      if (e.function == vorn::MensagemNaoTemDados) {
        if (rereading < sinceCheckpoint.size()) {
          res.error = "the terminal's records changed: " + std::to_string(sinceCheckpoint.size() - rereading) +
                      " record(s) after the checkpoint are gone";
          return res;
        }
        if (!acknowledged(&cVornDll::baSalvaPonteiroColeta, "saving the collection pointer")) return res;
        clean_[t] = true;
        res.complete = true;
        return res;
      }
      if (rereading < sinceCheckpoint.size()) {
        if (e.data != sinceCheckpoint[rereading]) {
          res.error = "the terminal's records changed: record " + std::to_string(rereading + 1) +
                      " after the checkpoint reads " + e.data + ", stored as " + sinceCheckpoint[rereading];
          return res;
        }
        ++rereading;
        ++res.reread;
        continue;
      }
      if (sink.store(e.data)) ++res.stored;
      sinceCheckpoint.push_back(e.data);
      rereading = sinceCheckpoint.size();
      // After a lost reply, a checkpoint after each record keeps the
      // stretch read again short while the line is bad.
      if (sinceCheckpoint.size() >= (restoredThisRound ? 1 : every_)) {
        if (!acknowledged(&cVornDll::baSalvaPonteiroColeta, "saving the collection pointer")) return res;
        failures = 0;
        sinceCheckpoint.clear();
        rereading = 0;
      }
    }
  }

 private:
  std::size_t every_;
  int maxFailures_;
  std::map<int, bool> clean_;  // the terminal's pointer is at its saved checkpoint
};

class DeletingCollector : public Collector {
 public:
  explicit DeletingCollector(int maxFailures) : maxFailures_(maxFailures) {}

  CollectResult collect(cVornDll& dll, int t, RecordSink& sink, ExchangeCounters& counters,
                        const std::atomic<bool>& stop) override {
    CollectResult res;
    int failures = 0;
    uint64_t position = 0;
    for (;;) {
      if (stop) {
        res.error = "stopped";
        return res;
      }
      Exchange e = runExchange(dll, t, &cVornDll::baColetaEliminando, counters);
      if (e.answered) res.answered = true;
      if (!e.answered || (e.function != vorn::MensagemTemDados && e.function != vorn::MensagemNaoTemDados)) {
        // The request went out: the terminal may have removed a record whose
        // reply never arrived.
        res.possibleLosses.push_back("terminal " + std::to_string(t) + ": no valid reply to a deleting request after " +
                                     std::to_string(position) + " record(s) of this round");
        if (++failures >= maxFailures_) {
          res.error = "no answer after " + std::to_string(failures) + " exchanges";
          return res;
        }
        continue;
      }
      failures = 0;
      if (e.function == vorn::MensagemNaoTemDados) {
        res.complete = true;
        return res;
      }
      if (sink.store(e.data)) ++res.stored;
      ++position;
    }
  }

 private:
  int maxFailures_;
};

}  // namespace

std::unique_ptr<Collector> makeCheckpointedCollector(int every, int maxFailures) {
  return std::make_unique<CheckpointedCollector>(every, maxFailures);
}
std::unique_ptr<Collector> makeDeletingCollector(int maxFailures) {
  return std::make_unique<DeletingCollector>(maxFailures);
}

}  // namespace vornd
