/*
 * Turns stored records and terminal states into JSON messages and drives a libmosquitto client
 * from one thread. run() reads the stored cursor, then loops: connect when there is no client, let
 * mosquitto_loop move network data and run the callbacks, hand over new records and changed
 * states, save the cursor. Callbacks note what happened, and run() tears a lost client down after
 * mosquitto_loop has returned. The positions keep the order saved_ <= acked_ <= next_; losing the
 * connection sets next_ back to acked_. The mutex m_ covers the stop flag and the state shown to
 * other threads.
 */
#include "mqtt.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "log.hpp"

namespace vornd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The wait doubles after each failure up to the cap: 500, 1000, 2000, 4000, 8000, 16000, then
// 30000 ms.
constexpr milliseconds kFirstRetry{500};
constexpr milliseconds kLastRetry{30000};
// How often the cursor is written while it moves: a restart publishes again
// at most what was acknowledged in this time.
constexpr milliseconds kSaveEvery{1000};
constexpr milliseconds kStatesEvery{250};
// A broker that takes the connection and does not answer it.
constexpr milliseconds kConnackWithin{10000};

std::string why(int rc) {
  // MOSQ_ERR_ERRNO leaves the real cause in errno, so call this before anything else can overwrite
  // it.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

const char* activityName(TerminalActivity a) {
  switch (a) {
    case TerminalActivity::Waiting: return "waiting";
    case TerminalActivity::Answering: return "answering";
    case TerminalActivity::Collecting: return "collecting";
    case TerminalActivity::Failing: return "failing";
    case TerminalActivity::Absent: return "absent";
  }
  return "waiting";
}

std::string readPassword(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("mqtt.password_file: " + path + " cannot be read");
  std::string line;
  std::getline(f, line);
  // getline removes the '\n' only; a file with CRLF line ends would otherwise add a '\r' to the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// '%' is itself escaped, so two different names cannot end up as the same level. For example "A/1"
// becomes "A%2F1", and a line really named "A%2F1" becomes "A%252F1".
std::string topicLevel(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  auto escape = [&](std::string& out, unsigned char b) {
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  };
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because with a signed char the bytes of UTF-8 text would be negative, pass the <
    // 0x20 test and index hex out of range.
    const auto b = static_cast<unsigned char>(name[i]);
    // Brokers refuse a topic with a control character (C0, DEL, or C1 as
    // its two UTF-8 bytes): escaped, as the wildcards and the separator.
    if (b == '%' || b == '/' || b == '+' || b == '#' || b < 0x20 || b == 0x7f) {
      escape(out, b);
    } else if (b == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // Both bytes are escaped and ++i consumes the second: C2 85 becomes "%C2%85". A C2 followed
      // by any other byte is ordinary text and is copied.
      escape(out, b);
      escape(out, static_cast<unsigned char>(name[++i]));
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string punchMessage(const Record& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["line"] = r.line;
  j["terminal"] = r.terminal;
  j["digits"] = r.digits;
  j["collected_ms"] = r.collected_ms;
  if (!r.punch_at.empty()) j["punch_at"] = r.punch_at;
  if (!r.card.empty()) j["card"] = r.card;
  if (!r.direction.empty()) j["direction"] = r.direction;
  if (!r.fields.empty()) {
    // Stored as the decoder wrote it; a column that is not JSON after all
    // goes out as text rather than stopping the publishing.
    auto fields = nlohmann::ordered_json::parse(r.fields, nullptr, false);
    j["fields"] = fields.is_discarded() ? nlohmann::ordered_json(r.fields) : fields;
  }
  if (!r.decode_error.empty()) j["decode_error"] = r.decode_error;
  // By default dump() throws on invalid UTF-8, and run() has no handler for that; replacing the
  // bad bytes keeps the thread alive.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// publishStates() compares this text with the last one sent, so a value that changes on each call
// would be published each time. A line that is down hides the terminal's own activity.
std::string stateMessage(const LineView& line, int terminal, const TerminalView& t) {
  nlohmann::ordered_json j;
  j["line"] = line.name;
  j["terminal"] = terminal;
  if (!line.up) {
    j["state"] = "line down";
    j["since_ms"] = line.up_since_ms;
    if (!line.error.empty()) j["reason"] = line.error;
  } else {
    j["state"] = activityName(t.activity);
    j["since_ms"] = t.activity_since_ms;
    if (!t.reason.empty()) j["reason"] = t.reason;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MqttPublisher::MqttPublisher(const MqttConfig& config, Storage& store, Registry& registry)
    : config_(config), store_(store), registry_(registry) {}

MqttPublisher::~MqttPublisher() { stop(); }

// The password is read before the thread exists, so a throw leaves nothing to join. Must not be
// called while the thread runs, as assigning over a joinable std::thread terminates the process.
void MqttPublisher::start() {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  if (!config_.password_file.empty()) password_ = readPassword(config_.password_file);
  registry_.setMqtt(MqttState{});
  thread_ = std::thread([this] { run(); });
}

void MqttPublisher::stop() {
  {
    // Set under m_ so that waitStop() cannot miss the wake-up between testing the flag and going
    // to sleep.
    std::lock_guard l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  thread_.join();
  // Only after the join: the thread's own show() could otherwise put the state back.
  registry_.setMqtt(std::nullopt);
}

void MqttPublisher::show() { registry_.setMqtt(state()); }

MqttState MqttPublisher::state() const {
  std::lock_guard l(m_);
  return shown_;
}

bool MqttPublisher::waitStop(milliseconds d) {
  std::unique_lock l(m_);
  // Gives the value of the predicate: true as soon as stopping_ is set, even if that was before
  // the call, and false when the time has run out.
  return cv_.wait_for(l, d, [this] { return stopping_; });
}

// Takes m_ itself, and m_ is not recursive, so callers must not hold it.
void MqttPublisher::setError(const std::string& why) {
  std::lock_guard l(m_);
  shown_.error = why;
  shown_.connected = false;
}

void MqttPublisher::run() {
  milliseconds retry = kFirstRetry;
  // Where publishing resumes: the store must answer first.
  for (;;) {
    try {
      acked_ = saved_ = next_ = store_.cursor(kCursor);
      break;
    } catch (const StorageError& e) {
      if (!failing_) log(Warning, std::string("mqtt: the cursor cannot be read (") + e.what() + "); retrying");
      failing_ = true;
      setError(e.what());
      show();
      // No cursor has been read and no client made, so there is nothing to save or close.
      if (waitStop(retry)) return;
      retry = std::min(retry * 2, kLastRetry);
    }
  }
  {
    std::lock_guard l(m_);
    shown_.cursor = shown_.published = acked_;
  }
  failing_ = false;
  retry = kFirstRetry;
  for (;;) {
    {
      std::lock_guard l(m_);
      if (stopping_) break;
    }
    if (!mosq_ && !connect()) {
      show();
      if (waitStop(retry)) break;
      retry = std::min(retry * 2, kLastRetry);
      continue;
    }
    // Callbacks run inside this call, on this thread. The 200 ms wait also sets how soon an idle
    // loop notices a stop, new records or changed states.
    int rc = mosquitto_loop(mosq_, 200, 1);
    if (rc == MOSQ_ERR_SUCCESS && !connected_ && !lost_ && Clock::now() - connectStarted_ > kConnackWithin) {
      drop("no answer to the connection within " + std::to_string(kConnackWithin.count() / 1000) + " s");
    } else if (rc != MOSQ_ERR_SUCCESS || lost_) {
      drop(rc != MOSQ_ERR_SUCCESS ? why(rc) : "the broker closed the connection");
    }
    if (!mosq_) {
      // Saved at once, since the wait that follows can last up to kLastRetry.
      saveCursor(true);
      show();
      if (waitStop(retry)) break;
      retry = std::min(retry * 2, kLastRetry);
      continue;
    }
    if (connected_) {
      // Reset only once the broker has accepted the connection; one that can be reached but keeps
      // refusing still gets growing waits.
      retry = kFirstRetry;
      fill();
      publishStates();
      // What the broker was handed goes out now, not at the next loop.
      if (mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
    }
    saveCursor(false);
    show();
  }
  // Stored before the wait below, so that being killed during it loses only the progress made
  // since.
  saveCursor(true);
  if (mosq_) {
    // The last acknowledgements get a moment to come back.
    const auto end = Clock::now() + milliseconds(1000);
    while (connected_ && !pending_.empty() && Clock::now() < end)
      if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) break;
    saveCursor(true);
    mosquitto_disconnect(mosq_);
    // One more pass gives the DISCONNECT a chance to go out before the client is destroyed.
    mosquitto_loop(mosq_, 100, 1);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
}

bool MqttPublisher::connect() {
  // A clean session: resending relies on the cursor, not on anything the broker keeps. `this`
  // comes back to the callbacks as `self`.
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (!mosq_) {
    setError("cannot create a client: " + std::string(std::strerror(errno)));
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, onConnect);
  mosquitto_disconnect_callback_set(mosq_, onDisconnect);
  mosquitto_publish_callback_set(mosq_, onPublish);
  // The same limit that fill() keeps for pending_.
  mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(config_.max_inflight));
  // Each step runs only if the one before succeeded, so rc holds the first failure.
  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.username.empty())
    rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                   config_.password_file.empty() ? nullptr : password_.c_str());
  // libmosquitto takes null for an option not given. The pointer refers into config_, which
  // outlives the call.
  auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  if (rc == MOSQ_ERR_SUCCESS && (!config_.cafile.empty() || !config_.capath.empty()))
    rc = mosquitto_tls_set(mosq_, orNull(config_.cafile), orNull(config_.capath), orNull(config_.certfile),
                           orNull(config_.keyfile), nullptr);
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The text is built before mosquitto_destroy, which could change the errno that why() reads.
    std::string m = "cannot connect to " + config_.host + ":" + std::to_string(config_.port) + ": " + why(rc);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    if (!failing_) log(Warning, "mqtt: " + m + "; retrying");
    failing_ = true;
    setError(m);
    return false;
  }
  // The attempt has only begun: connected_ stays false until onConnect, and kConnackWithin counts
  // from here.
  connected_ = lost_ = false;
  connectStarted_ = Clock::now();
  return true;
}

// The connection is gone: what was not acknowledged is published again
// from the cursor on the next one, the states all anew.
void MqttPublisher::drop(const std::string& why) {
  std::string m = "lost " + config_.host + ":" + std::to_string(config_.port) + ": " + why;
  if (!failing_) log(Warning, "mqtt: " + m + "; " + std::to_string(next_ - acked_) + " message(s) to publish again");
  failing_ = true;
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = lost_ = false;
  // The message ids belong to the destroyed client. With acked_ 40, next_ 45 and only 43
  // acknowledged, 41 to 45 all go out again, 43 included.
  pending_.clear();
  next_ = acked_;
  states_.clear();
  setError(m);
  std::lock_guard l(m_);
  shown_.published = next_;
}

void MqttPublisher::onConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    p->lost_ = true;
    p->setError(std::string("refused: ") + mosquitto_connack_string(rc));
    if (!p->failing_)
      log(Warning, "mqtt: " + p->config_.host + " refused the connection: " + mosquitto_connack_string(rc));
    p->failing_ = true;
    return;
  }
  p->connected_ = true;
  log(Notice, "mqtt: connected to " + p->config_.host + ":" + std::to_string(p->config_.port) +
                  ", publishing after record " + std::to_string(p->acked_));
  p->failing_ = false;
  std::lock_guard l(p->m_);
  p->shown_.connected = true;
  p->shown_.error.clear();
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int) {
  auto* p = static_cast<MqttPublisher*>(self);
  p->connected_ = false;
  // Only flagged here: destroying the client inside its own callback would free it while
  // mosquitto_loop still uses it.
  p->lost_ = true;
}

// An acknowledgement: the cursor moves over the run of acknowledged records
// at the head (they may come back in any order).
void MqttPublisher::onPublish(mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPublisher*>(self);
  auto it = std::find_if(p->pending_.begin(), p->pending_.end(), [mid](const Pending& e) { return e.mid == mid; });
  if (it == p->pending_.end()) return;  // a state message
  it->acked = true;
  p->advance();
}

// With 41, 42 and 43 pending, an acknowledgement of 42 moves nothing; when 41 follows, both are
// popped and acked_ becomes 42. Stepping past 41 early would lose it on a restart.
void MqttPublisher::advance() {
  uint64_t moved = 0;
  while (!pending_.empty() && pending_.front().acked) {
    acked_ = pending_.front().id;
    // Passed-over entries have mid 0 and move the cursor without counting as messages.
    moved += pending_.front().mid != 0;
    pending_.pop_front();
  }
  std::lock_guard l(m_);
  shown_.cursor = acked_;
  shown_.messages += moved;
}

void MqttPublisher::fill() {
  // The subtraction is unsigned, so pending_ must not outgrow max_inflight; using room() as the
  // query limit ensures that. With a limit of 20 and 15 pending, 5 records are read.
  const auto room = [this] { return static_cast<std::size_t>(config_.max_inflight) - pending_.size(); };
  while (room() > 0) {
    RecordQuery q;
    q.after_id = next_;
    q.limit = room();
    std::vector<Record> rs;
    try {
      rs = store_.records(q);
      if (!storeError_.empty()) log(Notice, "mqtt: the store answers again");
      storeError_.clear();
    } catch (const StorageError& e) {
      if (storeError_.empty()) log(Warning, std::string("mqtt: the records cannot be read: ") + e.what());
      storeError_ = e.what();
      return;
    }
    for (const Record& r : rs) {
      const std::string topic =
          config_.topic_prefix + "/" + topicLevel(r.line) + "/" + std::to_string(r.terminal) + "/punch";
      const std::string body = punchMessage(r);
      int mid = 0;
      int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, false);
      // These codes concern the connection or the process, not this record, so it is neither
      // queued nor passed over and next_ stays before it.
      if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_ERRNO) {
        // The connection went: drop() starts again from the cursor.
        lost_ = true;
        return;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        // A message the broker can never take would hold up every one
        // after it: said at error level, and passed over.
        log(Err, "mqtt: record " + std::to_string(r.id) + " cannot be published to " + topic + ": " + why(rc) +
                     "; passed over");
        // Queued as already acknowledged instead of moving acked_ directly, so the cursor crosses
        // it only after the records before it are acknowledged.
        pending_.push_back({0, r.id, true});
        next_ = r.id;
        continue;
      }
      pending_.push_back({mid, r.id, false});
      next_ = r.id;
    }
    advance();  // over records passed over
    {
      std::lock_guard l(m_);
      shown_.published = next_;
    }
    // A short batch means the store has no more for now. After a full one the loop goes on only if
    // advance() freed places held by passed-over records.
    if (rs.size() < q.limit) return;
  }
}

void MqttPublisher::publishStates() {
  const auto now = Clock::now();
  if (now - statesAt_ < kStatesEvery) return;
  statesAt_ = now;
  std::set<std::pair<std::string, int>> seen;
  auto send = [this](const std::pair<std::string, int>& key, const std::string& body) {
    const std::string topic =
        config_.topic_prefix + "/" + topicLevel(key.first) + "/" + std::to_string(key.second) + "/state";
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, true);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_ERRNO) {
      lost_ = true;
      return false;
    }
    // Anything else is this message's alone: it is not sent again.
    if (rc != MOSQ_ERR_SUCCESS) log(Err, "mqtt: the state on " + topic + " cannot be published: " + why(rc));
    return true;
  };
  for (const LineView& line : registry_.snapshot()) {
    for (const auto& [t, view] : line.terminals) {
      std::pair<std::string, int> key{line.name, t};
      seen.insert(key);
      std::string body = stateMessage(line, t, view);
      auto it = states_.find(key);
      // Only changed text is sent; drop() empties states_, so a new connection gets each state
      // again.
      if (it != states_.end() && it->second == body) continue;
      if (!send(key, body)) return;
      // Also reached when the message itself was refused, which keeps the same text from being
      // tried again each round.
      states_[key] = std::move(body);
    }
  }
  // A terminal no longer configured: its retained state is cleared.
  for (auto it = states_.begin(); it != states_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    // An empty retained message makes the broker delete the one it holds. The entry is erased
    // afterwards because send() still uses its key.
    if (!send(it->first, "")) return;
    it = states_.erase(it);
  }
}

void MqttPublisher::saveCursor(bool now) {
  // `now` skips the interval but not this test, so an unmoved cursor costs no write.
  if (acked_ == saved_) return;
  if (!now && Clock::now() - savedAt_ < kSaveEvery) return;
  try {
    store_.storeCursor(kCursor, acked_);
    saved_ = acked_;
    savedAt_ = Clock::now();
  } catch (const StorageError& e) {
    // Kept in memory and tried again: a restart before then publishes
    // again from the cursor last stored.
    if (storeError_.empty()) log(Warning, std::string("mqtt: the cursor cannot be stored: ") + e.what());
    storeError_ = e.what();
    // Moved on failure too, so a store that is down is tried once per kSaveEvery and not on each
    // pass of the loop.
    savedAt_ = Clock::now();
  }
}

}  // namespace vornd
