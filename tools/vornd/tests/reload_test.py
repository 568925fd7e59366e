#!/usr/bin/env python3
"""vornd reloads its configuration on SIGHUP: a new terminal and a shorter
collection interval take effect; a bad new configuration is refused with a
log line, and the running one goes on."""

import json, os, signal, sqlite3, subprocess, sys, tempfile, time, urllib.request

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


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-reload-")
    sim = subprocess.Popen([SIM, "--clocks", "1,2", "--records", str(RECORDS)], stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))

    def write(head, terminals):
        with open(cfg, "w") as f:
            f.write(head + '[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [%s]\n[database]\npath = "%s"\n'
                    '[http]\nport = 0\n' % (device, terminals, db))

    def api(path):
        return json.load(urllib.request.urlopen("http://127.0.0.1:%s%s" % (http_port(log), path), timeout=10))

    def exchanges():
        return api("/api/lines")[0]["exchanges"]

    def logged(text):
        return text in open(log).read()

    d = None
    try:
        # One round an hour, terminal 1 only.
        write("collect_interval_s = 3600\n", "1")
        d = start_vornd(VORND, cfg, log)
        wait_for("terminal 1's records", lambda: stored(db, 1) == RECORDS, 60)
        wait_for("the first round's end", lambda: logged("1: %d record(s) stored" % RECORDS), 30)
        before = exchanges()
        time.sleep(3)  # no second round within the hour
        assert exchanges() == before, "a round ran before its interval"
        assert stored(db, 2) == 0

        # A new terminal and a round every second.
        write("collect_interval_s = 1\n", "1, 2")
        d.send_signal(signal.SIGHUP)
        wait_for("terminal 2's records", lambda: stored(db, 2) == RECORDS, 60)
        assert [t["terminal"] for t in api("/api/terminals")] == [1, 2]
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
        stop(d)
        d = None
        print("ok: a new terminal and a 1 s interval after SIGHUP; a bad configuration refused and the old one kept")
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        for p in ([d] if d else []) + [sim]:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)


if __name__ == "__main__":
    main()
