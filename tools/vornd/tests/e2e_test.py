#!/usr/bin/env python3
"""vornd end to end: two simulator processes on pseudo-terminals, faults on,
vornd stopped and started again mid-run; afterwards the database holds
exactly the terminals' records, in order, none twice."""

import json, os, signal, sqlite3, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, count, start_vornd as _start_vornd, stop


VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 40


def start_vornd(cfg, log):
    return _start_vornd(VORND, cfg, log)


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-e2e-")
    sims, paths, states = [], [], []
    for i, seed in enumerate((3, 4)):
        state = os.path.join(tmp, "sim%d.json" % i)
        # The second line is served over raw TCP, as a serial device server would.
        p = subprocess.Popen([SIM, "--clocks", "1,2", "--records", str(RECORDS), "--delay", "15", "--seed", str(seed),
                              "--drop", "0.05", "--split", "0.1", "--garbage", "0.05", "--stop-mid-frame", "0.03",
                              "--state", state] + (["--listen", "tcp:0"] if i == 1 else []),
                             stdout=subprocess.PIPE, text=True)
        paths.append(p.stdout.readline().strip())
        sims.append(p)
        states.append(state)
    db = os.path.join(tmp, "records.db")
    cfg = os.path.join(tmp, "vornd.toml")
    with open(cfg, "w") as f:
        f.write("collect_interval_s = 1\nstatus_interval_s = 1\nsilent_after_s = 30\n")
        for i, path in enumerate(paths):
            # Terminal 5 is on no simulator: silent.
            f.write('[[line]]\nname = "line%d"\ndevice = "%s"\nterminals = [1, 2%s]\n' % (i, path, ", 5" if i == 0 else ""))
        f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)
    log = os.path.join(tmp, "vornd.log")
    try:
        d = start_vornd(cfg, log)
        mid = wait_for("some records", lambda: count(db) if count(db) >= 20 else 0, 120)
        stop(d)
        stopped_at = count(db)
        assert stopped_at < 4 * RECORDS, "the stop was not mid-run (%d records)" % stopped_at
        d = start_vornd(cfg, log)
        wait_for("every record", lambda: count(db) >= 4 * RECORDS, 300)
        # The silent terminal shows as such on the API.
        port = [l for l in open(log) if "http on" in l][-1].rsplit(":", 1)[1].strip()

        def silent():
            terms = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/terminals" % port, timeout=10))
            return {(t["line"], t["terminal"]) for t in terms if t["silent"]} == {("line0", 5)}
        wait_for("only terminal 5 silent", silent, 60)
        time.sleep(2)  # more rounds: nothing new may appear
        stop(d)
        for p in sims:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
        with sqlite3.connect(db) as c:
            total = c.execute("SELECT count(*) FROM records").fetchone()[0]
            distinct = c.execute("SELECT count(*) FROM (SELECT DISTINCT line, terminal, digits FROM records)").fetchone()[0]
            assert total == distinct == 4 * RECORDS, (total, distinct)
            for i, state in enumerate(states):
                sim = json.load(open(state))
                for t in ("1", "2"):
                    got = [r[0] for r in c.execute("SELECT digits FROM records WHERE line=? AND terminal=? ORDER BY id",
                                                   ("line%d" % i, int(t)))]
                    assert got == sim[t]["records"], "line%d terminal %s differs" % (i, t)
        print("ok: %d records, stopped once at %d, none lost or twice" % (total, stopped_at))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        for p in sims:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
