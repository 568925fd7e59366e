#!/usr/bin/env python3
"""The files vornd writes and the file it writes to.

- Modes: started with an open umask, vornd creates its SQLite store (and the
  store's log and index) and the PostgreSQL backend's spool 0640: they hold
  card numbers.
- The store deleted in the middle of a collection in deleting mode: vornd
  names the cause in its log and on /api/lines, deletes nothing more from the
  terminal, and every record the terminal held is in the file it wrote
  before the deletion, still in the terminal, or named in the log. Started
  again, it collects the rest into the new file.

Usage: store_file_test.py VORND VORN_SIM"""

import json, os, re, shutil, sqlite3, stat, subprocess, sys, tempfile, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import held, start_held_sim, count, http_port, kill_all, start_vornd, stop, wait_for

VORND, SIM = sys.argv[1], sys.argv[2]
CAUSE = "was deleted or replaced while vornd ran"


def start_sim(tmp, records, delay_ms):
    return start_held_sim(SIM, tmp, records, delay_ms)


def digits(db):
    """Terminal 1's records in a store; none while it does not exist yet."""
    if not os.path.exists(db):
        return []
    try:
        with sqlite3.connect(db, timeout=5) as c:
            return [r[0] for r in c.execute("SELECT digits FROM records WHERE terminal = 1 ORDER BY id")]
    except sqlite3.OperationalError:
        return []


def write_config(tmp, device, database, mode="checkpointed"):
    cfg = os.path.join(tmp, "vornd.toml")
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 1\nstatus_interval_s = 3600\ncollection_mode = "%s"\n' % mode)
        f.write('[[line]]\nname = "dock"\ndevice = "%s"\nterminals = [1]\n' % device)
        f.write('[database]\n%s\n[http]\nport = 0\n' % database)
    return cfg


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def modes():
    tmp = tempfile.mkdtemp(prefix="vornd-modes-")
    sim, device, _, _ = start_sim(tmp, 5, 2)
    db = os.path.join(tmp, "records.db")
    spool = os.path.join(tmp, "spool.db")
    log = os.path.join(tmp, "vornd.log")
    procs = [sim]
    old = os.umask(0)  # what vornd inherits; its own is what counts
    try:
        d = start_vornd(VORND, write_config(tmp, device, 'path = "%s"' % db), log)
        procs.append(d)
        wait_for("records stored", lambda: count(db) >= 5, 60)
        files = {p: oct(mode_of(p)) for p in (db, db + "-wal", db + "-shm") if os.path.exists(p)}
        assert db + "-wal" in files, files
        assert set(files.values()) == {"0o640"}, files
        stop(d)

        # The spool, with a server that is not there.
        nowhere = "host=%s port=1" % os.path.join(tmp, "no-socket-here")
        d = start_vornd(VORND, write_config(tmp, device, 'kind = "postgres"\nconninfo = "%s"\nspool = "%s"'
                                            % (nowhere, spool)), log)
        procs.append(d)
        text = lambda: open(log).read()
        refused = lambda: "without PostgreSQL" in text()
        wait_for("the spool open, or PostgreSQL refused", lambda: os.path.exists(spool) or refused(), 60)
        if os.path.exists(spool):
            assert mode_of(spool) == 0o640, oct(mode_of(spool))
            stop(d)
            print("ok (modes): records.db and its log 0640, the spool 0640")
        else:
            print("ok (modes): records.db and its log 0640; this vornd has no PostgreSQL, no spool")
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        os.umask(old)
        kill_all(procs)
    shutil.rmtree(tmp)


def opened_copy(pid, db, to):
    """The file vornd still writes at `db`'s old place, with its log, copied
    to `to` through vornd's descriptor."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target == db + " (deleted)":
            shutil.copyfile(os.path.join(fds, fd), to)
            if os.path.exists(db + "-wal"):
                shutil.copyfile(db + "-wal", to + "-wal")
            return to
    raise AssertionError("vornd does not hold the deleted %s" % db)


def deleted_mid_collection():
    tmp = tempfile.mkdtemp(prefix="vornd-deleted-")
    sim, device, state, records = start_sim(tmp, 400, 10)
    db = os.path.join(tmp, "records.db")
    log = os.path.join(tmp, "vornd.log")
    cfg = write_config(tmp, device, 'path = "%s"' % db, mode="deleting")
    d = start_vornd(VORND, cfg, log)
    procs = [d, sim]
    try:
        text = lambda: open(log).read()
        wait_for("a first few records stored", lambda: count(db) >= 10, 60)
        os.remove(db)
        wait_for("the cause in the log", lambda: CAUSE in text(), 60)
        port = http_port(log)
        lines = lambda: json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/lines" % port, timeout=10))
        wait_for("the cause on /api/lines", lambda: CAUSE in lines()[0]["error"], 30)
        # and on the summary the page reads, while the line itself is up
        summary = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/summary" % port, timeout=10))
        assert summary["lines"][0]["up"] and CAUSE in (summary["lines"][0]["store_problem"] or ""), summary["lines"]

        # Nothing written to the lost file once it is lost: what it holds now is final.
        lost = digits(opened_copy(d.pid, db, os.path.join(tmp, "lost.db")))
        assert lost, "records were stored before the deletion"

        def named():
            return re.findall(r"^<3>line dock: terminal 1: record (\d+) \(record \d+ of the round\)", text(), re.M)

        accounted = lambda: sorted(lost + held(state) + named()) == sorted(records)
        try:
            wait_for("every record in the lost file, in the terminal or named", accounted, 30)
        except AssertionError:
            gone = set(records) - set(lost) - set(held(state)) - set(named())
            raise AssertionError("records gone: %s" % sorted(gone))
        left = held(state)
        assert left, "the deletion came in the middle of the collection"
        # Two failed probes later, still nothing deleted; the probe names the cause.
        probes = lambda: len(re.findall(r"still fails \(.*%s.*\); next probe" % CAUSE, text()))
        wait_for("two failed probes", lambda: probes() >= 2, 60)
        assert held(state) == left, "a record was deleted while the store was lost"
        stop(d)

        # Started again: the rest goes to the new file.
        d = start_vornd(VORND, cfg, log)
        procs.append(d)
        wait_for("the terminal emptied into the new file",
                 lambda: not held(state) and sorted(lost + digits(db) + named()) == sorted(records), 120)
        stop(d)
        print("ok (deleted): %d in the lost file, %d named in the log, %d left and collected after the restart"
              % (len(lost), len(named()), len(left)))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all(procs)
    shutil.rmtree(tmp)


def main():
    modes()
    deleted_mid_collection()


if __name__ == "__main__":
    main()
