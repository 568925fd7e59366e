/*
 * Keeps a table of jobs under one mutex while the line queues run them. start() enters a job and
 * submits it; the callbacks it hands to the queue then move the state from queued to running to
 * done, and each of those changes wakes the threads blocked in wait(). Readers get copies, so
 * nothing they hold points into the table once the lock is released.
 */
#include "command_jobs.hpp"

namespace vornd {

using namespace std::chrono;
using nlohmann::json;

namespace {
int64_t nowMs() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }
}  // namespace

json jobJson(const Job& j) {
  json o{{"id", j.id},         {"line", j.line}, {"terminal", j.terminal},
         {"method", j.method}, {"args", j.args}, {"state", j.state}};
  if (j.outcome) {
    json out{{"result", j.outcome->result}, {"message", j.outcome->message}, {"report", j.outcome->report}};
    if (!j.outcome->value.is_null()) out["value"] = j.outcome->value;
    o["outcome"] = std::move(out);
  }
  return o;
}

CommandJobs::CommandJobs(std::function<void(const AuditEntry&)> audit, std::size_t keep, seconds keepFor)
    : audit_(std::move(audit)), keep_(keep), keepFor_(keepFor) {}

int64_t CommandJobs::start(CommandQueue& q, const CommandRequest& r, const std::string& token) {
  // Throws before an id is taken or a job entered, so a refused request leaves no trace.
  checkCommand(r);
  int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    forgetOld();
    id = next_++;
    Job j;
    j.id = id;
    j.line = q.line();
    j.method = r.method;
    j.terminal = r.terminal;
    j.args = redactedArgs(r.method, r.args);
    jobs_[id] = std::move(j);
  }
  // The job is already in the table, so the callbacks can find it, and the lock is released,
  // because they take the same non-recursive mutex.
  try {
    q.submit(
        r, [this, id, token](const CommandOutcome& o) { ended(id, o, token); },
        [this, id] {
          std::lock_guard lock(mutex_);
          if (auto it = jobs_.find(id); it != jobs_.end()) it->second.state = "running";
          changed_.notify_all();
        });
  } catch (...) {
    std::lock_guard lock(mutex_);
    jobs_.erase(id);
    throw;
  }
  return id;
}

void CommandJobs::ended(int64_t id, const CommandOutcome& o, const std::string& token) {
  AuditEntry a;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& j = it->second;
    j.state = "done";
    j.outcome = o;
    j.ended = steady_clock::now();
    // Filled under the lock, as the job may be forgotten once it is released; the audit callback
    // then runs without holding up other callers.
    a = {0, nowMs(), token, j.method, j.line, j.terminal, j.args.dump(), o.result, o.message, id};
  }
  changed_.notify_all();
  if (audit_) audit_(a);
}

std::optional<Job> CommandJobs::wait(int64_t id, steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Only a release made after this point ends the wait early; an earlier one does not count.
  const uint64_t releases = releases_;
  changed_.wait_until(lock, deadline, [&] {
    auto it = jobs_.find(id);
    return it == jobs_.end() || it->second.state == "done" || releases_ != releases;
  });
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

void CommandJobs::releaseWaiters() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

std::optional<Job> CommandJobs::find(int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

// Ended jobs are kept `keepFor`, and no more than `keep` of all: the
// oldest ended go first; those still queued or running stay.
void CommandJobs::forgetOld() {
  const auto now = steady_clock::now();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second.state == "done" && now - it->second.ended > keepFor_) it = jobs_.erase(it);
    else ++it;
  }
  // Runs before the new job is inserted, hence >=: with keep_ 3 and three jobs, the ended one with
  // the lowest id goes, making room for the new one. If none has ended, the table grows past
  // keep_.
  for (auto it = jobs_.begin(); jobs_.size() >= keep_ && it != jobs_.end();) {
    if (it->second.state == "done") it = jobs_.erase(it);
    else ++it;
  }
}

}  // namespace vornd
