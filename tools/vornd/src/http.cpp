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
#include "page.hpp"
#include "summary.hpp"

namespace vornd {

using namespace std::chrono;

namespace {

// How long /api/terminals waits for the store's count of the day before it
// answers with the previous one.
constexpr auto kTodayWait = 1000ms;

int64_t nowMs() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);  // a byte, compared by value
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

int64_t startOfToday() {
  time_t t = time(nullptr);
  tm lt{};
  localtime_r(&t, &lt);
  lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt)) * 1000;
}

// The decoded members of a record, when its terminal has a layout: `fields`
// is the stored JSON object, written by decoded.cpp.
std::string decodedJson(const Record& r) {
  std::string o;
  auto member = [&](const char* k, const std::string& v) {
    if (!v.empty()) o += std::string(",\"") + k + "\":" + jsonString(v);
  };
  member("punch_at", r.punch_at);
  member("card", r.card);
  member("direction", r.direction);
  if (!r.fields.empty()) o += ",\"fields\":" + r.fields;
  member("decode_error", r.decode_error);
  return o;
}

// The most records /api/records answers without a limit given.
constexpr long kDefaultRecordLimit = 100000;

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

// Every error answer's body. Bytes that are not UTF-8 (a header or a
// parameter as the client sent it) become U+FFFD: the answer stays JSON.
std::string errorJson(const std::string& message) {
  return nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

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
// reading as formulas; terminal and collected_ms are numbers, never
// negative, written as they are. The decoded columns are empty for a record
// without a layout.
std::string recordsCsv(const std::vector<Record>& rows) {
  std::ostringstream o;
  o << "line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n";
  using vorn::layout::csvCell;
  auto quotedIfAny = [](const std::string& t) { return t.empty() ? std::string() : csvCell(t); };
  for (const auto& r : rows)
    o << csvCell(r.line) << "," << r.terminal << "," << csvCell(r.digits) << "," << r.collected_ms << "," << r.punch_at
      << "," << quotedIfAny(r.card) << "," << quotedIfAny(r.direction) << "," << quotedIfAny(r.fields) << ","
      << quotedIfAny(r.decode_error) << "\r\n";
  return o.str();
}

std::string recordsJson(const std::vector<Record>& rows) {
  std::ostringstream o;
  o << "[";
  for (std::size_t i = 0; i < rows.size(); ++i)
    o << (i ? "," : "") << "{\"line\":" << jsonString(rows[i].line) << ",\"terminal\":" << rows[i].terminal
      << ",\"digits\":" << jsonString(rows[i].digits) << ",\"collected_ms\":" << rows[i].collected_ms
      << decodedJson(rows[i]) << "}";
  o << "]\n";
  return o.str();
}

}  // namespace

HttpServer::HttpServer(const Config& config, Storage& storage, Registry& registry)
    : config_(config),
      storage_(storage),
      registry_(registry),
      hosts_(config.http),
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
  };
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
  // The page itself holds no data; everything else needs the token when one is set.
  const std::string& token = config_.http.token;
  if (token.empty() || req.path == "/" || req.path == "/index.html") return true;
  static constexpr std::string_view kScheme = "Bearer ";
  const std::string given = req.get_header_value("Authorization");
  if (given.compare(0, kScheme.size(), kScheme) == 0 &&
      sameSecret(std::string_view(given).substr(kScheme.size()), token))
    return true;
  // The write token reads too.
  if (!config_.http.write_token.empty() && given.compare(0, kScheme.size(), kScheme) == 0 &&
      sameSecret(std::string_view(given).substr(kScheme.size()), config_.http.write_token))
    return true;
  res.set_header("WWW-Authenticate", "Bearer");
  answerError(res, 401, "a bearer token is required");
  return false;
}

bool HttpServer::writeAdmitted(const httplib::Request& req, httplib::Response& res,
                               const std::vector<std::string>& types) const {
  const std::string& token = config_.http.write_token;
  if (token.empty()) {
    answerError(res, 403, "writes are off: set http.write_token");
    return false;
  }
  static constexpr std::string_view kScheme = "Bearer ";
  const std::string given = req.get_header_value("Authorization");
  const bool bearer = given.compare(0, kScheme.size(), kScheme) == 0;
  const std::string_view secret = bearer ? std::string_view(given).substr(kScheme.size()) : std::string_view();
  if (!bearer || !sameSecret(secret, token)) {
    if (bearer && !config_.http.token.empty() && sameSecret(secret, config_.http.token)) {
      answerError(res, 403, "the read token does not allow writes: use http.write_token");
      return false;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    answerError(res, 401, "a write needs the write token (http.write_token) as a bearer token");
    return false;
  }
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
  std::ostringstream o;
  o << "[";
  bool first = true;
  for (const auto& l : registry_.snapshot()) {
    o << (first ? "" : ",") << "{\"name\":" << jsonString(l.name) << ",\"device\":" << jsonString(l.device)
      << ",\"up\":" << (l.up ? "true" : "false") << ",\"error\":" << jsonString(l.error)
      << ",\"exchanges\":" << l.exchanges << ",\"timeouts\":" << l.timeouts << ",\"records\":" << l.records
      << ",\"possible_losses\":" << l.possible_losses << ",\"terminals\":" << l.terminals.size()
      << ",\"latency\":{\"smoothed_ms\":" << static_cast<double>(l.latency.smoothed.count()) / 1000.0
      << ",\"spread_ms\":" << static_cast<double>(l.latency.spread.count()) / 1000.0
      << ",\"samples\":" << l.latency.samples << ",\"reply_bound_ms\":" << l.latency.replyBoundMs
      << ",\"late_window_ms\":" << l.latency.lateWindowMs << "}}";
    first = false;
  }
  o << "]\n";
  answerJson(res, o.str());
}

void HttpServer::terminals(const httplib::Request&, httplib::Response& res) const {
  int64_t now = nowMs();
  int64_t silentMs = duration_cast<milliseconds>(config_.silent_after).count();
  std::ostringstream o;
  o << "[";
  bool first = true;
  // Everything but the day's counts is what the workers hold; those are
  // the last the store gave, null (with why) while it gives none.
  const TodayCounts::Counts counts = today_->get(kTodayWait);
  auto recordsToday = [&](const std::string& line, int t) -> std::string {
    auto it = counts.today.find({line, t});
    return it == counts.today.end() ? "null" : std::to_string(it->second);
  };
  const std::string& storeDown = counts.error;
  for (const auto& l : registry_.snapshot()) {
    for (const auto& [t, v] : l.terminals) {
      std::string today = recordsToday(l.name, t);
      bool silent = v.stats.last_contact_ms == 0 || now - v.stats.last_contact_ms > silentMs;
      o << (first ? "" : ",") << "{\"line\":" << jsonString(l.name) << ",\"terminal\":" << t
        << ",\"line_up\":" << (l.up ? "true" : "false") << ",\"last_contact_ms\":" << v.stats.last_contact_ms
        << ",\"silent\":" << (silent ? "true" : "false") << ",\"last_status\":" << jsonString(v.status)
        << ",\"last_status_ms\":" << v.status_ms << ",\"records_today\":" << today
        << ",\"exchanges\":" << v.stats.exchanges << ",\"timeouts\":" << v.stats.timeouts
        << ",\"errors\":" << v.stats.errors << ",\"possible_losses\":" << v.stats.possible_losses
        << ",\"last_error\":" << jsonString(v.stats.last_error);
      if (!storeDown.empty()) o << ",\"database_error\":" << jsonString(storeDown);
      o << "}";
      first = false;
    }
  }
  o << "]\n";
  answerJson(res, o.str());
}

void HttpServer::records(const httplib::Request& req, httplib::Response& res) const {
  onlyParams(req, {"from", "to", "line", "terminal", "format", "limit"});
  RecordQuery q;
  q.from_ms = timeParam(req, "from");
  q.to_ms = timeParam(req, "to");
  if (q.from_ms && q.to_ms && *q.to_ms < *q.from_ms) throw BadRequest("to is before from");
  if (req.has_param("line")) q.line = req.get_param_value("line");
  if (auto t = numberParam(req, "terminal", 0, 32)) q.terminal = static_cast<int>(*t);
  // One more than asked for tells whether any is left out: nothing is cut
  // silently. Past the default, the caller narrows the query or asks for
  // a limit; with a limit, the answer says it is cut.
  const std::optional<long> limit = numberParam(req, "limit", 1, 1000000);
  const std::size_t wanted = static_cast<std::size_t>(limit.value_or(kDefaultRecordLimit));
  q.limit = wanted + 1;
  const std::string format = textParam(req, "format", "json");
  if (format != "json" && format != "csv") throw BadRequest("format: must be json or csv, not \"" + format + "\"");
  auto rows = storage_.records(q);
  if (rows.size() > wanted) {
    if (!limit)
      throw BadRequest("more than " + std::to_string(wanted) +
                       " records match: narrow from, to, line or terminal, or give limit (up to 1000000)");
    rows.resize(wanted);
    res.set_header("X-Truncated", "true");
  }
  if (format == "csv") res.set_content(recordsCsv(rows), "text/csv");
  else answerJson(res, recordsJson(rows));
}

// Everything the status page shows, in one answer whose cost does not
// grow with the records held.
void HttpServer::summary(const httplib::Request&, httplib::Response& res) const {
  answerJson(res, summaryJson(config_, storage_, registry_.snapshot(), nowMs()).dump() + "\n");
}

void HttpServer::metrics(const httplib::Request&, httplib::Response& res) const {
  res.set_content(metricsText(config_, storage_, registry_.snapshot(), nowMs()), "text/plain; version=0.0.4");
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
