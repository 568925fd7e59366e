#include "http.hpp"

#include <time.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

#include "page.hpp"
#include "summary.hpp"

namespace vornd {

using namespace std::chrono;

namespace {

int64_t nowMs() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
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

}  // namespace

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

HttpServer::HttpServer(const Config& config, Storage& storage, Registry& registry)
    : config_(config), storage_(storage), registry_(registry), server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  const std::string token = config_.http.token;
  s.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    // The page itself holds no data; everything else needs the token when one is set.
    if (token.empty() || req.path == "/" || req.path == "/index.html")
      return httplib::Server::HandlerResponse::Unhandled;
    if (req.get_header_value("Authorization") == "Bearer " + token) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content("{\"error\":\"a bearer token is required\"}\n", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string m = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const BadRequest& e) {
      res.status = 400;
      m = e.what();
    } catch (const StorageUnavailable& e) {
      // The database is away for now (records go to the spool meanwhile).
      res.status = 503;
      res.set_header("Retry-After", "10");
      m = std::string("the database is unreachable; try again later (") + e.what() + ")";
    } catch (const std::exception& e) {
      res.status = 500;
      m = e.what();
    }
    res.set_content("{\"error\":" + jsonString(m) + "}\n", "application/json");
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kStatusPage, "text/html; charset=utf-8");
  });

  s.Get("/api/lines", [this](const httplib::Request&, httplib::Response& res) {
    std::ostringstream o;
    o << "[";
    bool first = true;
    for (const auto& l : registry_.snapshot()) {
      o << (first ? "" : ",") << "{\"name\":" << jsonString(l.name) << ",\"device\":" << jsonString(l.device)
        << ",\"up\":" << (l.up ? "true" : "false") << ",\"error\":" << jsonString(l.error)
        << ",\"exchanges\":" << l.exchanges << ",\"timeouts\":" << l.timeouts << ",\"records\":" << l.records
        << ",\"possible_losses\":" << l.possible_losses << ",\"terminals\":" << l.terminals.size()
        << ",\"latency\":{\"smoothed_ms\":" << l.latency.smoothed.count() / 1000.0
        << ",\"spread_ms\":" << l.latency.spread.count() / 1000.0 << ",\"samples\":" << l.latency.samples
        << ",\"reply_bound_ms\":" << l.latency.replyBoundMs << ",\"late_window_ms\":" << l.latency.lateWindowMs << "}}";
      first = false;
    }
    o << "]\n";
    res.set_content(o.str(), "application/json");
  });

  s.Get("/api/terminals", [this](const httplib::Request&, httplib::Response& res) {
    int64_t now = nowMs(), today = startOfToday();
    int64_t silentMs = duration_cast<milliseconds>(config_.silent_after).count();
    std::ostringstream o;
    o << "[";
    bool first = true;
    // What the workers hold is served while the database is away; only the
    // day's count needs it, and is null meanwhile.
    std::string storeDown;
    auto recordsToday = [&](const std::string& line, int t) -> std::string {
      if (!storeDown.empty()) return "null";
      RecordQuery q;
      q.from_ms = today;
      q.line = line;
      q.terminal = t;
      try {
        return std::to_string(storage_.count(q));
      } catch (const StorageUnavailable& e) {
        storeDown = e.what();
        return "null";
      }
    };
    for (const auto& l : registry_.snapshot()) {
      for (const auto& [t, v] : l.terminals) {
        std::string today_ = recordsToday(l.name, t);
        bool silent = v.stats.last_contact_ms == 0 || now - v.stats.last_contact_ms > silentMs;
        o << (first ? "" : ",") << "{\"line\":" << jsonString(l.name) << ",\"terminal\":" << t
          << ",\"line_up\":" << (l.up ? "true" : "false") << ",\"last_contact_ms\":" << v.stats.last_contact_ms
          << ",\"silent\":" << (silent ? "true" : "false") << ",\"last_status\":" << jsonString(v.status)
          << ",\"last_status_ms\":" << v.status_ms << ",\"records_today\":" << today_
          << ",\"exchanges\":" << v.stats.exchanges << ",\"timeouts\":" << v.stats.timeouts
          << ",\"errors\":" << v.stats.errors << ",\"possible_losses\":" << v.stats.possible_losses
          << ",\"last_error\":" << jsonString(v.stats.last_error);
        if (!storeDown.empty()) o << ",\"database_error\":" << jsonString(storeDown);
        o << "}";
        first = false;
      }
    }
    o << "]\n";
    res.set_content(o.str(), "application/json");
  });

  s.Get("/api/records", [this](const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string> known{"from", "to", "line", "terminal", "format", "limit"};
    for (const auto& [k, v] : req.params)
      if (!known.count(k)) throw BadRequest("unknown parameter \"" + k + "\"");
    RecordQuery q;
    auto time = [&](const char* k) -> std::optional<int64_t> {
      if (!req.has_param(k)) return std::nullopt;
      auto v = parseTimeParam(req.get_param_value(k));
      if (!v)
        throw BadRequest(std::string(k) + ": \"" + req.get_param_value(k) +
                         "\" is neither Unix seconds nor YYYY-MM-DD[THH:MM[:SS]]");
      return v;
    };
    q.from_ms = time("from");
    q.to_ms = time("to");
    if (q.from_ms && q.to_ms && *q.to_ms < *q.from_ms) throw BadRequest("to is before from");
    if (req.has_param("line")) q.line = req.get_param_value("line");
    auto number = [&](const char* k, long lo, long hi) -> std::optional<long> {
      if (!req.has_param(k)) return std::nullopt;
      const std::string v = req.get_param_value(k);
      if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos || std::stol(v) < lo ||
          std::stol(v) > hi)
        throw BadRequest(std::string(k) + ": \"" + v + "\" must be a number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
      return std::stol(v);
    };
    if (auto t = number("terminal", 0, 32)) q.terminal = static_cast<int>(*t);
    // One more than asked for tells whether any is left out: nothing is cut
    // silently. Past the default, the caller narrows the query or asks for
    // a limit; with a limit, the answer says it is cut.
    const std::optional<long> limit = number("limit", 1, 1000000);
    const std::size_t wanted = static_cast<std::size_t>(limit.value_or(kDefaultRecordLimit));
    q.limit = wanted + 1;
    std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
    if (format != "json" && format != "csv") throw BadRequest("format: must be json or csv, not \"" + format + "\"");
    auto rows = storage_.records(q);
    if (rows.size() > wanted) {
      if (!limit)
        throw BadRequest("more than " + std::to_string(wanted) +
                         " records match: narrow from, to, line or terminal, or give limit (up to 1000000)");
      rows.resize(wanted);
      res.set_header("X-Truncated", "true");
    }
    std::ostringstream o;
    if (format == "csv") {
      // Digits quoted as text, so that a spreadsheet keeps every one; the
      // decoded columns are empty for a record without a layout.
      auto quoted = [](const std::string& t) {
        std::string q = "\"";
        for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
      };
      o << "line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error\r\n";
      for (const auto& r : rows)
        o << quoted(r.line) << "," << r.terminal << "," << quoted(r.digits) << "," << r.collected_ms << ","
          << r.punch_at << "," << (r.card.empty() ? "" : quoted(r.card)) << ","
          << (r.direction.empty() ? "" : quoted(r.direction)) << "," << (r.fields.empty() ? "" : quoted(r.fields))
          << "," << (r.decode_error.empty() ? "" : quoted(r.decode_error)) << "\r\n";
      res.set_content(o.str(), "text/csv");
    } else {
      o << "[";
      for (std::size_t i = 0; i < rows.size(); ++i)
        o << (i ? "," : "") << "{\"line\":" << jsonString(rows[i].line) << ",\"terminal\":" << rows[i].terminal
          << ",\"digits\":" << jsonString(rows[i].digits) << ",\"collected_ms\":" << rows[i].collected_ms
          << decodedJson(rows[i]) << "}";
      o << "]\n";
      res.set_content(o.str(), "application/json");
    }
  });

  // Everything the status page shows, in one answer whose cost does not
  // grow with the records held.
  s.Get("/api/summary", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(summaryJson(config_, storage_, registry_.snapshot(), nowMs()).dump() + "\n", "application/json");
  });

  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metricsText(config_, storage_, registry_.snapshot(), nowMs()), "text/plain; version=0.0.4");
  });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::start() {
  int port = config_.http.port;
  if (port == 0) {
    port = server_->bind_to_any_port(config_.http.bind);
    if (port < 0) throw std::runtime_error("http: cannot bind " + config_.http.bind);
  } else if (!server_->bind_to_port(config_.http.bind, port)) {
    throw std::runtime_error("http: cannot bind " + config_.http.bind + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port;
}

void HttpServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vornd
