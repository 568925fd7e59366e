#!/usr/bin/env python3
"""vornd's figures, with simulated lines (vorn-sim on pseudo-terminals, each
byte of a reply paced to its due time at the line's baud rate):

  scale   records stored per second at 1, 4, 16 and 64 lines of 8 and of 33
          terminals at 9600 baud, against the wire floor of those lines
          (every byte of every exchange at 10 bits a byte, plus the line's
          guard times) and against N times what one such line gives alone;
          then at 1, 16 and 64 lines of 33 with every fsync and fdatasync of
          vornd delayed by --fsync-delay-ms (support/sync_shim.c), as a slow
          disk. The store is a temporary directory under --tmp-dir (on this
          machine's disk, not tmpfs: its file system is printed)
  faults  4 lines of 8 with 5 % of replies dropped (--drop 0.05), several
          seeds, against the clean wire floor and a clean run, every record
          checked stored
  idle    at 64 lines of 33 terminals, every record stored, the default
          collection and status intervals: vornd's fsyncs and fdatasyncs
          (counted by the same preload, no delay) and bytes written
          (/proc/PID/io write_bytes) over a measured window, extrapolated to
          an hour, and vornd's CPU per line
  memory  resident memory of vornd at each quarter of 100,000 records, the
          simulators paced (flat)
  flood   vornd's resident memory (VmRSS, VmHWM) before and after one
          terminal of a line floods garbage after its replies
  summary the status page's request (/api/summary) with 10k, 100k and 1M
          records held, time and vornd CPU per request, against the page's
          former fetch of every record of the last 24 h; the records punched
          over 400 days, and all within the last day (goal: flat, < 50 ms)

Prints one markdown row per figure (| figure | measured | goal |) and the
time each part took.

  export  collection into a store of 1M records, alone and while a client
          pages through all of them by after= as fast as it can (goal: >=
          0.95 of the rate alone, vornd RSS < 64 MB); a page of 1000 at
          cursors across the store (flat)

usage: vornd_bench.py VORND VORN_SIM [--only scale,faults,idle,flood,memory,summary,export] [--fsync-shim SO]
                      [--records-8 N] [--records-33 N] [--tmp-dir DIR] [--idle-s S] ..."""

import argparse, json, os, re, shutil, signal, sqlite3, struct, subprocess, tempfile, time, urllib.request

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
    text = open(os.path.join(here, "..", "tools", "vornd", "config", "config.hpp")).read()
    return int(re.search(r"seconds %s\{(\d+)\}" % name, text).group(1))


def wire_bytes_per_terminal(records):
    """Bytes on the wire for one terminal's first round of the checkpointed
    collection of `records` records: its status exchange, the pointer
    command that opens the round (a restore, or the save the round before
    left), a keeping read per record, a checkpoint after every
    CHECKPOINT_EVERY, then the "nothing left" read. The save behind the last
    record is the next round's opening command, not this round's."""
    exchanges = 1 + 1 + records + records // CHECKPOINT_EVERY + 1
    bytes_ = (REQUEST + STATUS_REPLY) + (REQUEST + ACK) * (1 + records // CHECKPOINT_EVERY) \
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


def io_write_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def file_system(path):
    """The type of the file system holding `path`, from /proc/mounts."""
    path, best, kind = os.path.realpath(path), "", "?"
    with open("/proc/mounts") as f:
        for line in f:
            _, mount, fstype = line.split()[:3]
            if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best):
                best, kind = mount, fstype
    return kind


class Run:
    """vornd over `lines` paced simulators, each with `terminals` terminals
    (addresses 1 up, then 0) of `records` records; the intervals are
    vornd's defaults unless given. `preload`: (shim, delay in ms) run under
    vornd, counting its flushes in self.flush_counts."""

    TMP_DIR = None

    def __init__(self, vornd, sim, lines, records, baud=9600, collect_interval_s=None, status_interval_s=None,
                 terminals=8, preload=None, sim_args=(), every_sim_args=(), store=None, http=False):
        self.tmp = tempfile.mkdtemp(prefix="vornd-bench-", dir=Run.TMP_DIR)
        self.sims, self.vornd = [], None
        self.db = os.path.join(self.tmp, "records.db")
        self.held = 0  # records in the store before the run (a copy of `store`)
        if store:
            shutil.copyfile(store, self.db)
            self.held = count(self.db)
        cfg = os.path.join(self.tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("checkpoint_every = %d\n" % CHECKPOINT_EVERY)
            if collect_interval_s:
                f.write("collect_interval_s = %d\n" % collect_interval_s)
            if status_interval_s:
                f.write("status_interval_s = %d\n" % status_interval_s)
            addresses = [a % 33 for a in range(1, terminals + 1)]
            clocks = "1-%d" % min(terminals, 32) + (",0" if terminals == 33 else "")
            for i in range(lines):
                p = subprocess.Popen([sim, "--clocks", clocks, "--records", str(records), "--baud", str(baud),
                                      "--pace"] + list(every_sim_args) + list(sim_args if i == 0 else ()), stdout=subprocess.PIPE, text=True)
                self.sims.append(p)
                f.write('[[line]]\nname = "l%d"\ndevice = "%s"\nbaud = %d\nlink_type = %d\nterminals = [%s]\n'
                        % (i, p.stdout.readline().strip(), baud, LINK_TYPE, ", ".join(str(t) for t in addresses)))
            f.write('[database]\npath = "%s"\n' % self.db)
            f.write("[http]\nport = 0\n" if http else "[http]\nenabled = false\n")
        self.log_path = os.path.join(self.tmp, "vornd.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ)
        self.flush_file = None
        if preload:
            shim, delay_ms = preload
            self.flush_file = os.path.join(self.tmp, "flushes")
            env.update(LD_PRELOAD=shim, SYNC_DELAY_US=str(int(delay_ms * 1000)), COUNT_SYNCS_FILE=self.flush_file)
        self.vornd = subprocess.Popen([vornd, "--config", cfg], stderr=self.log, stdout=self.log, env=env)
        self.total = self.held + lines * terminals * records

    def base_url(self, deadline_s=600):
        """http://127.0.0.1:PORT once vornd serves."""
        end = time.monotonic() + deadline_s
        while not any("http on" in l for l in open(self.log_path)):
            if self.vornd.poll() is not None or time.monotonic() > end:
                raise RuntimeError("vornd did not serve: " + open(self.log_path).read())
            time.sleep(0.05)
        return "http://127.0.0.1:%s" % [l for l in open(self.log_path) if "http on" in l][-1].rsplit(":", 1)[1].strip()

    def flush_counts(self):
        """(fsyncs, fdatasyncs) of vornd so far, through the preload."""
        try:
            with open(self.flush_file, "rb") as f:
                data = f.read(16)
            return struct.unpack("QQ", data) if len(data) == 16 else (0, 0)
        except (OSError, TypeError):
            return (0, 0)

    def wait_all(self, deadline_s, on_poll=None, partial=False):
        """(seconds from the first record stored to the last, records stored
        in them); at the deadline, with `partial`, what was stored by then
        and None for complete, else RuntimeError."""
        first = None
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            n = count(self.db)
            if n > self.held and first is None:
                first = (time.monotonic(), n)
            if on_poll:
                on_poll(n)
            if n >= self.total:
                return time.monotonic() - first[0], n - first[1]
            time.sleep(0.05)
        if partial and first:
            return time.monotonic() - first[0], count(self.db) - first[1]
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


def fill_store(db, n, span_s, now, line="l0"):
    """n decoded records of 8 terminals on `line`, punched evenly over
    the `span_s` seconds before `now` and collected 30 s after, in the table
    vornd makes (it adds its indexes when it opens the file)."""
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE records(id INTEGER PRIMARY KEY, line TEXT NOT NULL, terminal INTEGER NOT NULL, "
                  "digits TEXT NOT NULL, collected_at INTEGER NOT NULL, punch_at TEXT, card TEXT, direction TEXT, "
                  "fields TEXT, decode_error TEXT, UNIQUE(line, terminal, digits))")
        c.execute("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?1), "
                  "r AS (SELECT i, ?2 - 60 - ?3 + ?3 * (i + 1) / ?1 AS at FROM k) "
                  "INSERT INTO records(line, terminal, digits, collected_at, punch_at, card, direction, fields) "
                  "SELECT ?4, 1 + i % 8, printf('%06d', i % 1000000) || strftime('%d%m', at, 'unixepoch', 'localtime') || "
                  "substr(strftime('%Y', at, 'unixepoch', 'localtime'), 3) || "
                  "strftime('%H%M%S', at, 'unixepoch', 'localtime') || printf('%016d', i % 500) || (i % 2) || '0', (at + 30) * 1000, "
                  "strftime('%Y-%m-%dT%H:%M:%S', at, 'unixepoch', 'localtime'), printf('%016d', i % 500), "
                  "CAST(i % 2 AS TEXT), '{}' FROM r", (n, now, span_s, line))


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


SCALE_COLUMNS = ("Lines x terminals", "Records a terminal", "Records/s", "/ wire floor (floor, records/s)",
                 "/ N x one line (goal >= 0.97)", "CPU %: vornd / simulators", "Flushes a record")
scale_rows = []


def scale_figures(a, rows):
    """The scale part: records/s at each size against its floor and against
    N x one line, then with the flushes delayed."""
    floor1, per_record = floor_rate(9600, 1)
    rows.append(("wire bytes per record (checkpoint every %d, status once, guards %s), at %d and %d records a terminal"
                 % (CHECKPOINT_EVERY, "%d+%d ms" % (DTR_TX_MS, DTR_RX_MS) if LINK_TYPE == 1 else "none",
                    a.records_8, a.records_33),
                 "%.2f %.2f" % (floor_rate(9600, a.records_8)[1], floor_rate(9600, a.records_33)[1]), ""))
    sizes = [int(x) for x in a.lines.split(",")]
    plans = [(t, n, 0) for t in (8, 33) for n in sizes]
    plans += [(33, n, a.fsync_delay_ms) for n in sizes if n in (1, 16, 64)]
    one = {}
    for terminals, lines, delay in plans:
        records = a.records_8 if terminals == 8 else a.records_33
        started = time.monotonic()
        r = Run(a.vornd, a.sim, lines, records, collect_interval_s=1, status_interval_s=86400, terminals=terminals,
                preload=(a.fsync_shim, delay) if a.fsync_shim else None)
        try:
            t0 = time.monotonic()
            secs, n = r.wait_all(a.run_deadline_s, partial=True)
            wall = time.monotonic() - t0
            stored = count(r.db)
            fsyncs, fdatasyncs = r.flush_counts()
            vornd_cpu = cpu_s(r.vornd.pid)
            sims_cpu = sum(cpu_s(p.pid) for p in r.sims)
        finally:
            r.close()
        rate = n / secs if secs > 0 else 0.0
        floor = lines * floor_rate(9600, records)[0]
        key = (terminals, delay)
        if lines == 1:
            one[key] = rate
        what = "%d x %d terminals, %d records each, 9600 baud%s" % (
            lines, terminals, records, ", every flush +%g ms" % delay if delay else "")
        done = "" if stored >= r.total else " (%d of %d stored in %d s)" % (stored, r.total, a.run_deadline_s)
        versus_one = "%.3f (%d x %.1f)" % (rate / (lines * one[key]), lines, one[key]) if key in one and lines > 1 else ""
        flushes = "%.3f" % ((fsyncs + fdatasyncs) / max(stored, 1)) if a.fsync_shim else ""
        scale_rows.append((
            "%d x %d%s" % (lines, terminals, ", flush +%g ms" % delay if delay else ""), "%d" % records,
            "%.1f%s" % (rate, done), "%.3f (%.1f)" % (rate / floor, floor), versus_one,
            "%.1f / %.1f" % (100 * vornd_cpu / wall, 100 * sims_cpu / wall), flushes))
        print("# %s: %.0f s" % (what, time.monotonic() - started), flush=True)


def idle_figures(a, rows):
    """64 x 33 terminals at the default rounds, all records stored: flushes,
    bytes written and CPU over a window, per hour."""
    lines, terminals = a.idle_lines, 33
    r = Run(a.vornd, a.sim, lines, 2, terminals=terminals, preload=(a.fsync_shim, 0) if a.fsync_shim else None)
    try:
        r.wait_all(a.run_deadline_s)
        time.sleep(2)  # the first round's last checkpoints
        pid = r.vornd.pid
        f0, w0, c0, t0 = r.flush_counts(), io_write_bytes(pid), cpu_s(pid), time.monotonic()
        time.sleep(a.idle_s)
        f1, w1, c1, t1 = r.flush_counts(), io_write_bytes(pid), cpu_s(pid), time.monotonic()
    finally:
        r.close()
    window = t1 - t0
    hour = 3600 / window
    what = "idle, %d x %d terminals, round every %d s, status every %d s, %.0f s window" % (
        lines, terminals, default_interval("collect_interval"), default_interval("status_interval"), window)
    if a.fsync_shim:
        rows.append(("fsyncs + fdatasyncs per hour (the window's counts x %.1f), %s" % (hour, what),
                     "%.0f + %.0f" % ((f1[0] - f0[0]) * hour, (f1[1] - f0[1]) * hour), ""))
    rows.append(("bytes written per hour (/proc write_bytes, the window's x %.1f), %s" % (hour, what),
                 "%.0f" % ((w1 - w0) * hour), ""))
    cpu = 100 * (c1 - c0) / window
    rows.append(("CPU, % of a core: vornd, and per line, " + what, "%.3f %.4f" % (cpu, cpu / lines), "per line <= 0.05"))


def fault_figures(a, rows):
    """4 lines of 8 with --drop 0.05 on every line, several seeds, each run
    divided by the clean wire floor and by a clean run's rate; every record
    must be stored (the store's unique key keeps each once)."""
    lines, terminals, records = 4, 8, a.records_8
    floor = lines * floor_rate(9600, records)[0]
    runs = []
    for seed in [None] + [int(x) for x in a.fault_seeds.split(",")]:
        extra = () if seed is None else ("--drop", "0.05", "--seed", str(seed))
        r = Run(a.vornd, a.sim, lines, records, collect_interval_s=1, status_interval_s=86400, terminals=terminals,
                every_sim_args=extra)
        try:
            secs, n = r.wait_all(a.run_deadline_s, partial=True)
            stored = count(r.db)
        finally:
            r.close()
        runs.append((seed, n / secs if secs > 0 else 0.0, stored, r.total))
    clean = runs[0][1]
    rows.append(("records/s, %d x %d terminals, %d records each, clean / wire floor (%.1f)"
                 % (lines, terminals, records, floor), "%.1f / %.3f" % (clean, clean / floor), ""))
    rows.append(("  with 5 %% of replies dropped, seeds %s: / wire floor, / clean run; stored of %d"
                 % (a.fault_seeds, runs[0][3]),
                 ", ".join("%.3f / %.3f; %d" % (rate / floor, rate / clean, stored) for _, rate, stored, _ in runs[1:]),
                 "all stored"))


def flood_figures(a, rows):
    """vornd's memory while one terminal of a line floods garbage after each
    reply (at full speed); the other lines and terminals collect as usual."""
    mib = a.flood_mib
    r = Run(a.vornd, a.sim, 1, 0, collect_interval_s=1, status_interval_s=1, terminals=8,
            sim_args=("--misbehave", "3=flood", "--flood-bytes", str(1 << 20)))
    try:
        time.sleep(1)
        pid = r.vornd.pid
        sim = r.sims[0].pid

        def status(pid, field):
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(field):
                        return int(line.split()[1])
            return 0
        rss0, hwm0 = status(pid, "VmRSS:"), status(pid, "VmHWM:")
        # The garbage vornd has read: what the simulator has written to the line.
        w0, end = io_wchar(sim), time.monotonic() + a.run_deadline_s
        while io_wchar(sim) - w0 < mib << 20 and time.monotonic() < end:
            time.sleep(0.2)
        sent = (io_wchar(sim) - w0) >> 20
        rss1, hwm1 = status(pid, "VmRSS:"), status(pid, "VmHWM:")
    finally:
        r.close()
    rows.append(("vornd VmRSS / VmHWM KiB before and after %d MiB of garbage from one terminal of 8" % sent,
                 "%d/%d -> %d/%d" % (rss0, hwm0, rss1, hwm1), "flat"))


def rss_hwm_kib(pid):
    """VmHWM: the most resident memory the process has had."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def export_figures(a, rows):
    """Collection (4 lines of 8, paced) into a store already holding
    --export-records records, alone and then while a client pages through
    the whole store by after= as fast as it can, over and over: the rate
    with the client against the rate without, and vornd's resident memory
    meanwhile. Then the time of a page of 1000 at cursors across the store."""
    import threading
    template = os.path.join(tempfile.mkdtemp(prefix="vornd-bench-", dir=Run.TMP_DIR), "held.db")
    fill_store(template, a.export_records, 400 * 86400, int(time.time()), line="held")
    rates, client, rss_alone = [], {}, 0
    try:
        for with_client in (False, True):
            r = Run(a.vornd, a.sim, 4, a.export_per_terminal, collect_interval_s=1, store=template, http=True)
            stop = threading.Event()
            seen = {"pages": 0, "records": 0, "passes": 0, "rss_max": 0}

            def page_through(base):
                while not stop.is_set():
                    after = 0
                    while not stop.is_set():
                        with urllib.request.urlopen("%s/api/records?after=%d&limit=%d" % (base, after, a.export_limit),
                                                    timeout=600) as resp:
                            body = resp.read()
                            last, cut = resp.headers.get("X-Last-Id"), resp.headers.get("X-Truncated") == "true"
                        seen["pages"] += 1
                        seen["records"] += body.count(b'"id":')
                        if last:
                            after = int(last)
                        if not cut:
                            break
                    seen["passes"] += 1

            try:
                base = r.base_url()
                t = None
                if with_client:
                    t = threading.Thread(target=page_through, args=(base,), daemon=True)
                    t.start()

                def sample(_):
                    seen["rss_max"] = max(seen["rss_max"], rss_kib(r.vornd.pid))
                started = time.monotonic()
                secs, n = r.wait_all(a.run_deadline_s * 4, sample)
                rates.append(n / secs)
                if with_client:
                    seen["hwm"] = rss_hwm_kib(r.vornd.pid)
                    seen["secs"] = time.monotonic() - started
                    client = dict(seen)
                    # Pages of 1000 at cursors from the first record to the last.
                    held = r.held
                    times = []
                    for at in (0, held // 4, held // 2, 3 * held // 4, held - 1000):
                        url = "%s/api/records?after=%d&limit=1000" % (base, at)
                        http_get(url)
                        t0 = time.monotonic()
                        for _ in range(5):
                            http_get(url)
                        times.append((at, (time.monotonic() - t0) / 5 * 1000))
                    client["page_ms"] = times
                else:
                    rss_alone = seen["rss_max"]
                stop.set()
                if t:
                    t.join(timeout=600)
            finally:
                stop.set()
                r.close()
    finally:
        shutil.rmtree(os.path.dirname(template), ignore_errors=True)
    rows.append(("Records/s stored, 4 lines of 8 paced, %dk records held: alone / while a client pages through "
                 "them all by after= (limit %d) as fast as it can" % (a.export_records // 1000, a.export_limit),
                 "%.1f / %.1f = %.3f" % (rates[0], rates[1], rates[1] / rates[0]), ">= 0.95"))
    rows.append(("  the client meanwhile: pages, records, full passes over the store, seconds",
                 "%d %d %d %.0f" % (client["pages"], client["records"], client["passes"], client["secs"]), ""))
    rows.append(("vornd RSS KiB while paged through: most sampled (alone: %d), VmHWM" % rss_alone,
                 "%d %d" % (client["rss_max"], client["hwm"]), "< 65536"))
    rows.append(("A page of 1000 by after=: ms at cursor " + ", ".join("%dk" % (at // 1000) for at, _ in client["page_ms"]),
                 " ".join("%.1f" % ms for _, ms in client["page_ms"]), "flat"))


def io_wchar(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vornd")
    ap.add_argument("sim")
    ap.add_argument("--only", default="scale,faults,idle,flood")
    ap.add_argument("--fault-seeds", default="7,8,9")
    ap.add_argument("--lines", default="1,4,16,64", help="line counts of the scale part")
    ap.add_argument("--records-8", type=int, default=40, help="records per terminal, lines of 8")
    ap.add_argument("--records-33", type=int, default=10, help="records per terminal, lines of 33")
    ap.add_argument("--fsync-shim", help="support/sync_shim.c built (libsync_shim.so)")
    ap.add_argument("--fsync-delay-ms", type=float, default=5)
    ap.add_argument("--tmp-dir", help="where the stores go (default: beside VORND, on its disk)")
    ap.add_argument("--run-deadline-s", type=float, default=300)
    ap.add_argument("--idle-lines", type=int, default=64)
    ap.add_argument("--idle-s", type=float, default=310, help="long enough for one status round at the default 300 s")
    ap.add_argument("--flood-mib", type=int, default=64)
    ap.add_argument("--memory-records", type=int, default=100000)
    ap.add_argument("--memory-baud", type=int, default=9600)
    ap.add_argument("--summary-sizes", default="10000,100000,1000000")
    ap.add_argument("--export-records", type=int, default=1000000, help="records held, export part")
    ap.add_argument("--export-per-terminal", type=int, default=60, help="records per terminal collected, export part")
    ap.add_argument("--export-limit", type=int, default=10000, help="the client's page size, export part")
    a = ap.parse_args()
    only = set(a.only.split(","))
    Run.TMP_DIR = a.tmp_dir or os.path.dirname(os.path.abspath(a.vornd))
    os.makedirs(Run.TMP_DIR, exist_ok=True)
    rows = []
    print("# stores under %s (%s)" % (Run.TMP_DIR, file_system(Run.TMP_DIR)), flush=True)
    began = time.monotonic()
    for name, part in (("scale", scale_figures), ("faults", fault_figures), ("idle", idle_figures),
                       ("flood", flood_figures), ("export", export_figures)):
        if name in only:
            started = time.monotonic()
            part(a, rows)
            print("# part %s: %.0f s" % (name, time.monotonic() - started), flush=True)

    if "memory" in only:
        per_terminal = -(-a.memory_records // (4 * 8))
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

    print("# all parts: %.0f s" % (time.monotonic() - began), flush=True)
    if scale_rows:
        print("| %s |\n|%s" % (" | ".join(SCALE_COLUMNS), "---|" * len(SCALE_COLUMNS)))
        for row in scale_rows:
            print("| %s |" % " | ".join(row), flush=True)
        print()
    print("| Figure | Measured | Goal |\n|---|---|---|")
    for name, value, goal in rows:
        print("| %s | %s | %s |" % (name.strip(), value, goal), flush=True)

if __name__ == "__main__":
    main()
