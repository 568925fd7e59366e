#!/usr/bin/env python3
"""Commands through vornd and the line's own timing and the HTTP threads: a
card command or clearing the list leaves no long reply time-out behind for
the line's status polls, and requests waiting for slow commands never take
every HTTP thread from the read API."""

import os, shutil, subprocess, sys, tempfile, threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, http_port, start_vornd, stop, kill_all
from commands_test import request, write_config, READ, CARD

VORND, SIM = sys.argv[1], sys.argv[2]
LINE = "/api/lines/hall/terminals/%d/commands"
SILENT = 5  # configured on the line, not served by the simulator


def status_poll(port):
    """The exchange report of a status request to the silent terminal."""
    status, job, _ = request(port, "POST", LINE % SILENT, {"method": "baSolicitaStatus", "wait_ms": 30000})
    assert status == 200 and job["outcome"]["result"] == "no_answer", (status, job)
    return job["outcome"]["report"]


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-command-waits-")
    procs = []
    try:
        state = os.path.join(tmp, "sim.json")
        sim = subprocess.Popen([SIM, "--clocks", "1", "--records", "0", "--delay", "2", "--state", state],
                               stdout=subprocess.PIPE, text=True)
        procs.append(sim)
        device = sim.stdout.readline().strip()
        db, log = os.path.join(tmp, "vornd.db"), os.path.join(tmp, "vornd.log")
        cfg = write_config(tmp, [("hall", device, "[1, %d]" % SILENT)], db)
        vornd = start_vornd(VORND, cfg, log)
        procs.append(vornd)
        wait_for("http", lambda: any("http on" in l for l in open(log)), 30)
        port = http_port(log)

        # The line's usual bound for a silent terminal, then the same poll
        # after each command that sets a long time-out of its own.
        usual = status_poll(port)
        for method, args, its_own in [("rtInsereCartao", {"Cartao": CARD, "Senha": "123456"}, 400),
                                      ("rtLimpaListaControle", {}, 2000)]:
            status, job, _ = request(port, "POST", LINE % 1, {"method": method, "args": args, "wait_ms": 30000})
            assert status == 200 and job["outcome"]["result"] == "answered", (method, status, job)
            assert job["outcome"]["report"]["reply_timeout_ms"] >= its_own, job
            after = status_poll(port)
            # The learnt allowance may move a little between two polls; the
            # command's own time-out (200 ms more at the least) may not stay.
            assert after["reply_timeout_ms"] < usual["reply_timeout_ms"] + 150, (method, usual, after)
            assert after["attempts"] == usual["attempts"], (method, usual, after)
            assert after["elapsed_us"] < usual["elapsed_us"] + 1500 * 1000, (method, usual, after)
            print("status poll after %s: %d ms time-out (usual %d)"
                  % (method, after["reply_timeout_ms"], usual["reply_timeout_ms"]))

        # More commands than the HTTP server has threads, each waiting on
        # the silent terminal (three attempts of 2000 ms): reads still answer
        # while they wait, those over the bound get their 202 and job at once.
        posts, events, lock = 10, [], threading.Lock()

        def post():
            r = request(port, "POST", LINE % SILENT, {"method": "rtLimpaListaControle", "wait_ms": 60000})
            with lock:
                events.append(("post", r[0], r[1]))

        threads = [threading.Thread(target=post, daemon=True) for _ in range(posts)]
        for t in threads:
            t.start()
        # Until those over the bound are answered; without the bound none
        # is, and the reads below show what that costs.
        try:
            wait_for("the commands over the bound answered at once",
                     lambda: sum(1 for e in events if e[1] == 202) >= posts - 4, 10)
        except AssertionError as e:
            print(e)
        for path in ("/api/terminals", "/api/records?limit=10", "/api/lines"):
            status, _, _ = request(port, "GET", path, token=READ)
            assert status == 200, (path, status)
        with lock:
            events.append(("read",))
            answered = [e for e in events if e[0] == "post"]
        assert all(e[1] == 202 for e in answered), "a command ended before the reads answered: %s" % answered
        assert len(answered) == posts - 4, answered
        for _, _, job in answered:
            assert job["state"] in ("queued", "running"), job
            status, later, _ = request(port, "GET", "/api/jobs/%d" % job["id"], token=READ)
            assert status == 200 and later["id"] == job["id"], (status, later)
        # The waiting ones end with their own outcome, one after the other.
        wait_for("a waiting command answered", lambda: any(e[0] == "post" and e[1] == 200 for e in events), 60)
        done = [e for e in events if e[0] == "post" and e[1] == 200]
        assert done[0][2]["outcome"]["result"] == "no_answer", done[0]
        print("reads answered while %d commands waited; %d answered 202 at once" % (posts, len(answered)))
        stop(vornd)
        for t in threads:
            t.join(timeout=60)
        print("ok")
    finally:
        kill_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
