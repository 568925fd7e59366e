#!/usr/bin/env python3
"""The sync loop an integrator writes against /api/records (remember the last
id; ask for the records after it until a page is not cut; repeat), run while
vornd collects from two simulator processes and is killed with SIGKILL and
started again at random moments. The consumer ends with every record the
terminals held, each once, in each terminal's order.

The seed is printed on failure; VORN_KILL_SEED=N replays a run."""

import http.client, json, os, random, signal, subprocess, sys, tempfile, threading, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import kill_all, wait_for, count, start_paced_sims, start_vornd, stop

VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 150  # per terminal; two terminals on each of two lines
KILLS = 12
PAGE = 37      # small pages: many cut pages, and kills land mid-page


class Consumer(threading.Thread):
    """The guide's loop: after = the last id taken; GET ?after=after&limit=N;
    take the page only when it arrived whole; go on at once while the page
    was cut, else wait a little and ask again."""

    def __init__(self, port_of):
        super().__init__(daemon=True)
        self.port_of = port_of  # the port vornd listens on now, or None
        self.after = 0
        self.taken = []  # (id, line, terminal, digits), in the order taken
        self.pages = self.failures = 0
        self.stop = threading.Event()

    def page(self, port):
        url = "http://127.0.0.1:%s/api/records?after=%d&limit=%d" % (port, self.after, PAGE)
        with urllib.request.urlopen(url, timeout=5) as r:
            body = r.read()  # raises when vornd died mid-page
            return json.loads(body), r.headers.get("X-Last-Id"), r.headers.get("X-Truncated") == "true"

    def run(self):
        while not self.stop.is_set():
            port = self.port_of()
            if port is None:
                time.sleep(0.05)
                continue
            try:
                rows, last, cut = self.page(port)
            except (OSError, http.client.HTTPException, ValueError):
                self.failures += 1  # vornd is down or went down mid-page: ask again
                time.sleep(0.05)
                continue
            self.pages += 1
            for o in rows:
                self.taken.append((o["id"], o["line"], o["terminal"], o["digits"]))
            if rows:
                assert last == str(rows[-1]["id"]), (last, rows[-1])
                self.after = rows[-1]["id"]
            else:
                assert last is None and not cut, (last, cut)
            if not cut:
                time.sleep(0.1)


def main():
    seed = int(os.environ.get("VORN_KILL_SEED", random.SystemRandom().randrange(2**32)))
    rng = random.Random(seed)
    tmp = tempfile.mkdtemp(prefix="vornd-sync-")
    log = os.path.join(tmp, "vornd.log")
    sims = []
    d = None
    consumer = None
    try:
        sims, paths, states = start_paced_sims(SIM, tmp, 2, RECORDS)
        held = [json.load(open(s)) for s in states]
        db = os.path.join(tmp, "records.db")
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("collect_interval_s = 1\nstatus_interval_s = 60\ncheckpoint_every = 4\n")
            for i, path in enumerate(paths):
                f.write('[[line]]\nname = "line%d"\ndevice = "%s"\nterminals = [1, 2]\n' % (i, path))
            f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)

        current = {"port": None}
        lock = threading.Lock()

        def start():
            """vornd started, and its port once it listens (it appends an
            "http on" line to the log at each start)."""
            before = sum(1 for l in open(log) if "http on" in l) if os.path.exists(log) else 0
            p = start_vornd(VORND, cfg, log)
            wait_for("vornd listening", lambda: sum(1 for l in open(log) if "http on" in l) > before
                     or p.poll() is not None, 30)
            assert p.poll() is None, "vornd exited: " + open(log).read()[-4000:]
            port = [l for l in open(log) if "http on" in l][-1].rsplit(":", 1)[1].strip()
            with lock:
                current["port"] = port
            return p

        def port_of():
            with lock:
                return current["port"]

        consumer = Consumer(port_of)
        consumer.start()
        total = 4 * RECORDS
        kills = 0
        while kills < KILLS and count(db) < total:
            d = start()
            time.sleep(rng.uniform(0.2, 1.2))
            # The consumer is not told: it finds vornd gone, mid-page or
            # refusing connections, and asks again until the next start.
            d.send_signal(signal.SIGKILL)
            d.wait(timeout=30)
            d = None
            kills += 1
        assert kills >= 4, "too few kills to say anything (%d)" % kills
        d = start()
        wait_for("every record stored", lambda: count(db) >= total, 90)
        wait_for("every record taken by the consumer", lambda: len(consumer.taken) >= total, 60)
        time.sleep(1.5)  # more polls: nothing may come twice
        consumer.stop.set()
        consumer.join(timeout=30)
        stop(d)
        d = None
        for p in sims:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)

        taken = consumer.taken
        ids = [t[0] for t in taken]
        assert ids == sorted(set(ids)), "ids taken out of order or twice"
        keys = [t[1:] for t in taken]
        assert len(keys) == len(set(keys)), "a record taken twice"
        for i in range(2):
            for t in ("1", "2"):
                want = held[i][t]["records"]
                got = [k[2] for k in keys if k[0] == "line%d" % i and k[1] == int(t)]
                missing = [r for r in want if r not in set(got)]
                assert got == want, "line%d terminal %s: %d taken, %d missing (first %s)" % (
                    i, t, len(got), len(missing), missing[:1])
        assert len(taken) == total, "%d taken, the terminals held %d" % (len(taken), total)
        print("ok: %d records taken once each over %d pages, %d kills, %d requests failed meanwhile" % (
            len(taken), consumer.pages, kills, consumer.failures))
    except BaseException:
        sys.stderr.write("VORN_KILL_SEED=%d (files in %s)\n" % (seed, tmp))
        sys.stderr.write(open(log).read()[-20000:] if os.path.exists(log) else "")
        raise
    finally:
        if consumer:
            consumer.stop.set()
        kill_all([d] + sims)


if __name__ == "__main__":
    main()
