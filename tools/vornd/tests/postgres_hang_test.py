#!/usr/bin/env python3
"""vornd into a PostgreSQL server that hangs: the server and all its
processes are stopped (SIGSTOP) for 30 s in the middle of a collection from
several simulators. Meanwhile the lines go on collecting into the spool and
the API answers; after SIGCONT every record of every simulator is in the
server exactly once, in order. Then the storage's own tests that need a
server run against the same one (a batch over one statement's parameter
limit among them).

Exit status 77 (skipped) only when the postgresql package is not installed."""

import glob, json, os, shutil, signal, subprocess, sys, tempfile, time, urllib.error, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import kill_all, wait_for, start_vornd, stop, start_sims, http_port
from e2e_postgres_test import Postgres, spooled

VORND, SIM, UNIT = sys.argv[1], sys.argv[2], sys.argv[3]
RECORDS = 1000  # per terminal: enough that the collection outlasts the stop
STOP_S = 30


def get(url, timeout):
    """The answer's status and body; the request fails past `timeout`."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def signal_server(pg, sig):
    """The postmaster, then each of its children (each of them a session of
    its own, so that a process group does not hold them all): stopped first,
    the postmaster forks no new one meanwhile."""
    os.kill(pg.proc.pid, sig)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pg.proc.pid:
            try:
                os.kill(int(entry), sig)
            except ProcessLookupError:
                pass


def hang(pg, tmp):
    sims, d = [], None
    log = os.path.join(tmp, "vornd.log")
    try:
        sims, paths, states = start_sims(SIM, tmp, (11, 12, 13), RECORDS)
        spool = os.path.join(tmp, "spool.db")
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("collect_interval_s = 1\nstatus_interval_s = 1\n")
            for i, path in enumerate(paths):
                f.write('[[line]]\nname = "line%d"\ndevice = "%s"\nterminals = [1, 2]\n' % (i, path))
            f.write('[database]\nkind = "postgres"\nconninfo = "%s"\nspool = "%s"\n[http]\nport = 0\n' % (pg.conninfo, spool))
        d = start_vornd(VORND, cfg, log)
        wait_for("some records in PostgreSQL", lambda: pg.count() >= 100, 120)
        wait_for("vornd's http", lambda: "http on" in open(log).read(), 60)
        base = "http://127.0.0.1:%s" % http_port(log)
        collected = lambda: sum(l["records"] for l in get(base + "/api/lines", 10)[1])

        signal_server(pg, signal.SIGSTOP)
        stopped_at = time.monotonic()
        try:
            # Every answer of /api/terminals within a few seconds, all
            # through the stop; a read of the records fails, and says so,
            # rather than waiting for the server.
            seen = []
            slowest = 0
            while time.monotonic() - stopped_at < STOP_S:
                asked = time.monotonic()
                status, terms = get(base + "/api/terminals", 5)
                slowest = max(slowest, time.monotonic() - asked)
                assert status == 200 and len(terms) == 6, (status, terms)
                seen.append((time.monotonic() - stopped_at, collected(), spooled(spool)))
                time.sleep(1)
            status, body = get(base + "/api/records?line=line0", 30)
            assert status == 503 and body["error"].startswith("the database is unreachable"), (status, body)
            # The lines were held up by the first write that found no answer,
            # for its deadline at most: in the stop's second half, they
            # collect, into the spool.
            half = [s for s in seen if s[0] >= STOP_S / 2]
            assert half[-1][1] > half[0][1], "no record collected while the server was stopped: %s" % seen
            assert half[-1][2] > half[0][2] > 0, "the spool did not grow while the server was stopped: %s" % seen
        finally:
            signal_server(pg, signal.SIGCONT)
        during = seen[-1][2]
        total = 6 * RECORDS
        wait_for("every record in PostgreSQL and the spool empty",
                 lambda: pg.count() >= total and spooled(spool) == 0, 600)
        stop(d)
        d = None
        rows = int(pg.query("SELECT count(*) FROM records"))
        distinct = int(pg.query("SELECT count(*) FROM (SELECT DISTINCT line, terminal, digits FROM records) d"))
        assert rows == distinct == total, (rows, distinct, total)
        for i, state in enumerate(states):
            sim = json.load(open(state))
            for t in ("1", "2"):
                got = pg.query("SELECT digits FROM records WHERE line = 'line%d' AND terminal = %s ORDER BY id" % (i, t))
                assert got.split("\n") == sim[t]["records"], "line%d terminal %s differs (order or content)" % (i, t)
        text = open(log).read()
        assert "no answer within" in text and "the spool is forwarded" in text, "the stop was not seen as one"
        print("ok: %d records, each stored once, in order; during the %d s stop %d collected, %d spooled, "
              "/api/terminals in %.1f s at most" % (total, STOP_S, seen[-1][1] - seen[0][1], during, slowest))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all(sims + [d])


def main():
    bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
    if not bins:
        print("SKIPPED: Debian's postgresql package is not installed (no /usr/lib/postgresql/*/bin/postgres); "
              "scripts/install-deps installs it")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="vornd-pg-hang-")
    os.chmod(tmp, 0o755)  # the server's user reaches its directory inside
    pg = Postgres(os.path.dirname(bins[-1]), tmp)
    ok = False
    try:
        pg.start()
        # The storage's tests that need a server, on a database of their own.
        assert pg.query("CREATE DATABASE unit") is not None
        env = dict(os.environ, VORND_TEST_PG_CONNINFO=pg.conninfo.replace("dbname=postgres", "dbname=unit"))
        subprocess.run([UNIT, "--gtest_filter=PostgresServer.*"], env=env, check=True)
        hang(pg, tmp)
        ok = True
    finally:
        if pg.proc:
            pg.stop()
        if ok:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
