#!/usr/bin/env python3
"""vornd's MQTT publishing: records per second published (acknowledged by a
mosquitto broker and received by a subscriber at QoS 1) from a store that
already holds N records, decoded, against the store's own rate of taking
them; and vornd's CPU per thousand messages and its peak memory (bounded by the
in-flight window, not by the backlog).

usage: mqtt_bench.py VORND [--records N] [--max-inflight M]"""

import argparse, json, os, shutil, sqlite3, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "vornd", "tests"))
from mqtt_test import Broker, Subscriber, free_port, punch_ids
from vornd_testing import kill_all, start_vornd, stop, wait_for


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vornd")
    ap.add_argument("--records", type=int, default=100000)
    ap.add_argument("--max-inflight", type=int, default=100)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="vornd-mqtt-bench-")
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE records(id INTEGER PRIMARY KEY, line TEXT NOT NULL, terminal INTEGER NOT NULL, "
                  "digits TEXT NOT NULL, collected_at INTEGER NOT NULL, punch_at TEXT, card TEXT, direction TEXT, "
                  "fields TEXT, decode_error TEXT, UNIQUE(line, terminal, digits))")
        rows = []
        for i in range(a.records):
            card = "%016d" % (100000001 + i % 5000)
            digits = "%06d231226%06d%s10" % (i % 1000000, i % 240000, card)
            fields = json.dumps({"seq": digits[:6], "date": "231226", "time": digits[12:18], "card": card, "dir": "1"})
            rows.append(("hall", 1 + i % 8, digits, 1766000000000 + i, "2026-12-23T08:30:15", card, "1", fields))
        c.executemany("INSERT INTO records(line, terminal, digits, collected_at, punch_at, card, direction, fields) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
    broker = Broker(tmp, free_port())
    d, sub = None, None
    try:
        broker.start()
        sub = Subscriber(broker.port, "bench", "vorn/#", clean=False)
        assert sub.subscribed.wait(30)
        with open(cfg, "w") as f:
            f.write('[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [1]\n[database]\npath = "%s"\n'
                    '[http]\nenabled = false\n[mqtt]\nhost = "127.0.0.1"\nport = %d\nmax_inflight = %d\n'
                    % (os.path.join(tmp, "no-such-device"), db, broker.port, a.max_inflight))
        d = start_vornd(a.vornd, cfg, log)
        wait_for("connected", lambda: "mqtt: connected" in open(log).read(), 60)
        t0, c0 = time.monotonic(), cpu_s(d.pid)
        # Counted cheaply while it runs (the subscriber shares the machine);
        # the ids are checked after.
        wait_for("every record received", lambda: len(sub.messages) >= a.records, 3600)
        t1, c1 = time.monotonic(), cpu_s(d.pid)
        wait_for("every id received", lambda: len(punch_ids(sub)) >= a.records, 600)
        hwm = [l.split()[1] for l in open("/proc/%d/status" % d.pid) if l.startswith("VmHWM")][0]
        stop(d)
        d = None
        rate = a.records / (t1 - t0)
        print("| MQTT: records published from a store of %d (max_inflight %d) | %.0f records/s, vornd CPU %.2f ms "
              "per 1000, peak memory %.1f MB | - |" % (a.records, a.max_inflight, rate, 1e6 * (c1 - c0) / a.records,
                                             int(hwm) / 1024))
    finally:
        if sub:
            sub.close()
        kill_all([d, broker.p])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
