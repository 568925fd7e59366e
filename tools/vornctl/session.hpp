#pragma once
// What every vornctl subcommand shares: the connection, the outcome of an
// exchange, and how it is reported (text or JSON) with an exit code.

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>

#include "tracing_device.hpp"

namespace vornctl {

// Exit codes, as the help text and docs/cli.md give them.
enum ExitCode : int {
  ExitDone = 0,
  ExitInternal = 1,
  ExitBadArguments = 2,
  ExitNoAnswer = 3,
  ExitRefused = 4,
  ExitDevice = 5,
  ExitWrite = 6,          // the records could not be written
  ExitBufferChanged = 7,  // a terminal's records changed during a collection
};

struct LineOptions {
  std::string device;
  int port = 0;
  int baud = 9600;
  std::string parity = "N";
  int dataBits = 8;
  std::string stopBits = "1";
  bool dtr = false;
  std::string dtrGuard;  // "TX,RX" in ms, checked by GuardTimes()
  bool json = false;
  bool trace = false;
};

// The outcome of one exchange, turned into text or JSON only at output.
struct Result {
  enum Outcome { Ok, NoAnswer, InvalidReply };
  int clock = 0;
  std::string command;
  Outcome outcome = NoAnswer;
  std::string reply;  // with Ok: status, no-data, data, acknowledged, refused, unknown
  std::string data;   // with Ok: the reply's digits
};

nlohmann::json toJson(const Result& r);
std::string describe(const Result& r);
// Exit code of an outcome.
ExitCode exitCodeOf(const Result& r);

// One line of JSON. Bytes that are not UTF-8 (an argument may carry any)
// become U+FFFD instead of an exception.
std::string jsonLine(const nlohmann::json& j);

// An error that ends the program with a one-line message and a code.
struct Failure {
  ExitCode code;
  std::string message;
};

class Remote;  // remote.hpp

// One command: the library's method and its arguments after the clock (null
// for an optional one left out), and the same call on a line of ours.
struct Call {
  std::string method;
  std::vector<nlohmann::json> args;
  std::function<void(vorn::cVornDll&)> direct;
  // Named arguments only vornd takes, for what a line of ours keeps in the
  // instance (the holiday list); an object, or null.
  nlohmann::json extra = nullptr;
};

class Session {
 public:
  // Opens the line on `device`.
  Session(const LineOptions& c, std::unique_ptr<vorn::SerialDevice> device, std::ostream& out = std::cout);
  // Opens no line: each command goes to `remote` (vornd, which holds the line).
  Session(const LineOptions& c, std::unique_ptr<Remote> remote, std::ostream& out = std::cout);
  ~Session();

  // The line; a Failure when commands go through vornd, for a subcommand
  // that needs more of the line than its commands.
  vorn::cVornDll& line();
  bool remote() const { return remote_ != nullptr; }
  // Where commands go through ("vornd at http://..."); empty on a line of ours.
  std::string remoteName() const;
  TracingDevice* tracer() { return tracer_; }
  bool json() const { return json_; }
  std::ostream& out() { return out_; }

  // Runs one command to one clock, on the line or through vornd, and
  // reports it; the exit code it implies. `mask`: the frame's secret bytes,
  // for the trace.
  ExitCode command(const std::string& name, int clock, const Call& call, const std::vector<std::size_t>& mask = {});
  // The same on a line of ours only (the demonstration's own simulators).
  ExitCode command(const std::string& name, int clock, const std::function<void()>& call,
                   const std::vector<std::size_t>& mask = {});
  // Reads the outcome of the last exchange with `clock`.
  Result result(int clock);
  // Prints the outcome of a command named `name`, as text or JSON; the exit
  // code it implies.
  ExitCode report(const std::string& name, Result r);

 private:
  std::unique_ptr<vorn::cVornDll> line_;
  std::unique_ptr<Remote> remote_;
  TracingDevice* tracer_ = nullptr;
  bool json_;
  std::ostream& out_;
};

const char* replyName(vorn::FuncaoRelogio f);

}  // namespace vornctl
