#include "via.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <httplib.h>

namespace vornctl {

namespace {

using namespace std::chrono_literals;

// What a command waits for in vornd's answer before it is a job to poll.
constexpr int WaitMs = 10000;
// How long a job may stay queued or running once vornd answered with it.
constexpr auto JobPatience = 60s;
constexpr auto ConnectTimeout = 2s;
// A vornd that a config names but that does not answer this soon is not there.
constexpr auto ProbeTimeout = 1s;

std::string percentEncoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// vornd's error text in an answer, or the status when the body has none.
std::string errorOf(const httplib::Result& res) {
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    std::string text = body["error"];
    if (body.contains("number") && body["number"].is_number_integer() && body["number"] != 0)
      return "run-time error " + std::to_string(body["number"].get<int>()) + ": " + text;
    return text;
  }
  return "HTTP " + std::to_string(res->status);
}

class HttpRemote : public Remote {
 public:
  HttpRemote(std::string url, std::string line, std::string token)
      : url_(std::move(url)), line_(std::move(line)), token_(std::move(token)), client_(url_) {
    client_.set_connection_timeout(ConnectTimeout);
    // vornd answers within wait_ms, with the outcome or a job.
    client_.set_read_timeout(std::chrono::milliseconds(WaitMs) + 20s);
  }

  std::string where() const override { return "vornd at " + url_; }

  Result run(int clock, const std::string& method, const nlohmann::json& args) override {
    const std::string path =
        "/api/lines/" + percentEncoded(line_) + "/terminals/" + std::to_string(clock) + "/commands";
    const nlohmann::json body{{"method", method}, {"args", args}, {"wait_ms", WaitMs}};
    auto res = client_.Post(path, headers(), body.dump(), "application/json");
    if (!res) throw unreachable(res);
    nlohmann::json job = answered(res);
    const auto deadline = std::chrono::steady_clock::now() + JobPatience;
    auto pause = 50ms;
    while (job.value("state", "") != "done") {
      if (std::chrono::steady_clock::now() > deadline)
        throw Failure{ExitNoAnswer, where() + " has not run job " + idOf(job) + " within " +
                                        std::to_string(JobPatience.count()) + " s: read it later at /api/jobs/" +
                                        idOf(job)};
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
      auto next = client_.Get("/api/jobs/" + percentEncoded(idOf(job)), headers());
      if (!next) throw unreachable(next);
      job = answered(next);
    }
    const bool outcome = job.contains("outcome") && job["outcome"].is_object();
    return resultOf(clock, outcome ? job["outcome"] : nlohmann::json::object());
  }

 private:
  httplib::Headers headers() const { return {{"Authorization", "Bearer " + token_}}; }

  Failure unreachable(const httplib::Result& res) const {
    return {ExitDevice, "cannot reach " + where() + " (" + httplib::to_string(res.error()) + " error)"};
  }

  static std::string idOf(const nlohmann::json& job) {
    const auto& id = job.contains("id") ? job["id"] : nlohmann::json();
    return id.is_string() ? id.get<std::string>() : id.dump();
  }

  // The job in a 200 or 202 answer; a Failure for any other.
  nlohmann::json answered(const httplib::Result& res) const {
    if (res->status == 200 || res->status == 202) {
      auto job = nlohmann::json::parse(res->body, nullptr, false);
      if (!job.is_object()) throw Failure{ExitInternal, where() + " answered with no job: " + res->body.substr(0, 200)};
      return job;
    }
    // A command the library refuses is refused before anything is sent, as
    // on a line of ours.
    if (res->status == 400) throw Failure{ExitBadArguments, errorOf(res)};
    if (res->status == 401 || res->status == 403 || res->status == 415)
      throw Failure{ExitBadArguments, where() + " refused the command (nothing sent): " + errorOf(res)};
    if (res->status == 404) throw Failure{ExitBadArguments, where() + ": " + errorOf(res)};
    if (res->status == 503) throw Failure{ExitDevice, where() + ": " + errorOf(res)};
    throw Failure{ExitInternal, where() + " answered " + std::to_string(res->status) + ": " + errorOf(res)};
  }

  // A job's outcome as a Result of a line of ours. vornd answers a status
  // request with its digits as the value; any other command it counts as
  // answered when acknowledged, and as refused on a refusal or another reply
  // (which a line of ours shows as "unknown": both exit 4).
  Result resultOf(int clock, const nlohmann::json& outcome) const {
    Result r;
    r.clock = clock;
    const std::string result = outcome.value("result", "");
    const std::string message = outcome.value("message", "");
    const auto& report =
        outcome.contains("report") && outcome["report"].is_object() ? outcome["report"] : nlohmann::json::object();
    const auto& value = outcome.contains("value") ? outcome["value"] : nlohmann::json();
    if (result == "answered") {
      r.outcome = Result::Ok;
      r.reply = value.is_string() ? "status" : "acknowledged";
      if (value.is_string()) r.data = value.get<std::string>();
    } else if (result == "refused") {
      r.outcome = Result::Ok;
      r.reply = message == "the terminal refused the command" ? "refused" : "unknown";
    } else if (result == "no_answer") {
      r.outcome = report.value("end", "") == "invalid_reply" ? Result::InvalidReply : Result::NoAnswer;
    } else {
      throw Failure{ExitDevice, where() + ": " + (message.empty() ? "the command did not run" : message)};
    }
    return r;
  }

  const std::string url_, line_, token_;
  httplib::Client client_;
};

bool given(const CLI::App& app, const char* option) { return app.get_option(option)->count() > 0; }

// The only line vornd has; a Failure when it has several or says none.
std::string onlyLine(const std::string& url, const std::string& token) {
  httplib::Client c(url);
  c.set_connection_timeout(ConnectTimeout);
  auto res = c.Get("/api/lines", {{"Authorization", "Bearer " + token}});
  if (!res)
    throw Failure{ExitDevice, "cannot reach vornd at " + url + " (" + httplib::to_string(res.error()) + " error)"};
  auto lines = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status != 200 || !lines.is_array())
    throw Failure{ExitBadArguments,
                  "vornd at " + url + " did not list its lines (" + errorOf(res) + "): choose one with --line NAME"};
  std::string names;
  for (const auto& l : lines) names += (names.empty() ? "" : ", ") + l.value("name", "");
  if (lines.size() != 1)
    throw Failure{ExitBadArguments, "vornd at " + url + " has " + std::to_string(lines.size()) +
                                        " lines: choose one with --line (" + names + ")"};
  return names;
}

bool answers(const std::string& url) {
  httplib::Client c(url);
  c.set_connection_timeout(ProbeTimeout);
  c.set_read_timeout(ProbeTimeout + 2s);
  return static_cast<bool>(c.Get("/api/lines"));
}

}  // namespace

std::string readTokenFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw Failure{ExitBadArguments, "--token-file: cannot read " + path + ": " + std::strerror(errno)};
  std::string token;
  std::getline(f, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  if (token.empty()) throw Failure{ExitBadArguments, "--token-file: " + path + " holds no token on its first line"};
  return token;
}

void addViaOptions(CLI::App& app, ViaChoice& v) {
  app.add_option("--via", v.url,
                 "Send the commands to vornd's HTTP API at this address (http://HOST:PORT), which holds the line");
  app.add_option("--token-file", v.tokenFile,
                 "Read vornd's write token from the first line of this file (or set VORN_TOKEN)");
}

std::unique_ptr<Remote> chooseRemote(const CLI::App& app, const ViaChoice& via, const ConfigChoice& config,
                                     const Globals& g) {
  const bool lineGiven = given(app, "--device") || given(app, "--port");
  std::string url = via.url;
  if (!url.empty()) {
    if (lineGiven)
      throw Failure{ExitBadArguments,
                    "--via sends the commands through vornd; --device and --port name a line of "
                    "ours: give one or the other"};
    if (url.rfind("http://", 0) != 0)
      throw Failure{ExitBadArguments, "--via: give vornd's address as http://HOST:PORT, not \"" + url + "\""};
    while (url.size() > 7 && url.back() == '/') url.pop_back();
  } else {
    // A config names vornd's API: through it when vornd answers there.
    if (lineGiven || config.vorndUrl.empty() || !answers(config.vorndUrl)) return nullptr;
    url = config.vorndUrl;
  }
  if (g.line.trace)
    throw Failure{ExitBadArguments,
                  "--trace shows the frames of a line of ours; vornd at " + url + " holds this one (see its log)"};

  std::string token;
  if (!via.tokenFile.empty()) token = readTokenFile(via.tokenFile);
  else if (const char* env = std::getenv("VORN_TOKEN"); env && *env) token = env;
  else token = config.writeToken;
  if (token.empty())
    throw Failure{ExitBadArguments, "commands through vornd at " + url +
                                        " need its write token: give --token-file FILE or set VORN_TOKEN "
                                        "(nothing sent)"};
  std::string line = config.lineName.empty() ? onlyLine(url, token) : config.lineName;
  return std::make_unique<HttpRemote>(url, line, token);
}

}  // namespace vornctl
