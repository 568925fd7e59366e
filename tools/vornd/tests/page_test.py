#!/usr/bin/env python3
"""The status page in headless chromium, served by a running vornd: the table
marks the silent terminal and the chart drew. Keeps a screenshot."""

import os, re, shutil, signal, sqlite3, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for

VORND, SIM, OUT = sys.argv[1], sys.argv[2], sys.argv[3]


def main():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("SKIPPED: chromium is not installed (scripts/install-deps installs it)")
        return 77
    tmp = tempfile.mkdtemp(prefix="vornd-page-")
    sim = subprocess.Popen([SIM, "--clocks", "1,2", "--records", "12"], stdout=subprocess.PIPE, text=True)
    path = sim.stdout.readline().strip()
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 1\nstatus_interval_s = 1\n[[line]]\nname = "hall"\ndevice = "%s"\n'
                'terminals = [1, 2, 7]\n[database]\npath = "%s"\n[http]\nport = 0\n' % (path, db))
    d = subprocess.Popen([VORND, "--config", cfg], stderr=open(log, "w"))
    try:
        def done():
            if not os.path.exists(db):
                return False
            with sqlite3.connect(db, timeout=5) as c:
                n = c.execute("SELECT count(*) FROM records").fetchone()[0]
                s = c.execute("SELECT count(*) FROM terminal_status").fetchone()[0]
            return n == 24 and s == 2
        wait_for("the records", done, 120)
        port = [l for l in open(log) if "http on" in l][-1].rsplit(":", 1)[1].strip()
        url = "http://127.0.0.1:%s/" % port
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--virtual-time-budget=5000",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="vornd-chromium-")]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        dom = subprocess.run([browser, *flags, "--dump-dom", url], capture_output=True, text=True, timeout=120).stdout
        assert 'data-ready="1"' in dom, dom[-2000:]
        rows = re.findall(r'<tr class="(silent|ok)" data-line="hall" data-terminal="(\d+)">', dom)
        assert sorted(rows) == [("ok", "1"), ("ok", "2"), ("silent", "7")], rows
        assert re.search(r'<td class="state">silent</td>', dom)
        bars = re.search(r'data-bars="(\d+)"', dom)
        assert bars and int(bars.group(1)) >= 1, "the chart drew no bar"
        assert 'data-punches="24"' in dom
        shot = os.path.join(OUT, "vornd-status.png")
        subprocess.run([browser, *flags, "--window-size=900,900", "--screenshot=" + shot, url], capture_output=True,
                       timeout=120)
        assert os.path.getsize(shot) > 1000, "no screenshot"
        print("ok: silent terminal marked, %s bar(s) drawn; screenshot %s" % (bars.group(1), shot))
        return 0
    except Exception:
        sys.stderr.write(open(log).read())
        raise
    finally:
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=60)
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
