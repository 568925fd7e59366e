"""What the vornd end-to-end tests share: waiting for a condition, counting
stored records, starting and stopping vornd."""

import atexit, io, json, os, signal, sqlite3, subprocess, sys, time, urllib.request, urllib.response

import openapi_check


def wait_for(what, cond, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def count(db, line=None):
    """Records in a SQLite store (of one line, when given); 0 while it does
    not exist yet."""
    if not os.path.exists(db):
        return 0
    try:
        with sqlite3.connect(db, timeout=5) as c:
            if line is None:
                return c.execute("SELECT count(*) FROM records").fetchone()[0]
            return c.execute("SELECT count(*) FROM records WHERE line = ?", (line,)).fetchone()[0]
    except sqlite3.OperationalError:
        return 0


FAULTS = ["--drop", "0.05", "--split", "0.1", "--garbage", "0.05", "--stop-mid-frame", "0.03"]

# The simulator's records, as its documentation lays them out.
SIM_LAYOUT = "seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1"


def start_sims(sim, tmp, seeds, records, listen=()):
    """One vorn-sim per seed with terminals 1 and 2, faults on, its state in
    tmp; those whose index is in `listen` serve over TCP. Returns the
    processes, their device paths and their state files."""
    procs, paths, states = [], [], []
    for i, seed in enumerate(seeds):
        state = os.path.join(tmp, "sim%d.json" % i)
        p = subprocess.Popen([sim, "--clocks", "1,2", "--records", str(records), "--delay", "15", "--seed", str(seed)]
                             + FAULTS + ["--state", state] + (["--listen", "tcp:0"] if i in listen else []),
                             stdout=subprocess.PIPE, text=True)
        procs.append(p)
        paths.append(p.stdout.readline().strip())
        states.append(state)
    return procs, paths, states


def check_decoded(rows, sim_records):
    """rows: (digits, punch_at, card, direction, fields, decode_error) of one
    terminal decoded with SIM_LAYOUT, against the simulator's records."""
    assert [r[0] for r in rows] == sim_records
    for digits, punch_at, card, direction, fields, error in rows:
        assert error is None, (digits, error)
        assert card == digits[18:34] and direction == digits[34], (digits, card, direction)
        d, t = digits[6:12], digits[12:18]
        assert punch_at == "20%s-%s-%sT%s:%s:%s" % (d[4:6], d[2:4], d[0:2], t[0:2], t[2:4], t[4:6]), (digits, punch_at)
        assert json.loads(fields) == {"seq": digits[:6], "date": d, "time": t, "card": card, "dir": direction}, fields


def http_port(log):
    return [l for l in open(log) if "http on" in l][-1].rsplit(":", 1)[1].strip()


def start_vornd(vornd, cfg, log, env=None):
    f = open(log, "a")
    return subprocess.Popen([vornd, "--config", cfg], stderr=f, stdout=f, env=env)


def stop(p):
    """SIGTERM, and a clean exit within a minute."""
    p.send_signal(signal.SIGTERM)
    rc = p.wait(timeout=60)
    assert rc == 0, "exit status %d" % rc


def built_with_tsan(binary):
    """Whether the program is a ThreadSanitizer build, whose every exchange
    costs many times a plain one's: tests that time long runs size them
    down under it (races show as well in fewer records)."""
    try:
        out = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return False
    return "libtsan" in out


def kill_all(procs):
    """SIGKILL whatever of these still runs, and reap it (a test's clean-up)."""
    for p in procs:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()


def start_paced_sims(sim, tmp, count, records):
    """`count` vorn-sims of terminals 1 and 2 with `records` each, paced as
    their line's baud rate, no faults, each keeping its state in tmp:
    their processes, device paths and state files, once every state file
    is written (the records each held before anything was collected)."""
    procs, paths, states = [], [], []
    try:
        for i in range(count):
            state = os.path.join(tmp, "sim%d.json" % i)
            p = subprocess.Popen([sim, "--clocks", "1,2", "--records", str(records), "--pace", "--state", state],
                                 stdout=subprocess.PIPE, text=True)
            procs.append(p)
            paths.append(p.stdout.readline().strip())
            states.append(state)
        wait_for("the simulators' state", lambda: all(os.path.exists(s) for s in states), 30)
    except BaseException:
        kill_all(procs)
        raise
    return procs, paths, states


def start_held_sim(sim, tmp, records, delay_ms=2, listen=False):
    """One simulator, terminal 1, no faults, keeping its state in a file:
    it, its device, the state file and its records before anything was
    collected (held() reads them again later)."""
    state = os.path.join(tmp, "sim.json")
    p = subprocess.Popen([sim, "--clocks", "1", "--records", str(records), "--delay", str(delay_ms), "--state", state]
                         + (["--listen", "tcp:0"] if listen else []), stdout=subprocess.PIPE, text=True)
    device = p.stdout.readline().strip()
    wait_for("the simulator's first state", lambda: os.path.exists(state), 30)
    return p, device, state, held(state)


def held(state):
    """The records terminal 1 of a simulator still holds, from its state file."""
    with open(state) as f:
        return json.load(f)["1"]["records"]


# Every answer a test gets through urllib is held against the API's
# document (VORND_OPENAPI, or openapi.json beside the vornd given as the
# test's first argument) before the test sees it. A mismatch fails the
# request, and the test's exit status too, should the test catch it.
_api = None
mismatches = []


def _document():
    path = os.environ.get("VORND_OPENAPI")
    if not path and len(sys.argv) > 1:
        path = os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), "openapi.json")
    if not path or not os.path.exists(path):
        raise AssertionError("no OpenAPI document to check the answers against: set VORND_OPENAPI")
    return path


class _CheckedAnswers(urllib.request.BaseHandler):
    handler_order = 400  # before the processor that turns 4xx and 5xx into HTTPError

    def http_response(self, request, response):
        global _api
        body = response.read()
        if _api is None:
            _api = openapi_check.Api(_document())
        try:
            _api.check(request.get_method(), request.selector, response.status,
                       response.headers.get("Content-Type", ""), response.headers, body)
        except openapi_check.Mismatch as e:
            mismatches.append(str(e))
            raise
        again = urllib.response.addinfourl(io.BytesIO(body), response.headers, request.full_url, response.status)
        again.msg = response.reason
        return again


urllib.request.install_opener(urllib.request.build_opener(_CheckedAnswers()))


@atexit.register
def _fail_on_mismatch():
    if mismatches:
        for m in sorted(set(mismatches)):
            sys.stderr.write("openapi mismatch: %s\n" % m)
        sys.stderr.flush()
        os._exit(1)
