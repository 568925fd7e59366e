/*
 * Runs one thread that turns what callers queue under m_ into calls on the backend. Each pass of
 * run() takes all three queues (records, rounds, audit entries), writes them with the lock
 * released, then marks them done under the lock and wakes the waiters. Callers share a Handover or
 * Round with the thread and read its outcome once done is set. A Lane keeps its own list of
 * handovers, so it can go on adding while earlier ones are written and learn their outcome later.
 */
#include "writer.hpp"

#include <exception>
#include <utility>

#include "log.hpp"

namespace vornd {

// Records handed over together: by one lane between two commits, or by one
// store() or storeBatch() call.
struct StoreWriter::Handover {
  std::vector<Record> records;
  // Set and read under m_: a lane appends only while this is false, which lets the writer read
  // `records` without the lock afterwards.
  bool taken = false;  // in a batch: nothing more is added to it
  bool done = false;
  // One flag per record, in the order of `records`; filled only when the commit succeeded.
  std::vector<bool> fresh;
  std::optional<std::string> error;
};

// Statistics and status rows written together.
struct StoreWriter::Round {
  std::vector<ExchangeStats> stats;
  std::vector<TerminalStatus> statuses;
  bool done = false;
  std::optional<std::string> error;
};

namespace {

// What a backend threw, for the lines' flush and the log.
std::string storeError() {
  // Rethrows the exception being handled to find its type, so this may be called only from inside
  // a catch block.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the store failed with an exception of an unknown type";
  }
}

}  // namespace

// The thread starts in the constructor, so run() relies on thread_ being the last member declared:
// the mutex, conditions and queues exist by then.
StoreWriter::StoreWriter(Storage& backend) : backend_(backend), thread_([this] { run(); }) {}

StoreWriter::StoreWriter(std::unique_ptr<Storage> backend)
    : owned_(std::move(backend)), backend_(*owned_), thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() { stop(); }

void StoreWriter::stop() {
  {
    std::lock_guard l(m_);
    // Set under the lock so that the writer cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t StoreWriter::commits() const {
  std::lock_guard l(m_);
  return commits_;
}

uint64_t StoreWriter::committed() const {
  std::lock_guard l(m_);
  return committed_;
}

void StoreWriter::run() {
  std::unique_lock l(m_);
  for (;;) {
    // Awake with all three queues empty can only mean a stop, which is what the return below
    // relies on.
    work_.wait(l, [this] { return stopping_ || !handovers_.empty() || !rounds_.empty() || !audits_.empty(); });
    // What was handed over before a stop is committed all the same.
    if (handovers_.empty() && rounds_.empty() && audits_.empty()) return;
    auto handovers = std::move(handovers_);
    auto rounds = std::move(rounds_);
    auto audits = std::move(audits_);
    handovers_.clear();
    rounds_.clear();
    audits_.clear();
    for (auto& h : handovers) h->taken = true;
    l.unlock();
    if (!handovers.empty()) commitRecords(handovers);
    if (!rounds.empty()) commitRounds(rounds);
    if (!audits.empty()) commitAudits(audits);
    l.lock();
    for (auto& h : handovers) {
      h->done = true;
      // The records were moved from, but the vector still has its elements, so its size is still
      // the number handed over.
      committed_ += h->records.size();
    }
    for (auto& r : rounds) r->done = true;
    // Once per pass, however many handovers it took: three handovers of 10 records in all add 1
    // here and 10 to committed_.
    if (!handovers.empty()) ++commits_;
    // Lanes, store() and storeRound() share this condition, each waiting for its own item, so all
    // must be woken to look.
    done_.notify_all();
  }
}

// Outside the lock: a handover taken is no longer added to.
void StoreWriter::commitRecords(std::vector<std::shared_ptr<Handover>>& taken) {
  std::vector<Record> batch;
  for (auto& h : taken)
    for (auto& r : h->records) batch.push_back(std::move(r));
  std::vector<bool> fresh;
  std::optional<std::string> error;
  try {
    fresh = backend_.storeBatch(batch);
    // The slices below index `fresh` by record position; a shorter answer would have them read
    // past its end.
    if (fresh.size() != batch.size()) error = "the store answered for another number of records than it was given";
  } catch (...) {
    error = storeError();
  }
  // Gives each handover its part of the answer: with handovers of 3 and 2 records, the first gets
  // flags 0 to 2 and the second flags 3 and 4.
  std::size_t at = 0;
  for (auto& h : taken) {
    const std::size_t n = h->records.size();
    if (error) h->error = error;
    else
      h->fresh.assign(fresh.begin() + static_cast<std::ptrdiff_t>(at),
                      fresh.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
}

void StoreWriter::commitRounds(std::vector<std::shared_ptr<Round>>& taken) {
  std::vector<ExchangeStats> stats;
  std::vector<TerminalStatus> statuses;
  for (auto& r : taken) {
    stats.insert(stats.end(), r->stats.begin(), r->stats.end());
    statuses.insert(statuses.end(), r->statuses.begin(), r->statuses.end());
  }
  std::optional<std::string> error;
  try {
    backend_.storeRound(stats, statuses);
  } catch (...) {
    error = storeError();
  }
  // The rounds went in one call, so its failure is reported to every caller waiting on one of
  // them.
  if (error)
    for (auto& r : taken) r->error = error;
}

void StoreWriter::commitAudits(const std::vector<AuditEntry>& taken) {
  try {
    backend_.storeAudit(taken);
  } catch (...) {
    log(Err, "the store fails: " + std::to_string(taken.size()) + " audit entr(ies) not kept (" + storeError() + ")");
  }
}

void StoreWriter::storeAudit(const std::vector<AuditEntry>& entries) {
  if (entries.empty()) return;
  {
    std::lock_guard l(m_);
    if (stopping_) throw StorageError("the store is closed");
    audits_.insert(audits_.end(), entries.begin(), entries.end());
  }
  work_.notify_one();
}

std::shared_ptr<StoreWriter::Handover> StoreWriter::handOver(std::vector<Record> rs) {
  auto h = std::make_shared<Handover>();
  h->records = std::move(rs);
  {
    std::lock_guard l(m_);
    if (stopping_) throw StorageError("the store is closed");
    handovers_.push_back(h);
  }
  work_.notify_one();
  return h;
}

void StoreWriter::wait(const Handover& h) {
  std::unique_lock l(m_);
  done_.wait(l, [&] { return h.done; });
  if (h.error) throw StorageError(*h.error);
}

bool StoreWriter::store(const Record& r) {
  auto h = handOver({r});
  wait(*h);
  return h->fresh.at(0);
}

std::vector<bool> StoreWriter::storeBatch(const std::vector<Record>& rs) {
  if (rs.empty()) return {};
  auto h = handOver(rs);
  wait(*h);
  return h->fresh;
}

void StoreWriter::storeRound(const std::vector<ExchangeStats>& stats, const std::vector<TerminalStatus>& statuses) {
  if (stats.empty() && statuses.empty()) return;
  auto round = std::make_shared<Round>();
  round->stats = stats;
  round->statuses = statuses;
  std::unique_lock l(m_);
  if (stopping_) throw StorageError("the store is closed");
  rounds_.push_back(round);
  work_.notify_one();
  // The wait releases m_, which lets the writer take the round; the lock is held again when the
  // error is read.
  done_.wait(l, [&] { return round->done; });
  if (round->error) throw StorageError(*round->error);
}

void StoreWriter::storeStatus(const TerminalStatus& s) { storeRound({}, {s}); }

void StoreWriter::storeStats(const ExchangeStats& s) { storeRound({s}, {}); }

void StoreWriter::Lane::add(Record r) {
  {
    std::lock_guard l(w_.m_);
    settle();
    // Tested before stopping_, so a lane whose records failed reports the store's message even
    // after a stop.
    if (failed_) throw StorageError(*failed_);
    if (w_.stopping_) throw StorageError("the store is closed");
    // Records handed over between two commits travel together.
    if (!pending_.empty() && !pending_.back()->taken) {
      // No wake-up is needed: this handover is still in the writer's queue. If record 1 is being
      // committed, record 2 opens a new handover and records 3 to 6 join it here.
      pending_.back()->records.push_back(std::move(r));
      return;
    }
    auto h = std::make_shared<Handover>();
    h->records.push_back(std::move(r));
    pending_.push_back(h);
    w_.handovers_.push_back(std::move(h));
  }
  w_.work_.notify_one();
}

void StoreWriter::Lane::settle() {
  while (!pending_.empty() && pending_.front()->done) {
    const Handover& h = *pending_.front();
    if (h.error) {
      // Keeps the first failure and is never cleared: from then on each add() and flush() of this
      // lane throws it.
      if (!failed_) failed_ = h.error;
    } else {
      for (bool f : h.fresh) fresh_ += f ? 1 : 0;
    }
    pending_.pop_front();
  }
}

void StoreWriter::Lane::flush() {
  std::unique_lock l(w_.m_);
  // Waiting for the newest is enough: handovers are queued in the order of pending_ and taken
  // whole, so the older ones are done by then.
  w_.done_.wait(l, [this] { return pending_.empty() || pending_.back()->done; });
  settle();
  if (failed_) throw StorageError(*failed_);
}

uint64_t StoreWriter::Lane::fresh() {
  std::lock_guard l(w_.m_);
  settle();
  return fresh_;
}

}  // namespace vornd
