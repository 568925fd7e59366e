#include "worker.hpp"

#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>
#include <vorn/event_loop.hpp>

#include "collector.hpp"
#include "decoded.hpp"
#include "line_options.hpp"
#include "log.hpp"
#include "round_writes.hpp"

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
                 std::chrono::day{static_cast<unsigned>(lt.tm_mday)}};
  return local_seconds{day} + hours{lt.tm_hour} + minutes{lt.tm_min} + seconds{lt.tm_sec};
}

// A collection's records handed to the store's writer, committed with
// every other line's while the collection goes on.
class StoreSink : public RecordSink {
 public:
  StoreSink(StoreWriter& w, std::string line, int terminal, const vorn::layout::Layout* layout)
      : lane_(w), line_(std::move(line)), terminal_(terminal), layout_(layout) {}
  void store(const std::string& digits) override {
    Record r = rawRecord(line_, terminal_, digits, nowMs());
    if (layout_) applyLayout(r, *layout_);
    lane_.add(std::move(r));
  }
  void flush() override { lane_.flush(); }
  uint64_t fresh() override { return lane_.fresh(); }

 private:
  StoreWriter::Lane lane_;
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

LineWorker::LineWorker(const Config& config, const LineConfig& line, StoreWriter& storage, Registry& registry)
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
  // The counters go on from what the registry shows (the last worker of this
  // line, or the store at start): they never go back.
  std::map<int, ExchangeStats> stats;
  {
    auto shown = registry_.stats(name);
    for (int t : line_.terminals) stats[t] = shown[t];
  }
  std::map<int, vorn::layout::Layout> layouts;  // checked when the config was read
  for (int t : line_.terminals) {
    stats[t].line = name;
    stats[t].terminal = t;
    // A record that does not fit its layout is still stored (raw, the error
    // noted): the layout decodes, it does not judge. The engine learns the
    // records' length from the first of each run.
    if (auto l = vorn::layout::parseLayout(line_.layoutOf(t)); l && !line_.layoutOf(t).empty()) layouts[t] = *l;
  }
  // The status reply's fields; its "left" one is the terminal's backlog.
  std::optional<vorn::layout::Layout> statusLayout;
  if (!line_.status_layout.empty()) statusLayout = vorn::layout::parseLayout(line_.status_layout);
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
      Registry::total(v);
    });
  };
  auto setLine = [&](bool up, const std::string& error, int32_t openError = 0) {
    registry_.update(name, [&](LineView& v) {
      if (v.up != up || v.up_since_ms == 0) v.up_since_ms = nowMs();
      v.up = up;
      v.error = error;
      v.open_error = openError;
    });
  };
  auto setActivity = [&](int t, TerminalActivity a, const std::string& reason = {}) {
    registry_.update(name, [&](LineView& v) {
      auto& tv = v.terminals[t];
      if (tv.activity != a) tv.activity_since_ms = nowMs();
      tv.activity = a;
      tv.reason = reason;
    });
  };
  // What each terminal did since its line came up: one that never answered
  // is absent, said once in the log (not at each round) until it answers.
  struct Heard {
    bool answered = false, absentLogged = false;
  };
  std::map<int, Heard> heard;
  auto answered = [&](int t) {
    stats[t].last_contact_ms = nowMs();
    Heard& h = heard[t];
    if (h.absentLogged) log(Notice, "line " + name + ": terminal " + std::to_string(t) + " answers");
    h = {true, false};
  };
  // A terminal's exchanges failed: absent when it never answered since the
  // line came up, else failing for `why`. False when that is not to be
  // logged again (an absent terminal already named).
  auto failing = [&](int t, const std::string& why) {
    Heard& h = heard[t];
    if (h.answered) {
      setActivity(t, TerminalActivity::Failing, why);
      return true;
    }
    setActivity(t, TerminalActivity::Absent, "no answer since the line came up (" + why + ")");
    if (!h.absentLogged)
      log(Warning, "line " + name + ": terminal " + std::to_string(t) + ": absent: no answer since the line came up (" +
                       why + ")");
    h.absentLogged = true;
    return false;
  };
  auto setBacklog = [&](int t, const std::string& digits) {
    if (!statusLayout) return;
    auto d = vorn::layout::decode(*statusLayout, digits);
    for (const auto& [field, value] : d.fields) {
      if (field != "left" || !d.fits) continue;
      // Status digits are BCD: a nibble above 9 is damage, not a count.
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return;
      const int64_t left = std::stoll(value);
      registry_.update(name, [&](LineView& v) {
        v.terminals[t].backlog = left;
        v.terminals[t].backlog_ms = nowMs();
      });
    }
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
  // Why the store refuses records (empty: it takes them), as the line's error
  // and as its store problem, which the page shows while the line is up.
  auto lineError = [&](const std::string& error) {
    registry_.update(name, [&](LineView& v) {
      v.error = error;
      v.store_problem = error;
    });
  };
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
  // Once per round: the rows that changed, in one transaction; nothing when
  // nothing did. Kept for the next round when the store refuses them.
  RoundWrites round;
  auto saveRound = [&] {
    if (store.down) return;
    std::vector<ExchangeStats> rows;
    std::vector<TerminalStatus> statuses;
    round.due(stats, false, rows, statuses, steady_clock::now());
    try {
      storage_.storeRound(rows, statuses);
    } catch (const StorageError& e) {
      storeFailed(e.what());
      return;
    }
    round.written(rows, statuses, steady_clock::now());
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
  vorn::OpenError openFailure;  // the last cause logged
  while (!stop_) {
    auto owned = std::make_unique<vorn::cVornDll>();
    vorn::cVornDll& dll = *owned;
    struct Forget {
      const vorn::cVornDll*& open;
      ~Forget() { open = nullptr; }
    } forget{open};
    applyLineOptions(dll, line_);
    if (!dll.InitComPort(line_.device, line_.baud, line_.parity, line_.data_bits, line_.stop_bits)) {
      const vorn::OpenError why = dll.lastOpenError();
      const std::string cause = why.message.empty() ? "cannot open " + line_.device : why.message;
      // Once per cause, not at every try of the back-off.
      if (why.number != openFailure.number || cause != openFailure.message) {
        log(Warning, "line " + name + ": " + cause + " (error " + std::to_string(why.number) +
                         "); trying again with a back-off of up to 60 s");
        openFailure = {why.number, cause};
      }
      setLine(false, cause + "; next try in " + std::to_string(backoff.count()) + " s", why.number);
      if (!pause(backoff)) break;
      backoff = std::min(backoff * 2, seconds{60});
      continue;
    }
    openFailure = {};
    open = &dll;
    log(Notice, "line " + name + ": open on " + line_.device);
    setLine(true, store.why);
    backoff = seconds{1};
    heard.clear();
    for (int t : line_.terminals) setActivity(t, TerminalActivity::Waiting);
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
        answered(t);
        setActivity(t, TerminalActivity::Answering);
        round.statusRead({name, t, e.data, nowMs()});
        setBacklog(t, e.data);
        publish(t, e.data);
        statusDue[t] = steady_clock::now() + config_.status_interval;
        return true;
      }
      if (e.answered) answered(t);
      failing(t, e.answered ? "a status request answered with another reply" : "no answer to a status request");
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
            if (r == vorn::OK) answered(t);
            if (ok) {
              setActivity(t, TerminalActivity::Answering);
              log(Info, "line " + name + ": terminal " + std::to_string(t) + ": clock set");
            } else if (failing(t, "clock not set (no acknowledge)")) {
              log(Warning, "line " + name + ": terminal " + std::to_string(t) + ": clock not set (no acknowledge)");
            }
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
          // Its counters and last contact grow with every exchange of the
          // collection, not only when it ends.
          const ExchangeStats before = s;
          CollectResult r = collector->collect(dll, t, sink, c, stop_, [&](const Progress& p) {
            s.records = before.records + p.stored;
            s.exchanges = before.exchanges + p.exchanges;
            s.timeouts = before.timeouts + p.timeouts;
            if (p.answered) {
              answered(t);
              setActivity(t, TerminalActivity::Collecting);
            }
            publish(t);
          });
          s.records = before.records + r.stored;
          s.exchanges = std::max(s.exchanges, before.exchanges + c.exchanges);
          s.timeouts = std::max(s.timeouts, before.timeouts + c.timeouts);
          s.possible_losses += r.possibleLosses.size();
          if (r.answered && !heard[t].answered) answered(t);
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
          // The store failing is the line's trouble, not the terminal's.
          std::string trouble = r.storeFailed ? std::string() : r.error;
          if (trouble.empty() && !r.possibleLosses.empty())
            trouble = std::to_string(r.possibleLosses.size()) + " possible loss(es) in the last collection";
          if (trouble.empty() && !r.rejected.empty())
            trouble = std::to_string(r.rejected.size()) + " repl(ies) refused as records in the last collection";
          bool loud = true;
          if (!trouble.empty() && !r.lineLost) loud = failing(t, trouble);
          else if (r.answered) setActivity(t, TerminalActivity::Answering);
          if (!r.error.empty() && !r.unstored && !r.lineLost && loud)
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
        saveRound();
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
  // Whatever changed since the last round's write, the store down or not:
  // the next start goes on from these counters.
  std::vector<ExchangeStats> rows;
  std::vector<TerminalStatus> statuses;
  round.due(stats, true, rows, statuses, steady_clock::now());
  try {
    storage_.storeRound(rows, statuses);
  } catch (const StorageError& e) {
    log(Warning, "line " + name + ": the last statistics were not stored (" + std::string(e.what()) + ")");
  }
}

}  // namespace vornd
