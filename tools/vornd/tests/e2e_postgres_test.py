#!/usr/bin/env python3
"""vornd into a real PostgreSQL: a throwaway server (Debian's postgresql
package, run as an unprivileged user in a temporary directory, on a unix
socket only), two simulator processes with faults on. The server is stopped
mid-run; while it is away vornd itself is stopped and started again; then the
server comes back. Afterwards PostgreSQL holds exactly the terminals' records,
in order, none twice, and the spool is empty.

Exit status 77 (skipped) only when the postgresql package is not installed."""

import glob, json, os, pwd, re, shutil, signal, sqlite3, subprocess, sys, tempfile, time, urllib.error, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import kill_all, wait_for, start_vornd as _start_vornd, stop, start_sims, check_decoded, http_port, SIM_LAYOUT


VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 60
PORT = "5433"  # names the socket file only: the server listens on no TCP port


def start_vornd(cfg, log):
    return _start_vornd(VORND, cfg, log)


class Postgres:
    def __init__(self, bindir, root):
        self.bindir, self.proc = bindir, None
        self.dir = os.path.join(root, "pg")
        self.data, self.sock = os.path.join(self.dir, "data"), os.path.join(self.dir, "sock")
        os.mkdir(self.dir, 0o755)
        os.mkdir(self.sock, 0o755)
        self.prefix = []
        if os.getuid() == 0:
            # The server refuses to run as root.
            nobody = pwd.getpwnam("nobody")
            for d in (self.dir, self.sock):
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
            self.prefix = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups", "--"]
        subprocess.run(self.prefix + [os.path.join(bindir, "initdb"), "-D", self.data, "-U", "vorn", "--auth=trust",
                                      "-E", "UTF8", "--no-sync"], check=True, stdout=subprocess.DEVNULL, cwd=self.dir)
        self.conninfo = "host=%s port=%s user=vorn dbname=postgres" % (self.sock, PORT)

    def start(self):
        # In a session of its own, apart from the test's.
        log = open(os.path.join(self.dir, "server.log"), "a")
        self.proc = subprocess.Popen(self.prefix + [os.path.join(self.bindir, "postgres"), "-D", self.data, "-p", PORT,
                                                    "-k", self.sock, "-c", "listen_addresses="],
                                     stdout=log, stderr=log, cwd=self.dir, start_new_session=True)
        wait_for("the PostgreSQL server", lambda: self.query("SELECT 1") == "1", 60)

    def stop(self):
        # SIGINT: fast shutdown, sessions are cut off.
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)
        self.proc = None

    def query(self, sql):
        """The result as text, or None while the server does not answer."""
        r = subprocess.run([os.path.join(self.bindir, "psql"), "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", self.conninfo,
                            "-c", sql], capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else None

    def count(self):
        v = self.query("SELECT count(*) FROM records")
        return int(v) if v else 0


def spooled(path):
    if not os.path.exists(path):
        return 0
    try:
        with sqlite3.connect(path, timeout=5) as c:
            return c.execute("SELECT count(*) FROM spool").fetchone()[0]
    except sqlite3.OperationalError:
        return 0


def outage(bins):
    tmp = tempfile.mkdtemp(prefix="vornd-pg-")
    os.chmod(tmp, 0o755)  # the server's user reaches its directory inside
    pg = Postgres(os.path.dirname(bins[-1]), tmp)
    sims, paths, states = [], [], []
    d = None
    log = os.path.join(tmp, "vornd.log")
    ok = False
    try:
        pg.start()
        sims, paths, states = start_sims(SIM, tmp, (5, 6), RECORDS)
        spool = os.path.join(tmp, "spool.db")
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("collect_interval_s = 1\nstatus_interval_s = 1\nsilent_after_s = 30\n")
            for i, path in enumerate(paths):
                # Terminal 5 is on no simulator: silent. line0's records are
                # decoded, through the spool as well.
                f.write('[[line]]\nname = "line%d"\ndevice = "%s"\nterminals = [1, 2%s]\n' % (i, path, ", 5" if i == 0 else ""))
                if i == 0:
                    f.write('layout = "%s"\n' % SIM_LAYOUT)
            f.write('[database]\nkind = "postgres"\nconninfo = "%s"\nspool = "%s"\n[http]\nport = 0\n' % (pg.conninfo, spool))

        d = start_vornd(cfg, log)
        wait_for("some records in PostgreSQL", lambda: pg.count() >= 20, 120)
        pg.stop()
        wait_for("records in the spool", lambda: spooled(spool) >= 10, 120)
        # The outage on the API: records are 503 with a reason and a time to
        # come back; terminals, lines and metrics come from memory.
        base = "http://127.0.0.1:%s" % http_port(log)
        try:
            urllib.request.urlopen(base + "/api/records", timeout=10)
            raise AssertionError("/api/records answered during the outage")
        except urllib.error.HTTPError as e:
            body = json.loads(e.read())
            assert e.code == 503 and e.headers["Retry-After"] == "10", (e.code, e.headers)
            assert body["error"].startswith("the database is unreachable"), body
        terms = json.load(urllib.request.urlopen(base + "/api/terminals", timeout=10))
        assert len(terms) == 5 and all(t["records_today"] is None and "database_error" in t for t in terms), terms
        assert any(t["last_status"] and not t["silent"] for t in terms), terms
        lines = json.load(urllib.request.urlopen(base + "/api/lines", timeout=10))
        assert [l["name"] for l in lines] == ["line0", "line1"] and all(l["up"] for l in lines), lines
        assert "vornd_records_total{line=\"line0\"}" in urllib.request.urlopen(base + "/metrics", timeout=10).read().decode()
        summary = json.load(urllib.request.urlopen(base + "/api/summary", timeout=10))
        assert summary["database_error"].startswith("postgres: unreachable"), summary["database_error"]
        assert summary["latest"] is None and summary["per_hour"] is None, summary
        assert len(summary["terminals"]) == 5 and all(t["records_today"] is None for t in summary["terminals"])
        # vornd stopped and started while the server is away: the spool
        # outlives it, and it starts without the server; the counters go on
        # from the ones the spool kept.
        shown = {(t["line"], t["terminal"]): t["exchanges"] for t in terms}
        stop(d)
        before_restart = spooled(spool)
        assert before_restart >= 10, before_restart
        ports = open(log).read().count("http on")
        d = start_vornd(cfg, log)
        wait_for("the new process's http", lambda: open(log).read().count("http on") > ports, 60)
        terms = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/terminals" % http_port(log), timeout=10))
        for t in terms:
            before = shown[(t["line"], t["terminal"])]
            assert t["exchanges"] >= before, "%s terminal %d: %d exchanges at the start, %d before the restart" % (
                t["line"], t["terminal"], t["exchanges"], before)
        wait_for("more records in the spool after the restart", lambda: spooled(spool) > before_restart, 120)
        pg.start()
        wait_for("every record in PostgreSQL and the spool empty",
                 lambda: pg.count() >= 4 * RECORDS and spooled(spool) == 0, 300)
        port = http_port(log)

        def silent():
            terms = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/terminals" % port, timeout=10))
            return {(t["line"], t["terminal"]) for t in terms if t["silent"]} == {("line0", 5)}
        wait_for("only terminal 5 silent", silent, 60)
        api = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/records?line=line1&terminal=2" % port, timeout=10))
        time.sleep(2)  # more rounds: nothing new may appear
        # The summary's day, counted as the records came (spooled ones as
        # they were forwarded), against the records themselves: by punch
        # time, by collection time without one.
        summary = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/summary" % port, timeout=10))
        midnight = time.mktime(time.localtime()[:3] + (0, 0, 0, 0, 0, -1))
        day = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(t))
        rows = pg.query("SELECT line || ':' || terminal || ':' || count(*) FROM records WHERE (punch_at >= '%s' AND "
                        "punch_at < '%s') OR (punch_at IS NULL AND collected_at >= %d) GROUP BY line, terminal"
                        % (day(midnight), day(midnight + 36 * 3600)[:10] + "T00:00:00", midnight * 1000))
        want = {tuple(r.rsplit(":", 1)[0].split(":")): int(r.rsplit(":", 1)[1]) for r in rows.split("\n") if r}
        got = {(t["line"], str(t["terminal"])): t["records_today"] for t in summary["terminals"] if t["records_today"]}
        assert summary["database_error"] is None and got == want, (got, want)
        latest = pg.query("SELECT digits FROM records ORDER BY id DESC LIMIT 20").split("\n")
        assert [r["digits"] for r in summary["latest"]] == latest, summary["latest"]
        # Stored counters never go back, whatever this vornd holds: one that
        # started while the server was away, with a spool that kept no
        # counters, counts from zero.
        high = 10 ** 12
        pg.query("UPDATE exchange_stats SET exchanges = %d WHERE line = 'line1' AND terminal = 1" % high)
        shown_now = lambda: [t for t in json.load(urllib.request.urlopen(
            "http://127.0.0.1:%s/api/terminals" % port, timeout=10)) if t["line"] == "line1" and t["terminal"] == 1][0]
        seen = shown_now()["exchanges"]
        wait_for("more rounds, their statistics stored", lambda: shown_now()["exchanges"] >= seen + 6, 60)
        stored_now = int(pg.query("SELECT exchanges FROM exchange_stats WHERE line = 'line1' AND terminal = 1"))
        assert stored_now == high, "stored exchanges went back from %d to %d" % (high, stored_now)
        stop(d)
        d = None
        for p in sims:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)

        total = int(pg.query("SELECT count(*) FROM records"))
        distinct = int(pg.query("SELECT count(*) FROM (SELECT DISTINCT line, terminal, digits FROM records) d"))
        assert total == distinct == 4 * RECORDS, (total, distinct)
        assert spooled(spool) == 0
        for i, state in enumerate(states):
            sim = json.load(open(state))
            for t in ("1", "2"):
                got = pg.query("SELECT digits FROM records WHERE line = 'line%d' AND terminal = %s ORDER BY id" % (i, t))
                assert got.split("\n") == sim[t]["records"], "line%d terminal %s differs (order or content)" % (i, t)
        assert [r["digits"] for r in api] == json.load(open(states[1]))["2"]["records"], "the API reads PostgreSQL"
        statuses = pg.query("SELECT line || ':' || terminal FROM terminal_status ORDER BY 1").split("\n")
        assert statuses == ["line0:1", "line0:2", "line1:1", "line1:2"], statuses
        sim0 = json.load(open(states[0]))
        for t in (1, 2):
            # punch_at is a timestamp and fields jsonb: read as the ISO text
            # and the JSON the API gives.
            rows = pg.query("SELECT digits, to_char(punch_at, 'YYYY-MM-DD\"T\"HH24:MI:SS'), card, direction, fields, "
                            "decode_error FROM records "
                            "WHERE line = 'line0' AND terminal = %d ORDER BY id" % t)
            check_decoded([tuple(None if v == "" else v for v in r.split("|")) for r in rows.split("\n")],
                          sim0[str(t)]["records"])
        assert pg.query("SELECT count(*) FROM records WHERE line = 'line1' AND "
                        "coalesce(punch_at::text, card, direction, fields::text, decode_error) IS NOT NULL") == "0"
        stats = int(pg.query("SELECT count(*) FROM exchange_stats"))
        assert stats == 5, stats
        for (line, t), before in shown.items():
            now = int(pg.query("SELECT exchanges FROM exchange_stats WHERE line = '%s' AND terminal = %d" % (line, t)))
            assert now >= before, "%s terminal %d: %d stored exchanges, %d before the restart" % (line, t, now, before)
        text = open(log).read()
        assert "records go to the spool" in text and "the spool is forwarded" in text
        print("ok: %d records in PostgreSQL, %d spooled before vornd's restart, none lost, none twice, in order"
              % (total, before_restart))
        ok = True
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all(sims + [d])
        if pg.proc:
            pg.stop()
        if ok:
            shutil.rmtree(tmp, ignore_errors=True)


def refused_inserts(bins):
    """Deleting mode with a server that refuses inserts (a trigger raising
    an error) for a while: the record in flight goes to the spool, nothing
    more is deleted until a probe finds the server taking records again, and
    then every record lands once, in order."""
    tmp = tempfile.mkdtemp(prefix="vornd-pg-refused-")
    os.chmod(tmp, 0o755)
    pg = Postgres(os.path.dirname(bins[-1]), tmp)
    sim, d = None, None
    log = os.path.join(tmp, "vornd.log")
    ok = False
    try:
        pg.start()
        state = os.path.join(tmp, "sim.json")
        sim = subprocess.Popen([SIM, "--clocks", "1", "--records", "60", "--delay", "80", "--state", state],
                               stdout=subprocess.PIPE, text=True)
        device = sim.stdout.readline().strip()
        wait_for("the simulator's first state", lambda: os.path.exists(state), 30)
        held = lambda: json.load(open(state))["1"]["records"]
        records = held()
        spool = os.path.join(tmp, "spool.db")
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write('collect_interval_s = 1\nstatus_interval_s = 3600\ncollection_mode = "deleting"\n')
            f.write('[[line]]\nname = "dock"\ndevice = "%s"\nterminals = [1]\n' % device)
            f.write('[database]\nkind = "postgres"\nconninfo = "%s"\nspool = "%s"\n[http]\nport = 0\n'
                    % (pg.conninfo, spool))
        d = start_vornd(cfg, log)
        wait_for("a few records in PostgreSQL", lambda: pg.count() >= 3, 60)
        assert pg.query("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'no inserts today'; END $$; "
                        "CREATE TRIGGER refuse BEFORE INSERT ON records FOR EACH ROW EXECUTE FUNCTION refuse()") is not None
        text = lambda: open(log).read()
        wait_for("the refusal", lambda: "no inserts today" in text(), 60)
        in_pg = lambda: int(pg.query("SELECT count(*) FROM records"))
        # Each record in PostgreSQL, in the spool or still in the terminal.
        accounted = lambda: in_pg() + spooled(spool) + len(held()) == len(records)
        try:
            wait_for("every record in PostgreSQL, the spool or the terminal", accounted, 30)
        except AssertionError:
            raise AssertionError("records lost: %d in PostgreSQL, %d spooled, %d in the terminal, of %d"
                                 % (in_pg(), spooled(spool), len(held()), len(records)))
        assert spooled(spool) >= 1, "the record in flight went to the spool"
        left = held()
        assert left, "deleting stopped at the refusal"
        wait_for("two failed probes", lambda: text().count("the store still fails") >= 2, 60)
        assert held() == left, "a record was deleted while the server refused inserts"
        # Again, now that the simulator's state file has surely caught up.
        assert accounted(), "records lost: %d in PostgreSQL, %d spooled, %d in the terminal, of %d" \
            % (in_pg(), spooled(spool), len(held()), len(records))
        before = in_pg()
        assert re.search(r"^<4>line dock: terminal 1: record \d+ \(record \d+ of the round\).*kept in the spool",
                         text(), re.M), "the record in flight went to the spool"
        pg.query("DROP TRIGGER refuse ON records")
        wait_for("every record in PostgreSQL and the spool empty",
                 lambda: pg.count() >= len(records) and spooled(spool) == 0 and not held(), 120)
        stop(d)
        d = None
        got = pg.query("SELECT digits FROM records WHERE line = 'dock' AND terminal = 1 ORDER BY id").split("\n")
        assert got == records, "every record once, in order"
        print("ok: %d records, %d of them stored before the refusal, none lost, none twice, in order"
              % (len(got), before))
        ok = True
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all([sim, d])
        if pg.proc:
            pg.stop()
        if ok:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
    if not bins:
        print("SKIPPED: Debian's postgresql package is not installed (no /usr/lib/postgresql/*/bin/postgres); "
              "scripts/install-deps installs it")
        sys.exit(77)
    refused_inserts(bins)
    outage(bins)


if __name__ == "__main__":
    main()
