#!/usr/bin/env python3
"""The status page in headless chromium, served by a running vornd over a
store already holding 200,000 decoded records and against simulators: each
terminal shows the state its line's worker sees (answering, absent, failing
on damaged replies, behind with its backlog, collecting over a slow link,
line down with the library's cause), each with why and since when, and the
latest punches decoded. The summary it reads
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


STATUS_LAYOUT = "flags:2 left:4 pointer:4 clock:12 firmware:4"  # the simulator's status reply


def run(tmp, name, records, work, more=False):
    """vornd over a store of `records` records and a simulator of its own;
    work(url, pid, log). With `more`, lines of their own for a terminal
    whose replies are all damaged ("dock"), one holding 3,000 records over a
    slow link ("yard", behind) and one holding 400 ("slow", collected for
    over a minute)."""
    d = os.path.join(tmp, name)
    os.mkdir(d)
    sims = []

    def sim(*args):
        p = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE, text=True)
        sims.append(p)
        return p.stdout.readline().strip()

    # Terminal 7 is configured, but nothing answers at its address.
    sim_path = sim("--clocks", "1,2", "--records", "12")
    db, cfg, log = (os.path.join(d, n) for n in ("records.db", "vornd.toml", "vornd.log"))
    fill(db, records, int(time.time()))
    database = '[database]\npath = "%s"\n' % db
    lines = ""
    if more:
        lines = ('[[line]]\nname = "dock"\ndevice = "%s"\nterminals = [3]\nlayout = "punch"\n'
                 '[[line]]\nname = "yard"\ndevice = "%s"\nterminals = [6]\nlayout = "punch"\n'
                 'status_layout = "%s"\n'
                 '[[line]]\nname = "slow"\ndevice = "%s"\nterminals = [8]\nlayout = "punch"\n'
                 'status_layout = "%s"\n'
                 % (sim("--clocks", "3", "--records", "5", "--corrupt", "1"),
                    sim("--clocks", "6", "--records", "3000", "--pace", "--baud", "1200"), STATUS_LAYOUT,
                    sim("--clocks", "8", "--records", "400", "--pace", "--baud", "1200"), STATUS_LAYOUT))
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 2\nstatus_interval_s = 2\nsilent_after_s = 5\n%s'
                '[layouts]\npunch = "%s"\n'
                '[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [1, 2, 7]\nlayout = "punch"\n'
                '[[line]]\nname = "gate"\ndevice = "%s"\nterminals = [4]\n'
                '%s%s[http]\nport = 0\n' % ("backlog_warning = 500\n" if more else "", SIM_LAYOUT, sim_path,
                                             os.path.join(d, "no-such-device"), lines, database))
    p = start_vornd(VORND, cfg, log)
    try:
        wait_for("the HTTP side", lambda: p.poll() is not None or any("http on" in l for l in open(log)), 120)
        if p.poll() is not None and "built without PostgreSQL" in open(log).read():
            return None
        # The simulator's own 12 records of terminals 1 and 2 stored too.
        wait_for("the records",
                 lambda: p.poll() is not None
                 or count(db, line="hall") == records + 24, 120)
        assert p.poll() is None, "vornd exited with status %d" % p.returncode
        return work("http://127.0.0.1:%s/" % http_port(log), p.pid, log)
    except Exception:
        sys.stderr.write(open(log).read()[-4000:])
        raise
    finally:
        try:
            stop(p)
        finally:
            kill_all(sims)


def page_rows(dom):
    """The terminals' rows of a dumped page: (line, terminal) to (state,
    cells), the cells as text."""
    rows = {}
    for m in re.finditer(r'<tr data-line="(\w+)" data-terminal="(\d+)" data-state="([\w ]+)"[^>]*>(.*?)</tr>', dom):
        cells = [re.sub(r"<[^>]+>", "", c) for c in re.findall(r"<td[^>]*>(.*?)</td>", m.group(4))]
        rows[(m.group(1), int(m.group(2)))] = (m.group(3), cells)
    return rows


def live_trouble(rows):
    """What of the live page is not as each terminal stands; empty when all
    is. Columns: line, terminal, state, since, why, contact, punch, today,
    backlog, ..."""
    want = {("hall", 1): "answering", ("hall", 2): "answering", ("hall", 7): "absent", ("gate", 4): "line down",
            ("dock", 3): "failing", ("yard", 6): "behind", ("slow", 8): "collecting"}
    trouble = ["%s: %s, not %s" % (k, rows.get(k, ("missing",))[0], v) for k, v in want.items()
               if rows.get(k, ("missing",))[0] != v]
    if trouble:
        return trouble
    why = {k: rows[k][1][4] for k in want}
    since = {k: rows[k][1][3] for k in want}
    checks = [
        (("hall", 7), "no answer since the line came up" in why[("hall", 7)]),
        # The library's cause of a device that is not there, and since when.
        (("gate", 4), "no-such-device does not exist" in why[("gate", 4)]),
        (("dock", 3), "no answer" in why[("dock", 3)]),
        (("yard", 6), "records wait on the terminal (warning at 500)" in why[("yard", 6)]),
        (("yard", 6), rows[("yard", 6)][1][8].isdigit() and int(rows[("yard", 6)][1][8]) >= 500),
    ]
    checks += [(k, re.search(r"\d\d:\d\d:\d\d", since[k]) is not None)
               for k in (("hall", 7), ("gate", 4), ("dock", 3), ("yard", 6))]
    return ["%s: %s" % (k, rows[k]) for k, ok in checks if not ok]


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

        # The slow terminal collected for longer than silent_after: its
        # contact must come from the collection's own exchanges.
        def collecting_long():
            s = json.loads(get(url + "api/summary"))
            t = [t for t in s["terminals"] if (t["line"], t["terminal"]) == ("slow", 8)][0]
            return t["state"] == "collecting" and s["now_ms"] - t["since_ms"] > (s["silent_after_s"] + 2) * 1000

        wait_for("a collection longer than silent_after", collecting_long, 60)
        # Each terminal as it stands, read from the page until all agree
        # (a terminal of "hall" is collecting for a moment every round).
        end, shown = time.monotonic() + 60, None
        while True:
            t0 = time.monotonic()
            dom = subprocess.run([browser, *flags, "--dump-dom", url], capture_output=True, text=True,
                                 timeout=120).stdout
            shown = time.monotonic() - t0
            trouble = live_trouble(page_rows(dom)) if 'data-ready="1"' in dom else ["not ready"]
            if not trouble or time.monotonic() > end:
                break
        assert not trouble, trouble
        summary = json.loads(get(url + "api/summary"))
        shot = os.path.join(OUT, "vornd-page-live.png")
        subprocess.run([browser, *flags, "--window-size=1400,1000", "--screenshot=" + shot, url],
                       capture_output=True, timeout=120)
        return cost, summary, dom, shown, shot

    (cpu, wall), summary, dom, shown, shot = run(tmp, "large", 200000, page, more=True)
    print("summary request: 1,000 records %.2f ms CPU %.1f ms wall; 200,000 records %.2f ms CPU %.1f ms wall"
          % (small[0], small[1], cpu, wall))
    print("chromium started, loaded and dumped the page in %.1f s" % shown)
    # Generous: a cost that followed the records would be 200 times larger.
    assert cpu <= 4 * small[0] + 5, (small, cpu)

    rows = page_rows(dom)
    by = {(t["line"], t["terminal"]): t for t in summary["terminals"]}
    lines = {l["name"]: l for l in summary["lines"]}
    # The line that does not open: the library's "no such port", since when
    # it is down, on the lines' table too.
    assert lines["gate"]["open_error"] == 8002 and not lines["gate"]["up"], lines["gate"]
    gate = re.search(r'<tr data-line="gate" data-state="down"[^>]*>(.*?)</tr>', dom)
    assert gate, "no row of the line gate"
    gate_cells = [re.sub(r"<[^>]+>", "", c) for c in re.findall(r"<td[^>]*>(.*?)</td>", gate.group(1))]
    assert re.search(r"\d\d:\d\d:\d\d", gate_cells[3]) and "does not exist" in gate_cells[4], gate_cells
    for key in (("hall", 7), ("gate", 4), ("dock", 3)):
        assert by[key]["reason"], by[key]
    # Counted by punch time: today's share of 400 days, not all 200,000.
    today = by[("hall", 1)]["records_today"] + by[("hall", 2)]["records_today"]
    assert 0 < today < 2000, today
    # The latest punches with their punch time, card and direction.
    latest = summary["latest"]
    assert len(latest) == 20 and all(r["punch_at"] and r["card"] for r in latest), latest[:3]
    # The page's first row is a stored record, decoded: the lines go on
    # collecting, so the summary fetched here may be newer than the page's.
    shown_first = re.search(r'<td class="punch">([^<]+)</td><td class="mono">(\d+)</td><td>([^<]*)</td>', dom)
    assert shown_first, "no decoded punch on the page"
    punch, card, direction = shown_first.groups()
    with sqlite3.connect(os.path.join(tmp, "large", "records.db"), timeout=5) as c:
        found = c.execute("SELECT count(*) FROM records WHERE punch_at = ? AND card = ? AND direction = ?",
                          (punch.replace(" ", "T"), card, direction)).fetchone()[0]
    assert found >= 1, ("the page's latest punch is no stored record", shown_first.groups(), latest[:3])
    bars = re.search(r'data-bars="(\d+)"', dom)
    assert bars and int(bars.group(1)) >= 20, "about one bar an hour: %s" % bars
    assert os.path.getsize(shot) > 1000, "no screenshot"
    if FIXTURE:
        every_state(browser, flags, tmp)
    print("ok: states %s; screenshot %s" % (sorted((k, v[0]) for k, v in rows.items()), shot))
    return 0


if __name__ == "__main__":
    sys.exit(main())
