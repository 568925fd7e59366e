// vornctl collect: every record of one or more terminals, to standard
// output or a file, stopped cleanly by a signal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include <vorn/collection.hpp>

#include "fields.hpp"
#include "records.hpp"
#include "subcommands.hpp"

namespace vornctl {

namespace {

struct CollectOptions {
  std::string clocks;
  bool keep = false, remove = false, online = false, verify = false;
  std::string format = "table", out, layout, statusLayout;
  int checkpoint = 32, retries = 8;
};

// True if `fd` is a regular file that already holds something: an appended
// CSV then gets no second header.
bool holdsData(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The signal that asked the collection to stop, 0 if none. The exchange in
// flight finishes and its record is written first.
std::atomic<bool> stopCollection{false};
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int sig) {
  if (stopSignal == 0) stopSignal = sig;
  stopCollection.store(true);
}

void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &sa, nullptr);
}

// A reader that went away (`collect | head`): seen before the next request
// instead of after a deleting one.
bool readerGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

const char* endName(vorn::CollectionResult::End e) {
  using E = vorn::CollectionResult::End;
  switch (e) {
    case E::Done: return "collected";
    case E::Stopped: return "stopped";
    case E::NoAnswer: return "no-answer";
    case E::Refused: return "refused";
    case E::BufferChanged: return "buffer-changed";
    case E::SinkFailed: return "write-failed";
    case E::LineLost: return "line-lost";
    case E::Rejected: return "rejected";
  }
  return "unknown";
}

// Records left in a terminal, from its status when the layout names a
// "left" field.
std::optional<long long> recordsLeft(Session& s, int clock, const std::optional<Layout>& statusLayout) {
  if (!statusLayout) return std::nullopt;
  auto& c = s.line();
  c.baSolicitaStatus(clock);
  auto r = s.result(clock);
  if (r.outcome != Result::Ok || r.reply != "status") return std::nullopt;
  auto d = decode(*statusLayout, r.data);
  for (const auto& [name, v] : d.fields)
    if (name == "left") return std::stoll(v);
  return std::nullopt;
}

// Collects every record of each clock, keeping them (the terminal's pointer
// saved every --checkpoint records, a lost reply read again) or deleting
// them. Each record is one line written with one write() and synced before
// the next request; records go to --out in --format, or to standard output
// (as JSON lines under --json). A stop signal ends the run after the
// exchange in flight, its record written, with 128 + the signal's number.
int collect(Session& s, const CollectOptions& o) {
  const auto clockList = addresses(o.clocks);
  std::optional<Layout> layout, statusLayout;
  if (!o.layout.empty()) layout = parseLayout(o.layout);
  if (!o.statusLayout.empty()) statusLayout = parseLayout(o.statusLayout);
  int fd = STDOUT_FILENO;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{-1};
  // A workbook is one whole file, written when the run ends: never
  // appended to one, nor shown on a terminal.
  const bool workbook = o.format == "xlsx";
  if (!o.out.empty()) {
    fd = ::open(o.out.c_str(), O_WRONLY | (workbook ? 0 : O_APPEND) | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure{ExitBadArguments, "--out: cannot write to " + o.out + ": " + std::strerror(errno)};
    closer.fd = fd;
    if (workbook && holdsData(fd))
      throw Failure{ExitBadArguments, "--out: " + o.out +
                                          " holds data already and an .xlsx workbook cannot be "
                                          "appended to: name a new file"};
  } else if (workbook && ::isatty(fd)) {
    throw Failure{ExitBadArguments, "--format xlsx writes a binary workbook: give --out FILE"};
  }
  const std::string format = o.out.empty() && s.json() ? "jsonl" : o.format;
  RecordFile file(fd,
                  format == "csv"     ? RecordFile::Format::Csv
                  : format == "jsonl" ? RecordFile::Format::JsonLines
                  : format == "xlsx"  ? RecordFile::Format::Xlsx
                                      : RecordFile::Format::Table,
                  layout, !holdsData(fd), true);
  catchStopSignals();
  // Progress only on a terminal, and never on the one the records go to.
  const bool showProgress = ::isatty(STDERR_FILENO) != 0 && !(o.out.empty() && ::isatty(STDOUT_FILENO));
  const bool toPipe = o.out.empty();
  const auto mode = o.remove ? vorn::CollectionMode::Deleting : vorn::CollectionMode::Keeping;
  int worstCode = ExitDone;
  nlohmann::json summary = nlohmann::json::object();
  for (int r : clockList) {
    if (stopCollection || (toPipe && readerGone(fd))) break;
    std::optional<long long> left;
    try {
      left = recordsLeft(s, r, statusLayout);
    } catch (const vorn::DeviceError& e) {
      throw Failure{ExitDevice, e.what()};
    }
    auto show = [&](const vorn::CollectionResult& p) {
      std::cerr << "\rclock " << r << ": " << p.stored << " records collected";
      if (left) std::cerr << ", " << std::max(0LL, *left - static_cast<long long>(p.stored)) << " left";
      std::cerr << std::flush;
    };
    vorn::CollectionOptions co;
    co.checkpointEvery = o.checkpoint;
    co.retries = o.retries;
    if (o.online) co.replyTimeoutMs = 200;
    co.stop = &stopCollection;
    // The engine's default resume fits: nothing remembers between runs what
    // the last one stored.
    co.verify = o.verify;
    if (layout) {
      // A reply of another length is not a record; a "seq" field is checked.
      co.recordDigits = static_cast<int32_t>(layout->width);
      if (auto seq = vorn::layout::sequenceField(*layout))
        co.sequence = vorn::SequenceField{static_cast<int32_t>(seq->offset), static_cast<int32_t>(seq->width)};
    }
    co.progress = [&](const vorn::CollectionResult& p) {
      if (toPipe && readerGone(fd)) {
        if (stopSignal == 0) stopSignal = SIGPIPE;
        stopCollection = true;
      }
      if (showProgress) show(p);
    };
    auto res = vorn::collect(s.line(), r, mode, file, co);
    if (showProgress) {
      show(res);
      std::cerr << "\n";
    }
    using E = vorn::CollectionResult::End;
    std::string ending = endName(res.end);
    if (res.end == E::Done && res.stored == 0) ending = "nothing-to-collect";
    nlohmann::json entry{{"records", res.stored}, {"outcome", ending}};
    if (mode == vorn::CollectionMode::Keeping && res.restores > 0) {
      entry["reread"] = res.reread;
      entry["restores"] = res.restores;
    }
    if (!res.possibleLosses.empty()) {
      nlohmann::json losses = nlohmann::json::array();
      for (const auto& l : res.possibleLosses) losses.push_back(l.index);
      entry["possible_losses"] = losses;
    }
    if (file.gaps(r) > 0) entry["sequence_gaps"] = file.gaps(r);
    if (!res.rejected.empty()) {
      nlohmann::json rejected = nlohmann::json::array();
      for (const auto& x : res.rejected) rejected.push_back({{"index", x.index}, {"digits", x.digits}});
      entry["rejected"] = rejected;
    }
    if (o.verify) entry["verify_exchanges"] = res.verifyExchanges;
    summary[std::to_string(r)] = entry;
    if (!res.possibleLosses.empty()) {
      std::cerr << "vornctl: clock " << r << ": " << res.possibleLosses.size()
                << " deleting request(s) got no valid reply: the terminal may have removed a record that was not "
                   "received, after record";
      for (const auto& l : res.possibleLosses) std::cerr << " " << l.index;
      std::cerr << " of this run\n";
    }
    switch (res.end) {
      case E::Done:
      case E::Stopped: break;
      case E::NoAnswer: worstCode = worst(worstCode, ExitNoAnswer); break;
      case E::Refused: worstCode = worst(worstCode, ExitRefused); break;
      case E::LineLost: worstCode = worst(worstCode, ExitDevice); break;
      case E::BufferChanged:
      case E::Rejected: worstCode = worst(worstCode, ExitBufferChanged); break;
      case E::SinkFailed: worstCode = worst(worstCode, ExitWrite); break;
    }
    if (res.end != E::Done && res.end != E::Stopped)
      std::cerr << "vornctl: clock " << r << ": " << res.message << " (" << res.stored << " records written)\n";
    for (const auto& x : res.rejected)
      std::cerr << "vornctl: clock " << r << ": a reply not stored (damaged, foreign or a repeat), after record "
                << x.index << " of this run: " << x.digits << "\n";
    if (res.unstored) std::cerr << "vornctl: clock " << r << ": the record not written: " << *res.unstored << "\n";
    if (res.end == E::SinkFailed || res.end == E::LineLost) break;
  }
  // The workbook holds every record read, however the run ended.
  try {
    file.finish();
  } catch (const std::exception& e) {
    std::cerr << "vornctl: " << (o.out.empty() ? std::string("standard output") : o.out) << ": " << e.what() << " ("
              << file.kept() << " records not written"
              << (mode == vorn::CollectionMode::Keeping ? "; they are still in the terminals" : "") << ")\n";
    worstCode = worst(worstCode, ExitWrite);
  }
  if (stopSignal != 0) {
    std::cerr << "vornctl: stopped by SIG" << sigabbrev_np(stopSignal) << "; every record read is written\n";
    worstCode = 128 + stopSignal;
  }
  // The summary goes to standard output under --json, unless its reader is gone.
  if (s.json() && stopSignal != SIGPIPE) std::cout << jsonLine({{"summary", summary}}) << std::endl;
  else if (!s.json())
    for (const auto& [clock, e] : summary.items())
      std::cerr << "clock " << clock << ": " << e["records"].get<uint64_t>() << " records, "
                << e["outcome"].get<std::string>() << "\n";
  return worstCode;
}

}  // namespace

void addCollect(CLI::App* c, Plan& plan, const Globals& g) {
  auto o = std::make_shared<CollectOptions>();
  clocksArgument(c, o->clocks);
  auto del = c->add_flag("--delete", o->remove,
                         "Remove each record from the terminal as it is read. A lost reply then loses the record "
                         "for good (each such exchange is reported); the default keeps the records, saves the "
                         "terminal's pointer and reads again after a lost reply, losing none");
  c->add_flag("--keep", o->keep, "Leave the records in the terminal (the default)")->excludes(del);
  c->add_flag("--online", o->online, "Wait 200 ms for each reply, as the online commands do");
  c->add_flag("--verify", o->verify,
              "Keeping: store a record only once two readings of it agree (the pointer restored between "
              "them), for a line whose damage the 7-bit checksum misses; about twice the exchanges")
      ->excludes(del);
  c->add_option("--checkpoint", o->checkpoint, "Records between two saves of the terminal's pointer, 1 to 10000")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  c->add_option("--retries", o->retries, "Exchanges in a row without an answer before giving up, 1 to 1000")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  auto format = c->add_option("--format", o->format,
                              "table, csv, jsonl or xlsx (what --out gets; standard output "
                              "gets JSON lines under --json). xlsx writes a spreadsheet workbook when the run "
                              "ends, the digits and fields as text cells that keep every leading zero, to a new "
                              "file; not with --delete")
                    ->check(CLI::IsMember({"table", "csv", "jsonl", "xlsx"}))
                    ->capture_default_str();
  c->add_option("--out", o->out, "Append the records to this file");
  c->add_option("--layout", o->layout,
                "Name the record's digit fields, e.g. \"seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1\" "
                "(the simulator's); a date and a time give an ISO 8601 timestamp, a \"seq\" field is watched "
                "for gaps. Default: the raw digits")
      ->check(RecordLayout());
  c->add_option("--status-layout", o->statusLayout,
                "The status reply's fields; a \"left\" field shows the records left in the progress, e.g. "
                "\"flags:2 left:4 pointer:4 clock:12 firmware:4\"")
      ->check(RecordLayout());
  c->callback([&plan, &g, o, format] {
    // Deleting, a record is gone from the terminal once read: it is not
    // held in memory for a file written only at the end.
    if (o->remove && o->format == "xlsx")
      throw Failure{ExitBadArguments,
                    "--format xlsx with --delete: the workbook is written when the run ends, so a failure before "
                    "would lose records deleted; collect with --format jsonl, then vornctl export"};
    if (g.line.json && o->out.empty() && format->count() > 0 && o->format != "jsonl")
      throw Failure{ExitBadArguments,
                    "--format " + o->format + " with --json needs --out FILE: standard output carries JSON"};
    plan.work = [o](Session& s) {
      // vornd collects every terminal of its lines itself, and stores each
      // record once: a second collector would take records from its rounds.
      if (s.remote())
        throw Failure{ExitBadArguments, "collect does not go through " + s.remoteName() +
                                            ", which collects the line itself: read its records from /api/records"};
      return collect(s, *o);
    };
  });
}

}  // namespace vornctl
