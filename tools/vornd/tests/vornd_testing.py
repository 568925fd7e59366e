"""What the vornd end-to-end tests share: waiting for a condition, counting
stored records, starting and stopping vornd."""

import os, signal, sqlite3, subprocess, time


def wait_for(what, cond, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def count(db):
    """Records in a SQLite store; 0 while it does not exist yet."""
    if not os.path.exists(db):
        return 0
    try:
        with sqlite3.connect(db, timeout=5) as c:
            return c.execute("SELECT count(*) FROM records").fetchone()[0]
    except sqlite3.OperationalError:
        return 0


def start_vornd(vornd, cfg, log):
    f = open(log, "a")
    return subprocess.Popen([vornd, "--config", cfg], stderr=f, stdout=f)


def stop(p):
    """SIGTERM, and a clean exit within a minute."""
    p.send_signal(signal.SIGTERM)
    rc = p.wait(timeout=60)
    assert rc == 0, "exit status %d" % rc
