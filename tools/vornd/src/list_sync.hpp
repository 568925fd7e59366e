#pragma once
// Brings every terminal's lists to their stored versions through its line's
// command queue: a thread of its own decides what each terminal needs next
// and queues it, one command in flight per terminal, so that the line's
// worker runs them between its own exchanges and collection keeps its pace.
//
// A terminal that does not answer is tried again after a back-off (doubling
// up to max_retry), or at once when its line hears from it again; a command
// the terminal refuses counts the same. A full re-synchronisation clears the
// terminal's list, then sends it whole; removed cards are then not sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "line_commands.hpp"
#include "lists.hpp"

namespace vornd {

class ListSync {
 public:
  using Done = std::function<void(const CommandOutcome&)>;
  // Queues one command on `line` (LineCommands in vornd); `done` may be
  // called on any thread, at once too. It may throw CommandRefused.
  using Submit = std::function<void(const std::string& line, CommandRequest r, Done done)>;
  // When (Unix ms) the line last heard from the terminal; 0: never.
  using LastContact = std::function<int64_t(const std::string& line, int terminal)>;

  struct Options {
    std::chrono::milliseconds first_retry{2000};
    std::chrono::milliseconds max_retry{60000};
    // Cards sent in one go before the stored progress is looked at again
    // (each card's version is recorded as it is answered all the same).
    std::size_t batch = 64;
    // How often the store is looked at without being told of a change.
    std::chrono::milliseconds rescan{5000};
    // Commands queued ahead for one terminal, answered in order: the line
    // sends them back to back between its own exchanges instead of one
    // each time it looks at its queue.
    std::size_t window = 4;
  };

  ListSync(ListStore& store, Submit submit, LastContact lastContact, Options options);
  ListSync(ListStore& store, Submit submit, LastContact lastContact)
      : ListSync(store, std::move(submit), std::move(lastContact), Options{}) {}
  ~ListSync();
  ListSync(const ListSync&) = delete;
  ListSync& operator=(const ListSync&) = delete;

  void start();
  // Waits for no command in flight to end: their outcomes are dropped, and
  // what they did is sent again next time (each change is idempotent).
  void stop();
  // A list, an assignment or a request changed: look again now.
  void poke();

  // Whether a terminal has a command of its lists in flight now.
  bool busy(const std::string& line, int terminal) const;

 private:
  using Key = std::tuple<std::string, int, ListKind>;
  struct Step {
    std::vector<CommandRequest> commands;
    // What is recorded when commands[i] is answered (nothing when applied < 0).
    std::vector<std::pair<int64_t, int>> marks;  // (applied, full)
    std::size_t next = 0;                        // the first command not answered yet
    std::size_t sent = 0;                        // the first command not queued yet
  };
  struct Target {
    bool inFlight = false;
    std::chrono::steady_clock::time_point due{};
    int64_t failedAtMs = 0;   // wall clock of the last failure
    bool unanswered = false;  // it failed for want of an answer (not a refusal)
    int failures = 0;
    Step step;
    // The last progress answered and not yet in the store: written at the
    // step's end, on a failure, or a second after the last write, rather
    // than a commit per card (a card sent twice is no harm).
    std::optional<std::pair<int64_t, int>> unrecorded;
    std::chrono::steady_clock::time_point recordedAt{};
    // Which step the outcomes belong to: those of commands still queued
    // when a step failed are dropped.
    uint64_t generation = 0;
  };
  struct Event {
    Key key;
    CommandOutcome outcome;
    uint64_t generation = 0;
  };
  // Where outcomes arrive, from any thread; shared with the callbacks still
  // queued on a line, which may outlive the engine.
  struct Inbox {
    std::mutex m;
    std::condition_variable wake;
    bool stop = false, poked = true;
    std::deque<Event> events;
  };

  void run();
  void scan();
  void handle(const Event& e);
  void send(const Key& k, Target& t);
  Step plan(const SyncState& s);
  void record(const Key& k, Target& t);

  ListStore& store_;
  Submit submit_;
  LastContact lastContact_;
  Options options_;

  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  mutable std::mutex m_;  // targets_: the engine thread's, read by busy()
  std::map<Key, Target> targets_;
  uint64_t generations_ = 0;  // the last step number given (under m_)
  std::thread thread_;
};

}  // namespace vornd
