/*
 * Lists the machine's serial ports and checks one line with a status request, both registered as
 * offline actions of the plan. The listing walks the tty class in sysfs, joins each entry with its
 * by-id links and driver details, and prints text or JSON. The line check wraps the serial device
 * in a recorder, sends the request through the protocol object, and compares what was sent with
 * what came back to detect an echo. If there is one, it asks again with echo suppression on, and
 * the report describes that second exchange.
 */
#include "line_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>
#include <vorn/event_loop.hpp>
#include <vorn/serial_device.hpp>

#include "fields.hpp"
#include "session.hpp"
#include "tracing_device.hpp"

namespace vornctl {
namespace {

namespace fs = std::filesystem;

// The roots of sysfs and /dev; VORN_SYSFS_ROOT and VORN_DEV_ROOT stand in for
// them in the tests.
fs::path root(const char* variable, const char* normal) {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv(variable);
  return v && *v ? fs::path(v) : fs::path(normal);
}

std::string firstLine(const fs::path& p) {
  // A file that is missing or cannot be read gives an empty string, so callers treat an absent
  // attribute and an empty one alike.
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// --- ports ---------------------------------------------------------------------

nlohmann::json describePort(const fs::path& ttyEntry, const fs::path& dev,
                            const std::multimap<std::string, std::string>& byId) {
  std::error_code ec;
  const std::string name = ttyEntry.filename().string();
  nlohmann::json p = {{"path", (dev / name).string()}};
  // Several by-id links may lead to the same tty, hence a range and not a single lookup.
  auto found = byId.equal_range(name);
  nlohmann::json ids = nlohmann::json::array();
  for (auto it = found.first; it != found.second; ++it) ids.push_back(it->second);
  if (!ids.empty()) p["by_id"] = ids;
  // Resolves the sysfs link to the real device directory; the walk up the parents below needs that
  // true path. If it cannot be resolved, the port is still listed, with its path and links alone.
  fs::path device = fs::canonical(ttyEntry / "device", ec);
  if (ec) return p;
  // `driver` is a link, and the last part of its target is the driver's name.
  fs::path driver = fs::read_symlink(device / "driver", ec);
  if (!ec) p["driver"] = driver.filename().string();
  // The USB device is the first ancestor that names a vendor.
  for (fs::path d = device; !d.empty() && d != d.root_path(); d = d.parent_path()) {
    if (!fs::exists(d / "idVendor", ec)) continue;
    p["usb"] = firstLine(d / "idVendor") + ":" + firstLine(d / "idProduct");
    if (auto s = firstLine(d / "serial"); !s.empty()) p["serial"] = s;
    std::string description = firstLine(d / "manufacturer");
    // The space is added just when a manufacturer came before, so a product on its own has no
    // leading blank.
    if (auto prod = firstLine(d / "product"); !prod.empty()) description += (description.empty() ? "" : " ") + prod;
    if (!description.empty()) p["description"] = description;
    break;
  }
  // Present for some adapters only; without the attribute the key is left out instead of reading
  // as 0.
  if (auto latency = firstLine(device / "latency_timer"); !latency.empty())
    p["latency_timer_ms"] = std::atoi(latency.c_str());
  return p;
}

int listPorts(bool json, bool all) {
  const fs::path sys = root("VORN_SYSFS_ROOT", "/sys"), dev = root("VORN_DEV_ROOT", "/dev");
  std::error_code ec;
  std::multimap<std::string, std::string> byId;  // tty name -> by-id link
  // Given an error code, the iterator starts at its end when the directory cannot be opened, so a
  // machine without by-id links gives an empty map and no exception.
  for (const auto& e : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
    fs::path target = fs::read_symlink(e.path(), ec);
    // Keyed by the last part of the link's target: ../../ttyUSB0 is stored under ttyUSB0, the name
    // describePort looks up.
    if (!ec) byId.emplace(target.filename().string(), e.path().string());
  }
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& e : fs::directory_iterator(sys / "class" / "tty", ec)) {
    const std::string name = e.path().filename().string();
    // Consoles and pseudo-terminals have no device behind them.
    if (!fs::exists(e.path() / "device", ec)) continue;
    // A 16550 slot the firmware reserved, with no UART in it, says type 0.
    if (!all && name.rfind("ttyS", 0) == 0 && firstLine(e.path() / "type") == "0") continue;
    ports.push_back(describePort(e.path(), dev, byId));
  }
  // Directory order is unspecified, so the list is sorted to be repeatable. The paths compare as
  // text, which puts ttyUSB10 before ttyUSB2.
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a["path"] < b["path"]; });
  if (json) {
    std::cout << jsonLine({{"ports", ports}}) << std::endl;
    return ExitDone;
  }
  for (const auto& p : ports) {
    std::cout << p["path"].get<std::string>();
    for (const char* k : {"driver", "usb", "serial", "description"})
      if (p.contains(k)) std::cout << "  " << k << ": " << p[k].get<std::string>();
    if (p.contains("latency_timer_ms")) std::cout << "  latency timer: " << p["latency_timer_ms"].get<int>() << " ms";
    std::cout << "\n";
    if (p.contains("by_id"))
      for (const auto& id : p["by_id"]) std::cout << "  " << id.get<std::string>() << "\n";
  }
  if (ports.empty())
    std::cout << (all ? "no serial ports found\n"
                      : "no serial ports found (--all lists ttyS slots without hardware)\n");
  return ExitDone;
}

// --- line-check -------------------------------------------------------------------

// Passes everything through and keeps what came back after the last write.
class WatchingDevice final : public vorn::SerialDevice {
 public:
  explicit WatchingDevice(std::unique_ptr<vorn::SerialDevice> inner) : inner_(std::move(inner)) {}
  void open(const std::string& path, const std::string& settings) override { inner_->open(path, settings); }
  void close() noexcept override { inner_->close(); }
  bool isOpen() const override { return inner_->isOpen(); }
  // Both buffers are reset before the bytes go out, so an answer or echo arriving during the write
  // is kept. After several writes they describe the last one.
  void write(std::string_view bytes) override {
    sent = std::string(bytes);
    received.clear();
    inner_->write(bytes);
  }
  void drain() override { inner_->drain(); }
  void discardInput() override { inner_->discardInput(); }
  void setModemLine(vorn::ModemLine line, bool on) override { inner_->setModemLine(line, on); }
  void setRs485(const vorn::Rs485Settings& s) override { inner_->setRs485(s); }
  void setLowLatency(bool on) override { inner_->setLowLatency(on); }
  std::optional<bool> lowLatency() const override { return inner_->lowLatency(); }
  void onReceive(ReceiveHandler handler) override {
    // The bytes are stored before the handler sees them, so `received` is already up to date when
    // the handler runs. They are stored even if no handler was given.
    inner_->onReceive([this, handler = std::move(handler)](std::string_view b) {
      received += b;
      if (handler) handler(b);
    });
  }
  void onLineLost(LineLostHandler handler) override { inner_->onLineLost(std::move(handler)); }

  std::string sent, received;

 private:
  std::unique_ptr<vorn::SerialDevice> inner_;
};

int lineCheck(const LineOptions& c, int clock) {
  if (c.device.empty() && c.port == 0) throw Failure{ExitBadArguments, "no line given: use --device PATH or --port N"};
  std::unique_ptr<vorn::SerialDevice> base = vorn::makeSystemSerialDevice();
  // The tracer goes inside the recorder, next to the real device; the recorder has to be outermost
  // because its pointer is needed below.
  if (c.trace) base = std::make_unique<TracingDevice>(std::move(base), std::cerr);
  auto owned = std::make_unique<WatchingDevice>(std::move(base));
  // Taken before ownership moves into `line`. It does not own the device and is used solely within
  // this function, while `line` exists.
  WatchingDevice* watch = owned.get();
  vorn::cVornDll line(std::move(owned));
  bool opened = c.device.empty() ? line.InitComPort(c.port, c.baud, c.parity, c.dataBits, c.stopBits)
                                 : line.InitComPort(c.device, c.baud, c.parity, c.dataBits, c.stopBits);
  if (!opened) throw Failure{ExitDevice, line.lastOpenError().message};
  line.setTipoComunicacao(c.dtr ? 1 : 0);
  // The guard text is parsed again here; if it does not parse, the guard times are left as they
  // are.
  if (c.dtr)
    if (auto g = guardTimes(c.dtrGuard)) line.setTempoDTR(g->first, g->second);

  vorn::ExchangeOptions once;
  // A single attempt, because each further write would clear what the recorder holds and a retry
  // would blur the measured round trip.
  once.attempts = 1;
  line.setNextExchangeOptions(once);
  line.baSolicitaStatus(clock);
  // True when the received bytes begin with everything last written: after sending AB, ABxyz is an
  // echo and xyz is not. The empty case is excluded first, since an empty text is a prefix of
  // anything.
  const bool echoes = !watch->sent.empty() && watch->received.rfind(watch->sent, 0) == 0;
  if (echoes) {
    // What came after the copy is the reply: asked again with the copy
    // dropped by count, so that it is read as such, once the rest of the
    // first answer has come and gone.
    line.getDadosRelogio(clock);
    vorn::EventLoop::current().runFor(std::chrono::milliseconds(line.lastExchange().replyTimeoutMs));
    line.setEchoSuppression(true);
    // Set again because the options were given for the next exchange, and the first request was
    // that one.
    line.setNextExchangeOptions(once);
    line.baSolicitaStatus(clock);
  }
  // Read after the optional second request, so on an echoing line the times and the answer below
  // belong to the repeat.
  const auto report = line.lastExchange();
  const bool answered = line.chegaramDadosRelogio(clock) == vorn::OK;
  const auto lowLatency = watch->lowLatency();
  std::optional<int> latencyTimer;
  if (!c.device.empty() || c.port) {
    std::error_code ec;
    // Port numbers start at 1 and ttyS names at 0, so port 1 is /dev/ttyS0. Resolving links turns
    // a by-id path into the tty node, whose name is the one sysfs uses. On failure the latency
    // timer is simply not reported.
    fs::path dev = fs::canonical(c.device.empty() ? "/dev/ttyS" + std::to_string(c.port - 1) : c.device, ec);
    if (!ec) {
      auto t =
          firstLine(root("VORN_SYSFS_ROOT", "/sys") / "class" / "tty" / dev.filename() / "device" / "latency_timer");
      if (!t.empty()) latencyTimer = std::atoi(t.c_str());
    }
  }
  // The count is divided by 1000 to give milliseconds: 12500 becomes 12.5.
  const double rttMs = static_cast<double>(report.elapsed.count()) / 1000.0;
  // What the instance has learnt of the line's latency from these exchanges.
  const auto latency = line.lineLatency();
  auto ms = [](std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; };

  if (c.json) {
    nlohmann::json j = {{"clock", clock},
                        {"answered", answered},
                        {"echo", echoes},
                        {"round_trip_ms", rttMs},
                        {"reply_timeout_ms", report.replyTimeoutMs}};
    // An unknown value is written as null and its key kept, so a reader of the JSON finds the same
    // keys for each line.
    j["low_latency"] = lowLatency ? nlohmann::json(*lowLatency) : nlohmann::json(nullptr);
    j["latency_timer_ms"] = latencyTimer ? nlohmann::json(*latencyTimer) : nlohmann::json(nullptr);
    j["latency"] = {{"smoothed_ms", ms(latency.smoothed)},
                    {"spread_ms", ms(latency.spread)},
                    {"samples", latency.samples},
                    {"reply_bound_ms", latency.replyBoundMs}};
    std::cout << jsonLine(j) << std::endl;
  } else {
    std::cout << "clock " << clock << ": " << (answered ? "answered" : "no answer") << "\n";
    std::cout << "echo: " << (echoes ? "yes, the line gives back what is sent (use echo suppression)" : "no") << "\n";
    char rtt[32];
    std::snprintf(rtt, sizeof rtt, "%.1f", rttMs);
    std::cout << "round trip: " << rtt << " ms (reply time-out " << report.replyTimeoutMs << " ms)\n";
    std::cout << "low latency: "
              << (lowLatency ? (*lowLatency ? "on" : "off (the driver refused it)") : "not applicable to this line")
              << "\n";
    if (latencyTimer) std::cout << "adapter latency timer: " << *latencyTimer << " ms\n";
    char estimate[160];
    std::snprintf(estimate, sizeof estimate, "latency: smoothed %.1f ms, spread %.1f ms, %d samples, reply bound %d ms",
                  ms(latency.smoothed), ms(latency.spread), latency.samples, latency.replyBoundMs);
    std::cout << estimate << (latency.samples == 0 ? " (nothing learnt yet)" : "") << "\n";
  }
  // The answer alone decides the exit code; an echo is reported but is no failure.
  return answered ? ExitDone : ExitNoAnswer;
}

}  // namespace

void addLineToolCommands(CLI::App& app, Plan& plan, const Globals& g) {
  // Shared with the action below, which reads the flag after this function has returned.
  auto all = std::make_shared<bool>(false);
  auto ports = app.add_subcommand("ports", "List the serial devices on this machine");
  ports->add_flag("--all", *all, "Also list ttyS slots with no hardware behind them");
  // `g` is captured by reference so that its settings are read when the action runs, not while the
  // commands are being declared. Both `g` and `plan` must therefore outlive the parser and the
  // plan's actions.
  ports->callback([&plan, &g, all] { plan.offline = [&g, all] { return listPorts(g.line.json, *all); }; });

  auto clock = std::make_shared<int>(1);
  auto check = app.add_subcommand(
      "line-check",
      "One status request: does the line echo, its round trip, the adapter's latency setting, the latency "
      "learnt");
  // The range is enforced during parsing, so lineCheck receives an address from 0 to 32 and does
  // not test it again.
  check->add_option("--clock", *clock, "Clock address asked, 0 to 32")->check(CLI::Range(0, 32))->capture_default_str();
  check->callback([&plan, &g, clock] { plan.offline = [&g, clock] { return lineCheck(g.line, *clock); }; });
}

}  // namespace vornctl
