#!/usr/bin/env python3
"""vornd in deleting mode, where a record the terminal removed can be lost:
every record the terminal held must end stored, still in the terminal, or
named (in the log in full, or as a possible loss).

- A full disk (the fail_write shim makes every write to the store's log fail
  from the Nth on): the record in flight is logged in full at error level,
  nothing more is deleted, and the store is probed with a growing back-off
  that the line's reopening (the connection dropped meanwhile) leaves alone.
- A TCP relay between vornd and the simulator that cuts the connection in the
  middle of a record's reply, several times: each cut is a possible loss,
  counted on /api/terminals, and the records it cost are no more than those.

Usage: deleting_test.py VORND VORN_SIM FAIL_WRITE_SHIM"""

import json, os, re, select, socket, sqlite3, subprocess, sys, tempfile, threading, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import held, start_held_sim, kill_all, wait_for, count, stop, http_port


VORND, SIM, SHIM = sys.argv[1], sys.argv[2], sys.argv[3]


def start_sim(tmp, records, listen=False):
    return start_held_sim(SIM, tmp, records, listen=listen)


def stored(db):
    with sqlite3.connect(db, timeout=5) as c:
        return [r[0] for r in c.execute("SELECT digits FROM records WHERE terminal = 1 ORDER BY id")]


def write_config(tmp, device, db):
    cfg = os.path.join(tmp, "vornd.toml")
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 1\nstatus_interval_s = 3600\ncollection_mode = "deleting"\n')
        f.write('[[line]]\nname = "dock"\ndevice = "%s"\nterminals = [1]\n' % device)
        f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)
    return cfg


def start_vornd(cfg, log, env=None):
    f = open(log, "a")
    return subprocess.Popen([VORND, "--config", cfg], stderr=f, stdout=f, env=env)


def full_disk():
    tmp = tempfile.mkdtemp(prefix="vornd-full-")
    sim, device, state, records = start_sim(tmp, 30, listen=True)
    relay = Relay(device, every=1, cuts=0)
    db = os.path.join(tmp, "records.db")
    log = os.path.join(tmp, "vornd.log")
    # A sanitizer build's runtime wants to be first; the shim comes first.
    env = dict(os.environ, LD_PRELOAD=SHIM, FAIL_WRITE_PATH=db + "-wal", FAIL_WRITE_NTH="90", FAIL_WRITE_STICKY="1",
               ASAN_OPTIONS="verify_asan_link_order=0")
    d = start_vornd(write_config(tmp, relay.url, db), log, env)
    try:
        text = lambda: open(log).read()
        wait_for("the store to fail", lambda: "disk is full" in text(), 60)

        def named():
            # Records logged in full at error level.
            return re.findall(r"^<3>line dock: terminal 1: record (\d+) \(record \d+ of the round\)", text(), re.M)

        def accounted():
            kept, left = stored(db), held(state)
            return sorted(kept + left + named()) == sorted(records)
        try:
            wait_for("every record stored, in the terminal or named", accounted, 30)
        except AssertionError:
            raise AssertionError("records lost without a name: %s" %
                                 sorted(set(records) - set(stored(db)) - set(held(state)) - set(named())))
        assert named(), "a record was in flight when the disk filled"
        left = held(state)
        assert left, "deleting stopped at the failure"
        # The line reopened twice while the store fails.
        for _ in range(2):
            opened = text().count("open on")
            relay.drop()
            wait_for("the line reopened", lambda: text().count("open on") > opened, 30)
        # Probed with a growing back-off that the reopening did not reset;
        # nothing deleted meanwhile.
        probes = lambda: [int(s) for s in re.findall(r"still fails .*next probe in (\d+) s", text())]
        wait_for("three failed probes", lambda: len(probes()) >= 3, 60)
        assert probes()[:3] == [2, 4, 8], probes()
        assert held(state) == left, "a record was deleted while the store failed"
        # Again, now that the simulator's state file has surely caught up.
        assert accounted(), "records lost without a name"
        stop(d)
        print("ok (full disk): %d stored, %d named in the log, %d left in the terminal"
              % (len(stored(db)), len(named()), len(left)))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all([d, sim])


class Relay:
    """Forwards between vornd and the simulator; cuts the connection in the
    middle of every `every`-th record reply, `cuts` times in all."""

    def __init__(self, upstream, every, cuts):
        host, port = upstream[len("tcp://"):].rsplit(":", 1)
        self.upstream, self.every, self.left, self.cut = (host, int(port)), every, cuts, 0
        self.client = None
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = "tcp://127.0.0.1:%d" % self.server.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def drop(self):
        """Ends the connection in use, as a device server's reboot would."""
        self.client.shutdown(socket.SHUT_RDWR)

    def run(self):
        replies = 0
        while True:
            client, _ = self.server.accept()
            self.client = client
            up = socket.create_connection(self.upstream)
            pending = b""
            try:
                while True:
                    ready, _, _ = select.select([client, up], [], [])
                    if client in ready:
                        b = client.recv(4096)
                        if not b:
                            break
                        up.sendall(b)
                    if up in ready:
                        b = up.recv(4096)
                        if not b:
                            break
                        pending += b
                        cut = False
                        # Whole frames (FE ... F0; F0 is in no BCD byte nor
                        # checksum) go on, or half of one to cut.
                        while b"\xf0" in pending and not cut:
                            end = pending.index(b"\xf0") + 1
                            frame, pending = pending[:end], pending[end:]
                            if len(frame) >= 20:
                                replies += 1
                                if self.left and replies % self.every == 0:
                                    client.sendall(frame[:len(frame) // 2])
                                    self.left -= 1
                                    self.cut += 1
                                    cut = True
                                    break
                            client.sendall(frame)
                        if cut:
                            break
            except OSError:
                pass
            client.close()
            up.close()


def cut_replies():
    tmp = tempfile.mkdtemp(prefix="vornd-relay-")
    sim, device, state, records = start_sim(tmp, 40, listen=True)
    relay = Relay(device, every=6, cuts=5)
    db = os.path.join(tmp, "records.db")
    log = os.path.join(tmp, "vornd.log")
    d = start_vornd(write_config(tmp, relay.url, db), log)
    try:
        wait_for("the terminal emptied", lambda: not held(state) and relay.cut == 5, 180)
        port = http_port(log)

        def losses():
            terms = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/terminals" % port, timeout=10))
            return [t["possible_losses"] for t in terms if t["terminal"] == 1][0]
        kept = stored(db)
        lost = [r for r in records if r not in kept]
        assert len(kept) == len(set(kept)) and [r for r in records if r in kept] == kept, "stored once, in order"
        assert lost, "the cuts cost records"
        # Each cut is named: on the API and in the log, with its place in the round.
        wait_for("the possible losses on /api/terminals", lambda: losses() >= len(lost), 30)
        logged = re.findall(r"terminal 1: possible loss: .* after \d+ record\(s\) of the round", open(log).read())
        assert len(logged) >= len(lost), (logged, lost)
        stop(d)
        print("ok (relay): %d cuts, %d stored, %d lost and %d possible losses named"
              % (relay.cut, len(kept), len(lost), len(logged)))
    except Exception:
        sys.stderr.write(open(log).read() if os.path.exists(log) else "")
        raise
    finally:
        kill_all([d, sim])


def main():
    full_disk()
    cut_replies()


if __name__ == "__main__":
    main()
