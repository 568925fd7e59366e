#!/usr/bin/env python3
"""A release's latency through vornd's command API while a collection runs
on the line, against the same release on the idle line: one terminal of a
paced simulator (each reply byte at its due time at 9600 baud) holding
--records records, vornd collecting it; releases (rtEnviaLiberacao) posted
one at a time with wait_ms, each timed from the request sent to its answer
(200, the terminal's acknowledge in it). While collecting, the releases come
at random moments of the collection's exchanges; idle, after every record is
stored, between rounds. The difference of the medians is given in
collection exchanges (the collection's time per exchange: its duration over
its exchanges, from /api/terminals): the goal is at most one extra exchange.

Prints one markdown row per figure (| figure | measured | goal |).

usage: vornd_commands_bench.py VORND VORN_SIM [--records N] [--samples N] [--baud B]"""

import argparse, json, os, random, shutil, sqlite3, statistics, subprocess, sys, tempfile, time, urllib.request

WRITE = "bench-write-token-0123456789"


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=json.dumps(body).encode(), method="POST")
    req.add_header("Authorization", "Bearer " + WRITE)
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=90) as r:
        return r.status, json.loads(r.read())


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%s%s" % (port, path), timeout=30) as r:
        return json.loads(r.read())


def count(db):
    if not os.path.exists(db):
        return 0
    try:
        with sqlite3.connect(db, timeout=5) as c:
            return c.execute("SELECT count(*) FROM records").fetchone()[0]
    except sqlite3.OperationalError:
        return 0


def wait_for(what, cond, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def release(port):
    t0 = time.monotonic()
    status, job = post(port, "/api/lines/bench/terminals/1/commands",
                       {"method": "rtEnviaLiberacao", "args": {"TipoLiberacao": 1, "Direcao": 1}, "wait_ms": 30000})
    took = time.monotonic() - t0
    if status != 200 or job["outcome"]["result"] != "answered":
        raise SystemExit("release not answered: %s %s" % (status, job))
    return took, job["outcome"]["report"]["elapsed_us"] / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vornd")
    ap.add_argument("sim")
    ap.add_argument("--records", type=int, default=3000)
    ap.add_argument("--samples", type=int, default=25)
    ap.add_argument("--baud", type=int, default=9600)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="vornd-commands-bench-")
    procs = []
    try:
        sim = subprocess.Popen([a.sim, "--clocks", "1", "--records", str(a.records), "--baud", str(a.baud), "--pace"],
                               stdout=subprocess.PIPE, text=True)
        procs.append(sim)
        device = sim.stdout.readline().strip()
        db, log, cfg = (os.path.join(tmp, n) for n in ("vornd.db", "vornd.log", "vornd.toml"))
        with open(cfg, "w") as f:
            f.write("collect_interval_s = 1\nstatus_interval_s = 600\ncheckpoint_every = 64\n")
            f.write('[[line]]\nname = "bench"\ndevice = "%s"\nbaud = %d\nterminals = [1]\n' % (device, a.baud))
            f.write('[database]\npath = "%s"\n[http]\nport = 0\nwrite_token = "%s"\n' % (db, WRITE))
        os.chmod(cfg, 0o600)
        vornd = subprocess.Popen([a.vornd, "--config", cfg], stdout=open(log, "a"), stderr=subprocess.STDOUT)
        procs.append(vornd)
        wait_for("http", lambda: any("http on" in l for l in open(log)), 30)
        port = [l for l in open(log) if "http on" in l][-1].rsplit(":", 1)[1].strip()

        wait_for("the collection under way", lambda: count(db) >= 50, 120)
        t_start, n_start = time.monotonic(), count(db)
        ex_start = get(port, "/api/terminals")[0]["exchanges"]
        rng = random.Random(1)
        busy, busy_ex = [], []
        while len(busy) < a.samples and count(db) < a.records * 0.9:
            time.sleep(rng.uniform(0.05, 0.25))
            took, exchange = release(port)
            busy.append(took)
            busy_ex.append(exchange)
        t_end = time.monotonic()
        ex_end = get(port, "/api/terminals")[0]["exchanges"]
        if len(busy) < a.samples:
            raise SystemExit("the collection ended before %d releases: raise --records" % a.samples)
        # The collection's own time per exchange, the releases' time taken out.
        per_exchange = (t_end - t_start - sum(busy_ex)) / max(1, ex_end - ex_start)
        wait_for("every record stored", lambda: count(db) >= a.records, 600)
        time.sleep(1.5)  # past the end of the last round: the line idle between rounds
        idle, idle_ex = [], []
        for _ in range(a.samples):
            time.sleep(rng.uniform(0.05, 0.25))
            took, exchange = release(port)
            idle.append(took)
            idle_ex.append(exchange)
        if count(db) != a.records:
            raise SystemExit("stored %d of %d records" % (count(db), a.records))
        mb, mi = statistics.median(busy), statistics.median(idle)
        extra = (mb - mi) / per_exchange
        print("| figure | measured | goal |")
        print("|---|---|---|")
        print("| release latency while collecting, median of %d (%d baud, paced) | %.1f ms (max %.1f) | |"
              % (len(busy), a.baud, mb * 1000, max(busy) * 1000))
        print("| release latency on the idle line, median of %d | %.1f ms (max %.1f) | |"
              % (len(idle), mi * 1000, max(idle) * 1000))
        print("| the release's own exchange (report elapsed), median busy / idle | %.1f / %.1f ms | |"
              % (statistics.median(busy_ex) * 1000, statistics.median(idle_ex) * 1000))
        print("| ratio busy / idle | %.2f | |" % (mb / mi))
        print("| collection time per exchange | %.1f ms | |" % (per_exchange * 1000))
        print("| extra latency while collecting, in collection exchanges | %.2f | <= 1 |" % extra)
        vornd.terminate()
        vornd.wait(timeout=60)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
