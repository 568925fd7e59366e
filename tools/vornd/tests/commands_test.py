#!/usr/bin/env python3
"""Commands through vornd, against simulators: a release while a 10,000-record
collection runs goes out between two of its exchanges and the collection
still stores every record once; bad commands are refused with the library's
message and nothing goes on the wire; writes need the write token and a JSON
body; every command is in the audit, and a card's password is nowhere in
the store or the log."""

import json, os, shutil, signal, sqlite3, subprocess, sys, tempfile, time, urllib.error, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import built_with_tsan, wait_for, count, http_port, start_vornd, stop, kill_all

VORND, SIM = sys.argv[1], sys.argv[2]
# Under ThreadSanitizer a record costs some 30 ms: fewer records. The
# collection's exchanges counted around a command's HTTP round trips grow
# with the machine's load (14 seen on a busy one, where an idle one sees
# 1 or 2): the bound is generous, and the release not waiting for the
# collection to end is checked on its own.
TSAN = built_with_tsan(VORND)
BIG_RECORDS = 2000 if TSAN else 10000
ROUND_TRIP_EXCHANGES = 120 if TSAN else 40
READ, WRITE = "read-token-0123456789", "write-token-9876543210"
PASSWORD = "739146"  # a card password that must never be stored or logged
CARD = "0000000000004242"


def request(port, method, path, body=None, token=WRITE, content_type="application/json"):
    """(status, parsed JSON body, headers)."""
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=data, method=method)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    if data is not None and content_type:
        req.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(req, timeout=90) as r:
            return r.status, json.loads(r.read() or b"null"), r.headers
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null"), e.headers


def sim_state(path):
    with open(path) as f:
        return json.load(f)


def write_config(tmp, devices, db, write_token=True):
    cfg = os.path.join(tmp, "vornd.toml")
    with open(cfg, "w") as f:
        f.write("collect_interval_s = 1\nstatus_interval_s = 600\n")
        for name, device, terminals in devices:
            f.write('[[line]]\nname = "%s"\ndevice = "%s"\nterminals = %s\n' % (name, device, terminals))
        f.write('[database]\npath = "%s"\n[http]\nport = 0\ntoken = "%s"\n' % (db, READ))
        if write_token:
            f.write('write_token = "%s"\n' % WRITE)
    os.chmod(cfg, 0o600)
    return cfg


def terminal_exchanges(port, line, terminal):
    _, terms, _ = request(port, "GET", "/api/terminals", token=READ)
    for t in terms:
        if t["line"] == line and t["terminal"] == terminal:
            return t["exchanges"]
    raise AssertionError("no terminal %s/%d in /api/terminals" % (line, terminal))


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-commands-")
    procs = []
    try:
        # "big": one terminal with 10,000 records; "small": terminals 1 and 2,
        # nothing to collect.
        big_state, small_state = os.path.join(tmp, "big.json"), os.path.join(tmp, "small.json")
        big = subprocess.Popen([SIM, "--clocks", "1", "--records", str(BIG_RECORDS), "--delay", "2", "--state", big_state],
                               stdout=subprocess.PIPE, text=True)
        procs.append(big)
        small = subprocess.Popen([SIM, "--clocks", "1,2", "--records", "0", "--delay", "2", "--state", small_state],
                                 stdout=subprocess.PIPE, text=True)
        procs.append(small)
        big_dev, small_dev = big.stdout.readline().strip(), small.stdout.readline().strip()
        wait_for("the simulators' state", lambda: os.path.exists(big_state) and os.path.exists(small_state), 30)
        expected = sim_state(big_state)["1"]["records"]
        db, log = os.path.join(tmp, "vornd.db"), os.path.join(tmp, "vornd.log")
        gone = os.path.join(tmp, "no-such-device")
        cfg = write_config(tmp, [("big", big_dev, "[1]"), ("small", small_dev, "[1, 2]"), ("gone", gone, "[1]")], db)
        vornd = start_vornd(VORND, cfg, log)
        procs.append(vornd)
        wait_for("http", lambda: any("http on" in l for l in open(log)), 30)
        port = http_port(log)

        # A release while the collection runs: between two of its exchanges.
        wait_for("the collection under way", lambda: count(db, "big") >= 300, 60)
        before = terminal_exchanges(port, "big", 1)
        status, job, _ = request(port, "POST", "/api/lines/big/terminals/1/commands",
                                 {"method": "rtEnviaLiberacao", "args": {"TipoLiberacao": 1, "Direcao": 1},
                                  "wait_ms": 30000})
        after = terminal_exchanges(port, "big", 1)
        assert status == 200, (status, job)
        assert job["state"] == "done" and job["outcome"]["result"] == "answered", job
        assert job["outcome"]["report"]["end"] == "reply", job
        stored_then = count(db, "big")
        assert stored_then < len(expected), "the release waited for the collection to end"
        # The collection's own exchanges while the request was served: the
        # one in flight, and those of the HTTP round trips around it.
        assert after - before <= ROUND_TRIP_EXCHANGES, \
            "%d collection exchanges while the release waited" % (after - before)
        rel = wait_for("the release in the simulator", lambda: sim_state(big_state)["1"]["release"], 10)
        assert rel == {"kind": 1, "direction": 1}, rel
        print("release during the collection: %d collection exchanges, %d of %d records stored then"
              % (after - before, stored_then, len(expected)))

        # Refused and badly typed commands: 400, the library's message, no job, nothing sent.
        wait_for("the small line up", lambda: terminal_exchanges(port, "small", 2) > 0, 30)
        cases = [
            ({"method": "rtInsereCartao", "args": {"Cartao": "123", "Senha": PASSWORD}}, "Cartao"),
            ({"method": "rtInsereCartao", "args": {"Cartao": CARD, "Senha": "12a456"}}, "Senha"),
            ({"method": "rtEnviaSinalSonoro", "args": {"SinalSonoro": "loud"}}, "SinalSonoro"),
            ({"method": "rtEnviaSinalSonoro", "args": {"SinalSonoro": 1, "Volume": 3}}, "Volume"),
            ({"method": "rtAbrePortas", "args": {}}, "no such command"),
            ({"method": "baColetaEliminando", "args": {}}, "collector"),
            ({"method": "rtEnviaSinalSonoro", "args": {"SinalSonoro": 1}, "wait_ms": 600000}, "wait_ms"),
        ]
        for body, part in cases:
            status, answer, _ = request(port, "POST", "/api/lines/small/terminals/2/commands", body)
            assert status == 400 and part in answer["error"], (body, status, answer)
        status, answer, _ = request(port, "POST", "/api/lines/small/commands",
                                    {"method": "rtEnviaMsg", "args": {"msgDisplay": "ok"}, "terminals": [1, 7]})
        assert status == 404 and "7" in answer["error"], (status, answer)
        # One bad request in a list: none of them goes.
        status, answer, _ = request(port, "POST", "/api/lines/small/commands",
                                    {"method": "rtEnviaMsg", "args": {"msgDisplay": "\u0100 not latin-1"},
                                     "terminals": [1, 2]})
        assert status == 400 and answer.get("number") == 5, (status, answer)
        small_now = sim_state(small_state)
        assert small_now["1"]["cards"] == [] and small_now["2"]["cards"] == [], small_now
        assert "\u0100" not in small_now["1"]["display"] and "not latin" not in small_now["2"]["display"]

        # Writes without the write token, with the read one, as a form post; writes off.
        body = {"method": "rtEnviaSinalSonoro", "args": {"SinalSonoro": 1}}
        path = "/api/lines/small/terminals/1/commands"
        assert request(port, "POST", path, body, token=None)[0] == 401
        assert request(port, "POST", path, body, token="guess")[0] == 401
        status, answer, _ = request(port, "POST", path, body, token=READ)
        assert status == 403 and "read token" in answer["error"], (status, answer)
        status, answer, _ = request(port, "POST", path, b"method=rtEnviaSinalSonoro&SinalSonoro=1",
                                    content_type="application/x-www-form-urlencoded")
        assert status == 415, (status, answer)
        assert request(port, "POST", path, b'{"method": "rtEnviaSinalSonoro"}', content_type="text/plain")[0] == 415
        assert request(port, "POST", path, body, content_type=None)[0] == 415

        # A line that is down: the command ends "failed" with the reason, never sent.
        status, answer, _ = request(port, "POST", "/api/lines/gone/terminals/1/commands", body)
        assert status == 200 and answer["outcome"]["result"] == "failed", (status, answer)
        assert "down" in answer["outcome"]["message"] and "not sent" in answer["outcome"]["message"], answer

        # A card with its password to both terminals, one call.
        status, answer, _ = request(port, "POST", "/api/lines/small/commands",
                                    {"method": "rtInsereCartao", "args": {"Cartao": CARD, "Senha": PASSWORD},
                                     "terminals": [1, 2]})
        assert status == 200, (status, answer)
        assert [j["outcome"]["result"] for j in answer["jobs"]] == ["answered", "answered"], answer
        assert all(j["args"]["Senha"] == "***" for j in answer["jobs"]), answer
        wait_for("the card in both terminals",
                 lambda: all(CARD in sim_state(small_state)[t]["cards"] for t in ("1", "2")), 10)
        # A job read later; wait_ms 0 answers 202 when it has not ended yet.
        status, answer, headers = request(port, "POST", "/api/lines/small/terminals/2/commands",
                                          {"method": "baSolicitaStatus", "wait_ms": 0})
        assert status in (200, 202), (status, answer)
        job_id = answer["id"]
        done = wait_for("the status job done", lambda: (lambda r: r[1] if r[1]["state"] == "done" else None)(
            request(port, "GET", "/api/jobs/%d" % job_id, token=READ)), 30)
        assert done["outcome"]["result"] == "answered" and done["outcome"]["value"], done
        assert request(port, "GET", "/api/jobs/999999", token=READ)[0] == 404

        # The audit: every command that was queued, in order, no password.
        def audit_rows():
            return request(port, "GET", "/api/audit?after=0&limit=100", token=READ)[1]
        rows = wait_for("the audit of 5 commands", lambda: (lambda r: r if len(r) >= 5 else None)(audit_rows()), 30)
        assert [(r["line"], r["method"], r["result"]) for r in rows] == [
            ("big", "rtEnviaLiberacao", "answered"), ("gone", "rtEnviaSinalSonoro", "failed"),
            ("small", "rtInsereCartao", "answered"), ("small", "rtInsereCartao", "answered"),
            ("small", "baSolicitaStatus", "answered")], rows
        assert all(r["token"] == "write" for r in rows), rows
        assert rows[2]["args"] == {"Cartao": CARD, "Senha": "***"}, rows[2]
        assert [r["id"] for r in rows] == sorted(r["id"] for r in rows)
        status, later, _ = request(port, "GET", "/api/audit?after=%d" % rows[2]["id"], token=READ)
        assert [r["id"] for r in later] == [r["id"] for r in rows[3:]], later
        assert request(port, "GET", "/api/audit?limit=0", token=READ)[0] == 400

        # A reload that changes a line's terminals: the API follows the
        # lines as they run, the unchanged line going on with its collection.
        cfg = write_config(tmp, [("big", big_dev, "[1]"), ("small", small_dev, "[1]"), ("gone", gone, "[1]")], db)
        vornd.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: any("reloaded" in l for l in open(log)), 30)
        status, answer, _ = request(port, "POST", "/api/lines/small/terminals/2/commands", body)
        assert status == 404 and "no terminal 2" in answer["error"], (status, answer)
        status, answer, _ = wait_for("small up again", lambda: (lambda r: r if r[1].get("outcome", {}).get(
            "result") == "answered" else None)(request(port, "POST", "/api/lines/small/terminals/1/commands", body)), 30)
        assert status == 200, (status, answer)

        # Every record of the long collection stored once.
        wait_for("the whole collection", lambda: count(db, "big") >= len(expected), 300)
        with sqlite3.connect(db) as c:
            got = [r[0] for r in c.execute("SELECT digits FROM records WHERE line = 'big' ORDER BY id")]
        assert got == expected, "records lost, doubled or out of order (%d of %d)" % (len(got), len(expected))
        stop(vornd)

        # The password nowhere in the store's files or the log.
        for name in os.listdir(tmp):
            p = os.path.join(tmp, name)
            if os.path.isfile(p) and not name.endswith(".toml"):
                with open(p, "rb") as f:
                    assert PASSWORD.encode() not in f.read(), "the password in " + name

        # Writes off without a write token.
        cfg = write_config(tmp, [("small", small_dev, "[1, 2]")], db, write_token=False)
        vornd = start_vornd(VORND, cfg, log)
        procs.append(vornd)
        wait_for("http again", lambda: sum("http on" in l for l in open(log)) >= 2, 30)
        port = http_port(log)
        status, answer, _ = request(port, "POST", path, body)
        assert status == 403 and "writes are off" in answer["error"], (status, answer)
        stop(vornd)
        print("ok")
    finally:
        kill_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
