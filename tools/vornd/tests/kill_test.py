#!/usr/bin/env python3
"""vornd killed with SIGKILL at random moments of checkpointed collections from
two simulator processes, and started again, until the terminals are drained:
the database holds exactly the terminals' records, each once, in order.

The seed is printed on failure; VORN_KILL_SEED=N replays a run."""

import json, os, random, signal, sqlite3, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import kill_all, wait_for, count, start_paced_sims, start_vornd, stop

VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 150         # per terminal; two terminals on each of two lines
MAX_KILLS = 40


def main():
    seed = int(os.environ.get("VORN_KILL_SEED", random.SystemRandom().randrange(2**32)))
    rng = random.Random(seed)
    tmp = tempfile.mkdtemp(prefix="vornd-kill-")
    sims = []
    log = os.path.join(tmp, "vornd.log")
    d = None
    try:
        sims, paths, states = start_paced_sims(SIM, tmp, 2, RECORDS)
        held = [json.load(open(s)) for s in states]
        db = os.path.join(tmp, "records.db")
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            # A checkpoint every 4 records: kills land between a store and
            # the save after it as often as anywhere else.
            f.write("collect_interval_s = 1\nstatus_interval_s = 60\ncheckpoint_every = 4\n")
            for i, path in enumerate(paths):
                f.write('[[line]]\nname = "line%d"\ndevice = "%s"\nterminals = [1, 2]\n' % (i, path))
            f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)

        total = 4 * RECORDS
        kills = 0
        while kills < MAX_KILLS and count(db) < total:
            d = start_vornd(VORND, cfg, log)
            time.sleep(rng.uniform(0.1, 0.9))
            d.send_signal(signal.SIGKILL)
            d.wait(timeout=30)
            d = None
            kills += 1
        assert kills >= 5, "too few kills to say anything (%d)" % kills
        killed_at = count(db)
        d = start_vornd(VORND, cfg, log)
        try:
            wait_for("every record", lambda: count(db) >= total, 60)
        except AssertionError:
            pass  # the checks below say which are missing
        time.sleep(2.5)  # two more rounds: nothing new may appear
        stop(d)
        d = None
        for p in sims:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
        with sqlite3.connect(db) as c:
            n = c.execute("SELECT count(*) FROM records").fetchone()[0]
            assert n == total, "%d records stored, the terminals have %d" % (n, total)
            for i, state in enumerate(states):
                now = json.load(open(state))
                for t in ("1", "2"):
                    assert now[t]["records"] == held[i][t]["records"], "the records stay in the terminals"
                    got = [r[0] for r in c.execute(
                        "SELECT digits FROM records WHERE line=? AND terminal=? ORDER BY id", ("line%d" % i, int(t)))]
                    want = held[i][t]["records"]
                    missing = [r for r in want if r not in set(got)]
                    assert got == want, "line%d terminal %s: %d stored, %d missing (first %s), order %s" % (
                        i, t, len(got), len(missing), missing[:1], "kept" if not missing and len(got) == len(set(got)) else "?")
        print("ok: %d records after %d kills (%d stored when the kills ended), none lost or twice" % (
            total, kills, killed_at))
    except BaseException:
        sys.stderr.write("VORN_KILL_SEED=%d (files in %s)\n" % (seed, tmp))
        sys.stderr.write(open(log).read()[-20000:] if os.path.exists(log) else "")
        raise
    finally:
        kill_all([d] + sims)


if __name__ == "__main__":
    main()
