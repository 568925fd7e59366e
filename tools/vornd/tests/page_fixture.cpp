// The HTTP side over a registry filled by hand with a terminal in each
// state, and a store of decoded punches over the last day: what the page
// test shows in a browser, and its screenshot. Prints the port, serves
// until SIGTERM or SIGINT.
//
// usage: vornd_page_fixture STORE.db

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "decoded.hpp"
#include "http.hpp"

using namespace vornd;

namespace {

// Fills the SQLite file named on the command line with a day of punches decoded through a layout,
// builds the line and terminal views by hand, then serves both through HttpServer until a stop
// signal arrives. All times are offsets from one reading of this clock, so ages stay consistent
// with each other. The stop signals are blocked before the server starts, and the port is printed
// once it has.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives twelve digits in local time, in the order the layout's date and time fields expect: 23
// December 2026, 08:30:15 becomes 231226083015. With the terminating NUL that is 13 of the 16
// bytes.
std::string localDigits(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  tm lt{};
  localtime_r(&t, &lt);
  char b[16];
  std::strftime(b, sizeof b, "%d%m%y%H%M%S", &lt);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STORE.db\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads inherit the mask, so this comes before any are started. Left unblocked, either signal
  // would end the process by default and server.stop() would not run.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const int64_t now = nowMs(), minute = 60000;
  auto storage = openSqlite(argv[1]);
  // The widths add up to 36 digits, and the snprintf below must produce the same: 6 + 12 + 16 + 1
  // and a closing 0 for the skipped field.
  const auto layout = *vorn::layout::parseLayout("seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1");
  // A working day's punches: more in the morning and the evening.
  int seq = 0;
  for (int64_t at = now - 24 * 60 * minute; at < now; at += 7 * minute) {
    const int hourOfDay = static_cast<int>((at / (60 * minute)) % 24);
    // The hour is counted in UTC. Hour 13 leaves 1, below 3, and gives four punches 20 seconds
    // apart; hour 8 gives one.
    const int n = (hourOfDay % 12 < 3) ? 4 : 1;
    for (int i = 0; i < n; ++i) {
      char s[40];
      ++seq;
      std::snprintf(s, sizeof s, "%06d%s%016d%d0", seq, localDigits(at + i * 20000).c_str(), 4100 + seq % 37, seq % 2);
      Record r = rawRecord(seq % 3 ? "hall" : "dock", 1 + seq % 4, s, at + i * 20000 + 40000);
      // Decoding comes before storing, so the stored row carries the decoded fields.
      applyLayout(r, layout);
      storage->store(r);
    }
  }

  Config c;
  c.http.port = 0;
  // These limits divide the terminals below: hall 4, last heard 38 minutes ago, is past 600
  // seconds and dock 4, at 9 minutes, is not; hall 3's backlog of 731 is above 500.
  c.silent_after = std::chrono::seconds(600);
  c.backlog_warning = 500;
  LineView hall, dock, gate;
  hall.name = "hall";
  hall.device = "/dev/ttyUSB0";
  hall.up = true;
  hall.up_since_ms = now - 26 * 60 * minute;
  hall.latency.smoothed = std::chrono::microseconds(18400);
  hall.latency.spread = std::chrono::microseconds(2100);
  hall.latency.samples = 4210;
  hall.latency.replyBoundMs = 62;
  hall.exchanges = 18211;
  hall.timeouts = 41;
  hall.records = 912;
  // Copied before any terminal is added, so dock shares hall's line figures but not its terminals.
  dock = hall;
  dock.name = "dock";
  dock.device = "/dev/ttyUSB1";
  gate.name = "gate";
  gate.device = "/dev/ttyS4";
  gate.up = false;
  gate.up_since_ms = now - 47 * minute;
  gate.error = "cannot open /dev/ttyS4: No such file or directory; next try in 60 s";
  auto add = [&](LineView& l, int n, TerminalActivity a, int64_t contactAgo, int64_t backlog, std::string reason,
                 int64_t sinceAgo) {
    TerminalView& t = l.terminals[n];
    t.activity = a;
    t.activity_since_ms = now - sinceAgo;
    t.reason = std::move(reason);
    // A negative age stands for no contact and is stored as 0; subtracting it would put the
    // contact in the future.
    t.stats.last_contact_ms = contactAgo < 0 ? 0 : now - contactAgo;
    t.stats.exchanges = 3000 + static_cast<uint64_t>(n) * 17;
    t.backlog = backlog;
    t.backlog_ms = now - 3 * minute;
  };
  add(hall, 1, TerminalActivity::Answering, 20000, 2, "", 26 * 60 * minute);
  add(hall, 2, TerminalActivity::Collecting, 1000, 38, "", 4000);
  add(hall, 3, TerminalActivity::Answering, 25000, 731, "", 26 * 60 * minute);
  add(hall, 4, TerminalActivity::Answering, 38 * minute, 12, "", 26 * 60 * minute);
  add(dock, 1, TerminalActivity::Failing, 14 * minute, 40, "no reply within 62 ms, 5 times in a row", 14 * minute);
  add(dock, 2, TerminalActivity::Absent, -1, -1, "no reply since the line came up", 26 * 60 * minute);
  add(dock, 3, TerminalActivity::Answering, 8000, 0, "", 26 * 60 * minute);
  add(dock, 4, TerminalActivity::Waiting, 9 * minute, -1, "", 20000);
  dock.terminals[1].stats.timeouts = 41;
  dock.terminals[1].stats.last_error = "no reply within 62 ms";
  gate.terminals[1].stats.last_contact_ms = now - 48 * minute;
  Registry registry;
  // The braces copy the views, so all edits to them have to come before this.
  registry.reset({hall, dock, gate});

  HttpServer server(c, *storage, registry);
  std::printf("%d\n", server.start());
  // Output to a pipe is buffered, and the process now blocks; without the flush a reader would
  // wait for the port.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}
