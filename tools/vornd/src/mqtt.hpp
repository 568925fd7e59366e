#pragma once
// Publishes to an MQTT broker every record the store holds, in the order of
// their ids, and each terminal's state as it changes.
//
// Publishing follows the store, not the collection: the publisher reads the
// records after its cursor (the last id whose PUBACK came back) from the
// store, publishes them at QoS 1 with at most max_inflight awaiting their
// acknowledgement, and moves the cursor over each run of acknowledged ones;
// the cursor is kept in the store. A broker that is away, or a vornd that is
// stopped or killed, only delays messages: what was not acknowledged is
// published again (at least once: consumers tell repeats by the record id).
// It runs on a thread of its own and reads through the store's reader, so
// it never holds up collection.
//
// Topics: <prefix>/<line>/<terminal>/punch for records, and
// <prefix>/<line>/<terminal>/state (retained) for states. A line name goes
// into its topic level with '%', '/', '+', '#' and control characters
// written as %XX (%25, %2F, %2B, %23, %09 ...).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "config.hpp"
#include "registry.hpp"
#include "storage.hpp"

struct mosquitto;

namespace vornd {

// A line name as one topic level.
std::string topicLevel(const std::string& name);
// A record's message: id, line, terminal, digits, collected_ms and, when
// decoded, punch_at, card, direction, fields (an object), decode_error.
std::string punchMessage(const Record& r);
// A terminal's state message: its activity as its worker saw it ("waiting",
// "answering", "collecting", "failing", "absent"), or "line down" while its
// line is not open; since when, and why when it is failing or down.
std::string stateMessage(const LineView& line, int terminal, const TerminalView& t);

class MqttPublisher {
 public:
  // The cursor's name in the store.
  static constexpr const char* kCursor = "mqtt";

  // `store` and `registry` must outlive the publisher.
  MqttPublisher(const MqttConfig& config, Storage& store, Registry& registry);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Reads the password file and starts the thread; throws std::runtime_error
  // when the password cannot be read.
  void start();
  // Keeps the cursor, leaves the broker and ends the thread. Idempotent.
  void stop();

  MqttState state() const;  // also in the registry while it runs

 private:
  struct Pending {
    int mid;  // 0: passed over, never sent
    int64_t id;
    bool acked;
  };

  void run();
  bool waitStop(std::chrono::milliseconds d);  // true when stopping
  bool connect();
  void drop(const std::string& why);
  void fill();
  void advance();  // the cursor over the acknowledged head of pending_
  void publishStates();
  void saveCursor(bool now);
  void setError(const std::string& why);
  void show();  // the state to the registry

  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onPublish(mosquitto*, void* self, int mid);

  const MqttConfig config_;
  Storage& store_;
  Registry& registry_;
  std::string password_;

  // The thread's own (the callbacks run on it too, from mosquitto_loop).
  mosquitto* mosq_ = nullptr;
  bool connected_ = false, lost_ = false;
  std::chrono::steady_clock::time_point connectStarted_{};
  std::deque<Pending> pending_;  // in id order
  int64_t next_ = 0;             // the last id handed to the broker
  int64_t acked_ = 0;            // the cursor
  int64_t saved_ = 0;            // the cursor as stored
  std::chrono::steady_clock::time_point savedAt_{};
  std::map<std::pair<std::string, int>, std::string> states_;  // as the broker has them
  std::chrono::steady_clock::time_point statesAt_{};
  bool failing_ = false;  // a failure logged since the last success
  std::string storeError_;

  mutable std::mutex m_;  // stopping_, cv_, shown_
  std::condition_variable cv_;
  bool stopping_ = false;
  MqttState shown_;
  std::thread thread_;
};

}  // namespace vornd
