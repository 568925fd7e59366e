#!/usr/bin/env python3
"""The example alert rules: every series they name is one vornd's /metrics
has (a rule on a name that does not exist never fires, and says nothing),
and promtool accepts the file. Exit status 77 (skipped) when promtool (Debian's
prometheus package) is not installed; the names are checked all the same."""

import os, re, shutil, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, http_port, start_vornd, stop, kill_all

import urllib.request

VORND, RULES = sys.argv[1], sys.argv[2]


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-alerts-")
    cfg, log = os.path.join(tmp, "vornd.toml"), os.path.join(tmp, "vornd.log")
    with open(cfg, "w") as f:
        f.write('[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [1]\n[database]\npath = "%s"\n[http]\nport = 0\n'
                % (os.path.join(tmp, "no-such-device"), os.path.join(tmp, "records.db")))
    p = start_vornd(VORND, cfg, log)
    try:
        wait_for("the HTTP side", lambda: any("http on" in l for l in open(log)), 60)
        with urllib.request.urlopen("http://127.0.0.1:%s/metrics" % http_port(log), timeout=60) as r:
            metrics = r.read().decode()
        stop(p)
    finally:
        kill_all([p])
    families = set(re.findall(r"^# TYPE (\w+) ", metrics, re.M))
    named = set(re.findall(r"\bvornd_\w+", "\n".join(l for l in open(RULES) if "expr:" in l)))
    assert named, "no vornd series in the rules"
    missing = named - families
    assert not missing, "the rules name series vornd does not export: %s" % sorted(missing)
    print("ok: the rules name %d series, all exported" % len(named))
    promtool = shutil.which("promtool")
    if not promtool:
        print("SKIPPED: promtool is not installed (scripts/install-deps installs the prometheus package)")
        return 77
    r = subprocess.run([promtool, "check", "rules", RULES], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    print(r.stdout.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
