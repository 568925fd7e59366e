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

// Commands run at each pause of a collection, at the most.
constexpr std::size_t kCommandsPerPause = 4;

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
    : config_(config),
      line_(line),
      storage_(storage),
      registry_(registry),
      commands_(std::make_shared<CommandQueue>(line.name, line.terminals)) {
  commands_->setDown("line " + line.name + " is not open yet");
}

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

// Waits on the line's event loop until one event was handled or a second
// (at most `left`) went by. The event loop delivers late bytes and a
// hang-up; a stop request and a queued command post onto it (the worker's
// waker), so they end the wait at once. The second is the loop's own
// longest sleep and a bound should a wake-up ever be missed.
void LineWorker::waitOnLoop(steady_clock::duration left) {
  vorn::EventLoop::current().runOneFor(duration_cast<milliseconds>(std::min<steady_clock::duration>(left, 1s)) + 1ms);
}

bool LineWorker::pause(steady_clock::duration d) {
  auto until = steady_clock::now() + d;
  while (!stop_) {
    auto left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return true;
    waitOnLoop(left);
  }
  return false;
}

// What one worker thread keeps from the first open to the stop: the
// terminals' counters (which go on across reopens), what each terminal did
// since its line came up, the store's health and the rows due at the end of
// each round. Every member is touched by the worker's thread alone.
class LineWorker::Run {
 public:
  explicit Run(LineWorker& worker);
  void untilStopped();

 private:
  std::unique_ptr<vorn::cVornDll> openLine();
  bool backOff();
  void serveLine(vorn::cVornDll& dll);
  void setClocks(vorn::cVornDll& dll);
  bool pollStatus(vorn::cVornDll& dll, int t);
  bool collectRound(vorn::cVornDll& dll);
  bool collectFrom(vorn::cVornDll& dll, int t, bool statusAsked, bool statusStored);
  CollectResult collect(vorn::cVornDll& dll, int t);
  void report(int t, const CollectResult& r);
  void writeRound(bool last);
  void runCommands(vorn::cVornDll& dll);
  bool pauseServing(vorn::cVornDll& dll, steady_clock::duration d);

  void publish(int t, const std::string& status = {});
  void setLine(bool up, const std::string& error, int32_t openError = 0);
  void setActivity(int t, TerminalActivity a, const std::string& reason = {});
  void answered(int t);
  bool failing(int t, const std::string& why);
  void setBacklog(int t, const std::string& digits);

  void lineError(const std::string& error);
  void storeFailed(const std::string& why);
  bool storeWorks();
  void keepUnstored(int t, const CollectResult& r);

  std::string terminalName(int t) const { return "line " + name_ + ": terminal " + std::to_string(t); }

  LineWorker& worker_;
  const Config& config_;
  const LineConfig& line_;
  const std::string& name_;
  std::unique_ptr<Collector> collector_;
  std::map<int, ExchangeStats> stats_;
  std::map<int, vorn::layout::Layout> layouts_;  // checked when the config was read
  // The status reply's fields; its "left" one is the terminal's backlog.
  std::optional<vorn::layout::Layout> statusLayout_;
  const vorn::cVornDll* open_ = nullptr;  // the line's instance while it is open
  seconds backoff_{1};
  vorn::OpenError openFailure_;  // the last cause logged

  // What each terminal did since its line came up: one that never answered
  // is absent, said once in the log (not at each round) until it answers.
  struct Heard {
    bool answered = false, absentLogged = false;
  };
  std::map<int, Heard> heard_;
  // Each terminal's status is asked for before its records, so that every
  // terminal reached has its status row even when the round is cut short
  // (a stop, a reload, the line lost) or held up by silent terminals; right
  // after them where the last round left a pointer save, which goes out
  // only as the next frame to the terminal.
  std::map<int, steady_clock::time_point> statusDue_;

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
  } store_;
  // Once per round: the rows that changed, in one transaction; nothing when
  // nothing did. Kept for the next round when the store refuses them.
  RoundWrites round_;
};

void LineWorker::run() {
  // The queue and a stop request wake this thread's loop while it waits.
  // The loop lives as long as the thread; the waker is cleared before the
  // thread ends (the queue may outlive the worker, in the HTTP side's hands).
  vorn::EventLoop& loop = vorn::EventLoop::current();
  commands_->setWaker([&loop] { loop.post([] {}); });
  struct Unset {
    CommandQueue& q;
    ~Unset() { q.setWaker({}); }
  } unset{*commands_};
  Run(*this).untilStopped();
}

LineWorker::Run::Run(LineWorker& worker)
    : worker_(worker),
      config_(worker.config_),
      line_(worker.line_),
      name_(worker.line_.name),
      collector_(config_.mode == CollectionMode::Checkpointed
                     ? makeCheckpointedCollector(config_.checkpoint_every, config_.max_failures)
                     : makeDeletingCollector(config_.max_failures)) {
  // The counters go on from what the registry shows (the last worker of this
  // line, or the store at start): they never go back.
  auto shown = worker_.registry_.stats(name_);
  for (int t : line_.terminals) stats_[t] = shown[t];
  for (int t : line_.terminals) {
    stats_[t].line = name_;
    stats_[t].terminal = t;
    // A record that does not fit its layout is still stored (raw, the error
    // noted): the layout decodes, it does not judge. The engine learns the
    // records' length from the first of each run.
    if (auto l = vorn::layout::parseLayout(line_.layoutOf(t)); l && !line_.layoutOf(t).empty()) layouts_[t] = *l;
  }
  if (!line_.status_layout.empty()) statusLayout_ = vorn::layout::parseLayout(line_.status_layout);
}

void LineWorker::Run::untilStopped() {
  while (std::unique_ptr<vorn::cVornDll> dll = openLine()) {
    struct Forget {
      const vorn::cVornDll*& open;
      ~Forget() { open = nullptr; }
    } forget{open_};
    open_ = dll.get();
    serveLine(*dll);
    if (worker_.stop_) break;
    worker_.commands_->setDown("line " + name_ + ": " + line_.device + " lost; reopening");
    setLine(false, line_.device + " lost; reopening");
    backOff();
  }
  setLine(false, "stopped");
  worker_.commands_->close("line " + name_ + " stopped");
  writeRound(true);
}

// The line opened, trying again with a growing back-off while it cannot
// be; nothing when the worker is asked to stop first.
std::unique_ptr<vorn::cVornDll> LineWorker::Run::openLine() {
  while (!worker_.stop_) {
    auto dll = std::make_unique<vorn::cVornDll>();
    applyLineOptions(*dll, line_);
    if (dll->InitComPort(line_.device, line_.baud, line_.parity, line_.data_bits, line_.stop_bits)) {
      openFailure_ = {};
      return dll;
    }
    const vorn::OpenError why = dll->lastOpenError();
    const std::string cause = why.message.empty() ? "cannot open " + line_.device : why.message;
    // Once per cause, not at every try of the back-off.
    if (why.number != openFailure_.number || cause != openFailure_.message) {
      log(Warning, "line " + name_ + ": " + cause + " (error " + std::to_string(why.number) +
                       "); trying again with a back-off of up to 60 s");
      openFailure_ = {why.number, cause};
    }
    worker_.commands_->setDown("line " + name_ + " is down: " + cause);
    setLine(false, cause + "; next try in " + std::to_string(backoff_.count()) + " s", why.number);
    if (!backOff()) break;
  }
  return nullptr;
}

// Waits the back-off and doubles it, up to a minute; false when asked to stop.
bool LineWorker::Run::backOff() {
  if (!worker_.pause(backoff_)) return false;
  backoff_ = std::min(backoff_ * 2, seconds{60});
  return true;
}

// Rounds on the open line until it is lost or the worker is asked to stop.
void LineWorker::Run::serveLine(vorn::cVornDll& dll) {
  log(Notice, "line " + name_ + ": open on " + line_.device);
  setLine(true, store_.why);
  worker_.commands_->setDown("");
  // Inside a collection, a few at a time: a long batch of commands and
  // the collection take turns.
  collector_->setBetween([this, &dll] {
    if (worker_.commands_->pending()) worker_.commands_->runPending(dll, kCommandsPerPause, &worker_.stop_);
  });
  struct Unhook {
    Collector& c;
    ~Unhook() { c.setBetween({}); }
  } unhook{*collector_};
  backoff_ = seconds{1};
  heard_.clear();
  for (int t : line_.terminals) setActivity(t, TerminalActivity::Waiting);
  statusDue_.clear();
  for (int t : line_.terminals) statusDue_[t] = steady_clock::now();
  auto nextClock =
      config_.clock.on_start ? system_clock::now() : nextClockSetting(config_.clock.times, system_clock::now());
  try {
    while (!worker_.stop_ && dll.PortOpen()) {
      runCommands(dll);
      auto roundStart = steady_clock::now();
      if (system_clock::now() >= nextClock) {
        setClocks(dll);
        nextClock = nextClockSetting(config_.clock.times, system_clock::now());
      }
      const bool lost = !collectRound(dll);
      writeRound(false);
      if (lost) break;
      if (!pauseServing(dll, config_.collect_interval - (steady_clock::now() - roundStart))) break;
    }
  } catch (const vorn::DeviceError& e) {
    log(Warning, "line " + name_ + ": lost (" + e.what() + ")");
  }
}

void LineWorker::Run::setClocks(vorn::cVornDll& dll) {
  for (int t : line_.terminals) {
    if (worker_.stop_) break;
    runCommands(dll);
    dll.baAtualizaData(t, localNow());
    vorn::EnResposta r = dll.chegaramDadosRelogio(t);
    bool ok = r == vorn::OK && dll.getFuncaoRelogio(t) == vorn::MensagemOK;
    if (r == vorn::OK) dll.getDadosRelogio(t);
    ++stats_[t].exchanges;
    if (r == vorn::Erro) ++stats_[t].timeouts;
    if (r == vorn::OK) answered(t);
    if (ok) {
      setActivity(t, TerminalActivity::Answering);
      log(Info, terminalName(t) + ": clock set");
    } else if (failing(t, "clock not set (no acknowledge)")) {
      log(Warning, terminalName(t) + ": clock not set (no acknowledge)");
    }
    publish(t);
  }
}

// Asks terminal t for its status; true when its status reply came.
bool LineWorker::Run::pollStatus(vorn::cVornDll& dll, int t) {
  ExchangeCounters c;
  Exchange e = runExchange(dll, t, &vorn::cVornDll::baSolicitaStatus, c);
  stats_[t].exchanges += c.exchanges;
  stats_[t].timeouts += c.timeouts;
  if (e.answered && e.function == vorn::MensagemStatus) {
    answered(t);
    setActivity(t, TerminalActivity::Answering);
    round_.statusRead({name_, t, e.data, nowMs()});
    setBacklog(t, e.data);
    publish(t, e.data);
    statusDue_[t] = steady_clock::now() + config_.status_interval;
    return true;
  }
  if (e.answered) answered(t);
  failing(t, e.answered ? "a status request answered with another reply" : "no answer to a status request");
  publish(t);
  return false;
}

// Each terminal in turn: its status when due, then its records while the
// store takes them. False when the line was lost.
bool LineWorker::Run::collectRound(vorn::cVornDll& dll) {
  for (int t : line_.terminals) {
    if (worker_.stop_) break;
    runCommands(dll);
    bool statusAsked = steady_clock::now() >= statusDue_[t];
    // A pointer save left by the last round goes out only as the next frame
    // to the terminal: its records first (this collection saving at its
    // end, as the status request follows), then its status.
    if (statusAsked && collector_->saveDue(t) && storeWorks()) {
      collector_->saveAtTheEnd(t);
      if (!collectFrom(dll, t, false, false)) return false;
      if (worker_.stop_) break;
      pollStatus(dll, t);
      continue;
    }
    bool statusStored = statusAsked && pollStatus(dll, t);
    if (worker_.stop_) break;
    runCommands(dll);
    // The other terminals' status is still asked for.
    if (!storeWorks()) continue;
    if (!collectFrom(dll, t, statusAsked, statusStored)) return false;
  }
  return true;
}

// One collection from terminal t and what it tells; false when the line was
// lost during it.
bool LineWorker::Run::collectFrom(vorn::cVornDll& dll, int t, bool statusAsked, bool statusStored) {
  CollectResult r = collect(dll, t);
  // A status reply lost from a terminal that answers is asked for
  // again next round; a silent one waits the status interval.
  if (statusAsked && !statusStored && !r.answered) statusDue_[t] = steady_clock::now() + config_.status_interval;
  report(t, r);
  if (r.storeFailed) storeFailed(r.error);
  if (r.lineLost) {
    log(Warning, "line " + name_ + ": lost (" + r.error + ")");
    return false;
  }
  return true;
}

// Terminal t's records to the store, its counters counting every exchange.
CollectResult LineWorker::Run::collect(vorn::cVornDll& dll, int t) {
  auto layout = layouts_.find(t);
  StoreSink sink(worker_.storage_, name_, t, layout == layouts_.end() ? nullptr : &layout->second);
  ExchangeCounters c;
  auto& s = stats_[t];
  // Its counters and last contact grow with every exchange of the
  // collection, not only when it ends.
  const ExchangeStats before = s;
  CollectResult r = collector_->collect(dll, t, sink, c, worker_.stop_, [&](const Progress& p) {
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
  if (r.answered && !heard_[t].answered) answered(t);
  return r;
}

// A collection's losses, refusals and error to the log, the counters and the
// terminal's activity.
void LineWorker::Run::report(int t, const CollectResult& r) {
  for (const auto& loss : r.possibleLosses)
    log(Warning, terminalName(t) + ": possible loss: a deleting request got " + loss.why + " after " +
                     std::to_string(loss.position) + " record(s) of the round");
  if (r.unstored) keepUnstored(t, r);
  // In deleting mode the terminal has removed whatever it answered:
  // a reply refused as a record is named in full.
  for (const auto& j : r.rejected)
    log(config_.mode == CollectionMode::Checkpointed ? Warning : Err,
        terminalName(t) + ": reply refused as a record (" + j.why + ") after " + std::to_string(j.position) +
            " record(s) of the round: " + j.digits);
  auto& s = stats_[t];
  if (!r.error.empty()) {
    ++s.errors;
    s.last_error = r.error;
  }
  // The counters before the activity: a reader that sees the terminal
  // failing sees the error that made it so.
  publish(t);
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
    log(r.storeFailed ? Err : Warning, terminalName(t) + ": " + r.error);
  if (r.stored) log(Info, terminalName(t) + ": " + std::to_string(r.stored) + " record(s) stored");
}

// The round's statistics and status rows to the store, in one transaction.
// `last`: the run ends, and whatever changed since the last round's write
// goes, the store down or not, so that the next start goes on from these
// counters.
void LineWorker::Run::writeRound(bool last) {
  if (store_.down && !last) return;
  std::vector<ExchangeStats> rows;
  std::vector<TerminalStatus> statuses;
  round_.due(stats_, last, rows, statuses, steady_clock::now());
  try {
    worker_.storage_.storeRound(rows, statuses);
  } catch (const StorageError& e) {
    if (last) log(Warning, "line " + name_ + ": the last statistics were not stored (" + std::string(e.what()) + ")");
    else storeFailed(e.what());
    return;
  }
  round_.written(rows, statuses, steady_clock::now());
}

// The commands queued for the line's terminals, between two exchanges of
// the line's own. A DeviceError (the line lost) goes on to the caller.
void LineWorker::Run::runCommands(vorn::cVornDll& dll) {
  if (worker_.commands_->pending()) worker_.commands_->runPending(dll, SIZE_MAX, &worker_.stop_);
}

// The pause between rounds, with the queued commands sent as they come:
// each one queued wakes the loop, so it goes out at once. A command queued
// before the wait began has posted its wake-up already, which ends the wait
// at once too: none waits for the end of a slice. False when asked to stop.
bool LineWorker::Run::pauseServing(vorn::cVornDll& dll, steady_clock::duration d) {
  auto until = steady_clock::now() + d;
  while (!worker_.stop_) {
    runCommands(dll);
    if (!dll.PortOpen()) return true;
    auto left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return true;
    worker_.waitOnLoop(left);
  }
  return false;
}

void LineWorker::Run::publish(int t, const std::string& status) {
  worker_.registry_.update(name_, [&](LineView& v) {
    if (open_) v.latency = open_->lineLatency();
    auto& tv = v.terminals[t];
    tv.stats = stats_[t];
    if (!status.empty()) {
      tv.status = status;
      tv.status_ms = nowMs();
    }
    Registry::total(v);
  });
}

void LineWorker::Run::setLine(bool up, const std::string& error, int32_t openError) {
  worker_.registry_.update(name_, [&](LineView& v) {
    if (v.up != up || v.up_since_ms == 0) v.up_since_ms = nowMs();
    v.up = up;
    v.error = error;
    v.open_error = openError;
  });
}

void LineWorker::Run::setActivity(int t, TerminalActivity a, const std::string& reason) {
  worker_.registry_.update(name_, [&](LineView& v) {
    auto& tv = v.terminals[t];
    if (tv.activity != a) tv.activity_since_ms = nowMs();
    tv.activity = a;
    tv.reason = reason;
  });
}

void LineWorker::Run::answered(int t) {
  stats_[t].last_contact_ms = nowMs();
  Heard& h = heard_[t];
  if (h.absentLogged) log(Notice, terminalName(t) + " answers");
  h = {true, false};
}

// A terminal's exchanges failed: absent when it never answered since the
// line came up, else failing for `why`. False when that is not to be
// logged again (an absent terminal already named).
bool LineWorker::Run::failing(int t, const std::string& why) {
  Heard& h = heard_[t];
  if (h.answered) {
    setActivity(t, TerminalActivity::Failing, why);
    return true;
  }
  setActivity(t, TerminalActivity::Absent, "no answer since the line came up (" + why + ")");
  if (!h.absentLogged) log(Warning, terminalName(t) + ": absent: no answer since the line came up (" + why + ")");
  h.absentLogged = true;
  return false;
}

void LineWorker::Run::setBacklog(int t, const std::string& digits) {
  if (!statusLayout_) return;
  auto d = vorn::layout::decode(*statusLayout_, digits);
  for (const auto& [field, value] : d.fields) {
    if (field != "left" || !d.fits) continue;
    // Status digits are BCD: a nibble above 9 is damage, not a count.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return;
    const int64_t left = std::stoll(value);
    worker_.registry_.update(name_, [&](LineView& v) {
      v.terminals[t].backlog = left;
      v.terminals[t].backlog_ms = nowMs();
    });
  }
}

// Why the store refuses records (empty: it takes them), as the line's error
// and as its store problem, which the page shows while the line is up.
void LineWorker::Run::lineError(const std::string& error) {
  worker_.registry_.update(name_, [&](LineView& v) {
    v.error = error;
    v.store_problem = error;
  });
}

void LineWorker::Run::storeFailed(const std::string& why) {
  if (store_.down) return;
  log(Err, "line " + name_ + ": the store fails (" + why + "); collection paused until it works again");
  store_.why = "the store fails: " + why;
  lineError(store_.why);
  store_.down = true;
  store_.nextProbe = steady_clock::now() + store_.backoff;
}

// Whether records may be collected now, probing a store that failed once
// its back-off is over.
bool LineWorker::Run::storeWorks() {
  if (!store_.down) return true;
  if (steady_clock::now() < store_.nextProbe) return false;
  try {
    worker_.storage_.probe();
  } catch (const StorageError& e) {
    store_.backoff = std::min(store_.backoff * 2, seconds{60});
    store_.nextProbe = steady_clock::now() + store_.backoff;
    store_.why = std::string("the store fails: ") + e.what();
    lineError(store_.why);
    log(Warning, "line " + name_ + ": the store still fails (" + std::string(e.what()) + "); next probe in " +
                     std::to_string(store_.backoff.count()) + " s");
    return false;
  }
  log(Notice, "line " + name_ + ": the store works again; collection resumes");
  lineError("");
  store_ = StoreHealth{};
  return true;
}

// A record the terminal removed and the store could not take: to the
// store's spool when it has one, else in full to the log, so that it is
// named somewhere a person can take it from.
void LineWorker::Run::keepUnstored(int t, const CollectResult& r) {
  const std::string what = terminalName(t) + ": record " + *r.unstored + " (record " +
                           std::to_string(r.unstoredPosition + 1) + " of the round): " + r.error;
  Record rec = rawRecord(name_, t, *r.unstored, nowMs());
  if (auto l = layouts_.find(t); l != layouts_.end()) applyLayout(rec, l->second);
  try {
    if (worker_.storage_.spool(rec)) {
      log(Warning, what + "; kept in the spool");
      return;
    }
    log(Err, what + "; it is kept nowhere else");
  } catch (const StorageError& e) {
    log(Err, what + "; nor could it be spooled (" + e.what() + "): it is kept nowhere else");
  }
}

}  // namespace vornd
