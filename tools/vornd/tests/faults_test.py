#!/usr/bin/env python3
"""vornd against a terminal that misbehaves, and over a slow link, in both
collection modes.

Each case is one line of one vornd (one per mode, both at once), with its
own simulator:

- a fault case: the simulator's replies come late, are repeated, damaged
  where the checksum cannot see, echoed, or all of these with drops;
- a slow case: a TCP relay between vornd and the simulator holds every
  chunk a fixed time each way, plus jitter.

Checkpointed: the store ends with exactly the terminal's records, each once,
in order, and no round that vornd ended as complete left records behind.
Deleting: every record the terminal held is stored once, still in the
terminal or named (logged in full, or counted as a possible loss on
/api/terminals, and no more lost than counted); nothing that was not one of
its records is stored. On a slow link the line's latency shows learnt on
/api/lines.

Usage: faults_test.py VORND VORN_SIM"""

import json, os, queue, random, re, socket, sqlite3, subprocess, sys, tempfile, threading, time, traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import kill_all, wait_for, start_vornd, stop, http_port

VORND, SIM = sys.argv[1], sys.argv[2]
RECORDS = 40
DEADLINE_S = 420

FAULTS = ["--late", "0.1", "--previous-reply", "0.1", "--corrupt", "0.05", "--drop", "0.05"]
ECHO = ["--echo", "1"]  # a converter echoes every frame
# On a line that echoes, vornd drops the copy of each frame when told to.
SUPPRESSED = 'echo_suppression = true\n'

# name, simulator options, terminals, line settings, expected failures:
# {mode: cause as found}; such a case still runs, is reported, and must
# still fail.
#
# The simulator sends at most one of its misbehaviours (late, previous
# reply, echo) with a reply, and drops or damages only replies without one:
# with the echo on every other reply, "all" has no drop nor damage, so the
# others together are a case of their own.
FAULT_CASES = [
    ("late", ["--late", "0.1"], (1,), "", {}),
    ("previous", ["--previous-reply", "0.1"], (1,), "", {}),
    ("corrupt", ["--corrupt", "0.05"], (1,), "", {}),
    ("echo", ECHO, (1,), SUPPRESSED, {}),
    ("all", FAULTS + ECHO, (1, 2), SUPPRESSED, {}),
    ("all-but-echo", FAULTS, (1, 2), "", {}),
    # Without the setting, a deleting request's echo reads byte for byte as
    # "no record left": the record behind it is lost, and must be named. A
    # checkpointed round stores every record and, its end never confirmed
    # clean, ends not done.
    ("echo-unset", ECHO, (1,), "", {}),
]
# One-way delay of the relay, ms.
SLOW_CASES = [50, 150, 300]


class DelayRelay:
    """Forwards between vornd and the simulator, each chunk held `delay_ms`
    plus up to a fifth of that again at random, in order, each way."""

    def __init__(self, upstream, delay_ms, seed):
        host, port = upstream[len("tcp://"):].rsplit(":", 1)
        self.upstream, self.delay, self.rng = (host, int(port)), delay_ms / 1000.0, random.Random(seed)
        self.lock = threading.Lock()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = "tcp://127.0.0.1:%d" % self.server.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def jitter(self):
        with self.lock:
            return self.rng.uniform(0, self.delay / 5)

    def accept(self):
        while True:
            client, _ = self.server.accept()
            up = socket.create_connection(self.upstream)
            for a, b in ((client, up), (up, client)):
                q = queue.Queue()
                threading.Thread(target=self.read, args=(a, b, q), daemon=True).start()
                threading.Thread(target=self.write, args=(b, q), daemon=True).start()

    def read(self, src, dst, q):
        last = 0.0
        try:
            while True:
                b = src.recv(4096)
                if not b:
                    break
                # Never before the chunk ahead of it: the order holds.
                last = max(last, time.monotonic() + self.delay + self.jitter())
                q.put((last, b))
        except OSError:
            pass
        q.put((None, None))

    def write(self, dst, q):
        try:
            while True:
                at, b = q.get()
                if b is None:
                    break
                left = at - time.monotonic()
                if left > 0:
                    time.sleep(left)  # the link's own delay, not a wait for readiness
                dst.sendall(b)
        except OSError:
            pass
        for s in (dst,):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Case:
    def __init__(self, name, sim_args, terminals, settings="", xfail={}, delay_ms=0):
        self.name, self.sim_args, self.terminals, self.delay_ms = name, sim_args, terminals, delay_ms
        self.settings, self.xfail = settings, xfail

    def start(self, tmp, seed):
        self.state = os.path.join(tmp, "%s.json" % self.name)
        self.sim = subprocess.Popen([SIM, "--clocks", ",".join(map(str, self.terminals)), "--records", str(RECORDS),
                                     "--delay", "5", "--seed", str(seed), "--listen", "tcp:0", "--state", self.state]
                                    + self.sim_args, stdout=subprocess.PIPE, text=True)
        self.device = self.sim.stdout.readline().strip()
        wait_for("%s: the simulator's first state" % self.name, lambda: os.path.exists(self.state), 30)
        # What the terminals held before anything was collected.
        self.held = {t: terminal(self.state, t)["records"] for t in self.terminals}
        if self.delay_ms:
            self.relay = DelayRelay(self.device, self.delay_ms, seed)
            self.device = self.relay.url


def terminal(state, t):
    with open(state) as f:
        return json.load(f)[str(t)]


def stored(db, line, t):
    if not os.path.exists(db):
        return []
    try:
        with sqlite3.connect(db, timeout=5) as c:
            return [r[0] for r in c.execute("SELECT digits FROM records WHERE line = ? AND terminal = ? ORDER BY id",
                                            (line, t))]
    except sqlite3.OperationalError:
        return []


def api(port, what):
    return json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/%s" % (port, what), timeout=10))


def terminal_view(port, line, t):
    return [v for v in api(port, "terminals") if v["line"] == line and v["terminal"] == t][0]


def line_view(port, line):
    return [v for v in api(port, "lines") if v["name"] == line][0]


def terminal_log(text, line, t):
    """What vornd logged about terminal t of `line`, and about the line
    itself, in order."""
    prefix = "line %s: " % line
    mine = "line %s: terminal %d: " % (line, t)
    out = []
    for l in text.splitlines():
        body = re.sub(r"^<\d>", "", l)
        if body.startswith(mine):
            out.append(("terminal", body[len(mine):]))
        elif body.startswith(prefix) and not body.startswith("line %s: terminal " % line):
            out.append(("line", body[len(prefix):]))
    return out


def complete_rounds(entries):
    """The records stored so far at each round that vornd ended as complete
    and in which it stored some: its "N record(s) stored" comes with no error
    of the round before it, nor the line lost after it."""
    total, at_complete = 0, []
    for i, (kind, text) in enumerate(entries):
        m = re.fullmatch(r"(\d+) record\(s\) stored", text) if kind == "terminal" else None
        if not m:
            continue
        total += int(m.group(1))
        before = entries[i - 1] if i else ("line", "")
        after = entries[i + 1] if i + 1 < len(entries) else ("line", "")
        failed = before[0] == "terminal" and not re.match(r"possible loss|reply refused|clock", before[1])
        if not failed and not (after[0] == "line" and after[1].startswith("lost")):
            at_complete.append(total)
    return total, at_complete


def check_checkpointed(c, t, db, port, log):
    want = c.held[t]
    try:
        wait_for("%s terminal %d: every record stored" % (c.name, t), lambda: stored(db, c.name, t) == want, DEADLINE_S)
    except AssertionError:
        got = stored(db, c.name, t)
        raise AssertionError("%s terminal %d: %d stored of %d; missing %s; not the terminal's %s; twice %s" % (
            c.name, t, len(got), len(want), sorted(set(want) - set(got)), sorted(set(got) - set(want)),
            sorted({r for r in got if got.count(r) > 1})))
    # vornd's own account agrees once its round is over (the end is
    # confirmed after the last record is stored), and no round it took as
    # complete ended with records still to read.
    rounds = lambda: complete_rounds(terminal_log(open(log).read(), c.name, t))
    try:
        wait_for("%s terminal %d: the round over" % (c.name, t), lambda: rounds()[0] >= len(want), 120)
    except AssertionError:
        raise AssertionError("%s terminal %d: vornd counted %d new records of %d" % (c.name, t, rounds()[0], len(want)))
    total, at_complete = rounds()
    assert total == len(want), "%s terminal %d: vornd counted %d new records of %d" % (c.name, t, total, len(want))
    early = [n for n in at_complete if n != len(want)]
    assert not early, "%s terminal %d: rounds ended complete after %s of %d records" % (c.name, t, early, len(want))
    # The pointer saved at the end; the API shows no loss.
    wait_for("%s terminal %d: the pointer saved past the last record" % (c.name, t),
             lambda: terminal(c.state, t)["saved_pointer"] == len(want), 60)
    v = terminal_view(port, c.name, t)
    assert v["possible_losses"] == 0 and not v["silent"] and v["line_up"], v
    return "%d stored" % len(want)


def named_in_log(text, line, t):
    """Digits of records vornd logged in full (refused as records, or that
    the store could not take)."""
    mine = re.escape("line %s: terminal %d: " % (line, t))
    refused = re.findall(r"^<\d>" + mine + r"reply refused as a record \(.*\) after \d+ record\(s\) of the round: (\S+)$",
                         text, re.M)
    unstored = re.findall(r"^<\d>" + mine + r"record (\d+) \(record \d+ of the round\)", text, re.M)
    return refused, unstored


def check_deleting(c, t, db, port, log, clean):
    want = c.held[t]
    wait_for("%s terminal %d: the terminal emptied" % (c.name, t), lambda: not terminal(c.state, t)["records"],
             DEADLINE_S)
    # The last reply may still be on its way, or in the store's hands: each
    # record ends stored, named or counted, and none of these go back.
    def lost():
        left = terminal(c.state, t)["records"]
        got = stored(db, c.name, t)
        unstored = named_in_log(open(log).read(), c.name, t)[1]
        return [r for r in want if r not in got and r not in left and r not in unstored]

    def accounted():
        return len(lost()) <= (0 if clean else terminal_view(port, c.name, t)["possible_losses"])
    try:
        wait_for("%s terminal %d: each record stored or named" % (c.name, t), accounted, 60)
    except AssertionError:
        pass  # said in full below
    left = terminal(c.state, t)["records"]
    got = stored(db, c.name, t)
    assert len(got) == len(set(got)), "%s terminal %d: stored twice: %s" % (c.name, t,
                                                                           sorted({r for r in got if got.count(r) > 1}))
    foreign = [r for r in got if r not in want]
    assert not foreign, "%s terminal %d: stored what was no record of the terminal: %s" % (c.name, t, foreign)
    assert [r for r in want if r in got] == got, "%s terminal %d: stored out of order" % (c.name, t)
    refused, unstored = named_in_log(open(log).read(), c.name, t)
    lost = [r for r in want if r not in got and r not in left and r not in unstored]
    if clean:
        assert not lost and not refused, "%s terminal %d: lost %s on a clean link" % (c.name, t, lost)
    # Each lost record named: a possible loss on the API for each.
    named = terminal_view(port, c.name, t)["possible_losses"]
    assert len(lost) <= named, "%s terminal %d: %d lost (%s), %d possible losses named" % (
        c.name, t, len(lost), lost, named)
    return "%d stored, %d lost, %d possible losses, %d refused in the log" % (
        len(got), len(lost), terminal_view(port, c.name, t)["possible_losses"], len(refused))


# The learnt latency is what a reply takes beyond the wire time of the
# request and the reply at the line's speed (9600 baud), which a TCP link
# does not spend: up to this much below the delay the relay adds.
WIRE_MS = 50


def check_latency(c, port):
    two_way = 2 * c.delay_ms
    lat = wait_for("%s: the latency learnt" % c.name,
                   lambda: (lambda l: l if l["samples"] > 0 else None)(line_view(port, c.name)["latency"]), 60)
    assert two_way - WIRE_MS <= lat["smoothed_ms"] <= 3 * two_way, "%s: %s for a round trip of %d ms" % (c.name, lat, two_way)
    return "smoothed %.0f ms over %d samples" % (lat["smoothed_ms"], lat["samples"])


def run_mode(mode, cases, results):
    tmp = tempfile.mkdtemp(prefix="vornd-faults-%s-" % mode)
    db = os.path.join(tmp, "records.db")
    log = os.path.join(tmp, "vornd.log")
    d = None
    try:
        for i, c in enumerate(cases):
            c.start(tmp, 100 + i)
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write('collect_interval_s = 1\nstatus_interval_s = 3600\ncollection_mode = "%s"\ncheckpoint_every = 8\n'
                    % mode)
            for c in cases:
                f.write('[[line]]\nname = "%s"\ndevice = "%s"\nterminals = [%s]\n%s'
                        % (c.name, c.device, ", ".join(map(str, c.terminals)), c.settings))
            f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)
        d = start_vornd(VORND, cfg, log)
        def port_or_exit():
            if d.poll() is not None:
                raise AssertionError("vornd exited with status %d: %s" % (d.returncode, open(log).read()[-2000:]))
            return any("http on" in l for l in open(log)) and http_port(log)
        port = wait_for("vornd's http port", port_or_exit, 60)

        def check(c):
            try:
                out = []
                for t in c.terminals:
                    if mode == "checkpointed":
                        out.append(check_checkpointed(c, t, db, port, log))
                    else:
                        out.append(check_deleting(c, t, db, port, log, clean=bool(c.delay_ms)))
                if c.delay_ms:
                    out.append(check_latency(c, port))
                return None, "; ".join(out)
            except Exception as e:
                return e, None
        # Each case waits on its own; the lines run at once.
        outcomes = {}
        threads = [threading.Thread(target=lambda c=c: outcomes.__setitem__(c.name, check(c))) for c in cases]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        stop(d)
        for c in cases:
            results.append((mode, c, *outcomes[c.name]))
    except Exception as e:
        traceback.print_exc()
        results.append((mode, Case("(setup)", [], ()), e, None))
    finally:
        kill_all([d] + [getattr(c, "sim", None) for c in cases])
        results.append((mode, None, log, None))


def main():
    results = []

    def cases():
        return [Case(*f) for f in FAULT_CASES] + [Case("slow%d" % ms, [], (1,), delay_ms=ms) for ms in SLOW_CASES]
    threads = [threading.Thread(target=run_mode, args=(m, cases(), results)) for m in ("checkpointed", "deleting")]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    bad = False
    logs = {}
    for mode, c, error, detail in results:
        if c is None:
            logs[mode] = error
            continue
        xfail = c.xfail.get(mode)
        if error is None and xfail is None:
            print("ok %s %s: %s" % (mode, c.name, detail))
        elif error is not None and xfail is not None:
            print("expected failure %s %s (%s): %s" % (mode, c.name, xfail, error))
        elif error is None:
            print("UNEXPECTED PASS %s %s: %s" % (mode, c.name, detail))
            bad = True
        else:
            print("FAIL %s %s: %s" % (mode, c.name, error))
            bad = True
    if bad:
        for mode, log in logs.items():
            if os.path.exists(log):
                sys.stderr.write("---- vornd log (%s): %s\n" % (mode, log))
                sys.stderr.write(open(log).read()[-20000:])
        sys.exit(1)


if __name__ == "__main__":
    main()
