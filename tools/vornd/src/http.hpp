#pragma once
// The HTTP side: the JSON API, Prometheus metrics and the status page. The
// writes are commands to terminals (commands_http.cpp), which the lines'
// workers send, and the lists (http_lists.cpp); they need a write token.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.hpp"
#include "registry.hpp"
#include "storage.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vornd {

// The names a request's Host header may give: the bind address, one of
// http.names, or on a loopback bind localhost, 127.0.0.1 or [::1]; with or
// without a port. Any other name is one this server was not given, as a
// page whose name is rebound to our address sends.
class HostNames {
 public:
  explicit HostNames(const HttpConfig& http);
  // `local` is the address the request came in on: on a wildcard bind
  // (0.0.0.0, ::) it is the bind address.
  bool allows(const std::string& host, const std::string& local = "") const;

 private:
  std::vector<std::string> names_;
  bool wildcard_ = false;
};

class TodayCounts;
class CommandJobs;
class LineCommands;

class HttpServer {
 public:
  HttpServer(const Config& config, Storage& storage, Registry& registry);
  ~HttpServer();
  // Binds and serves on a thread of its own; returns the port (useful with
  // port 0). Throws std::runtime_error when it cannot bind (the port in use
  // by another process is such a case) or when the connection bound does
  // not leave the lines and the store enough descriptors.
  int start();
  void stop();

  // For the routes of other parts (the card lists: http_lists.cpp), added
  // before start(); each passes the host and read-token checks first.
  httplib::Server& server() { return *server_; }
  // Whether a request may change anything: a write token (401 without a
  // token, 403 with one for reads alone or with writes off), and for a body
  // one of `types` as its Content-Type (415); false when `res` holds the
  // refusal.
  bool writeAdmitted(const httplib::Request& req, httplib::Response& res,
                     const std::vector<std::string>& types = {"application/json"}) const;
  // The name of the token a request carries (for the audit); empty when it
  // carries none this server takes.
  std::string tokenName(const httplib::Request& req) const;

 private:
  // The host and token checks every request passes first; false when `res`
  // holds the refusal.
  bool admitted(const httplib::Request& req, httplib::Response& res) const;
  // The token a request carries, among those this server takes; nullptr
  // for none or one it does not take.
  const HttpToken* tokenOf(const httplib::Request& req) const;
  // The token a write carries when it grants writes; else nullptr, and
  // `res` holds the refusal (403 writes off or a token for reads alone,
  // 401 no token or an unknown one).
  const HttpToken* writer(const httplib::Request& req, httplib::Response& res) const;
  // The endpoints, one each, registered by the constructor.
  void page(const httplib::Request& req, httplib::Response& res) const;
  void lines(const httplib::Request& req, httplib::Response& res) const;
  void terminals(const httplib::Request& req, httplib::Response& res) const;
  void records(const httplib::Request& req, httplib::Response& res) const;
  void summary(const httplib::Request& req, httplib::Response& res) const;
  void metrics(const httplib::Request& req, httplib::Response& res) const;
  void openapi(const httplib::Request& req, httplib::Response& res) const;

  Config config_;
  Storage& storage_;
  Registry& registry_;
  HostNames hosts_;
  std::vector<HttpToken> tokens_;  // acceptedTokens(config_.http)
  bool readsNeedToken_ = false;    // a token that reads alone is set
  bool writesOn_ = false;          // a token that writes is set
  std::unique_ptr<TodayCounts> today_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

 public:
  // The write side (commands_http.cpp): commands queued on the lines'
  // workers as jobs; both outlive the server. Before this is called (or
  // without http.write_token) every write is refused.
  void setCommands(LineCommands* lines, CommandJobs* jobs);

 private:
  // Whether a write (POST, PUT, DELETE) may go on: a write token, a JSON
  // body. False when `res` holds the refusal; the token's name in `token`.
  bool writeAdmitted(const httplib::Request& req, httplib::Response& res, std::string& token) const;
  void registerWrites();
  void releaseCommandWaits();
  void postCommands(const httplib::Request& req, httplib::Response& res, const std::string& line,
                    std::optional<int> terminal);
  void job(const httplib::Request& req, httplib::Response& res) const;
  void audit(const httplib::Request& req, httplib::Response& res) const;

  LineCommands* commandLines_ = nullptr;
  CommandJobs* jobs_ = nullptr;
  std::atomic<bool> commandWaitsOver_{false};  // stopping: no request waits for its job
  std::atomic<int> commandWaiters_{0};         // requests waiting out their wait_ms now
};

// Parses a time parameter: Unix seconds, or local "YYYY-MM-DD[THH:MM[:SS]]".
// Returns Unix ms, or nothing when the text is neither.
std::optional<int64_t> parseTimeParam(const std::string& text);

// Whether a secret given by a client is the expected one, in a time that
// does not depend on where they differ (their lengths may show).
bool sameSecret(std::string_view given, std::string_view expected);

// The token of an Authorization header's value: what follows "Bearer "
// (the scheme in any case), as it is; nothing for another scheme, or no
// header.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Raises the soft limit on open descriptors to the hard one; returns the
// limit now in force.
uint64_t raiseDescriptorLimit();

// Descriptors kept out of the HTTP side's reach for the lines, the store,
// the spool and the log, whatever the clients do.
uint64_t descriptorReserve(const Config& config);

}  // namespace vornd
