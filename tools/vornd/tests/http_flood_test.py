#!/usr/bin/env python3
"""Idle HTTP connections cannot starve the lines: vornd runs under a
descriptor limit of 1024 while 3,000 idle connections to its HTTP port are
held open. The collection goes on to its last record, the open line stays
open throughout (it is never reopened), a line whose device appears during
the flood opens it and is collected too, and the API answers during the
flood and after it."""

import errno, json, os, resource, selectors, signal, socket, sqlite3, subprocess, sys, tempfile, time
import urllib.error, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import count, http_port, kill_all, stop, wait_for

VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 400  # per terminal: long enough for the collection to run through the flood
IDLE = 3000
LIMIT = 1024  # systemd's default soft limit for a service
# What vornd may hold at most: http.max_connections (64 by default), and
# well under the limit for the lines, the store and the log.
MOST_HELD = 64 + 128


def flood(port, n, deadline_s):
    """Opens n TCP connections to the port, each idle (nothing sent), and
    returns the sockets once every connect has finished or failed."""
    sel = selectors.DefaultSelector()
    pending, held, failed = 0, [], 0
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", port))
        if rc == 0:
            held.append(s)
        elif rc in (errno.EINPROGRESS, errno.EAGAIN):
            sel.register(s, selectors.EVENT_WRITE)
            pending += 1
        else:
            s.close()
            failed += 1
    end = time.monotonic() + deadline_s
    while pending and time.monotonic() < end:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                held.append(s)
            else:
                s.close()
                failed += 1
    for key in list(sel.get_map().values()):  # still connecting at the deadline: held as they are
        sel.unregister(key.fileobj)
        held.append(key.fileobj)
    return held, failed


def api_answers(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/lines" % port, timeout=5) as r:
            return r.status == 200 and "hall" in [l["name"] for l in json.load(r)]
    except (OSError, urllib.error.URLError):
        return False


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = IDLE + 256
    if hard != resource.RLIM_INFINITY and hard < want:
        print("skipped: this process may hold only %d descriptors, the test needs %d" % (hard, want))
        sys.exit(77)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    tmp = tempfile.mkdtemp(prefix="vornd-flood-")
    state, gate_state = os.path.join(tmp, "sim.json"), os.path.join(tmp, "gate.json")
    sim = subprocess.Popen([SIM, "--clocks", "1,2", "--records", str(RECORDS), "--delay", "40", "--state", state],
                           stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    # The gate's terminal is plugged in during the flood: its device is a
    # link made then, so that vornd has to open it while the flood is held.
    gate_sim = subprocess.Popen([SIM, "--clocks", "3", "--records", "50", "--state", gate_state],
                                stdout=subprocess.PIPE, text=True)
    gate_pty, gate = gate_sim.stdout.readline().strip(), os.path.join(tmp, "gate")
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 1\n[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [1, 2]\n'
                '[[line]]\nname = "gate"\ndevice = "%s"\nterminals = [3]\n'
                '[database]\npath = "%s"\n[http]\nport = 0\n' % (device, gate, db))
    held, d = [], None
    try:
        with open(log, "a") as out:
            d = subprocess.Popen([VORND, "--config", cfg], stdout=out, stderr=out,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT)))
        wait_for("the HTTP port", lambda: os.path.exists(log) and "http on" in open(log).read(), 60)
        port = int(http_port(log))
        second_cfg, second_log = os.path.join(tmp, "second.toml"), os.path.join(tmp, "second.log")
        with open(second_cfg, "w") as f:
            f.write('[[line]]\ndevice = "%s"\nterminals = [1]\n[database]\npath = "%s"\n[http]\nport = %d\n'
                    % (os.path.join(tmp, "nothing"), os.path.join(tmp, "second.db"), port))
        with open(second_log, "w") as out:
            try:
                rc = subprocess.run([VORND, "--config", second_cfg], stdout=out, stderr=out, timeout=60).returncode
            except subprocess.TimeoutExpired:
                raise AssertionError("a second vornd on port %d started and kept running" % port)
        said = open(second_log).read()
        assert rc != 0 and "port %d on 127.0.0.1 is already in use" % port in said, (rc, said)
        wait_for("the first records", lambda: count(db) > 0, 60)
        held, failed = flood(port, IDLE, 120)
        at_flood = count(db)
        assert at_flood < 2 * RECORDS, "the collection was over before the flood (%d records)" % at_flood
        os.symlink(gate_pty, gate)
        # Every record of both lines, while the idle connections are still held.
        most = [0]

        def collected():
            most[0] = max(most[0], len(os.listdir("/proc/%d/fd" % d.pid)))
            return count(db) >= 2 * RECORDS + 50
        wait_for("every record", collected, 300)
        assert most[0] <= MOST_HELD, "vornd held %d descriptors during the flood" % most[0]
        wait_for("the API during the flood", lambda: api_answers(port), 60)
        for s in held:
            s.close()
        held = []
        wait_for("the API after the flood", lambda: api_answers(port), 60)
        stop(d)
        d = None
        for p in (sim, gate_sim):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
        text = open(log).read()
        for sign in ("line hall: lost", "line hall: cannot open", "reopening", "the store fails"):
            assert sign not in text, "the log shows \"%s\":\n%s" % (sign, text)
        assert text.count("line hall: open on") == 1 and text.count("line gate: open on") == 1, text
        with sqlite3.connect(db) as c:
            sims = json.load(open(state))
            sims.update(json.load(open(gate_state)))
            for t in (1, 2, 3):
                got = [r[0] for r in c.execute("SELECT digits FROM records WHERE terminal = ? ORDER BY id", (t,))]
                assert got == sims[str(t)]["records"], "terminal %d: %d record(s) stored of %d" % (
                    t, len(got), len(sims[str(t)]["records"]))
        print("ok: %d idle connections (%d failed to connect) held from record %d of %d, vornd at most %d "
              "descriptors; every record stored, the line never reopened" % (IDLE, failed, at_flood, 2 * RECORDS,
                                                                             most[0]))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        for s in held:
            s.close()
        kill_all([d, sim, gate_sim])


if __name__ == "__main__":
    main()
