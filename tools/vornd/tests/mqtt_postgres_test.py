#!/usr/bin/env python3
"""vornd publishing to a real mosquitto broker with its records in a real
PostgreSQL (a throwaway server, as e2e_postgres_test.py starts one). The
server is stopped mid-run, so records go to the spool and the publisher's
cursor cannot be read or written; vornd is SIGKILLed and started again
while the server is away, and the broker is stopped and started as well.
When the server is back the spool is forwarded, and the subscriber ends
with every record PostgreSQL holds (at least once, each id, as stored), the
cursor on the server at the last record.

Exit status 77 (skipped) without the postgresql or mosquitto package."""

import glob, json, os, shutil, signal, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import kill_all, start_sims, start_vornd, stop, wait_for
from e2e_postgres_test import Postgres, spooled
from mqtt_test import MOSQUITTO, Broker, Subscriber, free_port, punch_ids

RECORDS = 100  # per terminal; two terminals on each of two lines


def rows(pg):
    """The server's records by id: (line, terminal, digits, collected_ms)."""
    out = {}
    for r in (pg.query("SELECT id, line, terminal, digits, collected_at FROM records") or "").splitlines():
        i, line, terminal, digits, collected = r.split("|")
        out[int(i)] = (line, int(terminal), digits, int(collected))
    return out


def cursor_of(pg):
    v = pg.query("SELECT last_id FROM cursors WHERE name = 'mqtt'")
    return int(v) if v else 0


def main(VORND, SIM):
    bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
    if not bins or not os.access(MOSQUITTO, os.X_OK):
        print("skipped: needs Debian's postgresql package and %s (the mosquitto package)" % MOSQUITTO)
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="vornd-mqtt-pg-")
    os.chmod(tmp, 0o755)  # the server's user reaches its directory inside
    log = os.path.join(tmp, "vornd.log")
    sims, d, broker, pg, subs = [], None, None, None, []
    try:
        pg = Postgres(os.path.dirname(bins[-1]), tmp)
        pg.start()
        broker = Broker(tmp, free_port())
        broker.start()
        sub = Subscriber(broker.port, "vorn-test-punches", "vorn/#", clean=False)
        subs.append(sub)
        assert sub.subscribed.wait(30), "no SUBACK"

        sims, paths, states = start_sims(SIM, tmp, [21, 22], RECORDS)
        wait_for("the simulators' state", lambda: all(os.path.exists(s) for s in states), 30)
        want = {("gate/%d" % i, int(t)): json.load(open(s))[t]["records"] for i, s in enumerate(states)
                for t in ("1", "2")}
        total = sum(len(v) for v in want.values())
        spool = os.path.join(tmp, "spool.db")
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("collect_interval_s = 1\nstatus_interval_s = 60\ncheckpoint_every = 4\n")
            for i, path in enumerate(paths):
                f.write('[[line]]\nname = "gate/%d"\ndevice = "%s"\nterminals = [1, 2]\n' % (i, path))
            f.write('[database]\nkind = "postgres"\nconninfo = "%s"\nspool = "%s"\n[http]\nport = 0\n'
                    % (pg.conninfo, spool))
            f.write('[mqtt]\nhost = "127.0.0.1"\nport = %d\nclient_id = "vornd-test"\nmax_inflight = 8\n'
                    % broker.port)

        d = start_vornd(VORND, cfg, log)
        wait_for("the first records published", lambda: len(punch_ids(sub)) >= 20, 60)
        wait_for("the cursor kept on the server", lambda: cursor_of(pg) > 0, 30)
        pg.stop()
        # Collection goes on into the spool; the publisher waits for the
        # server, which holds both its cursor and the ids.
        wait_for("records in the spool", lambda: spooled(spool) >= 20, 120)
        wait_for("the publisher saying it waits", lambda: "mqtt: the records cannot be read" in open(log).read(), 60)
        d.send_signal(signal.SIGKILL)
        d.wait(timeout=30)
        d = start_vornd(VORND, cfg, log)
        # Started without the server: the cursor cannot be read yet.
        wait_for("the cursor waited for", lambda: "mqtt: the cursor cannot be read" in open(log).read(), 60)
        broker.stop()
        broker.start()
        pg.start()
        wait_for("every record in PostgreSQL and the spool empty",
                 lambda: pg.count() >= total and spooled(spool) == 0, 300)
        stored = rows(pg)
        wait_for("every stored record received", lambda: punch_ids(sub) >= set(stored), 120)
        wait_for("the cursor at the last record", lambda: cursor_of(pg) == max(stored), 30)

        by_terminal = {}
        for i in sorted(stored):
            line, terminal, digits = stored[i][:3]
            by_terminal.setdefault((line, terminal), []).append(digits)
        assert by_terminal == want, "PostgreSQL does not hold the simulators' records"
        messages = [json.loads(m[1]) for m in sub.got() if m[0].endswith("/punch")]
        assert {m["id"] for m in messages} == set(stored), "a message for a record the server does not hold"
        for m in messages:
            assert (m["line"], m["terminal"], m["digits"], m["collected_ms"]) == stored[m["id"]], m
        repeats = len(messages) - len(stored)
        stop(d)
        d = None
        print("ok: %d records from PostgreSQL, each received (%d repeated)" % (total, repeats))
    except BaseException:
        sys.stderr.write("files in %s\n" % tmp)
        sys.stderr.write(open(log).read()[-20000:] if os.path.exists(log) else "")
        raise
    finally:
        for s in subs:
            s.close()
        kill_all([d] + sims + ([broker.p] if broker and broker.p else []))
        if pg and pg.proc:
            pg.stop()
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
