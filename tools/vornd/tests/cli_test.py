#!/usr/bin/env python3
"""vornd's command line: version, help, usage errors and --check-config,
each with the exit code a script or the unit file relies on."""

import os, re, subprocess, sys, tempfile

VORND = sys.argv[1]


def main(tmp):
    store = '[database]\npath = "%s"\n' % os.path.join(tmp, "records.db")
    configs = {
        "good": '[[line]]\ndevice = "/dev/null"\nterminals = [1]\n' + store,
        "later": '[[line]]\ndevice = "%s"\nterminals = [1]\n' % os.path.join(tmp, "ttyUSB9") + store,
        "zone": '[[line]]\ndevice = "/dev/null"\nterminals = [1]\n' + store + '[clock]\ntime_zone = "Mars/Base"\n',
        "key": '[[line]]\ndevice = "/dev/null"\nterminals = [1]\nbuad = 9600\n' + store,
    }
    path = {}
    for name, text in configs.items():
        path[name] = os.path.join(tmp, name + ".toml")
        with open(path[name], "w") as f:
            f.write(text)
    missing = os.path.join(tmp, "none.toml")
    # (arguments, exit code, pattern the output must hold: stdout for 0, stderr otherwise)
    cases = [
        (["--version"], 0, r"^vornd \d+\.\d+\.\d+ \(libvorn \d+\.\d+\.\d+\)\n$"),
        (["-h"], 0, r"Usage: .*vornd \[OPTIONS\][\s\S]*--config FILE[\s\S]*--check-config"),
        (["--help"], 0, r"--version"),
        (["--config=" + path["good"], "--check-config"], 0, re.escape(path["good"]) + r": 1 line\(s\), configuration valid"),
        (["--check-config", "--config", path["good"]], 0, r"configuration valid"),
        (["--config", path["later"], "--check-config"], 0, r"configuration valid"),
        (["--config=" + path["zone"], "--check-config"], 2, r'clock\.time_zone: "Mars/Base" is not in the time zone'),
        (["--config=" + path["key"], "--check-config"], 2, r"line\[0\]\.buad: unknown key"),
        (["--config=" + missing, "--check-config"], 2, re.escape(missing) + ": cannot be read"),
        (["--config=" + missing], 2, r"cannot be read"),  # not started at all
        (["--frobnicate"], 2, r"--frobnicate"),
        (["--config"], 2, r"--config"),
        (["--check-config", "extra"], 2, r"extra"),
    ]
    failures = 0
    for args, code, pattern in cases:
        r = subprocess.run([VORND] + args, capture_output=True, text=True, timeout=60)
        out = r.stdout if code == 0 else r.stderr
        if r.returncode != code or not re.search(pattern, out):
            failures += 1
            print("FAIL %s: exit %d (want %d)\nstdout: %s\nstderr: %s" % (args, r.returncode, code, r.stdout, r.stderr))
    # An adapter not plugged in yet is accepted, with a note saying so.
    r = subprocess.run([VORND, "--config", path["later"], "--check-config"], capture_output=True, text=True, timeout=60)
    if "does not exist now" not in r.stderr:
        failures += 1
        print("FAIL: no note for the missing device: %r" % r.stderr)
    if failures:
        sys.exit(1)
    print("ok: %d cases" % (len(cases) + 1))


with tempfile.TemporaryDirectory(prefix="vornd-cli-") as tmp:
    main(tmp)
