#!/usr/bin/env python3
"""The status page in headless chromium, served by a running vornd over a
store already holding 200,000 decoded records: it is ready, tells a terminal
that never answers and a line that does not open apart from those answering,
each with why, and shows the latest punches decoded. The summary it reads
costs vornd no more CPU with 200,000 records than with 1,000. Keeps a
screenshot."""

import json, os, re, shutil, sqlite3, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, count, http_port, start_vornd, stop, kill_all, SIM_LAYOUT

VORND, SIM, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
FIXTURE = sys.argv[4] if len(sys.argv) > 4 else None  # a terminal in each state, from a registry filled by hand
HOUR = 3600


def fill(db, n, now):
    """n records of terminals 1 and 2 of "hall", decoded with SIM_LAYOUT,
    punched over the last 400 days (the newest a minute ago), in the table
    vornd makes: written before vornd starts, which adds its indexes."""
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE records(id INTEGER PRIMARY KEY, line TEXT NOT NULL, terminal INTEGER NOT NULL, "
                  "digits TEXT NOT NULL, collected_at INTEGER NOT NULL, punch_at TEXT, card TEXT, direction TEXT, "
                  "fields TEXT, decode_error TEXT, UNIQUE(line, terminal, digits))")
        span = 400 * 24 * HOUR
        rows = []
        for i in range(n):
            at = now - 60 - span + span * (i + 1) // n
            lt = time.localtime(at)
            seq, card, direction = "%06d" % (500000 + i), "%016d" % (1000 + i % 50), str(i % 2)
            date, hms = time.strftime("%d%m%y", lt), time.strftime("%H%M%S", lt)
            fields = json.dumps({"card": card, "date": date, "dir": direction, "seq": seq, "time": hms}, sort_keys=True)
            rows.append(("hall", 1 + i % 2, seq + date + hms + card + direction + "0", (at + 30) * 1000,
                         time.strftime("%Y-%m-%dT%H:%M:%S", lt), card, direction, fields))
        c.executemany("INSERT INTO records(line, terminal, digits, collected_at, punch_at, card, direction, fields) "
                      "VALUES(?, ?, ?, ?, ?, ?, ?, ?)", rows)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def get(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        return r.read()


def measure(url, pid, n=40):
    """vornd's CPU (ms) and the wall time (ms) per summary request, over n."""
    get(url)
    ticks, t0 = cpu_ticks(pid), time.monotonic()
    for _ in range(n):
        get(url)
    wall = (time.monotonic() - t0) / n * 1000
    cpu = (cpu_ticks(pid) - ticks) * 1000 / os.sysconf("SC_CLK_TCK") / n
    return cpu, wall


def run(tmp, name, records, work, outage=False):
    """vornd over a store of `records` records and a simulator of its own;
    work(url, pid, log). With `outage`, the store is a PostgreSQL server
    that does not run (its records go to the spool)."""
    d = os.path.join(tmp, name)
    os.mkdir(d)
    # Terminal 7 is configured, but nothing answers at its address.
    sim = subprocess.Popen([SIM, "--clocks", "1,2", "--records", "12"], stdout=subprocess.PIPE, text=True)
    sim_path = sim.stdout.readline().strip()
    db, cfg, log = (os.path.join(d, n) for n in ("records.db", "vornd.toml", "vornd.log"))
    if outage:
        database = ('[database]\nkind = "postgres"\nconninfo = "host=%s port=5433 dbname=vorn"\nspool = "%s"\n'
                    % (os.path.join(d, "no-server"), os.path.join(d, "spool.db")))
    else:
        fill(db, records, int(time.time()))
        database = '[database]\npath = "%s"\n' % db
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 2\nstatus_interval_s = 2\nsilent_after_s = 60\n[layouts]\npunch = "%s"\n'
                '[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [1, 2, 7]\nlayout = "punch"\n'
                '[[line]]\nname = "gate"\ndevice = "%s"\nterminals = [4]\n'
                '%s[http]\nport = 0\n' % (SIM_LAYOUT, sim_path, os.path.join(d, "no-such-device"), database))
    p = start_vornd(VORND, cfg, log)
    try:
        wait_for("the HTTP side", lambda: p.poll() is not None or any("http on" in l for l in open(log)), 120)
        if p.poll() is not None and "built without PostgreSQL" in open(log).read():
            return None
        # The simulator's own 12 records of terminals 1 and 2 stored too.
        wait_for("the records", lambda: count(os.path.join(d, "spool.db") if outage else db) == records + 24, 120)
        return work("http://127.0.0.1:%s/" % http_port(log), p.pid, log)
    except Exception:
        sys.stderr.write(open(log).read()[-4000:])
        raise
    finally:
        stop(p)
        kill_all([sim])


def every_state(browser, flags, tmp):
    """The fixture's terminals: each state in its own colour, with since
    when and why where it is not answering; the screenshot of the docs."""
    f = subprocess.Popen([FIXTURE, os.path.join(tmp, "fixture.db")], stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s/" % f.stdout.readline().strip()
        dom = subprocess.run([browser, *flags, "--dump-dom", url], capture_output=True, text=True, timeout=120).stdout
        shot = os.path.join(OUT, "vornd-page.png")
        subprocess.run([browser, *flags, "--window-size=1400,1250", "--screenshot=" + shot, url], capture_output=True,
                       timeout=120)
    finally:
        f.terminate()
        f.wait(timeout=30)
    assert 'data-ready="1"' in dom, dom[-3000:]
    rows = {}
    for m in re.finditer(r'<tr data-line="(\w+)" data-terminal="(\d+)" data-state="([\w ]+)"[^>]*'
                         r'style="--c: var\(--(\w+)\);">(.*?)</tr>', dom):
        cells = re.findall(r"<td[^>]*>(.*?)</td>", m.group(5))
        rows[(m.group(1), int(m.group(2)))] = (m.group(3), m.group(4), cells)
    want = {("hall", 1): "answering", ("hall", 2): "collecting", ("hall", 3): "behind", ("hall", 4): "silent",
            ("dock", 1): "failing", ("dock", 2): "absent", ("dock", 3): "answering", ("dock", 4): "waiting",
            ("gate", 1): "line down"}
    assert {k: v[0] for k, v in rows.items()} == want, rows
    colours = {}
    for state, colour, cells in rows.values():
        colours.setdefault(state, set()).add(colour)
    assert all(len(c) == 1 for c in colours.values()), colours
    assert len(set.union(*colours.values())) == len(colours), "a colour shared by two states: %s" % colours
    # Columns: line, terminal, state, since, why, ...; "\u2014" marks an empty cell.
    for key, (state, colour, cells) in rows.items():
        if state in ("behind", "silent", "failing", "absent", "line down"):
            assert re.search(r"\d\d:\d\d", cells[3]) and "\u2014" not in cells[4], (key, cells[3:5])
    assert "731 records wait on the terminal (warning at 500)" in rows[("hall", 3)][2][4]
    assert rows[("hall", 3)][2][8] == "731", rows[("hall", 3)][2]
    assert os.path.getsize(shot) > 1000, "no screenshot"
    print("ok: %d states in %d colours; screenshot %s" % (len(colours), len(set.union(*colours.values())), shot))


def main():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("SKIPPED: chromium is not installed (scripts/install-deps installs it)")
        return 77
    tmp = tempfile.mkdtemp(prefix="vornd-page-")
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--virtual-time-budget=8000",
             "--user-data-dir=" + tempfile.mkdtemp(prefix="vornd-chromium-")]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    small = run(tmp, "small", 1000, lambda url, pid, log: measure(url + "api/summary", pid))

    def page(url, pid, log):
        cost = measure(url + "api/summary", pid)
        summary = json.loads(get(url + "api/summary"))
        t0 = time.monotonic()
        dom = subprocess.run([browser, *flags, "--dump-dom", url], capture_output=True, text=True,
                             timeout=120).stdout
        shown = time.monotonic() - t0
        shot = os.path.join(OUT, "vornd-page-live.png")
        subprocess.run([browser, *flags, "--window-size=1400,1100", "--screenshot=" + shot, url],
                       capture_output=True, timeout=120)
        return cost, summary, dom, shown, shot

    (cpu, wall), summary, dom, shown, shot = run(tmp, "large", 200000, page)
    print("summary request: 1,000 records %.2f ms CPU %.1f ms wall; 200,000 records %.2f ms CPU %.1f ms wall"
          % (small[0], small[1], cpu, wall))
    print("chromium started, loaded and dumped the page in %.1f s" % shown)
    # Generous: a cost that followed the records would be 200 times larger.
    assert cpu <= 4 * small[0] + 5, (small, cpu)

    assert 'data-ready="1"' in dom, dom[-3000:]
    rows = dict(((l, t), s) for l, t, s in
                re.findall(r'<tr data-line="(\w+)" data-terminal="(\d+)" data-state="([\w ]+)"', dom))
    assert rows[("hall", "1")] in ("answering", "collecting", "waiting"), rows
    assert rows[("hall", "2")] in ("answering", "collecting", "waiting"), rows
    # Never answered: silent, or absent where the worker tells that apart.
    assert rows[("hall", "7")] in ("silent", "absent", "failing"), rows
    assert rows[("gate", "4")] == "line down", rows
    by = {(t["line"], t["terminal"]): t for t in summary["terminals"]}
    assert by[("hall", 7)]["reason"], by[("hall", 7)]
    assert "no-such-device" in by[("gate", 4)]["reason"], by[("gate", 4)]
    for reason in (by[("hall", 7)]["reason"], by[("gate", 4)]["reason"]):
        assert ">%s<" % reason.replace("&", "&amp;") in dom, reason
    # Counted by punch time: today's share of 400 days, not all 200,000.
    today = by[("hall", 1)]["records_today"] + by[("hall", 2)]["records_today"]
    assert 0 < today < 2000, today
    # The latest punches with their punch time, card and direction.
    latest = summary["latest"]
    assert len(latest) == 20 and all(r["punch_at"] and r["card"] for r in latest), latest[:3]
    first = latest[0]
    assert re.search(r'<td class="punch">%s</td><td class="mono">%s</td><td>%s</td>'
                     % (first["punch_at"].replace("T", " "), first["card"], first["direction"]), dom), first
    bars = re.search(r'data-bars="(\d+)"', dom)
    assert bars and int(bars.group(1)) >= 20, "about one bar an hour: %s" % bars
    assert os.path.getsize(shot) > 1000, "no screenshot"
    if FIXTURE:
        every_state(browser, flags, tmp)
    print("ok: states %s; screenshot %s" % (sorted(rows.items()), shot))
    return 0


if __name__ == "__main__":
    sys.exit(main())
