#include "http.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "csv_cell.hpp"
#include "log.hpp"
#include "openapi.hpp"
#include "page.hpp"
#include "records_xlsx.hpp"
#include "summary.hpp"
#include "xlsx_book.hpp"

namespace vornd {

using namespace std::chrono;

namespace {

// How long /api/terminals waits for the store's count of the day before it
// answers with the previous one.
constexpr auto kTodayWait = 1000ms;

int64_t nowMs() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

int64_t startOfToday() {
  time_t t = time(nullptr);
  tm lt{};
  localtime_r(&t, &lt);
  lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt)) * 1000;
}

// The records of one /api/records page: without a limit given, and at most.
constexpr long kDefaultRecordLimit = 10000;
constexpr long kMaxRecordLimit = 100000;

struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How long a connection may hold a thread: waiting for a request (counted
// from its accept, so that one left waiting in the queue is not given the
// whole wait again), reading one, and each write of the reply.
constexpr milliseconds kKeepAlive{2000};
constexpr milliseconds kReadTimeout{5000};
constexpr milliseconds kRequestRead{10000};
constexpr milliseconds kWriteTimeout{5000};
constexpr size_t kRequestsPerConnection = 50;
constexpr size_t kThreads = 8;

// A JSON answer's body. Bytes that are not UTF-8 (a header or a parameter
// as the client sent it, a terminal's text as it came) become U+FFFD: the
// answer stays JSON.
template <typename Json>
std::string jsonBody(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Every error answer's body.
std::string errorJson(const std::string& message) { return jsonBody(nlohmann::json{{"error", message}}); }

// Set by the queue on the thread that runs a connection: whether it is over
// the bound (and only to be refused), and when it was accepted.
thread_local bool tRefused = false;
thread_local steady_clock::time_point tAcceptedAt{};

// cpp-httplib hands every accepted connection to a task queue before any
// byte is read, and its own pool queues without bound: each queued
// connection holds a descriptor. This one holds at most `limit` connections
// (running or waiting for one of its threads); one over that is run at once
// on the accepting thread, marked refused, and answered 503 without waiting
// for its request.
class BoundedQueue : public httplib::TaskQueue {
 public:
  BoundedQueue(size_t threads, size_t limit) : limit_(limit) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ < limit_) {
        ++held_;
        jobs_.push_back({std::move(fn), steady_clock::now()});
        ready_.notify_one();
        return;
      }
    }
    tRefused = true;
    fn();
    tRefused = false;
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Job {
    std::function<void()> fn;
    steady_clock::time_point accepted;
  };
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      tAcceptedAt = job.accepted;
      job.fn();
      std::lock_guard<std::mutex> lock(mutex_);
      --held_;
    }
  }
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  size_t held_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Waits until the socket has something to read (or is closed by its peer),
// up to the deadline; false on the deadline or when `stopping` turns true.
bool readableBy(int sock, steady_clock::time_point deadline, const std::function<bool()>& stopping) {
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 || stopping()) return false;
    pollfd p{sock, POLLIN, 0};
    // Short slices, so that a stop is seen while a client keeps quiet.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A connection's socket as cpp-httplib reads and writes it, with our
// time-outs: each read waits at most kReadTimeout and never past the
// request's deadline, so that a client sending a byte now and then cannot
// hold a thread for long.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(int sock) : sock_(sock) {}
  void startRequest() { requestDeadline_ = steady_clock::now() + kRequestRead; }

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN, readDeadline()); }
  bool is_writable() const override { return wait(POLLOUT, steady_clock::now() + kWriteTimeout); }
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait(POLLIN, readDeadline())) return -1;
      ssize_t n;
      do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, steady_clock::now() + kWriteTimeout)) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  int socket() const override { return sock_; }

 private:
  steady_clock::time_point readDeadline() const {
    return std::min(steady_clock::now() + kReadTimeout, requestDeadline_);
  }
  bool wait(short events, steady_clock::time_point deadline) const {
    for (;;) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{sock_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return (p.revents & (events | POLLHUP)) != 0 && !(p.revents & (POLLERR | POLLNVAL));
      if (n < 0 && errno != EINTR) return false;
    }
  }
  template <typename F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }
  int sock_;
  steady_clock::time_point requestDeadline_ = steady_clock::time_point::max();
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

// cpp-httplib's server with the connection handling above: a bounded
// queue, our time-outs, and a 503 for a connection over the bound.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(size_t maxConnections) {
    new_task_queue = [maxConnections] { return new BoundedQueue(kThreads, maxConnections); };
    // SO_REUSEADDR lets a restart bind while old connections linger; no
    // SO_REUSEPORT, so that a second server on the port fails to bind
    // instead of sharing its connections.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const std::string body = errorJson("too many connections; try again later");
    busy_ =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 5\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (tRefused) {
      // Never blocks: the reply fits in a new socket's buffer, or is lost.
      (void)!::send(sock, busy_.data(), busy_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      ok = serve(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
  bool serve(socket_t sock) {
    ConnectionStream stream(sock);
    auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    auto until = (tAcceptedAt == steady_clock::time_point{} ? steady_clock::now() : tAcceptedAt) + kKeepAlive;
    bool ok = false;
    for (size_t left = kRequestsPerConnection; left > 0 && readableBy(sock, until, stopping); --left) {
      stream.startRequest();
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed) break;
      until = steady_clock::now() + kKeepAlive;
    }
    return ok;
  }
  std::string busy_;
};

}  // namespace

// The day's record count of every terminal, read from the store by a
// thread of its own: /api/terminals answers from memory whatever the store
// does, and waits a moment at most for a reading fresher than the request.
class TodayCounts {
 public:
  struct Counts {
    std::map<std::pair<std::string, int>, uint64_t> today;
    std::string error;  // why there are none; empty when the store answered
  };

  TodayCounts(Storage& storage, Registry& registry)
      : storage_(storage), registry_(registry), thread_([this] { run(); }) {}
  ~TodayCounts() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TodayCounts(const TodayCounts&) = delete;
  TodayCounts& operator=(const TodayCounts&) = delete;

  // The latest reading: one begun after this call when it ends within
  // `wait`, else the one before (while the store is slow or hangs).
  Counts get(milliseconds wait) {
    std::unique_lock l(m_);
    const uint64_t ticket = ++asked_;
    wake_.notify_all();
    done_.wait_for(l, wait, [&] { return finished_ >= ticket || stop_; });
    return counts_;
  }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      wake_.wait(l, [&] { return stop_ || asked_ > finished_; });
      if (stop_) return;
      const uint64_t serving = asked_;
      l.unlock();
      Counts c = read();
      l.lock();
      counts_ = std::move(c);
      finished_ = serving;
      done_.notify_all();
    }
  }

  Counts read() {
    Counts c;
    RecordQuery q;
    q.from_ms = startOfToday();
    try {
      for (const auto& line : registry_.snapshot())
        for (const auto& [t, v] : line.terminals) {
          q.line = line.name;
          q.terminal = t;
          c.today[{line.name, t}] = storage_.count(q);
        }
    } catch (const StorageError& e) {
      c.today.clear();
      c.error = e.what();
    }
    return c;
  }

  Storage& storage_;
  Registry& registry_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  bool stop_ = false;
  uint64_t asked_ = 0, finished_ = 0;
  Counts counts_{{}, "the store has not answered yet"};
  std::thread thread_;
};

bool sameSecret(std::string_view given, std::string_view expected) {
  // Every byte of the longer text is compared, wherever a difference is.
  const size_t n = std::max(given.size(), expected.size());
  volatile unsigned char diff = given.size() != expected.size() ? 1 : 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff = static_cast<unsigned char>(diff | (a ^ b));
  }
  return diff == 0;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  static constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return std::nullopt;
  return authorization.substr(kScheme.size());
}

namespace {

std::string lowered(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// An address as a Host header writes it: IPv6 in brackets.
std::string asHost(const std::string& a) {
  return a.find(':') != std::string::npos && a.front() != '[' ? "[" + a + "]" : a;
}

}  // namespace

HostNames::HostNames(const HttpConfig& http) {
  names_.push_back(lowered(asHost(http.bind)));
  for (const auto& n : http.names) names_.push_back(lowered(asHost(n)));
  // Resolved once here: a bind name is not looked up for every request.
  if (isLoopback(http.bind)) names_.insert(names_.end(), {"localhost", "127.0.0.1", "[::1]"});
  wildcard_ = http.bind == "0.0.0.0" || http.bind == "::" || http.bind == "[::]";
}

bool HostNames::allows(const std::string& header, const std::string& local) const {
  std::string host = header;
  // The port, when there is one, is digits after the last colon outside
  // brackets ("[::1]:8417", "example:8417").
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
      (host.front() == '[' || host.find(':') == colon)) {
    std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    host.resize(colon);
  }
  if (host.empty()) return false;
  host = lowered(host);
  if (std::find(names_.begin(), names_.end(), host) != names_.end()) return true;
  // On a wildcard bind the address a request came in on is the bind
  // address; an IPv4 client of a dual-stack socket shows as ::ffff:a.b.c.d.
  if (!wildcard_ || local.empty()) return false;
  static constexpr std::string_view kMapped = "::ffff:";
  std::string arrived = lowered(local);
  if (arrived.compare(0, kMapped.size(), kMapped) == 0 && arrived.find('.') != std::string::npos)
    arrived = arrived.substr(kMapped.size());
  return host == asHost(arrived);
}

uint64_t raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur < l.rlim_max) {
    rlimit want = l;
    // No hard limit: as many as the kernel gives a process by default.
    want.rlim_cur = l.rlim_max == RLIM_INFINITY ? 1048576 : l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) l = want;
  }
  return l.rlim_cur;
}

uint64_t descriptorReserve(const Config& config) {
  // Each line: its device (or socket) and the library's own; the store:
  // the database, its journal and shared memory, the spool likewise, the
  // PostgreSQL socket; then the log, the standard streams and the listener.
  return 64 + 8 * config.lines.size();
}

std::optional<int64_t> parseTimeParam(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  if (s.find_first_not_of("0123456789") == std::string::npos) {
    if (s.size() > 12) return std::nullopt;
    return std::stoll(s) * 1000;
  }
  tm lt{};
  int n = 0;
  char sep = 0;
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3) return std::nullopt;
  if (static_cast<std::size_t>(n) != s.size()) {
    int m2 = 0;
    if (std::sscanf(s.c_str() + n, "%c%2d:%2d%n", &sep, &h, &mi, &m2) != 3 || (sep != 'T' && sep != ' '))
      return std::nullopt;
    n += m2;
    if (static_cast<std::size_t>(n) != s.size()) {
      int m3 = 0;
      if (std::sscanf(s.c_str() + n, ":%2d%n", &se, &m3) != 1 || static_cast<std::size_t>(n + m3) != s.size())
        return std::nullopt;
    }
  }
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59 || h < 0 || mi < 0 ||
      se < 0)
    return std::nullopt;
  lt.tm_year = y - 1900;
  lt.tm_mon = mo - 1;
  lt.tm_mday = d;
  lt.tm_hour = h;
  lt.tm_min = mi;
  lt.tm_sec = se;
  lt.tm_isdst = -1;
  time_t t = mktime(&lt);
  if (lt.tm_mday != d) return std::nullopt;  // 31 February
  return static_cast<int64_t>(t) * 1000;
}

namespace {

void answerJson(httplib::Response& res, const std::string& body) { res.set_content(body, "application/json"); }

void answerError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  answerJson(res, errorJson(message));
}

// A request's parameters: each must be one the endpoint knows, and each
// value is checked before it is used; a bad one is a BadRequest naming it.
void onlyParams(const httplib::Request& req, const std::set<std::string>& known) {
  for (const auto& [k, v] : req.params)
    if (!known.count(k)) throw BadRequest("unknown parameter \"" + k + "\"");
}

std::optional<int64_t> timeParam(const httplib::Request& req, const char* k) {
  if (!req.has_param(k)) return std::nullopt;
  auto v = parseTimeParam(req.get_param_value(k));
  if (!v)
    throw BadRequest(std::string(k) + ": \"" + req.get_param_value(k) +
                     "\" is neither Unix seconds nor YYYY-MM-DD[THH:MM[:SS]]");
  return v;
}

std::optional<long> numberParam(const httplib::Request& req, const char* k, long lo, long hi) {
  if (!req.has_param(k)) return std::nullopt;
  const std::string v = req.get_param_value(k);
  if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos || std::stol(v) < lo ||
      std::stol(v) > hi)
    throw BadRequest(std::string(k) + ": \"" + v + "\" must be a number from " + std::to_string(lo) + " to " +
                     std::to_string(hi));
  return std::stol(v);
}

std::string textParam(const httplib::Request& req, const char* k, const std::string& otherwise) {
  return req.has_param(k) ? req.get_param_value(k) : otherwise;
}

// The error answer of whatever a handler threw.
void answerException(const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const BadRequest& e) {
    answerError(res, 400, e.what());
  } catch (const StorageUnavailable& e) {
    // The database is away for now (records go to the spool meanwhile).
    res.set_header("Retry-After", "10");
    answerError(res, 503, std::string("the database is unreachable; try again later (") + e.what() + ")");
  } catch (const std::exception& e) {
    answerError(res, 500, e.what());
  } catch (...) {
    answerError(res, 500, "internal error");
  }
}

// Text cells quoted (digits included, as the text they are) and kept from
// reading as formulas; id, terminal and collected_ms are numbers, never
// negative, written as they are. The decoded columns are empty for a record
// without a layout.
constexpr const char* kCsvHeader =
    "id,line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n";

void appendCsv(std::string& o, const Record& r) {
  using vorn::layout::csvCell;
  auto quotedIfAny = [](const std::string& t) { return t.empty() ? std::string() : csvCell(t); };
  o += std::to_string(r.id) + "," + csvCell(r.line) + "," + std::to_string(r.terminal) + "," + csvCell(r.digits) + "," +
       std::to_string(r.collected_ms) + "," + r.punch_at + "," + quotedIfAny(r.card) + "," + quotedIfAny(r.direction) +
       "," + quotedIfAny(r.fields) + "," + quotedIfAny(r.decode_error) + "\r\n";
}

// One record as the JSON API gives it; the decoded members only when its
// terminal has a layout. `fields` is the stored JSON object (written by
// decoded.cpp), given as the object it is.
nlohmann::ordered_json recordObject(const Record& r) {
  nlohmann::ordered_json o{
      {"id", r.id}, {"line", r.line}, {"terminal", r.terminal}, {"digits", r.digits}, {"collected_ms", r.collected_ms}};
  if (!r.punch_at.empty()) o["punch_at"] = r.punch_at;
  if (!r.card.empty()) o["card"] = r.card;
  if (!r.direction.empty()) o["direction"] = r.direction;
  if (!r.fields.empty()) {
    auto f = nlohmann::ordered_json::parse(r.fields, nullptr, false);
    o["fields"] = f.is_discarded() ? nlohmann::ordered_json(r.fields) : std::move(f);
  }
  if (!r.decode_error.empty()) o["decode_error"] = r.decode_error;
  return o;
}

void appendJson(std::string& o, const Record& r, bool first) {
  if (!first) o += ',';
  // Bytes that are not UTF-8 (a line name as configured) become U+FFFD.
  o += recordObject(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A punch-time parameter: local "YYYY-MM-DD[THH:MM[:SS]]", as the store
// compares it, "YYYY-MM-DDTHH:MM:SS".
std::optional<std::string> punchParam(const httplib::Request& req, const char* k) {
  if (!req.has_param(k)) return std::nullopt;
  const std::string v = req.get_param_value(k);
  static const std::string shape = "dddd-dd-ddTdd:dd:dd";
  bool ok = v.size() == 10 || v.size() == 16 || v.size() == 19;
  for (std::size_t i = 0; ok && i < v.size(); ++i)
    ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(v[i])) != 0
                         : v[i] == shape[i] || (i == 10 && v[i] == ' ');
  auto num = [&](std::size_t at) { return at < v.size() ? std::stoi(v.substr(at, at == 0 ? 4 : 2)) : 0; };
  const int y = ok ? num(0) : 0, mo = ok ? num(5) : 0, d = ok ? num(8) : 0;
  const int h = ok ? num(11) : 0, mi = ok ? num(14) : 0, se = ok ? num(17) : 0;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  ok = ok && y >= 1 && mo >= 1 && mo <= 12 && d >= 1 && d <= days[mo - 1] && h <= 23 && mi <= 59 && se <= 59;
  if (!ok) throw BadRequest(std::string(k) + ": \"" + v + "\" is not a local date and time YYYY-MM-DD[THH:MM[:SS]]");
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, se);
  return std::string(out);
}

// A record id parameter: 0 up to the largest the store can give.
std::optional<int64_t> idParam(const httplib::Request& req, const char* k) {
  if (!req.has_param(k)) return std::nullopt;
  const std::string v = req.get_param_value(k);
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
    throw BadRequest(std::string(k) + ": \"" + v + "\" must be a record id (a whole number, 0 or more)");
  return std::stoll(v);
}

std::string queryEncoded(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

// A workbook to save, named after the line asked for.
void answerXlsx(httplib::Response& res, const std::string& workbook, const std::optional<std::string>& line) {
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + vorn::layout::xlsxFileName(line.value_or("")) + "\"");
  res.set_content(workbook, vorn::layout::kXlsxContentType);
}

}  // namespace

HttpServer::HttpServer(const Config& config, Storage& storage, Registry& registry)
    : config_(config),
      storage_(storage),
      registry_(registry),
      hosts_(config.http),
      tokens_(acceptedTokens(config.http)),
      today_(std::make_unique<TodayCounts>(storage, registry)),
      server_(std::make_unique<GuardedServer>(static_cast<size_t>(config.http.max_connections))) {
  using Handler = void (HttpServer::*)(const httplib::Request&, httplib::Response&) const;
  static constexpr struct {
    const char* path;
    Handler handler;
  } kRoutes[] = {
      {"/", &HttpServer::page},
      {"/api/lines", &HttpServer::lines},
      {"/api/terminals", &HttpServer::terminals},
      {"/api/records", &HttpServer::records},
      {"/api/summary", &HttpServer::summary},
      {"/metrics", &HttpServer::metrics},
      {"/api/openapi.json", &HttpServer::openapi},
  };
  for (const HttpToken& t : tokens_) {
    readsNeedToken_ = readsNeedToken_ || !t.write;
    writesOn_ = writesOn_ || t.write;
  }
  auto& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler(answerException);
  for (const auto& route : kRoutes)
    s.Get(route.path, [this, handler = route.handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
    });
  registerWrites();
}

bool HttpServer::admitted(const httplib::Request& req, httplib::Response& res) const {
  // A browser's page from elsewhere that rebinds its name to this address
  // still sends its own name: refused, the page included.
  if (!hosts_.allows(req.get_header_value("Host"), req.local_addr)) {
    answerError(
        res, 421,
        "this server does not answer to the host \"" + req.get_header_value("Host") + "\"; add the name to http.names");
    return false;
  }
  // A write has a token of its own, and a JSON body.
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
    std::string name;
    return writeAdmitted(req, res, name);
  }
  // The page itself holds no data; everything else needs a token when one
  // for reads is set. A write token reads as well: whoever sends a command
  // reads its job.
  if (!readsNeedToken_ || req.path == "/" || req.path == "/index.html" || tokenOf(req)) return true;
  res.set_header("WWW-Authenticate", "Bearer");
  answerError(res, 401, "a bearer token is required");
  return false;
}

const HttpToken* HttpServer::tokenOf(const httplib::Request& req) const {
  const std::string header = req.get_header_value("Authorization");
  const std::optional<std::string_view> given = bearerToken(header);
  if (!given) return nullptr;
  // Each token is compared, the match or not: the time taken does not tell
  // which of them a guess came near.
  const HttpToken* found = nullptr;
  for (const HttpToken& t : tokens_)
    if (sameSecret(*given, t.token) && !found) found = &t;
  return found;
}

std::string HttpServer::tokenName(const httplib::Request& req) const {
  const HttpToken* t = tokenOf(req);
  return t ? t->name : std::string();
}

const HttpToken* HttpServer::writer(const httplib::Request& req, httplib::Response& res) const {
  if (!writesOn_) {
    answerError(res, 403, "writes are off: set http.write_token (or a [[http.tokens]] entry with write = true)");
    return nullptr;
  }
  const HttpToken* t = tokenOf(req);
  if (t && t->write) return t;
  if (t) {
    answerError(res, 403,
                "the read token \"" + t->name + "\" does not grant writes: use a write token (http.write_token, or a " +
                    "[[http.tokens]] entry with write = true)");
    return nullptr;
  }
  res.set_header("WWW-Authenticate", "Bearer");
  answerError(res, 401,
              bearerToken(req.get_header_value("Authorization")) ? "the token is not one this server takes"
                                                                 : "a write needs a write token as a bearer token");
  return nullptr;
}

bool HttpServer::writeAdmitted(const httplib::Request& req, httplib::Response& res,
                               const std::vector<std::string>& types) const {
  if (!writer(req, res)) return false;
  // A form on another site can post, but only as a form or as text: a body
  // must say it is ours to read.
  if (req.method == "POST" || req.method == "PUT") {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(types.begin(), types.end(), type) == types.end()) {
      std::string wanted;
      for (const auto& t : types) wanted += (wanted.empty() ? "" : " or ") + t;
      answerError(res, 415, "the body must be " + wanted + (type.empty() ? "" : ", not " + type));
      return false;
    }
  }
  return true;
}

void HttpServer::page(const httplib::Request&, httplib::Response& res) const {
  res.set_content(kStatusPage, "text/html; charset=utf-8");
}

void HttpServer::lines(const httplib::Request&, httplib::Response& res) const {
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : registry_.snapshot())
    out.push_back({{"name", l.name},
                   {"device", l.device},
                   {"up", l.up},
                   {"error", l.error},
                   {"exchanges", l.exchanges},
                   {"timeouts", l.timeouts},
                   {"records", l.records},
                   {"possible_losses", l.possible_losses},
                   {"terminals", l.terminals.size()},
                   {"latency",
                    {{"smoothed_ms", static_cast<double>(l.latency.smoothed.count()) / 1000.0},
                     {"spread_ms", static_cast<double>(l.latency.spread.count()) / 1000.0},
                     {"samples", l.latency.samples},
                     {"reply_bound_ms", l.latency.replyBoundMs},
                     {"late_window_ms", l.latency.lateWindowMs}}}});
  answerJson(res, jsonBody(out));
}

void HttpServer::terminals(const httplib::Request&, httplib::Response& res) const {
  int64_t now = nowMs();
  int64_t silentMs = duration_cast<milliseconds>(config_.silent_after).count();
  // Everything but the day's counts is what the workers hold; those are
  // the last the store gave, null (with why) while it gives none.
  const TodayCounts::Counts counts = today_->get(kTodayWait);
  auto recordsToday = [&](const std::string& line, int t) {
    auto it = counts.today.find({line, t});
    return it == counts.today.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(it->second);
  };
  const std::string& storeDown = counts.error;
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : registry_.snapshot()) {
    for (const auto& [t, v] : l.terminals) {
      bool silent = v.stats.last_contact_ms == 0 || now - v.stats.last_contact_ms > silentMs;
      nlohmann::ordered_json j = {{"line", l.name},
                                  {"terminal", t},
                                  {"line_up", l.up},
                                  {"last_contact_ms", v.stats.last_contact_ms},
                                  {"silent", silent},
                                  {"last_status", v.status},
                                  {"last_status_ms", v.status_ms},
                                  {"records_today", recordsToday(l.name, t)},
                                  {"exchanges", v.stats.exchanges},
                                  {"timeouts", v.stats.timeouts},
                                  {"errors", v.stats.errors},
                                  {"possible_losses", v.stats.possible_losses},
                                  {"last_error", v.stats.last_error}};
      if (!storeDown.empty()) j["database_error"] = storeDown;
      out.push_back(std::move(j));
    }
  }
  answerJson(res, jsonBody(out));
}

// A page of records in id order, at most `limit` (default 10000). The page
// is fixed before its first byte is sent (its last id, and whether records
// come after it), so that its headers say how it ends; then it is streamed
// in batches read through the store's read connection: memory does not
// grow with the page, and collection is not held up by a slow client. A
// page cut at its limit says so (X-Truncated) and links to the next one; a
// consumer that follows the link (or asks after=X-Last-Id) until a page is
// not cut has every record once.
void HttpServer::records(const httplib::Request& req, httplib::Response& res) const {
  static const std::set<std::string> known{"from",     "to",    "punch_from", "punch_to", "line",
                                           "terminal", "after", "limit",      "format"};
  onlyParams(req, known);
  for (const auto& k : known)
    if (req.get_param_value_count(k) > 1) throw BadRequest(k + ": given more than once");
  RecordQuery q;
  q.from_ms = timeParam(req, "from");
  q.to_ms = timeParam(req, "to");
  if (q.from_ms && q.to_ms && *q.to_ms < *q.from_ms) throw BadRequest("to is before from");
  q.punch_from = punchParam(req, "punch_from");
  q.punch_to = punchParam(req, "punch_to");
  if (q.punch_from && q.punch_to && *q.punch_to < *q.punch_from) throw BadRequest("punch_to is before punch_from");
  if (req.has_param("line")) q.line = req.get_param_value("line");
  if (auto t = numberParam(req, "terminal", 0, 32)) q.terminal = static_cast<int>(*t);
  q.after_id = idParam(req, "after");
  q.limit = static_cast<std::size_t>(numberParam(req, "limit", 1, kMaxRecordLimit).value_or(kDefaultRecordLimit));
  const std::string format = textParam(req, "format", "json");
  if (format != "json" && format != "csv" && format != "xlsx")
    throw BadRequest("format: must be json, csv or xlsx, not \"" + format + "\"");

  const PageEnd end = storage_.pageEnd(q);
  if (end.last_id) res.set_header("X-Last-Id", std::to_string(end.last_id));
  if (end.cut) {
    std::string next;
    for (const auto& [k, v] : req.params)
      if (k != "after") next += queryEncoded(k) + "=" + queryEncoded(v) + "&";
    res.set_header("X-Truncated", "true");
    res.set_header("Link", "</api/records?" + next + "after=" + std::to_string(end.last_id) + ">; rel=\"next\"");
  }
  // The page, fixed: at most q.limit records, ids in (after, last_id]. A
  // workbook is written whole rather than streamed: it takes its rows,
  // bounded by the limit; json and csv stream below.
  RecordQuery page = q;
  page.through_id = end.last_id;
  if (format == "xlsx") {
    answerXlsx(res, recordsXlsx(end.last_id ? storage_.records(page) : std::vector<Record>{}), q.line);
    return;
  }
  const bool csv = format == "csv";
  Storage& storage = storage_;
  res.set_chunked_content_provider(csv ? "text/csv" : "application/json",
                                   [&storage, page, end, csv](size_t, httplib::DataSink& sink) {
                                     constexpr std::size_t kChunk = 64 * 1024;
                                     std::string buf = csv ? kCsvHeader : "[";
                                     bool first = true, written = true;
                                     // A store that fails mid-page ends the connection without the
                                     // chunked body's end: the client sees a broken answer, never a
                                     // short page taken for a whole one.
                                     try {
                                       if (end.last_id)
                                         storage.eachRecord(page, [&](const Record& r) {
                                           if (csv) appendCsv(buf, r);
                                           else appendJson(buf, r, first);
                                           first = false;
                                           if (buf.size() >= kChunk) {
                                             written = sink.write(buf.data(), buf.size());
                                             buf.clear();
                                           }
                                           return written;
                                         });
                                     } catch (const std::exception& e) {
                                       log(Err, std::string("http: /api/records ended mid-page: ") + e.what());
                                       return false;
                                     }
                                     if (!written) return false;
                                     if (!csv) buf += "]\n";
                                     if (!sink.write(buf.data(), buf.size())) return false;
                                     sink.done();
                                     return true;
                                   });
}

// Everything the status page shows, in one answer whose cost does not
// grow with the records held.
void HttpServer::summary(const httplib::Request&, httplib::Response& res) const {
  answerJson(res, jsonBody(summaryJson(config_, storage_, registry_.snapshot(), nowMs())));
}

void HttpServer::metrics(const httplib::Request&, httplib::Response& res) const {
  res.set_content(metricsText(config_, storage_, registry_.snapshot(), nowMs(), registry_.mqtt()),
                  "text/plain; version=0.0.4");
}

// The document describing every endpoint above, as built into this vornd.
void HttpServer::openapi(const httplib::Request&, httplib::Response& res) const {
  answerJson(res, std::string(kOpenApiDocument));
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::start() {
  // Each connection holds a descriptor: the bound must leave the lines and
  // the store theirs under the process's limit.
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur != RLIM_INFINITY) {
    const uint64_t needed = static_cast<uint64_t>(config_.http.max_connections) + descriptorReserve(config_);
    if (l.rlim_cur < needed)
      throw std::runtime_error("http: max_connections = " + std::to_string(config_.http.max_connections) + " with " +
                               std::to_string(config_.lines.size()) + " line(s) needs " + std::to_string(needed) +
                               " descriptors, and the limit is " + std::to_string(l.rlim_cur) +
                               " (raise LimitNOFILE or lower http.max_connections)");
  }
  int port = config_.http.port;
  errno = 0;
  if (port == 0) {
    port = server_->bind_to_any_port(config_.http.bind);
  } else if (!server_->bind_to_port(config_.http.bind, port)) {
    port = -1;
  }
  if (port < 0) {
    const int e = errno;
    std::string where = config_.http.bind + ":" + std::to_string(config_.http.port);
    if (e == EADDRINUSE)
      throw std::runtime_error("http: port " + std::to_string(config_.http.port) + " on " + config_.http.bind +
                               " is already in use (another vornd?)");
    throw std::runtime_error("http: cannot listen on " + where + (e ? std::string(": ") + std::strerror(e) : ""));
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // cpp-httplib's stop() does nothing until its loop runs: a stop right
  // after the start would leave the loop waiting in accept() for ever.
  while (!server_->is_running() && !*ended) std::this_thread::sleep_for(milliseconds(1));
  return port;
}

void HttpServer::stop() {
  // A command's request waiting for its job answers now (202), not after
  // its wait_ms: a reload or a stop does not wait for a terminal.
  releaseCommandWaits();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vornd
