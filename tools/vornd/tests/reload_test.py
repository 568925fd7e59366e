#!/usr/bin/env python3
"""vornd reloads its configuration on SIGHUP, in place: a new terminal and a
shorter collection interval take effect; a bad new configuration is refused
with a log line, and the running one goes on. Throughout, the HTTP side
answers and no counter goes back; a line whose settings did not change is
not reopened; the stored statistics go on across reloads and a restart."""

import json, os, resource, signal, sqlite3, subprocess, sys, tempfile, threading, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, start_vornd, stop, http_port

VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 10


def stored(db, terminal):
    if not os.path.exists(db):
        return 0
    try:
        with sqlite3.connect(db, timeout=5) as c:
            return c.execute("SELECT count(*) FROM records WHERE terminal = ?", (terminal,)).fetchone()[0]
    except sqlite3.OperationalError:
        return 0


def stored_stats(db, line, terminal):
    """(exchanges, records) in exchange_stats, or None while there is no row."""
    try:
        with sqlite3.connect(db, timeout=5) as c:
            return c.execute("SELECT exchanges, records FROM exchange_stats WHERE line = ? AND terminal = ?",
                             (line, terminal)).fetchone()
    except sqlite3.OperationalError:
        return None


class Poller(threading.Thread):
    """Asks for /api/terminals over and over while vornd runs: every request
    must be answered, and no terminal's counters may go back."""

    def __init__(self, get):
        super().__init__(daemon=True)
        self.get, self.done, self.polls, self.problems, self.seen = get, threading.Event(), 0, [], {}

    def run(self):
        while not self.done.is_set():
            try:
                for t in self.get("/api/terminals"):
                    key = (t["line"], t["terminal"])
                    now = (t["exchanges"], t["timeouts"], t["errors"])
                    before = self.seen.get(key, (0, 0, 0))
                    if any(n < b for n, b in zip(now, before)):
                        self.problems.append("%s went back from %s to %s" % (key, before, now))
                    self.seen[key] = tuple(max(n, b) for n, b in zip(now, before))
                self.polls += 1
            except Exception as e:  # a refused or failed request
                self.problems.append("poll %d: %r" % (self.polls, e))
            time.sleep(0.05)

    def finish(self):
        self.done.set()
        self.join(timeout=30)
        assert not self.problems, self.problems[:5]
        assert self.polls > 20, self.polls


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-reload-")
    sim = subprocess.Popen([SIM, "--clocks", "1,2", "--records", str(RECORDS)], stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    sim2 = subprocess.Popen([SIM, "--clocks", "3", "--records", str(RECORDS)], stdout=subprocess.PIPE, text=True)
    device2 = sim2.stdout.readline().strip()
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))

    def write(head, terminals, dock=False):
        with open(cfg, "w") as f:
            f.write(head + '[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [%s]\n' % (device, terminals))
            if dock:
                f.write('[[line]]\nname = "dock"\ndevice = "%s"\nterminals = [3]\n' % device2)
            f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)

    def api(path):
        return json.load(urllib.request.urlopen("http://127.0.0.1:%s%s" % (http_port(log), path), timeout=10))

    def exchanges():
        return api("/api/lines")[0]["exchanges"]

    def logged(text):
        return text in open(log).read()

    def times_logged(text):
        return open(log).read().count(text)

    def terminal(line, t):
        return [x for x in api("/api/terminals") if x["line"] == line and x["terminal"] == t][0]

    d = poller = None
    try:
        # One round an hour, terminal 1 only.
        write("collect_interval_s = 3600\n", "1")
        d = start_vornd(VORND, cfg, log)
        wait_for("terminal 1's records", lambda: stored(db, 1) == RECORDS, 60)
        wait_for("the first round's end", lambda: logged("1: %d record(s) stored" % RECORDS), 30)
        before = exchanges()
        poller = Poller(api)
        poller.start()
        time.sleep(3)  # no second round within the hour
        assert exchanges() == before, "a round ran before its interval"
        assert stored(db, 2) == 0
        wait_for("the first round's statistics", lambda: stored_stats(db, "hall", 1), 30)
        shown_before = terminal("hall", 1)["exchanges"]
        store_opened = times_logged("line(s) into " + db)

        # A new terminal and a round every second.
        write("collect_interval_s = 1\n", "1, 2")
        d.send_signal(signal.SIGHUP)
        wait_for("terminal 2's records", lambda: stored(db, 2) == RECORDS, 60)
        assert [t["terminal"] for t in api("/api/terminals")] == [1, 2]
        # The store's statistics go on from where they were, not from zero.
        wait_for("the first statistics since the reload", lambda: stored_stats(db, "hall", 2), 30)
        assert stored_stats(db, "hall", 1)[0] >= shown_before, (stored_stats(db, "hall", 1), shown_before)
        seen = exchanges()
        wait_for("rounds every second", lambda: exchanges() >= seen + 4, 30)

        # A bad configuration: refused, with the reason; the running one goes on.
        write("collect_interval_s = 0\n", "1, 2, 3")
        d.send_signal(signal.SIGHUP)
        wait_for("the refusal in the log", lambda: logged(
            "reload refused, keeping the running configuration: collect_interval_s: must be between"), 30)
        assert d.poll() is None, "vornd exited on a bad configuration"
        assert [t["terminal"] for t in api("/api/terminals")] == [1, 2]
        seen = exchanges()
        wait_for("rounds still every second", lambda: exchanges() >= seen + 4, 30)
        with sqlite3.connect(db) as c:
            total, distinct = c.execute("SELECT count(*), count(DISTINCT terminal || digits) FROM records").fetchone()
        assert total == distinct == 2 * RECORDS, (total, distinct)

        # A new line, nothing else changed: the hall line is not reopened.
        opened = times_logged("line hall: open on")
        write("collect_interval_s = 1\n", "1, 2", dock=True)
        d.send_signal(signal.SIGHUP)
        wait_for("the new line's records", lambda: stored(db, 3) == RECORDS, 60)
        seen = exchanges()
        wait_for("hall still collecting", lambda: exchanges() >= seen + 4, 30)
        assert times_logged("line hall: open on") == opened, "the unchanged line was reopened"
        # [database] and [http] never changed: neither was reopened.
        assert times_logged("line(s) into " + db) == store_opened, "the store was reopened"
        assert times_logged("http on") == 1 and not logged("http restarted"), "the HTTP side was restarted"
        poller.finish()
        poller = None

        # A new time zone: the zone is the process's own, read by every
        # thread that turns a time into local time, so it changes only with
        # every line and the HTTP side stopped.
        write('collect_interval_s = 1\n[clock]\ntime_zone = "UTC"\n', "1, 2", dock=True)
        d.send_signal(signal.SIGHUP)
        wait_for("the reload with the new zone", lambda: logged("(re)started, 0 unchanged, http restarted"), 30)
        wait_for("the HTTP side back", lambda: times_logged("http on") == 2, 30)
        seen = exchanges()
        wait_for("hall collecting in the new zone", lambda: exchanges() >= seen + 4, 30)

        # Stopped and started again: the counters go on from the stored ones.
        stop(d)
        d = None
        kept = stored_stats(db, "hall", 1)
        kept_records = kept[1] + stored_stats(db, "hall", 2)[1]
        assert kept_records >= 2 * RECORDS, kept_records
        ports = times_logged("http on")
        d = start_vornd(VORND, cfg, log)
        wait_for("the new process's http", lambda: times_logged("http on") > ports, 30)
        assert terminal("hall", 1)["exchanges"] >= kept[0], (terminal("hall", 1), kept)
        hall = [l for l in api("/api/lines") if l["name"] == "hall"][0]
        assert hall["records"] >= kept_records, (hall, kept_records)
        stop(d)
        d = None
        print("ok: a new terminal and a 1 s interval after SIGHUP; a bad configuration refused and the old one kept; "
              "http answered and counters rose throughout; an unchanged line kept open; statistics kept")
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        if poller:
            poller.done.set()
        for p in ([d] if d else []) + [sim, sim2]:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)


def descriptor_bound():
    """A reload adding lines past what the descriptor limit leaves beside the
    HTTP side's connections is refused with the reason; the running
    configuration goes on, HTTP answering."""
    tmp = tempfile.mkdtemp(prefix="vornd-reload-fds-")
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))

    def write(lines):
        with open(cfg, "w") as f:
            for i in range(lines):  # devices not plugged in: retried, only a note
                f.write('[[line]]\nname = "l%d"\ndevice = "%s"\nterminals = [1]\n' % (i, os.path.join(tmp, "tty%d" % i)))
            f.write('[database]\npath = "%s"\n[http]\nport = 0\nmax_connections = 64\n' % db)

    # 64 connections, 64 kept back and 8 a line: 1 line fits in 200, 10 do not.
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))
    write(1)
    f = open(log, "a")
    d = subprocess.Popen([VORND, "--config", cfg], stderr=f, stdout=f, preexec_fn=limit)
    try:
        wait_for("http", lambda: "http on" in open(log).read(), 30)
        write(10)
        d.send_signal(signal.SIGHUP)
        wait_for("the refusal", lambda: "reload refused" in open(log).read(), 30)
        text = open(log).read()
        assert "10 line(s) needs 208 descriptors, and the limit is 200" in text, text
        assert d.poll() is None, "vornd exited"
        lines = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/lines" % http_port(log), timeout=10))
        assert [l["name"] for l in lines] == ["l0"], lines
        stop(d)
        d = None
        print("ok: a reload past the descriptor limit refused, the running configuration kept")
    except Exception:
        sys.stderr.write(open(log).read())
        raise
    finally:
        if d and d.poll() is None:
            d.send_signal(signal.SIGTERM)
            d.wait(timeout=30)


if __name__ == "__main__":
    main()
    descriptor_bound()
