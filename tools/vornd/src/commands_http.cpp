// The HTTP API's write side: commands to terminals as jobs, the jobs, the
// audit. Every write needs a write token (never one for reads alone) and a
// JSON body, so that a page elsewhere cannot post a form here.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "command_jobs.hpp"
#include "http.hpp"
#include "line_commands.hpp"

namespace vornd {

using namespace std::chrono;
using nlohmann::json;

namespace {

constexpr int64_t kDefaultWaitMs = 10000;
constexpr int64_t kMaxWaitMs = 60000;
constexpr int64_t kMaxTerminals = 33;
// Requests that may wait out their wait_ms at once: half of the server's 8
// threads, so that reads still answer while commands wait on a slow
// terminal. One over that gets its 202 with the job at once.
constexpr int kMaxCommandWaiters = 4;

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, json{{"error", message}});
}

// The media type without its parameters, in lower case.
std::string mediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c) != 0; }), t.end());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

std::optional<int64_t> integerParam(const httplib::Request& req, const char* name, int64_t low, int64_t high,
                                    httplib::Response& res) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string v = req.get_param_value(name);
  int64_t n = 0;
  try {
    std::size_t used = 0;
    n = std::stoll(v, &used);
    if (used != v.size()) throw std::invalid_argument(v);
  } catch (const std::exception&) {
    refuse(res, 400, std::string(name) + ": an integer is expected, not \"" + v + "\"");
    return low - 1;
  }
  if (n < low || n > high) {
    refuse(res, 400, std::string(name) + ": " + std::to_string(low) + " to " + std::to_string(high));
    return low - 1;
  }
  return n;
}

}  // namespace

void HttpServer::setCommands(LineCommands* lines, CommandJobs* jobs) {
  commandLines_ = lines;
  jobs_ = jobs;
}

void HttpServer::releaseCommandWaits() {
  commandWaitsOver_ = true;
  if (jobs_) jobs_->releaseWaiters();
}

bool HttpServer::writeAdmitted(const httplib::Request& req, httplib::Response& res, std::string& token) const {
  const HttpToken* t = writer(req, res);
  if (!t) return false;
  token = t->name;
  const std::string type = mediaType(req.get_header_value("Content-Type"));
  // A card list's import takes its CSV file as it is.
  const bool csv = req.method == "POST" && req.path.size() > 7 &&
                   req.path.compare(req.path.size() - 7, 7, "/import") == 0 &&
                   (type == "text/csv" || type == "text/plain");
  if (type != "application/json" && !csv) {
    refuse(res, 415, "a write takes a JSON body: Content-Type: application/json");
    return false;
  }
  return true;
}

void HttpServer::registerWrites() {
  auto& s = *server_;
  s.Post(R"(/api/lines/([^/]+)/terminals/([0-9]{1,3})/commands)",
         [this](const httplib::Request& req, httplib::Response& res) {
           postCommands(req, res, req.matches[1], std::stoi(req.matches[2]));
         });
  s.Post(R"(/api/lines/([^/]+)/commands)", [this](const httplib::Request& req, httplib::Response& res) {
    postCommands(req, res, req.matches[1], std::nullopt);
  });
  s.Get(R"(/api/jobs/([0-9]{1,18}))", [this](const httplib::Request& req, httplib::Response& res) { job(req, res); });
  s.Get("/api/audit", [this](const httplib::Request& req, httplib::Response& res) { audit(req, res); });
}

void HttpServer::postCommands(const httplib::Request& req, httplib::Response& res, const std::string& lineName,
                              std::optional<int> terminal) {
  // The write was admitted before routing; the audit names its token.
  const std::string token = tokenName(req);
  if (!commandLines_ || !jobs_) return refuse(res, 503, "commands are not served");
  // The lines as they run now: a reload may have added, changed or removed
  // some since this server started.
  auto queue = commandLines_->line(lineName);
  if (!queue) return refuse(res, 404, "no line \"" + lineName + "\"");

  json body;
  try {
    body = json::parse(req.body);
  } catch (const json::exception& e) {
    return refuse(res, 400, std::string("the body is not JSON: ") + e.what());
  }
  if (!body.is_object()) return refuse(res, 400, "the body must be a JSON object");
  for (const auto& [key, value] : body.items())
    if (key != "method" && key != "args" && key != "wait_ms" && !(key == "terminals" && !terminal))
      return refuse(res, 400, "unknown field \"" + key + "\"");
  if (!body.contains("method") || !body["method"].is_string())
    return refuse(res, 400, "method: the name of a command is expected");
  json args = body.value("args", json::object());
  int64_t waitMs = kDefaultWaitMs;
  if (body.contains("wait_ms")) {
    if (!body["wait_ms"].is_number_integer()) return refuse(res, 400, "wait_ms: an integer is expected");
    waitMs = body["wait_ms"].get<int64_t>();
    if (waitMs < 0 || waitMs > kMaxWaitMs) return refuse(res, 400, "wait_ms: 0 to " + std::to_string(kMaxWaitMs));
  }
  std::vector<int> terminals;
  if (terminal) {
    terminals.push_back(*terminal);
  } else {
    if (!body.contains("terminals") || !body["terminals"].is_array() || body["terminals"].empty() ||
        body["terminals"].size() > static_cast<std::size_t>(kMaxTerminals))
      return refuse(res, 400, "terminals: a list of 1 to 33 terminal addresses is expected");
    for (const auto& t : body["terminals"]) {
      if (!t.is_number_integer()) return refuse(res, 400, "terminals: integers are expected");
      const int n = t.get<int>();
      if (std::find(terminals.begin(), terminals.end(), n) != terminals.end())
        return refuse(res, 400, "terminals: " + std::to_string(n) + " is listed twice");
      terminals.push_back(n);
    }
  }
  for (int t : terminals)
    if (std::find(queue->terminals().begin(), queue->terminals().end(), t) == queue->terminals().end())
      return refuse(res, 404, "line \"" + lineName + "\" has no terminal " + std::to_string(t));

  // Every request is checked before any is queued: nothing goes out for a
  // list with one bad request in it.
  std::vector<CommandRequest> requests;
  for (int t : terminals) requests.push_back({body["method"].get<std::string>(), args, t});
  try {
    for (const auto& r : requests) checkCommand(r);
  } catch (const CommandRefused& e) {
    json err{{"error", e.what()}};
    if (e.number) err["number"] = e.number;
    return answer(res, 400, err);
  }
  std::vector<int64_t> ids;
  try {
    for (const auto& r : requests) ids.push_back(jobs_->start(*queue, r, token));
  } catch (const CommandRefused& e) {
    return refuse(res, 400, e.what());
  }
  // A waiting request holds one of the server's threads: only a few may.
  // A request that asks not to wait (wait_ms 0) takes no place.
  struct Waiter {
    std::atomic<int>& waiters;
    const bool counted;
    const bool admitted;
    Waiter(std::atomic<int>& w, bool wants)
        : waiters(w), counted(wants), admitted(wants && ++w <= kMaxCommandWaiters) {}
    ~Waiter() {
      if (counted) --waiters;
    }
  } waiter{commandWaiters_, waitMs > 0};
  const bool waits = waiter.admitted && !commandWaitsOver_;
  const auto deadline = steady_clock::now() + milliseconds(waits ? waitMs : 0);
  json jobs = json::array();
  bool allDone = true;
  for (int64_t id : ids) {
    auto j = jobs_->wait(id, deadline);
    if (!j) continue;
    allDone = allDone && j->state == "done";
    jobs.push_back(jobJson(*j));
  }
  const int status = allDone ? 200 : 202;
  if (terminal) {
    if (!allDone) res.set_header("Location", "/api/jobs/" + std::to_string(ids.front()));
    return answer(res, status, jobs.empty() ? json::object() : jobs.front());
  }
  answer(res, status, json{{"jobs", jobs}});
}

void HttpServer::job(const httplib::Request& req, httplib::Response& res) const {
  if (!jobs_) return refuse(res, 503, "commands are not served");
  const int64_t id = std::stoll(req.matches[1]);
  auto j = jobs_->find(id);
  if (!j) return refuse(res, 404, "no job " + std::to_string(id) + " (ended jobs are kept a while, then forgotten)");
  answer(res, 200, jobJson(*j));
}

void HttpServer::audit(const httplib::Request& req, httplib::Response& res) const {
  const auto after = integerParam(req, "after", 0, INT64_MAX, res);
  if (after && *after < 0) return;
  const auto limit = integerParam(req, "limit", 1, 10000, res);
  if (limit && *limit < 1) return;
  json rows = json::array();
  for (const AuditEntry& a : storage_.audit(after.value_or(0), static_cast<int>(limit.value_or(1000)))) {
    json args = json::parse(a.args, nullptr, false);
    rows.push_back({{"id", a.id},
                    {"at_ms", a.at_ms},
                    {"token", a.token},
                    {"method", a.method},
                    {"line", a.line},
                    {"terminal", a.terminal},
                    {"args", args.is_discarded() ? json(a.args) : args},
                    {"result", a.result},
                    {"message", a.message},
                    {"job", a.job}});
  }
  answer(res, 200, rows);
}

}  // namespace vornd
