#!/usr/bin/env python3
"""Named tokens against a simulator: a write with a named write token goes
to the audit under its name (a command and a list change alike), a named
token for reads alone reads and is refused writes (403, nothing done), and a
reload (SIGHUP) takes tokens added, removed and changed in their files. No
token's secret is ever in the log."""

import json, os, shutil, signal, subprocess, sys, tempfile, urllib.error, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, start_vornd, stop, kill_all, http_port

VORND, SIM = sys.argv[1], sys.argv[2]
READ, WRITE = "read-5f2c9a1e77", "write-0d94b3c6a1"
FRONTDESK, FRONTDESK_AGAIN = "frontdesk-8e1f4b2a90", "frontdesk-33c7d0e5f4"
VIEWER, NIGHT = "viewer-a61c2f9d08", "night-7b04e9c1d2"
SECRETS = (READ, WRITE, FRONTDESK, FRONTDESK_AGAIN, VIEWER, NIGHT)
BEEP = {"method": "rtEnviaSinalSonoro", "args": {"SinalSonoro": 1}}


def request(port, method, path, token, body=None):
    """(status, parsed JSON body)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=data, method=method)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def write_secret(path, secret):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(secret + "\n")


def write_config(cfg, device, db, named):
    """`named`: (name, "token = ..." or "token_file = ...", write) each."""
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 1\nstatus_interval_s = 600\n[[line]]\nname = "hall"\ndevice = "%s"\n'
                'terminals = [1]\n[database]\npath = "%s"\n[http]\nport = 0\ntoken = "%s"\nwrite_token = "%s"\n'
                % (device, db, READ, WRITE))
        for name, secret, write in named:
            f.write('[[http.tokens]]\nname = "%s"\n%s\nwrite = %s\n' % (name, secret, "true" if write else "false"))
    os.chmod(cfg, 0o600)


def audit(port):
    status, rows = request(port, "GET", "/api/audit?after=0&limit=1000", READ)
    assert status == 200, (status, rows)
    return rows


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-tokens-")
    procs = []
    try:
        state = os.path.join(tmp, "sim.json")
        sim = subprocess.Popen([SIM, "--clocks", "1", "--records", "0", "--state", state],
                               stdout=subprocess.PIPE, text=True)
        procs.append(sim)
        device = sim.stdout.readline().strip()
        db, log, cfg = os.path.join(tmp, "vornd.db"), os.path.join(tmp, "vornd.log"), os.path.join(tmp, "vornd.toml")
        frontdesk_file = os.path.join(tmp, "frontdesk.token")
        write_secret(frontdesk_file, FRONTDESK)
        write_config(cfg, device, db, [("frontdesk", 'token_file = "%s"' % frontdesk_file, True),
                                       ("viewer", 'token = "%s"' % VIEWER, False)])
        vornd = start_vornd(VORND, cfg, log)
        procs.append(vornd)
        wait_for("http", lambda: any("http on" in l for l in open(log)), 30)
        port = http_port(log)

        # Each token's name in the audit: a command and a list change.
        for token, name in ((FRONTDESK, "frontdesk"), (WRITE, "write")):
            status, job = request(port, "POST", "/api/lines/hall/terminals/1/commands", token,
                                  dict(BEEP, wait_ms=30000))
            assert status == 200 and job["outcome"]["result"] == "answered", (name, status, job)
            rows = wait_for("the audit of the command", lambda: [r for r in audit(port) if r["job"] == job["id"]], 30)
            assert [r["token"] for r in rows] == [name], rows
        status, answer = request(port, "PUT", "/api/lists/holidays/year", FRONTDESK,
                                 {"holidays": [{"Dia": 25, "Mes": 12}]})
        assert status in (200, 201), (status, answer)
        rows = wait_for("the audit of the list change",
                        lambda: [r for r in audit(port) if r["method"] == "PUT /api/lists/holidays/year"], 30)
        assert [(r["token"], r["result"]) for r in rows] == [("frontdesk", "done")], rows

        # A named token for reads alone: it reads, and is refused every write
        # without anything done or queued.
        assert request(port, "GET", "/api/lines", VIEWER)[0] == 200
        before = audit(port)
        for method, path, body in (("POST", "/api/lines/hall/terminals/1/commands", BEEP),
                                   ("PUT", "/api/lists/holidays/other", {"holidays": []})):
            status, answer = request(port, method, path, VIEWER, body)
            assert status == 403 and "\"viewer\" does not grant writes" in answer["error"], (path, status, answer)
        assert request(port, "GET", "/api/lists/holidays/other", READ)[0] == 404, "a refused write made the list"
        assert audit(port) == before, "a refused write was audited as a command or change"
        assert request(port, "POST", "/api/lines/hall/terminals/1/commands", "frontdesk", BEEP)[0] == 401, \
            "a token's name is no token"

        # A reload: viewer removed, night added, frontdesk's file holds a new token.
        write_secret(frontdesk_file, FRONTDESK_AGAIN)
        write_config(cfg, device, db, [("frontdesk", 'token_file = "%s"' % frontdesk_file, True),
                                       ("night", 'token = "%s"' % NIGHT, True)])
        vornd.send_signal(signal.SIGHUP)
        wait_for("http restarted by the reload", lambda: sum("http on" in l for l in open(log)) >= 2, 30)
        port = http_port(log)
        assert request(port, "GET", "/api/lines", VIEWER)[0] == 401, "a removed token still reads"
        assert request(port, "POST", "/api/lines/hall/terminals/1/commands", FRONTDESK, BEEP)[0] == 401, \
            "the token the file held before still writes"
        for token, name in ((NIGHT, "night"), (FRONTDESK_AGAIN, "frontdesk")):
            status, job = request(port, "POST", "/api/lines/hall/terminals/1/commands", token,
                                  dict(BEEP, wait_ms=30000))
            assert status == 200 and job["outcome"]["result"] == "answered", (name, status, job)
            rows = wait_for("the audit of the command", lambda: [r for r in audit(port) if r["job"] == job["id"]], 30)
            assert [r["token"] for r in rows] == [name], rows

        # A reload refused (one token under two names) keeps the tokens in force.
        write_config(cfg, device, db, [("frontdesk", 'token_file = "%s"' % frontdesk_file, True),
                                       ("night", 'token = "%s"' % FRONTDESK_AGAIN, True)])
        vornd.send_signal(signal.SIGHUP)
        wait_for("the reload refused", lambda: any("reload refused" in l for l in open(log)), 30)
        assert request(port, "GET", "/api/lines", NIGHT)[0] == 200, "a refused reload dropped a token"
        stop(vornd)

        with open(log) as f:
            text = f.read()
        assert "http.tokens[1].token: the same token as \"frontdesk\"" in text, text[-2000:]
        for secret in SECRETS:
            assert secret not in text, "a token in the log"
        print("ok")
    finally:
        kill_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
