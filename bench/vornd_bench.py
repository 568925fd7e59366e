#!/usr/bin/env python3
"""vornd's figures, with simulated lines (vorn-sim on pseudo-terminals):

  rate    records stored per second on 4 lines of 8 terminals, paced at
          9600 baud, against four times what one such line gives alone
          (goal >= 0.97)
  idle    CPU of vornd while every terminal is idle (goal <= 1 % of a core)
  memory  resident memory of vornd as 100,000 records are stored (flat);
          the simulators are not paced here, or it takes an hour

usage: vornd_bench.py VORND VORN_SIM [--records-per-terminal N] [--idle-s S] [--memory-records N]"""

import argparse, os, shutil, signal, sqlite3, subprocess, tempfile, time

TERMINALS = 8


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
    """vornd over `lines` simulators, each with 8 terminals of `records` records."""

    def __init__(self, vornd, sim, lines, records, paced, collect_interval_s):
        self.tmp = tempfile.mkdtemp(prefix="vornd-bench-")
        self.sims, self.vornd = [], None
        self.db = os.path.join(self.tmp, "records.db")
        cfg = os.path.join(self.tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("collect_interval_s = %d\nstatus_interval_s = 86400\ncheckpoint_every = 64\n" % collect_interval_s)
            for i in range(lines):
                args = [sim, "--clocks", "1-%d" % TERMINALS, "--records", str(records), "--baud", "9600"]
                if paced:
                    args.append("--pace")
                p = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
                self.sims.append(p)
                f.write('[[line]]\nname = "l%d"\ndevice = "%s"\nterminals = [%s]\n'
                        % (i, p.stdout.readline().strip(), ", ".join(str(t) for t in range(1, TERMINALS + 1))))
            f.write('[database]\npath = "%s"\n[http]\nenabled = false\n' % self.db)
        self.log = open(os.path.join(self.tmp, "vornd.log"), "w")
        self.vornd = subprocess.Popen([vornd, "--config", cfg], stderr=self.log, stdout=self.log)
        self.total = lines * TERMINALS * records

    def wait_all(self, deadline_s, on_poll=None):
        """(seconds from the first record stored to the last, records)"""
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vornd")
    ap.add_argument("sim")
    ap.add_argument("--records-per-terminal", type=int, default=40)
    ap.add_argument("--idle-s", type=float, default=20)
    ap.add_argument("--memory-records", type=int, default=100000)
    a = ap.parse_args()
    rows = []

    rates = {}
    for lines in (1, 4):
        r = Run(a.vornd, a.sim, lines, a.records_per_terminal, paced=True, collect_interval_s=1)
        try:
            secs, n = r.wait_all(1800)
            rates[lines] = n / secs
            if lines == 4:
                # Every terminal is now empty: what vornd costs between rounds.
                time.sleep(2)
                c0, t0 = cpu_s(r.vornd.pid), time.monotonic()
                time.sleep(a.idle_s)
                idle = 100 * (cpu_s(r.vornd.pid) - c0) / (time.monotonic() - t0)
        finally:
            r.close()
    ratio = rates[4] / (4 * rates[1])
    rows.append(("records/s, 1 line x 8 terminals, 9600 baud", "%.1f" % rates[1], ""))
    rows.append(("records/s, 4 lines x 8 terminals, 9600 baud", "%.1f" % rates[4], ""))
    rows.append(("4 lines / (4 x 1 line)", "%.3f" % ratio, ">= 0.97"))
    rows.append(("CPU while idle, %% of a core (round every 1 s, %.0f s)" % a.idle_s, "%.2f" % idle, "<= 1"))

    per_terminal = -(-a.memory_records // (4 * TERMINALS))
    r = Run(a.vornd, a.sim, 4, per_terminal, paced=False, collect_interval_s=1)
    samples = []
    marks = [r.total * k // 4 for k in (1, 2, 3, 4)]

    def sample(n):
        while marks and n >= marks[0]:
            samples.append((marks.pop(0), rss_kib(r.vornd.pid)))
    try:
        r.wait_all(7200, sample)
        sample(r.total)
    finally:
        r.close()
    rows.append(("RSS KiB at " + ", ".join("%dk" % (n // 1000) for n, _ in samples) + " records",
                 " ".join(str(k) for _, k in samples), "flat"))

    w = max(len(x[0]) for x in rows)
    for name, value, goal in rows:
        print("%-*s  %12s  %s" % (w, name, value, goal))


if __name__ == "__main__":
    main()
