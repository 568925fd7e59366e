#include "list_sync.hpp"

#include <algorithm>

#include "log.hpp"

namespace vornd {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CommandRequest request(int terminal, const char* method, Json args = Json::object()) {
  CommandRequest r;
  r.method = method;
  r.args = std::move(args);
  r.terminal = terminal;
  return r;
}

// The programmed lists a full re-synchronisation clears (TipoLista).
constexpr int kListCards = 1, kListShifts = 4, kListSchedules = 5;

}  // namespace

ListSync::ListSync(ListStore& store, Submit submit, LastContact lastContact, Options options)
    : store_(store), submit_(std::move(submit)), lastContact_(std::move(lastContact)), options_(options) {}

ListSync::~ListSync() { stop(); }

void ListSync::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard l(inbox_->m);
    inbox_->stop = false;
    inbox_->poked = true;
  }
  thread_ = std::thread([this] { run(); });
}

void ListSync::stop() {
  {
    std::lock_guard l(inbox_->m);
    inbox_->stop = true;
  }
  inbox_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard l(m_);
  targets_.clear();
}

void ListSync::poke() {
  {
    std::lock_guard l(inbox_->m);
    inbox_->poked = true;
  }
  inbox_->wake.notify_all();
}

bool ListSync::busy(const std::string& line, int terminal) const {
  std::lock_guard l(m_);
  for (const auto& [k, t] : targets_)
    if (std::get<0>(k) == line && std::get<1>(k) == terminal && t.inFlight) return true;
  return false;
}

void ListSync::run() {
  auto nextScan = Clock::now();
  bool storeAway = false;
  while (true) {
    std::deque<Event> events;
    bool scanNow = false;
    // The targets' lock is never taken while the inbox's is held: a
    // command's outcome can come at once, on this thread, while a step is
    // sent under the targets' lock, and it takes the inbox's.
    Clock::time_point until = nextScan;
    {
      std::lock_guard t(m_);
      for (const auto& [k, tg] : targets_)
        if (!tg.inFlight && tg.failures > 0) until = std::min(until, tg.due);
    }
    {
      std::unique_lock l(inbox_->m);
      inbox_->wake.wait_until(l, until, [&] { return inbox_->stop || inbox_->poked || !inbox_->events.empty(); });
      if (inbox_->stop) return;
      events.swap(inbox_->events);
      scanNow = inbox_->poked || Clock::now() >= until;
      inbox_->poked = false;
    }
    for (const Event& e : events) {
      try {
        handle(e);
      } catch (const std::exception& ex) {
        log(Err, std::string("lists: ") + ex.what());
      }
      // A step that ended leaves its terminal free for the next one.
      std::lock_guard t(m_);
      if (auto it = targets_.find(e.key); it != targets_.end() && !it->second.inFlight) scanNow = true;
    }
    if (scanNow) {
      try {
        scan();
        if (storeAway) log(Notice, "lists: the store is back; terminals are brought to their lists again");
        storeAway = false;
      } catch (const StorageUnavailable& ex) {
        // Said once: the store's own messages tell the rest.
        if (!storeAway)
          log(Warning, std::string("lists: the store is away, nothing sent meanwhile (") + ex.what() + ")");
        storeAway = true;
      } catch (const std::exception& ex) {
        log(Err, std::string("lists: ") + ex.what());
      }
      nextScan = Clock::now() + options_.rescan;
    }
  }
}

void ListSync::scan() {
  const std::vector<SyncState> states = store_.progress();
  const auto now = Clock::now();
  std::lock_guard l(m_);
  std::map<Key, Target> kept;
  for (const SyncState& s : states) {
    Key k{s.line, s.terminal, s.kind};
    Target& t = kept[k] = std::move(targets_[k]);
    if (t.inFlight || s.inSync()) {
      if (s.inSync()) t.failures = 0;
      continue;
    }
    if (t.failures > 0 && now < t.due) {
      // Heard from since it went silent: it is back, try it now. A
      // terminal that refused waits its back-off out all the same.
      if (!t.unanswered || !lastContact_ || lastContact_(s.line, s.terminal) <= t.failedAtMs) continue;
    }
    t.step = plan(s);
    if (t.step.commands.empty()) continue;
    t.inFlight = true;
    // A number no step had: a target forgotten (unassigned) and made anew
    // must not take the outcomes of its old step still on the line.
    t.generation = ++generations_;
    send(k, t);
  }
  // Terminals no longer assigned are forgotten, unless a command is out.
  for (auto& [k, t] : targets_)
    if (t.inFlight && !kept.count(k)) kept[k] = std::move(t);
  targets_ = std::move(kept);
}

ListSync::Step ListSync::plan(const SyncState& s) {
  Step step;
  auto add = [&](CommandRequest r, int64_t applied, int full) {
    step.commands.push_back(std::move(r));
    step.marks.emplace_back(applied, full);
  };
  const int t = s.terminal;
  if (s.kind == ListKind::Cards) {
    if (s.full == 1) {
      add(request(t, "rtLimpaListaControle"), -1, 0);
      add(request(t, "baLimpaProgramacao", {{"Lista", kListCards}}), 0, 2);
      return step;
    }
    const std::vector<StoredCard> cards = store_.changesAfter(s.list, s.applied, s.full == 2, options_.batch);
    if (cards.empty()) {
      // Nothing left to send: the terminal has the list as it is now.
      store_.recordApplied(s.line, t, s.kind, s.target, 0);
      return step;
    }
    for (const StoredCard& c : cards) {
      if (c.removed) {
        add(request(t, "rtRetiraCartao", {{"Cartao", c.Cartao}}), -1, 0);
        add(request(t, "baRetiraCartao", {{"Cartao", c.Cartao}}), c.version, s.full);
        continue;
      }
      CommandRequest programmed =
          request(t, "baInsereCartao",
                  {{"Cartao", c.Cartao}, {"Limite", c.Limite}, {"NumeroMsg", c.NumeroMsg}, {"Jornada", c.Jornada}});
      if (!c.has_password) {
        add(std::move(programmed), c.version, s.full);
        continue;
      }
      std::string password;
      try {
        password = store_.openPassword(c.sealed);
      } catch (const std::exception& e) {
        // Sent without it, the card would let anyone in with no password
        // or lock its holder out: nothing of it is sent.
        store_.recordFailure(s.line, t, s.kind, "card " + c.Cartao + ": its password does not open: " + e.what());
        break;
      }
      add(std::move(programmed), -1, 0);
      add(request(t, "rtInsereCartao", {{"Cartao", c.Cartao}, {"Senha", password}}), c.version, s.full);
    }
    return step;
  }
  const ListInfo info = store_.get(s.kind, s.list);
  if (s.kind == ListKind::Holidays) {
    add(request(t, "baAtualizaFeriados", {{"Feriados", info.body.value("holidays", Json::array())}}), info.version, 0);
    return step;
  }
  if (s.full) {
    add(request(t, "baLimpaProgramacao", {{"Lista", kListShifts}}), -1, 0);
    add(request(t, "baLimpaProgramacao", {{"Lista", kListSchedules}}), -1, 0);
  }
  for (const Json& e : info.body.value("shifts", Json::array())) add(request(t, "baAlteraTurno", e), -1, 0);
  for (const Json& e : info.body.value("schedules", Json::array())) add(request(t, "baAlteraJornada", e), -1, 0);
  if (step.commands.empty()) {
    store_.recordApplied(s.line, t, s.kind, info.version, 0);
    return step;
  }
  step.marks.back() = {info.version, 0};
  return step;
}

void ListSync::send(const Key& k, Target& t) {
  // A failure's outcome may come at once, ending the step (and bumping the
  // generation) under us: nothing more of it is queued then.
  const uint64_t generation = t.generation;
  // One command alone until the terminal has answered one of this step: a
  // terminal that is down costs one time-out a try, not a window of them.
  const std::size_t window = t.step.next > 0 ? std::max<std::size_t>(options_.window, 1) : 1;
  while (t.inFlight && t.generation == generation && t.step.sent < t.step.commands.size() &&
         t.step.sent - t.step.next < window) {
    const CommandRequest& r = t.step.commands[t.step.sent++];
    std::weak_ptr<Inbox> inbox = inbox_;
    auto done = [inbox, k, generation](const CommandOutcome& o) {
      auto in = inbox.lock();
      if (!in) return;
      {
        std::lock_guard l(in->m);
        in->events.push_back({k, o, generation});
      }
      in->wake.notify_all();
    };
    try {
      submit_(std::get<0>(k), r, done);
    } catch (const CommandRefused& e) {
      done({"refused", nullptr, e.what(), nullptr});
    } catch (const std::exception& e) {
      done({"failed", nullptr, e.what(), nullptr});
    }
  }
}

void ListSync::record(const Key& k, Target& t) {
  t.recordedAt = Clock::now();
  if (!t.unrecorded) return;
  const auto [applied, full] = *t.unrecorded;
  t.unrecorded.reset();
  store_.recordApplied(std::get<0>(k), std::get<1>(k), std::get<2>(k), applied, full);
}

void ListSync::handle(const Event& e) {
  const auto& [line, terminal, kind] = e.key;
  std::lock_guard l(m_);
  auto it = targets_.find(e.key);
  if (it == targets_.end() || !it->second.inFlight || it->second.generation != e.generation) return;
  Target& t = it->second;
  if (e.outcome.result == "answered") {
    const auto mark = t.step.marks[t.step.next];
    if (mark.first >= 0) t.unrecorded = mark;
    t.failures = 0;
    if (++t.step.next < t.step.commands.size()) {
      send(e.key, t);
      if (Clock::now() - t.recordedAt >= std::chrono::seconds(1)) record(e.key, t);
      return;
    }
    t.inFlight = false;
    t.step = {};
    record(e.key, t);
    return;
  }
  record(e.key, t);
  const std::string what = t.step.commands[t.step.next].method + ": " + e.outcome.result +
                           (e.outcome.message.empty() ? "" : " (" + e.outcome.message + ")");
  store_.recordFailure(line, terminal, kind, what);
  // The commands queued behind it still go out; what they did is sent
  // again with the step (each change is idempotent), their outcomes dropped.
  t.generation = ++generations_;
  t.inFlight = false;
  t.step = {};
  ++t.failures;
  t.failedAtMs = wallMs();
  t.unanswered = e.outcome.result == "no_answer" || e.outcome.result == "failed";
  auto wait = options_.first_retry;
  for (int i = 1; i < t.failures && wait < options_.max_retry; ++i) wait *= 2;
  t.due = Clock::now() + std::min(wait, options_.max_retry);
  if (t.failures == 1)
    log(Warning, "lists: line " + line + " terminal " + std::to_string(terminal) + " " + kindName(kind) + ": " + what +
                     "; tried again later");
}

}  // namespace vornd
