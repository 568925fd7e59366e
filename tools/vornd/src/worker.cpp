#include "worker.hpp"

#include <time.h>

#include <algorithm>
#include <map>

#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>
#include <vorn/event_loop.hpp>

#include "collector.hpp"
#include "decoded.hpp"
#include "line_options.hpp"
#include "log.hpp"

namespace vornd {

using namespace std::chrono;

namespace {

int64_t nowMs() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

// The present local time as the terminal's clock shows it.
vorn::DataHora localNow() {
  time_t t = system_clock::to_time_t(system_clock::now());
  tm lt{};
  localtime_r(&t, &lt);
  local_days day{year{lt.tm_year + 1900} / month{static_cast<unsigned>(lt.tm_mon + 1)} /
                 static_cast<unsigned>(lt.tm_mday)};
  return local_seconds{day} + hours{lt.tm_hour} + minutes{lt.tm_min} + seconds{lt.tm_sec};
}

class StoreSink : public RecordSink {
 public:
  StoreSink(Storage& s, std::string line, int terminal, const vorn::layout::Layout* layout)
      : s_(s), line_(std::move(line)), terminal_(terminal), layout_(layout) {}
  bool store(const std::string& digits) override {
    Record r = rawRecord(line_, terminal_, digits, nowMs());
    if (layout_) applyLayout(r, *layout_);
    return s_.store(r);
  }

 private:
  Storage& s_;
  std::string line_;
  int terminal_;
  const vorn::layout::Layout* layout_;
};

}  // namespace

system_clock::time_point nextClockSetting(const std::vector<int>& schedule, system_clock::time_point now) {
  if (schedule.empty()) return system_clock::time_point::max();
  time_t t = system_clock::to_time_t(now);
  system_clock::time_point best = system_clock::time_point::max();
  for (int dayOffset = 0; dayOffset <= 1; ++dayOffset) {
    for (int m : schedule) {
      tm lt{};
      localtime_r(&t, &lt);
      lt.tm_mday += dayOffset;
      lt.tm_hour = m / 60;
      lt.tm_min = m % 60;
      lt.tm_sec = 0;
      lt.tm_isdst = -1;
      auto at = system_clock::from_time_t(mktime(&lt));
      if (at > now) best = std::min(best, at);
    }
  }
  return best;
}

LineWorker::LineWorker(const Config& config, const LineConfig& line, Storage& storage, Registry& registry)
    : config_(config), line_(line), storage_(storage), registry_(registry) {}

LineWorker::~LineWorker() {
  requestStop();
  join();
}

void LineWorker::start() {
  thread_ = std::thread([this] { run(); });
}

void LineWorker::join() {
  if (thread_.joinable()) thread_.join();
}

bool LineWorker::pause(steady_clock::duration d) {
  // Running the line's event loop while waiting delivers late bytes and a
  // hang-up; short slices keep a stop request prompt.
  auto until = steady_clock::now() + d;
  while (!stop_) {
    auto left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return true;
    vorn::EventLoop::current().runFor(duration_cast<milliseconds>(std::min<steady_clock::duration>(left, 200ms)) + 1ms);
  }
  return false;
}

void LineWorker::run() {
  const std::string& name = line_.name;
  std::unique_ptr<Collector> collector = config_.mode == CollectionMode::Checkpointed
                                             ? makeCheckpointedCollector(config_.checkpoint_every, config_.max_failures)
                                             : makeDeletingCollector(config_.max_failures);
  std::map<int, ExchangeStats> stats;
  std::map<int, vorn::layout::Layout> layouts;  // checked when the config was read
  for (int t : line_.terminals) {
    stats[t].line = name;
    stats[t].terminal = t;
    // A record that does not fit its layout is still stored (raw, the error
    // noted): the layout decodes, it does not judge. The engine learns the
    // records' length from the first of each run.
    if (auto l = vorn::layout::parseLayout(line_.layoutOf(t)); l && !line_.layoutOf(t).empty()) layouts[t] = *l;
  }
  const vorn::cVornDll* open = nullptr;  // the line's instance while it is open
  auto publish = [&](int t, const std::string& status = {}) {
    registry_.update(name, [&](LineView& v) {
      if (open) v.latency = open->lineLatency();
      auto& tv = v.terminals[t];
      tv.stats = stats[t];
      if (!status.empty()) {
        tv.status = status;
        tv.status_ms = nowMs();
      }
      v.exchanges = v.timeouts = v.records = v.possible_losses = 0;
      for (auto& [a, s] : stats) {
        v.exchanges += s.exchanges;
        v.timeouts += s.timeouts;
        v.records += s.records;
        v.possible_losses += s.possible_losses;
      }
    });
  };
  auto setLine = [&](bool up, const std::string& error) {
    registry_.update(name, [&](LineView& v) {
      v.up = up;
      v.error = error;
    });
  };

  // The store, once it failed: nothing is collected on this line (in
  // deleting mode a record it could not take would be gone from the
  // terminal) until a probe finds it working again. The back-off is the
  // store's own: reopening the line does not reset it, only a store that
  // works does.
  struct StoreHealth {
    bool down = false;
    std::string why;
    seconds backoff{1};
    steady_clock::time_point nextProbe{};
  } store;
  auto lineError = [&](const std::string& error) { registry_.update(name, [&](LineView& v) { v.error = error; }); };
  auto storeFailed = [&](const std::string& why) {
    if (store.down) return;
    log(Err, "line " + name + ": the store fails (" + why + "); collection paused until it works again");
    store.why = "the store fails: " + why;
    lineError(store.why);
    store.down = true;
    store.nextProbe = steady_clock::now() + store.backoff;
  };
  // Whether records may be collected now, probing a store that failed once
  // its back-off is over.
  auto storeWorks = [&] {
    if (!store.down) return true;
    if (steady_clock::now() < store.nextProbe) return false;
    try {
      storage_.probe();
    } catch (const StorageError& e) {
      store.backoff = std::min(store.backoff * 2, seconds{60});
      store.nextProbe = steady_clock::now() + store.backoff;
      store.why = std::string("the store fails: ") + e.what();
      lineError(store.why);
      log(Warning, "line " + name + ": the store still fails (" + std::string(e.what()) + "); next probe in " +
                       std::to_string(store.backoff.count()) + " s");
      return false;
    }
    log(Notice, "line " + name + ": the store works again; collection resumes");
    lineError("");
    store = StoreHealth{};
    return true;
  };
  auto saveStats = [&] {
    if (store.down) return;
    for (auto& [t, s] : stats) {
      try {
        storage_.storeStats(s);
      } catch (const StorageError& e) {
        storeFailed(e.what());
        return;
      }
    }
  };
  // A record the terminal removed and the store could not take: to the
  // store's spool when it has one, else in full to the log, so that it is
  // named somewhere a person can take it from.
  auto keepUnstored = [&](int t, const CollectResult& r) {
    const std::string what = "line " + name + ": terminal " + std::to_string(t) + ": record " + *r.unstored +
                             " (record " + std::to_string(r.unstoredPosition + 1) + " of the round): " + r.error;
    Record rec = rawRecord(name, t, *r.unstored, nowMs());
    if (auto l = layouts.find(t); l != layouts.end()) applyLayout(rec, l->second);
    try {
      if (storage_.spool(rec)) {
        log(Warning, what + "; kept in the spool");
        return;
      }
      log(Err, what + "; it is kept nowhere else");
    } catch (const StorageError& e) {
      log(Err, what + "; nor could it be spooled (" + e.what() + "): it is kept nowhere else");
    }
  };

  seconds backoff{1};
  while (!stop_) {
    auto owned = std::make_unique<vorn::cVornDll>();
    vorn::cVornDll& dll = *owned;
    struct Forget {
      const vorn::cVornDll*& open;
      ~Forget() { open = nullptr; }
    } forget{open};
    applyLineOptions(dll, line_);
    if (!dll.InitComPort(line_.device, line_.baud, line_.parity, line_.data_bits, line_.stop_bits)) {
      std::string why = "cannot open " + line_.device + "; next try in " + std::to_string(backoff.count()) + " s";
      log(Warning, "line " + name + ": " + why);
      setLine(false, why);
      if (!pause(backoff)) break;
      backoff = std::min(backoff * 2, seconds{60});
      continue;
    }
    open = &dll;
    log(Notice, "line " + name + ": open on " + line_.device);
    setLine(true, store.why);
    backoff = seconds{1};
    // Each terminal's status is asked for before its records, so that every
    // terminal reached has its status row even when the round is cut short
    // (a stop, a reload, the line lost) or held up by silent terminals.
    std::map<int, steady_clock::time_point> statusDue;
    for (int t : line_.terminals) statusDue[t] = steady_clock::now();
    auto pollStatus = [&](int t) {
      ExchangeCounters c;
      Exchange e = runExchange(dll, t, &vorn::cVornDll::baSolicitaStatus, c);
      stats[t].exchanges += c.exchanges;
      stats[t].timeouts += c.timeouts;
      if (e.answered && e.function == vorn::MensagemStatus) {
        stats[t].last_contact_ms = nowMs();
        try {
          storage_.storeStatus({name, t, e.data, nowMs()});
        } catch (const StorageError& ex) {
          storeFailed(ex.what());
        }
        publish(t, e.data);
        statusDue[t] = steady_clock::now() + config_.status_interval;
        return true;
      }
      publish(t);
      return false;
    };
    auto nextClock =
        config_.clock.on_start ? system_clock::now() : nextClockSetting(config_.clock.times, system_clock::now());
    bool lost = false;
    try {
      while (!stop_ && !lost && dll.PortOpen()) {
        auto roundStart = steady_clock::now();
        if (system_clock::now() >= nextClock) {
          for (int t : line_.terminals) {
            if (stop_) break;
            dll.baAtualizaData(t, localNow());
            vorn::EnResposta r = dll.chegaramDadosRelogio(t);
            bool ok = r == vorn::OK && dll.getFuncaoRelogio(t) == vorn::MensagemOK;
            if (r == vorn::OK) dll.getDadosRelogio(t);
            ++stats[t].exchanges;
            if (r == vorn::Erro) ++stats[t].timeouts;
            if (ok) stats[t].last_contact_ms = nowMs();
            log(ok ? Info : Warning, "line " + name + ": terminal " + std::to_string(t) +
                                         (ok ? ": clock set" : ": clock not set (no acknowledge)"));
            publish(t);
          }
          nextClock = nextClockSetting(config_.clock.times, system_clock::now());
        }
        for (int t : line_.terminals) {
          if (stop_) break;
          bool statusAsked = steady_clock::now() >= statusDue[t];
          bool statusStored = statusAsked && pollStatus(t);
          if (stop_) break;
          // The other terminals' status is still asked for.
          if (!storeWorks()) continue;
          auto layout = layouts.find(t);
          StoreSink sink(storage_, name, t, layout == layouts.end() ? nullptr : &layout->second);
          ExchangeCounters c;
          auto& s = stats[t];
          // The terminal's count on the status page grows while it is collected.
          const uint64_t before = s.records;
          CollectResult r = collector->collect(dll, t, sink, c, stop_, [&](uint64_t stored) {
            s.records = before + stored;
            publish(t);
          });
          s.records = before;
          s.exchanges += c.exchanges;
          s.timeouts += c.timeouts;
          s.records += r.stored;
          s.possible_losses += r.possibleLosses.size();
          if (r.answered) s.last_contact_ms = nowMs();
          // A status reply lost from a terminal that answers is asked for
          // again next round; a silent one waits the status interval.
          if (statusAsked && !statusStored && !r.answered) statusDue[t] = steady_clock::now() + config_.status_interval;
          for (const auto& loss : r.possibleLosses)
            log(Warning, "line " + name + ": terminal " + std::to_string(t) +
                             ": possible loss: a deleting request got " + loss.why + " after " +
                             std::to_string(loss.position) + " record(s) of the round");
          if (r.unstored) keepUnstored(t, r);
          // In deleting mode the terminal has removed whatever it answered:
          // a reply refused as a record is named in full.
          for (const auto& j : r.rejected)
            log(config_.mode == CollectionMode::Checkpointed ? Warning : Err,
                "line " + name + ": terminal " + std::to_string(t) + ": reply refused as a record (" + j.why +
                    ") after " + std::to_string(j.position) + " record(s) of the round: " + j.digits);
          if (!r.error.empty()) {
            ++s.errors;
            s.last_error = r.error;
          }
          if (!r.error.empty() && !r.unstored && !r.lineLost)
            log(r.storeFailed ? Err : Warning, "line " + name + ": terminal " + std::to_string(t) + ": " + r.error);
          if (r.stored)
            log(Info, "line " + name + ": terminal " + std::to_string(t) + ": " + std::to_string(r.stored) +
                          " record(s) stored");
          publish(t);
          if (r.storeFailed) storeFailed(r.error);
          if (r.lineLost) {
            log(Warning, "line " + name + ": lost (" + r.error + ")");
            lost = true;
            break;
          }
        }
        saveStats();
        if (lost) break;
        if (!pause(config_.collect_interval - (steady_clock::now() - roundStart))) break;
      }
    } catch (const vorn::DeviceError& e) {
      log(Warning, "line " + name + ": lost (" + e.what() + ")");
    }
    if (!stop_) {
      setLine(false, line_.device + " lost; reopening");
      pause(backoff);
      backoff = std::min(backoff * 2, seconds{60});
    }
  }
  setLine(false, "stopped");
  for (auto& [t, s] : stats) {
    try {
      storage_.storeStats(s);
    } catch (const StorageError&) {
    }
  }
}

}  // namespace vornd
