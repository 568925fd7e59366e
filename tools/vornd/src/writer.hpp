#pragma once
// One writer per store: a thread that commits, in one storeBatch (one
// transaction, one sync), every record the lines handed it since its last
// commit, while the lines go on collecting. A line waits only where its
// collection must: in Lane::flush(), until its own records are durable.
//
// The writer is a Storage over the backend, so every caller keeps its
// meaning: store() and storeBatch() hand over and wait, storeStats(),
// storeStatus() and storeRound() go through the writer's thread too (rounds
// taken together are written in one storeRound), so that no line writes to
// the backend on its own. Reads, probe() and spool() go straight to the
// backend: a probe must see the backend as it is, and the spool is where a
// record goes when the backend's writes fail.
//
// A batch that fails fails every record in it: each line whose records were
// in it has its flush throw the store's message, and none of them counts as
// stored. stop() (and the destructor) commits everything handed over
// before the thread ends; what is handed over after it is refused.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage.hpp"

namespace vornd {

class StoreWriter : public Storage {
 public:
  // Over `backend`, which must outlive the writer.
  explicit StoreWriter(Storage& backend);
  // Over `backend`, owned: closed after the writer's thread ends.
  explicit StoreWriter(std::unique_ptr<Storage> backend);
  ~StoreWriter() override;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Commits what was handed over, then ends the thread. Idempotent.
  void stop();

  struct Handover;

  // One collection's records on their way to the store (used by one thread).
  class Lane {
   public:
    explicit Lane(StoreWriter& writer) : w_(writer) {}
    // Hands `r` over and returns at once. Throws StorageError when a record
    // handed over before failed (with the store's message), or when the
    // writer is stopped.
    void add(Record r);
    // Returns once every record handed over is committed. Throws
    // StorageError with the store's message when one of them failed.
    void flush();
    // The records handed over that are committed and were new to the store,
    // so far; never waits.
    uint64_t fresh();

   private:
    void settle();  // with the writer's lock held

    StoreWriter& w_;
    std::deque<std::shared_ptr<Handover>> pending_;  // not yet settled, oldest first
    uint64_t fresh_ = 0;
    std::optional<std::string> failed_;
  };

  // The commits (storeBatch calls on the backend) the writer made, and the
  // records they took, failed ones included.
  uint64_t commits() const;
  uint64_t committed() const;

  bool store(const Record& r) override;
  std::vector<bool> storeBatch(const std::vector<Record>& rs) override;
  void storeStatus(const TerminalStatus& s) override;
  void storeStats(const ExchangeStats& s) override;
  void storeRound(const std::vector<ExchangeStats>& stats, const std::vector<TerminalStatus>& statuses) override;
  std::vector<Record> records(const RecordQuery& q) override { return backend_.records(q); }
  uint64_t count(const RecordQuery& q) override { return backend_.count(q); }
  std::vector<TerminalStatus> statuses() override { return backend_.statuses(); }
  StoreSummary summary(const SummaryWindow& w) override { return backend_.summary(w); }
  std::vector<ExchangeStats> stats() override { return backend_.stats(); }
  void probe() override { backend_.probe(); }
  bool spool(const Record& r) override { return backend_.spool(r); }
  int64_t cursor(const std::string& name) override { return backend_.cursor(name); }
  void storeCursor(const std::string& name, int64_t id) override { backend_.storeCursor(name, id); }
  void transact(const std::function<void(const SqlRun&)>& body) override { backend_.transact(body); }
  // Hands the entries over and returns at once: they are committed with the
  // next commit, and a failure is logged (a command is not held up by it).
  void storeAudit(const std::vector<AuditEntry>& entries) override;
  std::vector<AuditEntry> audit(int64_t after, int limit) override { return backend_.audit(after, limit); }

 private:
  struct Round;

  std::shared_ptr<Handover> handOver(std::vector<Record> rs);  // a handover of its own
  void wait(const Handover& h);                                // throws its error
  void run();
  void commitRecords(std::vector<std::shared_ptr<Handover>>& taken);
  void commitRounds(std::vector<std::shared_ptr<Round>>& taken);
  void commitAudits(const std::vector<AuditEntry>& taken);

  std::unique_ptr<Storage> owned_;
  Storage& backend_;
  mutable std::mutex m_;
  std::condition_variable work_;  // something to commit, or stop
  std::condition_variable done_;  // a commit ended
  std::vector<std::shared_ptr<Handover>> handovers_;
  std::vector<std::shared_ptr<Round>> rounds_;
  std::vector<AuditEntry> audits_;  // handed over, not yet committed
  bool stopping_ = false;
  uint64_t commits_ = 0, committed_ = 0;
  std::thread thread_;
};

}  // namespace vornd
