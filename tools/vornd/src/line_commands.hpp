#pragma once
// Commands to a line's terminals from outside its worker (the HTTP API, the
// card lists): queued on the line and run by its worker's thread, which owns
// the line's cVornDll, between two of the exchanges the line makes anyway
// (a collection, a status poll, a clock setting).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {
class cVornDll;
}

namespace vornd {

// One command: a method of the library's command table, its arguments by
// the library's parameter names (the clock, Relogio, is `terminal`).
struct CommandRequest {
  std::string method;
  nlohmann::json args = nlohmann::json::object();
  int terminal = 0;
};

// How a command ended, as the library reports it.
struct CommandOutcome {
  // "answered": the terminal acknowledged it; "refused": it answered with a
  // refusal (or another reply than the acknowledge); "no_answer": sent, no
  // valid reply; "failed": not sent, or the line failed (`message` says why).
  std::string result;
  nlohmann::json value;  // the method's return when it has one (else null)
  std::string message;
  nlohmann::json report;  // the exchange report (nullptr when nothing was sent)
};

// A request the library would refuse before sending anything: an unknown
// method, a missing or unknown argument, a value of the wrong kind or out of
// range. what() is the library's message; `number` its error number (0 when
// the refusal is ours, such as an unknown method).
class CommandRefused : public std::runtime_error {
 public:
  CommandRefused(const std::string& what, int32_t error = 0) : std::runtime_error(what), number(error) {}
  int32_t number;
};

// Checks `r` as the library checks it, sending nothing; throws CommandRefused.
void checkCommand(const CommandRequest& r);

// `args` with every secret argument (a card password, Senha) as "***": what
// may be logged, audited or answered.
nlohmann::json redactedArgs(const std::string& method, const nlohmann::json& args);

// One line's queue. Any thread submits; the line's worker runs what is
// queued on its own thread between two exchanges.
class CommandQueue {
 public:
  // `terminals`: the line's, those a command may go to (empty: any).
  explicit CommandQueue(std::string line, std::vector<int> terminals = {})
      : line_(std::move(line)), terminals_(std::move(terminals)) {}

  // Checks `r` (throws CommandRefused, nothing queued) and queues it; the
  // future is ready once it ran, or failed without running (the line is
  // down, stopping, or the queue closed).
  std::future<CommandOutcome> submit(CommandRequest r);
  // The same, `done` called on the worker's thread (or on the closing one)
  // with the outcome, instead of a future; `started` (when given) on the
  // worker's thread as the command goes out.
  void submit(CommandRequest r, std::function<void(const CommandOutcome&)> done, std::function<void()> started = {});
  // The same for work that may wait (a card list's push): sent only when no
  // other command is queued, so a door release never waits behind a batch.
  void submitBackground(CommandRequest r, std::function<void(const CommandOutcome&)> done);

  // The worker side.
  bool pending() const;
  // Runs the commands queued now on `dll`, in order, `most` of them at the
  // most (a collection takes a few at each of its pauses, not a batch of
  // thousands at once), none once `stop` is set: what is left stays queued
  // for close() to end. Background commands go after every other one, and
  // only those queued when it was called (a push that keeps queueing more
  // does not hold the line's own work off).
  void runPending(vorn::cVornDll& dll, std::size_t most = SIZE_MAX, const std::atomic<bool>* stop = nullptr);
  // Ends everything queued with a "failed" outcome saying `why`, without
  // sending it (the line is down).
  void failPending(const std::string& why);
  // No more commands taken: each later submit ends "failed" with `why`, and
  // everything queued now too.
  void close(const std::string& why);
  // The line is down (`why`) or up again (empty): while it is down, each
  // submit ends "failed" with the reason at once, and what was queued too.
  void setDown(const std::string& why);

  // What the worker is woken by: called on the submitting thread after
  // each command is queued (any of the submit forms), so that a worker
  // waiting between its rounds sends it at once. Empty: none. Once
  // setWaker() returned, the waker it replaced is not running and is never
  // called again: the worker clears it before its loop goes away.
  void setWaker(std::function<void()> waker);
  // Calls the waker, when one is set (a stop request wakes the worker too).
  void wake();

  const std::string& line() const { return line_; }
  const std::vector<int>& terminals() const { return terminals_; }

 private:
  struct Queued {
    CommandRequest request;
    std::function<void(const CommandOutcome&)> done;
    std::function<void()> started;
  };
  void enqueue(std::deque<Queued>& to, CommandRequest r, std::function<void(const CommandOutcome&)> done,
               std::function<void()> started);

  const std::string line_;
  const std::vector<int> terminals_;
  mutable std::mutex mutex_;
  std::deque<Queued> queued_;
  std::deque<Queued> background_;
  std::string closed_;  // why it takes no more; empty while open
  std::string down_;    // why the line is down; empty while it is up
  // Apart from mutex_, so that a waker never runs with the queue locked.
  std::mutex wakeMutex_;
  std::function<void()> waker_;
};

// Every line's queue by line name: what the HTTP side and the card lists
// reach the workers through. A line's queue is there while its worker runs.
class LineCommands {
 public:
  void add(const std::shared_ptr<CommandQueue>& q);
  void remove(const std::string& line);
  // nullptr for a line with no worker.
  std::shared_ptr<CommandQueue> line(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CommandQueue>> lines_;
};

}  // namespace vornd
