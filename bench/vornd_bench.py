#!/usr/bin/env python3
"""vornd's figures, with simulated lines (vorn-sim on pseudo-terminals, paced
at the line's baud rate):

  rate    records stored per second on 4 lines of 8 terminals at 9600 baud,
          against the wire floor of the four lines (every byte of every
          exchange at 10 bits a byte, plus the line's guard times), and
          against four times what one such line gives alone (goal >= 0.97)
  idle    CPU of vornd while every terminal is idle, with the default
          collection and status intervals (goal <= 1 % of a core), and with
          a round every second for comparison
  memory  resident memory of vornd at each quarter of 100,000 records, the
          simulators paced (flat)
  summary the status page's request (/api/summary) with 10k, 100k and 1M
          records held, time and vornd CPU per request, against the page's
          former fetch of every record of the last 24 h; the records punched
          over 400 days, and all within the last day (goal: flat, < 50 ms)

usage: vornd_bench.py VORND VORN_SIM [--only rate,idle,memory,summary] [--records-per-terminal N]
                      [--idle-s S] [--idle-1s-s S] [--memory-records N] [--memory-baud B]
                      [--summary-sizes N,N,...]"""

import argparse, json, os, re, shutil, signal, sqlite3, subprocess, tempfile, time, urllib.request

TERMINALS = 8
CHECKPOINT_EVERY = 64
LINK_TYPE, DTR_TX_MS, DTR_RX_MS = 0, 5, 5  # the bench's lines; guards apply on link type 1 only

# Frames are start, address, function, length, payload, checksum, end: 6
# bytes and the payload. A record's 36 digits travel as 18 BCD bytes, a
# status's 26 as 13.
REQUEST = 6
RECORD_REPLY = 6 + 18
ACK = 6
NOTHING_LEFT = 6
STATUS_REPLY = 6 + 13


def default_interval(name):
    """A default of config.hpp, in seconds (`std::chrono::seconds name{N}`)."""
    here = os.path.dirname(os.path.abspath(__file__))
    text = open(os.path.join(here, "..", "tools", "vornd", "src", "config.hpp")).read()
    return int(re.search(r"seconds %s\{(\d+)\}" % name, text).group(1))


def wire_bytes_per_terminal(records):
    """Bytes on the wire for one terminal's first round of the checkpointed
    collection of `records` records: its status exchange, a checkpoint
    first, a keeping read per record, a checkpoint after every
    CHECKPOINT_EVERY, then the "nothing left" read and the last checkpoint."""
    exchanges = 1 + 1 + records + records // CHECKPOINT_EVERY + 1 + 1
    bytes_ = (REQUEST + STATUS_REPLY) + (REQUEST + ACK) * (2 + records // CHECKPOINT_EVERY) \
        + (REQUEST + RECORD_REPLY) * records + (REQUEST + NOTHING_LEFT)
    return bytes_, exchanges


def floor_rate(baud, records):
    """Records per second one line can carry at best."""
    bytes_, exchanges = wire_bytes_per_terminal(records)
    guards_s = exchanges * (DTR_TX_MS + DTR_RX_MS) / 1000 if LINK_TYPE == 1 else 0
    seconds = bytes_ * 10 / baud + guards_s
    return records / seconds, bytes_ / records


def count(db):
    try:
        with sqlite3.connect(db, timeout=5) as c:
            return c.execute("SELECT count(*) FROM records").fetchone()[0]
    except sqlite3.OperationalError:
        return 0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Run:
    """vornd over `lines` paced simulators, each with 8 terminals of `records`
    records; the intervals are vornd's defaults unless given."""

    def __init__(self, vornd, sim, lines, records, baud=9600, collect_interval_s=None, status_interval_s=None):
        self.tmp = tempfile.mkdtemp(prefix="vornd-bench-")
        self.sims, self.vornd = [], None
        self.db = os.path.join(self.tmp, "records.db")
        cfg = os.path.join(self.tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("checkpoint_every = %d\n" % CHECKPOINT_EVERY)
            if collect_interval_s:
                f.write("collect_interval_s = %d\n" % collect_interval_s)
            if status_interval_s:
                f.write("status_interval_s = %d\n" % status_interval_s)
            for i in range(lines):
                p = subprocess.Popen([sim, "--clocks", "1-%d" % TERMINALS, "--records", str(records), "--baud", str(baud),
                                      "--pace"], stdout=subprocess.PIPE, text=True)
                self.sims.append(p)
                f.write('[[line]]\nname = "l%d"\ndevice = "%s"\nbaud = %d\nlink_type = %d\nterminals = [%s]\n'
                        % (i, p.stdout.readline().strip(), baud, LINK_TYPE,
                           ", ".join(str(t) for t in range(1, TERMINALS + 1))))
            f.write('[database]\npath = "%s"\n[http]\nenabled = false\n' % self.db)
        self.log = open(os.path.join(self.tmp, "vornd.log"), "w")
        self.vornd = subprocess.Popen([vornd, "--config", cfg], stderr=self.log, stdout=self.log)
        self.total = lines * TERMINALS * records

    def wait_all(self, deadline_s, on_poll=None):
        """(seconds from the first record stored to the last, records stored in them)"""
        first = None
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            n = count(self.db)
            if n and first is None:
                first = (time.monotonic(), n)
            if on_poll:
                on_poll(n)
            if n >= self.total:
                return time.monotonic() - first[0], n - first[1]
            time.sleep(0.05)
        raise RuntimeError("timed out: %d of %d records" % (count(self.db), self.total))

    def idle_cpu(self, seconds):
        """% of a core over `seconds`, all records being stored."""
        c0, t0 = cpu_s(self.vornd.pid), time.monotonic()
        time.sleep(seconds)
        return 100 * (cpu_s(self.vornd.pid) - c0) / (time.monotonic() - t0)

    def close(self):
        for p in ([self.vornd] if self.vornd else []) + self.sims:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def fill_store(db, n, span_s, now):
    """n decoded records of 8 terminals on line "l0", punched evenly over
    the `span_s` seconds before `now` and collected 30 s after, in the table
    vornd makes (it adds its indexes when it opens the file)."""
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE records(id INTEGER PRIMARY KEY, line TEXT NOT NULL, terminal INTEGER NOT NULL, "
                  "digits TEXT NOT NULL, collected_at INTEGER NOT NULL, punch_at TEXT, card TEXT, direction TEXT, "
                  "fields TEXT, decode_error TEXT, UNIQUE(line, terminal, digits))")
        c.execute("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1), "
                  "r AS (SELECT i, ?2 - 60 - ?3 + ?3 * (i + 1) / ?1 AS at FROM k) "
                  "INSERT INTO records(line, terminal, digits, collected_at, punch_at, card, direction, fields) "
                  "SELECT 'l0', 1 + i % 8, printf('%06d', i % 1000000) || strftime('%d%m', at, 'unixepoch', 'localtime') || "
                  "substr(strftime('%Y', at, 'unixepoch', 'localtime'), 3) || "
                  "strftime('%H%M%S', at, 'unixepoch', 'localtime') || printf('%016d', i % 500) || (i % 2) || '0', (at + 30) * 1000, "
                  "strftime('%Y-%m-%dT%H:%M:%S', at, 'unixepoch', 'localtime'), printf('%016d', i % 500), "
                  "CAST(i % 2 AS TEXT), '{}' FROM r", (n, now, span_s))


def http_get(url):
    with urllib.request.urlopen(url, timeout=600) as r:
        return r.read()


def per_request(url, pid, n):
    """(ms of wall time, ms of vornd CPU, bytes) per request, over n."""
    http_get(url)
    c0, t0 = cpu_s(pid), time.monotonic()
    size = 0
    for _ in range(n):
        size = len(http_get(url))
    return (time.monotonic() - t0) / n * 1000, (cpu_s(pid) - c0) / n * 1000, size


def summary_figures(vornd, size, span_s):
    """vornd over a store of `size` records on a line that does not open (no
    collection beside the requests): the summary and the former fetch."""
    tmp = tempfile.mkdtemp(prefix="vornd-bench-")
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))
    now = int(time.time())
    fill_store(db, size, span_s, now)
    with open(cfg, "w") as f:
        f.write('[[line]]\nname = "l0"\ndevice = "%s"\nterminals = [1, 2, 3, 4, 5, 6, 7, 8]\n'
                '[database]\npath = "%s"\n[http]\nport = 0\n' % (os.path.join(tmp, "no-device"), db))
    p = subprocess.Popen([vornd, "--config", cfg], stderr=open(log, "w"))
    try:
        end = time.monotonic() + 600
        while not any("http on" in l for l in open(log)):
            if p.poll() is not None or time.monotonic() > end:
                raise RuntimeError("vornd did not serve: " + open(log).read())
            time.sleep(0.05)
        base = "http://127.0.0.1:%s" % [l for l in open(log) if "http on" in l][-1].rsplit(":", 1)[1].strip()
        summary = per_request(base + "/api/summary", p.pid, 20)
        today = sum(t["records_today"] for t in json.loads(http_get(base + "/api/summary"))["terminals"])
        # As the page asked, with the cut it had then made explicit.
        former = base + "/api/records?from=%d&limit=100000" % (now - 86400)
        records = per_request(former, p.pid, 3)
        rows = len(json.loads(http_get(former)))
        return summary, records, today, rows
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vornd")
    ap.add_argument("sim")
    ap.add_argument("--only", default="rate,idle,memory")
    ap.add_argument("--records-per-terminal", type=int, default=100)
    ap.add_argument("--idle-s", type=float, default=310, help="long enough for one status round at the default 300 s")
    ap.add_argument("--idle-1s-s", type=float, default=60)
    ap.add_argument("--memory-records", type=int, default=100000)
    ap.add_argument("--memory-baud", type=int, default=9600)
    ap.add_argument("--summary-sizes", default="10000,100000,1000000")
    a = ap.parse_args()
    only = set(a.only.split(","))
    rows = []

    if "rate" in only:
        rates = {}
        for lines in (1, 4):
            r = Run(a.vornd, a.sim, lines, a.records_per_terminal, collect_interval_s=1, status_interval_s=86400)
            try:
                secs, n = r.wait_all(1800)
                rates[lines] = n / secs
            finally:
                r.close()
        floor1, per_record = floor_rate(9600, a.records_per_terminal)
        rows.append(("wire bytes per record (%d per terminal, checkpoint every %d, status once, guards %s)"
                     % (a.records_per_terminal, CHECKPOINT_EVERY, "%d+%d ms" % (DTR_TX_MS, DTR_RX_MS) if LINK_TYPE == 1 else "none"),
                     "%.2f" % per_record, ""))
        rows.append(("wire floor, records/s, 4 lines at 9600 baud", "%.1f" % (4 * floor1), ""))
        rows.append(("records/s, 1 line x 8 terminals, 9600 baud", "%.1f" % rates[1], ""))
        rows.append(("records/s, 4 lines x 8 terminals, 9600 baud", "%.1f" % rates[4], ""))
        rows.append(("4 lines / wire floor of 4 lines", "%.3f" % (rates[4] / (4 * floor1)), ""))
        rows.append(("4 lines / (4 x 1 line)", "%.3f" % (rates[4] / (4 * rates[1])), ">= 0.97"))

    if "idle" in only:
        for interval, window in ((None, a.idle_s), (1, a.idle_1s_s)):
            r = Run(a.vornd, a.sim, 4, 5, collect_interval_s=interval)
            try:
                r.wait_all(600)
                time.sleep(2)  # the first round's last checkpoints
                idle = r.idle_cpu(window)
            finally:
                r.close()
            label = ("default %d s" % default_interval("collect_interval")) if interval is None else "every 1 s"
            rows.append(("CPU while idle, %% of a core, 4 x 8 terminals, round %s, status every %d s, %.0f s window"
                         % (label, default_interval("status_interval"), window), "%.3f" % idle,
                         "<= 1" if interval is None else ""))

    if "memory" in only:
        per_terminal = -(-a.memory_records // (4 * TERMINALS))
        r = Run(a.vornd, a.sim, 4, per_terminal, baud=a.memory_baud, collect_interval_s=1)
        samples = []
        marks = [r.total * k // 4 for k in (1, 2, 3, 4)]
        started = time.monotonic()

        def sample(n):
            while marks and n >= marks[0]:
                samples.append((marks.pop(0), rss_kib(r.vornd.pid)))
        try:
            r.wait_all(7200, sample)
            sample(r.total)
        finally:
            r.close()
        rows.append(("RSS KiB at " + ", ".join("%dk" % (n // 1000) for n, _ in samples)
                     + " records, paced at %d baud (%.0f s)" % (a.memory_baud, time.monotonic() - started),
                     " ".join(str(k) for _, k in samples), "flat"))

    if "summary" in only:
        for span, label in ((400 * 86400, "punched over 400 days"), (86000, "all punched in the last 24 h")):
            for size in (int(x) for x in a.summary_sizes.split(",")):
                (sw, sc, sb), (rw, rc, rb), today, got = summary_figures(a.vornd, size, span)
                rows.append(("/api/summary, %dk records %s (%d today): wall ms, vornd CPU ms, bytes"
                             % (size // 1000, label, today), "%.1f %.1f %d" % (sw, sc, sb), "< 50 ms, flat"))
                rows.append(("  former fetch /api/records?from=<24 h ago> (%d rows): wall ms, vornd CPU ms, bytes"
                             % got, "%.0f %.0f %d" % (rw, rc, rb), ""))

    w = max(len(x[0]) for x in rows)
    for name, value, goal in rows:
        print("%-*s  %12s  %s" % (w, name, value, goal), flush=True)


if __name__ == "__main__":
    main()
