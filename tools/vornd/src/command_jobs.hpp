#pragma once
// The commands sent through the HTTP API, as jobs: each queued on its
// line, read back by id while it runs and for a while after it ended, and
// written to the audit when it ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line_commands.hpp"
#include "storage.hpp"

namespace vornd {

struct Job {
  int64_t id = 0;
  std::string line, method;
  int terminal = 0;
  nlohmann::json args;           // redacted
  std::string state = "queued";  // queued, running, done
  std::optional<CommandOutcome> outcome;
  std::chrono::steady_clock::time_point ended{};
};

nlohmann::json jobJson(const Job& j);

class CommandJobs {
 public:
  // `audit` takes each job's entry as it ends, on the thread that ends it
  // (a line's worker): it must not wait for the store.
  explicit CommandJobs(std::function<void(const AuditEntry&)> audit, std::size_t keep = 10000,
                       std::chrono::seconds keepFor = std::chrono::minutes(15));

  // Queues `r` on `q` as a new job asked for by token `token`; throws
  // CommandRefused for a request the library would refuse (no job then).
  int64_t start(CommandQueue& q, const CommandRequest& r, const std::string& token);
  // The job, once it ended or `deadline` passed, whichever comes first.
  std::optional<Job> wait(int64_t id, std::chrono::steady_clock::time_point deadline);
  std::optional<Job> find(int64_t id);
  // Every wait() in progress returns now, with the job as it stands: the
  // HTTP side is stopping and must not wait for a terminal.
  void releaseWaiters();

 private:
  void ended(int64_t id, const CommandOutcome& o, const std::string& token);
  void forgetOld();  // with the lock held

  std::function<void(const AuditEntry&)> audit_;
  const std::size_t keep_;
  const std::chrono::seconds keepFor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, Job> jobs_;
  int64_t next_ = 1;
  uint64_t releases_ = 0;  // releaseWaiters() calls so far
};

}  // namespace vornd
