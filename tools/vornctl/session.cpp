#include "session.hpp"

#include <vorn/error.hpp>

#include "fields.hpp"
#include "remote.hpp"

namespace vornctl {

const char* replyName(vorn::FuncaoRelogio f) {
  switch (f) {
    case vorn::MensagemStatus: return "status";
    case vorn::MensagemNaoTemDados: return "no-data";
    case vorn::MensagemTemDados: return "data";
    case vorn::MensagemOK: return "acknowledged";
    case vorn::MensagemErro: return "refused";
    default: return "unknown";
  }
}

Session::Session(const LineOptions& c, std::unique_ptr<vorn::SerialDevice> device, std::ostream& out)
    : json_(c.json), out_(out) {
  if (c.device.empty() && c.port == 0) throw Failure{ExitBadArguments, "no line given: use --device PATH or --port N"};
  if (c.trace) {
    auto t = std::make_unique<TracingDevice>(std::move(device), std::cerr);
    tracer_ = t.get();
    line_ = std::make_unique<vorn::cVornDll>(std::move(t));
  } else {
    line_ = std::make_unique<vorn::cVornDll>(std::move(device));
  }
  bool opened = c.device.empty() ? line_->InitComPort(c.port, c.baud, c.parity, c.dataBits, c.stopBits)
                                 : line_->InitComPort(c.device, c.baud, c.parity, c.dataBits, c.stopBits);
  if (!opened) {
    const auto& e = line_->lastOpenError();
    // The message names the holder when it can be told; vornd is the usual one.
    if (e.number == vorn::errc::PortBusy) {
      const bool vornd = e.message.find(" by vornd (") != std::string::npos;
      throw Failure{ExitDevice, e.message + (vornd ? "; go through it" : "; if vornd holds it, go through it") +
                                    " with --config FILE or --via URL"};
    }
    throw Failure{ExitDevice, e.message};
  }
  if (c.dtr) {
    line_->setTipoComunicacao(1);
    if (auto g = guardTimes(c.dtrGuard)) line_->setTempoDTR(g->first, g->second);
  } else {
    line_->setTipoComunicacao(0);
  }
}

Session::Session(const LineOptions& c, std::unique_ptr<Remote> remote, std::ostream& out)
    : remote_(std::move(remote)), json_(c.json), out_(out) {}

Session::~Session() = default;

vorn::cVornDll& Session::line() {
  if (remote_)
    throw Failure{ExitBadArguments, "this subcommand needs the line itself, which " + remote_->where() +
                                        " holds: it does not go through it"};
  return *line_;
}

std::string Session::remoteName() const { return remote_ ? remote_->where() : std::string(); }

Result Session::result(int clock) {
  Result r;
  r.clock = clock;
  auto answer = line_->chegaramDadosRelogio(clock);
  r.outcome = answer == vorn::OK ? Result::Ok : answer == vorn::Erro ? Result::NoAnswer : Result::InvalidReply;
  if (answer == vorn::OK) {
    r.reply = replyName(line_->getFuncaoRelogio(clock));
    r.data = line_->getDadosRelogio(clock);
  }
  return r;
}

nlohmann::json toJson(const Result& r) {
  nlohmann::json j{{"clock", r.clock}};
  if (!r.command.empty()) j["command"] = r.command;
  j["outcome"] = r.outcome == Result::Ok ? "ok" : r.outcome == Result::NoAnswer ? "no-answer" : "invalid-reply";
  if (r.outcome == Result::Ok) {
    j["reply"] = r.reply;
    j["data"] = r.data;
  }
  return j;
}

std::string describe(const Result& r) {
  if (r.outcome == Result::NoAnswer) return "no answer";
  if (r.outcome == Result::InvalidReply) return "invalid reply";
  return r.data.empty() ? r.reply : r.reply + " " + r.data;
}

std::string jsonLine(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ExitCode exitCodeOf(const Result& r) {
  if (r.outcome != Result::Ok) return ExitNoAnswer;
  if (r.reply == "refused" || r.reply == "unknown") return ExitRefused;
  return ExitDone;
}

ExitCode Session::command(const std::string& name, int clock, const Call& call, const std::vector<std::size_t>& mask) {
  if (remote_) {
    auto args = namedArguments(call.method, call.args);
    if (call.extra.is_object()) args.update(call.extra);
    return report(name, remote_->run(clock, call.method, args));
  }
  if (tracer_) tracer_->mask(mask);
  try {
    call.direct(*line_);
  } catch (const vorn::RuntimeError& e) {
    if (tracer_) tracer_->mask({});
    throw Failure{ExitBadArguments, "run-time error " + std::to_string(e.number()) + ": " + e.what()};
  } catch (const vorn::DeviceError& e) {
    if (tracer_) tracer_->mask({});
    throw Failure{ExitDevice, e.what()};
  }
  if (tracer_) tracer_->mask({});
  return report(name, result(clock));
}

ExitCode Session::command(const std::string& name, int clock, const std::function<void()>& call,
                          const std::vector<std::size_t>& mask) {
  if (remote_) throw Failure{ExitInternal, name + ": this form of it does not go through " + remote_->where()};
  return command(name, clock, Call{{}, {}, [&](vorn::cVornDll&) { call(); }}, mask);
}

ExitCode Session::report(const std::string& name, Result r) {
  r.command = name;
  if (json_) out_ << jsonLine(toJson(r)) << std::endl;
  else out_ << "clock " << r.clock << ": " << name << ": " << describe(r) << std::endl;
  return exitCodeOf(r);
}

}  // namespace vornctl
