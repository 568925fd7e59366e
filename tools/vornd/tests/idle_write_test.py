#!/usr/bin/env python3
"""An idle vornd does not write to its store: once every record is collected
and the first rounds have written their statistics, rounds that find nothing
new make no sync and write no byte there (support/sync_shim.c
counts them in vornd). A terminal with new records, and a new status, are
written again: the count can fail.

Each line's simulator serves its terminals over TCP, on a port that stays
the line's; terminal 9 is on no simulator (silent, the same error every
round). The new records come from a simulator started again on the port.

Usage: idle_write_test.py VORND VORN_SIM SYNC_SHIM [LINES TERMINALS]
With LINES and TERMINALS it also says what an idle hour costs at that size,
from the measured window."""

import json, os, socket, sqlite3, struct, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import count, http_port, kill_all, start_vornd, stop, wait_for

VORND, SIM, SHIM = sys.argv[1], sys.argv[2], sys.argv[3]
LINES = int(sys.argv[4]) if len(sys.argv) > 4 else 1
TERMINALS = int(sys.argv[5]) if len(sys.argv) > 5 else 2
RECORDS = 5
# Addresses 1 on, or every one (0 to 32) for 33.
ADDRESSES = list(range(1, TERMINALS + 1)) if TERMINALS < 33 else list(range(33))
SILENT = 9 if TERMINALS < 9 else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(port, records):
    """A simulator of the ADDRESSES on the port; returns once it listens."""
    p = subprocess.Popen([SIM, "--clocks", ",".join(map(str, ADDRESSES)), "--records", str(records), "--delay", "2",
                          "--listen", "tcp:%d" % port], stdout=subprocess.PIPE, text=True)
    url = p.stdout.readline().strip()
    assert url.startswith("tcp://"), url
    return p


class Counts:
    """What the shim counted so far in vornd."""
    NAMES = ("fsync", "fdatasync", "sync_file_range", "writes", "bytes")

    def __init__(self, path):
        with open(path, "rb") as f:
            self.__dict__.update(zip(self.NAMES, struct.unpack("<5Q", f.read(40))))

    def syncs(self):
        return self.fsync + self.fdatasync + self.sync_file_range


def status_digits(db):
    with sqlite3.connect(db, timeout=5) as c:
        return dict(((l, t), d) for l, t, d in c.execute("SELECT line, terminal, digits FROM terminal_status"))


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-idle-")
    store = os.path.join(tmp, "store") + "/"
    os.mkdir(store)
    db, cfg, log, counted = store + "records.db", os.path.join(tmp, "vornd.toml"), os.path.join(tmp, "vornd.log"), \
        os.path.join(tmp, "counts")
    ports = [free_port() for _ in range(LINES)]
    sims = [start_sim(p, RECORDS) for p in ports]
    terminals = ", ".join(map(str, ADDRESSES)) + (", %d" % SILENT if SILENT else "")
    with open(cfg, "w") as f:
        # A status reply carries the terminal's clock, so every one read is
        # new and written: here only the first of each terminal, and those
        # of the restarted simulator.
        f.write("collect_interval_s = 1\nstatus_interval_s = 3600\n")
        for i, port in enumerate(ports):
            f.write('[[line]]\nname = "line%d"\ndevice = "tcp://127.0.0.1:%d"\nterminals = [%s]\n' % (i, port, terminals))
            f.write("reply_timeout_ms = 300\n")  # the silent terminal's rounds short
        f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)
    # A sanitizer build's runtime wants to be first; the shim comes first.
    env = dict(os.environ, LD_PRELOAD=SHIM, COUNT_SYNCS_FILE=counted, COUNT_SYNCS_UNDER=store,
               ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])))
    d = None
    try:
        d = start_vornd(VORND, cfg, log, env=env)
        every = LINES * TERMINALS * RECORDS
        wait_for("every record", lambda: d.poll() is not None or count(db) == every, 300)
        assert d.poll() is None, "vornd exited with status %d:\n%s" % (d.returncode, open(log).read()[-2000:])
        wait_for("the shim's counts", lambda: os.path.exists(counted) and Counts(counted).syncs() > 0, 30)
        port = lambda: http_port(log)

        def terminals_shown():
            return json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/terminals" % port(), timeout=10))

        def rounds():
            """The rounds every line has had: the silent terminal's
            collection fails once a round. Without one, a lower bound: an idle
            round takes at most 5 exchanges of a terminal that answers."""
            if SILENT:
                return min(t["errors"] for t in terminals_shown() if t["terminal"] == SILENT)
            return min(t["exchanges"] for t in terminals_shown()) // 5

        def written_once():
            with sqlite3.connect(db, timeout=5) as c:
                stats = c.execute("SELECT count(*) FROM exchange_stats").fetchone()[0]
            return stats == LINES * (TERMINALS + (1 if SILENT else 0)) and len(status_digits(db)) == LINES * TERMINALS

        # The first rounds write every terminal's first statistics and status.
        wait_for("the first round's statistics and status", written_once, 120)
        settled = rounds() + 2
        wait_for("two more rounds", lambda: rounds() >= settled, 120)
        first, t0, r0 = Counts(counted), time.monotonic(), rounds()
        if SILENT:
            wait_for("ten idle rounds", lambda: rounds() >= r0 + 10, 300)
        else:  # an observation window, for the hour's extrapolation
            wait_for("two idle minutes", lambda: time.monotonic() >= t0 + 120, 180)
        idle = Counts(counted)
        window, idle_rounds = time.monotonic() - t0, rounds() - r0
        print("idle: %.1f s, %s%d rounds of %d line(s) x %d terminal(s): %d syncs, %d bytes to the store" %
              (window, "" if SILENT else "at least ", idle_rounds, LINES, TERMINALS, idle.syncs() - first.syncs(),
               idle.bytes - first.bytes))
        if len(sys.argv) > 4:
            per_hour = 3600 / window
            print("an idle hour, extrapolated from that window: %.0f syncs, %.0f bytes" %
                  ((idle.syncs() - first.syncs()) * per_hour, (idle.bytes - first.bytes) * per_hour))
            print("before the window (start, %d records, first rounds): %d syncs, %d bytes" %
                  (every, first.syncs(), first.bytes))

        assert count(db) == every, "nothing new was meant to come"
        assert idle.syncs() == first.syncs(), "idle rounds synced the store: %d fsync, %d fdatasync, %d sync_file_range" % (
            idle.fsync - first.fsync, idle.fdatasync - first.fdatasync, idle.sync_file_range - first.sync_file_range)
        assert idle.bytes == first.bytes, "idle rounds wrote %d bytes to the store" % (idle.bytes - first.bytes)

        # New records on line0's terminals, and their new status: written.
        statuses = status_digits(db)
        sims[0].terminate()
        sims[0].wait(timeout=30)
        sims[0] = start_sim(ports[0], RECORDS + 2)
        # Its first records are those of the simulator before: two new each.
        wait_for("the new records", lambda: count(db) == every + TERMINALS * 2, 120)
        wait_for("line0's new status", lambda: all(
            status_digits(db).get(("line0", t)) not in (None, statuses[("line0", t)]) for t in ADDRESSES), 60)
        busy = Counts(counted)
        assert busy.syncs() > idle.syncs() and busy.bytes > idle.bytes, (busy.__dict__, idle.__dict__)
        stop(d)
        d = None
        print("ok: no sync and no byte to the store in %d idle rounds; new records and status written (%d syncs)" %
              (idle_rounds, busy.syncs() - idle.syncs()))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all([d] + sims)


if __name__ == "__main__":
    main()
