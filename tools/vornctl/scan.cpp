// vornctl scan: which addresses of a line answer.

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <set>

#include "fields.hpp"
#include "platform/serial_settings.hpp"
#include "subcommands.hpp"

namespace vornctl {

namespace {

// The reply time-out of a scan's first pass: a status request (6 bytes) and
// a status reply (6 + 13 bytes, the status of the terminals we know) on the
// wire at the line's speed, and the terminal's turnaround.
int scanTimeoutMs(const LineOptions& line, int marginMs) {
  const vorn::platform::LineSettings settings{
      .baud = line.baud,
      .parity = line.parity.empty() ? 'N' : line.parity[0],
      .dataBits = line.dataBits,
      .stopBitsTimes10 = static_cast<int32_t>(std::lround(std::stod(line.stopBits) * 10))};
  const auto wire = vorn::platform::wireTime(settings, 6 + 19);
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wire).count()) + marginMs;
}

// A line through a device server (raw TCP or RFC 2217): a reply may take the
// network's round trip on top of the serial line's.
bool networkLine(const LineOptions& line) {
  for (const char* scheme : {"tcp://", "socket://", "rfc2217://"})
    if (line.device.rfind(scheme, 0) == 0) return true;
  return false;
}

constexpr int CommandTimeoutMs = 200;  // what a command waits for a reply unless told otherwise
constexpr int NetworkRoomMs = 800;     // a device server up to 400 ms away each way
constexpr int LongestScanWaitMs = 10000;
constexpr int PatientAttempts = 3;  // as many as any command makes

// First pass: one short attempt per address, waiting the wire time and the
// margin, or longer where the line has shown it needs more (the learnt reply
// bound).
// Second pass, for the addresses that stayed silent: a command's attempts,
// each waiting the commands' 200 ms plus the reply bound (on a network line,
// with room for a slow network while nothing is learnt), so that a terminal
// whose reply was lost or came too late for the first pass is still found.
// Then an ordinary status request to each address that answered.
//
// A reply names its address and the exchange takes only a frame from the
// address it asked, so a late reply from an address asked before is never
// taken for the address asked now; each address is counted once, in the
// pass that first heard it.
template <typename Options>
int scanAddresses(Session& s, const LineOptions& line, const Options& o) {
  const int quick = o.timeoutMs > 0 ? o.timeoutMs : scanTimeoutMs(line, o.marginMs);
  const bool network = networkLine(line);
  // Learnt from replies only: a network line's probe at open may have
  // measured a relay next to us.
  auto learntBound = [&] {
    const auto l = s.line().lineLatency();
    return l.samples > 0 ? l.replyBoundMs : 0;
  };
  auto firstWait = [&] {
    const int bound = learntBound();
    return o.timeoutMs > 0 || bound <= 0 ? quick : std::min(std::max(quick, bound), LongestScanWaitMs);
  };
  auto patientWait = [&] {
    const int learnt = learntBound();
    const int bound = learnt > 0 ? learnt : quick + (network ? NetworkRoomMs : 0);
    return std::min(CommandTimeoutMs + bound, LongestScanWaitMs);
  };
  struct Pass {
    int attempts = 1;
    int longestWaitMs = 0;
    std::vector<int> asked, found;
  };
  std::vector<Pass> passes;
  std::map<int, Result> results;
  std::map<int, int> foundIn;  // address -> the pass that heard it (1-based)
  std::map<int, int> waitOf;   // address -> the time-out it answered within
  std::vector<int> silent;
  for (int r = o.from; r <= o.to; ++r) silent.push_back(r);
  for (int n = 1; n <= o.passes && !silent.empty(); ++n) {
    Pass pass;
    pass.attempts = n == 1 ? 1 : PatientAttempts;
    std::vector<int> still;
    for (int r : silent) {
      const int wait = n == 1 ? firstWait() : patientWait();
      pass.longestWaitMs = std::max(pass.longestWaitMs, wait);
      s.line().setNextExchangeOptions({pass.attempts, wait});
      s.line().baSolicitaStatus(r);
      auto res = s.result(r);
      pass.asked.push_back(r);
      results[r] = res;
      if (res.outcome == Result::Ok) {
        pass.found.push_back(r);
        foundIn[r] = n;
        // What the answer took, further attempts included: a reply to the
        // first that came during a later one took that long.
        waitOf[r] = std::max(
            wait,
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(s.line().lastExchange().elapsed).count()));
      } else {
        still.push_back(r);
      }
    }
    silent = std::move(still);
    passes.push_back(std::move(pass));
  }
  std::map<int, bool> confirmed;
  for (const auto& [r, pass] : foundIn) {
    // The commands' three attempts, waiting at least what found it and, for
    // one a later pass found, the patient wait as the line is known now: an
    // answer to an earlier pass that came early in a later one took less
    // than the line does.
    s.line().setNextExchangeOptions(
        {std::nullopt, std::max({CommandTimeoutMs, waitOf[r], pass > 1 ? patientWait() : 0})});
    s.line().baSolicitaStatus(r);
    auto res = s.result(r);
    confirmed[r] = res.outcome == Result::Ok;
    if (confirmed[r]) results[r] = res;
  }
  nlohmann::json table = nlohmann::json::array(), answered = nlohmann::json::array();
  std::string list;
  for (const auto& [r, res] : results) {
    auto j = toJson(res);
    if (foundIn.count(r)) {
      j["pass"] = foundIn[r];
      j["confirmed"] = confirmed[r];
      answered.push_back(r);
      list += (list.empty() ? "" : ", ") + std::to_string(r);
    }
    table.push_back(j);
    if (!s.json()) {
      std::cout << "clock " << r << ": " << (res.outcome == Result::Ok ? "answered " + res.data : describe(res));
      if (foundIn.count(r) && foundIn[r] > 1) std::cout << " (on pass " << foundIn[r] << ")";
      if (confirmed.count(r) && !confirmed[r]) std::cout << " (not confirmed by a second status request)";
      std::cout << std::endl;
    }
  }
  const int asked = o.to - o.from + 1;
  if (s.json()) {
    nlohmann::json passList = nlohmann::json::array();
    for (const auto& p : passes)
      passList.push_back(
          {{"asked", p.asked.size()}, {"found", p.found}, {"attempts", p.attempts}, {"timeout_ms", p.longestWaitMs}});
    std::cout << jsonLine({{"clocks", table},
                           {"answered", answered},
                           {"asked", asked},
                           {"timeout_ms", passes.front().longestWaitMs},
                           {"passes", passList}})
              << std::endl;
  } else {
    std::string perPass;
    for (std::size_t i = 0; i < passes.size(); ++i)
      perPass += (i ? ", " : "") + std::to_string(passes[i].found.size()) + " on pass " + std::to_string(i + 1) + " (" +
                 std::to_string(passes[i].asked.size()) + " asked, " + std::to_string(passes[i].longestWaitMs) + " ms)";
    const std::string howMany = std::to_string(passes.size()) + (passes.size() == 1 ? " pass: " : " passes: ");
    if (answered.empty())
      std::cout << "no terminal answered on addresses " << o.from << " to " << o.to << " (" << howMany << perPass << ")"
                << std::endl;
    else
      std::cout << answered.size() << " of " << asked << " addresses answered: " << list << " (" << howMany << perPass
                << ")" << std::endl;
  }
  return answered.empty() ? ExitNoAnswer : ExitDone;
}

}  // namespace

void addScan(CLI::App* scan, Plan& plan, const Globals& g) {
  struct ScanOptions {
    int from = 0, to = 32;
    int timeoutMs = 0;  // 0: worked out from the line
    int marginMs = 30;
    int passes = 2;
  };
  auto scanOpt = std::make_shared<ScanOptions>();
  scan->add_option("--from", scanOpt->from, "First address, 0 to 32")->check(CLI::Range(0, 32))->capture_default_str();
  scan->add_option("--to", scanOpt->to, "Last address, 0 to 32")->check(CLI::Range(0, 32))->capture_default_str();
  scan->add_option("--timeout", scanOpt->timeoutMs,
                   "Reply time-out of the first pass's one attempt per address, 1 to 10000 ms (default: the reply "
                   "bound the line has shown, or else the wire time of a status request and reply at the line's "
                   "speed, plus --margin)")
      ->check(CLI::Range(1, 10000));
  scan->add_option("--margin", scanOpt->marginMs, "The terminal's turnaround allowed for, 0 to 5000 ms")
      ->check(CLI::Range(0, 5000))
      ->capture_default_str();
  scan->add_option("--passes", scanOpt->passes,
                   "1: the quick pass only; 2: then ask each silent address again, three attempts of 200 ms plus "
                   "the line's reply bound (more on a network line)")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();
  scan->callback([&plan, &g, scanOpt] {
    if (scanOpt->from > scanOpt->to)
      throw Failure{ExitBadArguments,
                    "--from " + std::to_string(scanOpt->from) + " is after --to " + std::to_string(scanOpt->to)};
    plan.work = [&g, scanOpt](Session& s) {
      if (s.remote())
        throw Failure{ExitBadArguments, "scan does not go through " + s.remoteName() +
                                            ", which polls its terminals itself: see /api/terminals, or ask one with "
                                            "status"};
      return scanAddresses(s, g.line, *scanOpt);
    };
  });
}

}  // namespace vornctl
