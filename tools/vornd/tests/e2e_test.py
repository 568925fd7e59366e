#!/usr/bin/env python3
"""vornd end to end: two simulator processes on pseudo-terminals, faults on,
vornd stopped and started again mid-run; afterwards the database holds
exactly the terminals' records, in order, none twice."""

import json, os, signal, sqlite3, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import (kill_all, wait_for, count, start_vornd as _start_vornd, stop, start_sims, check_decoded, http_port,
                           SIM_LAYOUT)


VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 40


def start_vornd(cfg, log):
    return _start_vornd(VORND, cfg, log)


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-e2e-")
    # The second line is served over raw TCP, as a serial device server would.
    sims, paths, states = start_sims(SIM, tmp, (3, 4), RECORDS, listen=(1,))
    db = os.path.join(tmp, "records.db")
    cfg = os.path.join(tmp, "vornd.toml")
    with open(cfg, "w") as f:
        f.write("collect_interval_s = 1\nstatus_interval_s = 1\nsilent_after_s = 30\n")
        f.write('[layouts]\npunch = "%s"\n' % SIM_LAYOUT)
        for i, path in enumerate(paths):
            # Terminal 5 is on no simulator: silent.
            f.write('[[line]]\nname = "line%d"\ndevice = "%s"\nterminals = [1, 2%s]\n' % (i, path, ", 5" if i == 0 else ""))
            # line0 decodes its records; on line1 terminal 2's layout does
            # not fit (its records are kept raw with the error noted) and
            # terminal 1 has none.
            f.write('layout = "punch"\n' if i == 0 else 'terminal_layouts = { 2 = "seq:6 card:16" }\n')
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
        port = http_port(log)

        def silent():
            terms = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/terminals" % port, timeout=10))
            return {(t["line"], t["terminal"]) for t in terms if t["silent"]} == {("line0", 5)}
        wait_for("only terminal 5 silent", silent, 60)
        api = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/records?line=line0&terminal=1" % port, timeout=10))
        first = api[0]
        assert first["fields"]["seq"] == first["digits"][:6] and first["card"] == first["digits"][18:34], first
        csv = urllib.request.urlopen("http://127.0.0.1:%s/api/records?line=line1&terminal=2&format=csv" % port,
                                     timeout=10).read().decode().split("\r\n")
        assert csv[0] == "id,line,terminal,digits,collected_ms,punch_at,card,direction,fields,decode_error", csv[0]
        assert csv[1].endswith(',,,,,"the record has 36 digits, the layout 22"'), csv[1]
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
            decoded = "SELECT digits, punch_at, card, direction, fields, decode_error FROM records " \
                      "WHERE line=? AND terminal=? ORDER BY id"
            sim0 = json.load(open(states[0]))
            for t in (1, 2):
                check_decoded(c.execute(decoded, ("line0", t)).fetchall(), sim0[str(t)]["records"])
            for digits, punch_at, card, direction, fields, error in c.execute(decoded, ("line1", 2)):
                assert (punch_at, card, direction, fields) == (None,) * 4, digits
                assert error == "the record has %d digits, the layout 22" % len(digits), error
            assert c.execute("SELECT count(*) FROM records WHERE line='line1' AND terminal=1 AND "
                             "coalesce(punch_at, card, direction, fields, decode_error) IS NULL").fetchone()[0] == RECORDS
            statuses = [r[0] for r in c.execute("SELECT line || ':' || terminal FROM terminal_status ORDER BY 1")]
            assert statuses == ["line0:1", "line0:2", "line1:1", "line1:2"], statuses
        print("ok: %d records, stopped once at %d, none lost or twice" % (total, stopped_at))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all(sims)


if __name__ == "__main__":
    main()
