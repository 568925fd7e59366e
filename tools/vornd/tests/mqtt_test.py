#!/usr/bin/env python3
"""vornd publishing to a real mosquitto broker of the test's own while it
collects from two simulators: the broker is stopped mid-run and started
again, vornd is SIGKILLed once and started again, and the subscriber ends
with every record the simulators held (at least once, each id, with its
decoded fields). Each terminal's state is retained by the broker, and a
reload of [mqtt] alone restarts the publisher and no line.

The subscriber is a small MQTT 3.1.1 client written here (QoS 1, a
persistent session, so that the broker keeps what comes while it is away)."""

import json, os, pwd, shutil, signal, socket, sqlite3, struct, subprocess, sys, tempfile, threading, time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import SIM_LAYOUT, http_port, kill_all, start_sims, start_vornd, stop, wait_for, count

MOSQUITTO = os.environ.get("MOSQUITTO", "/usr/sbin/mosquitto")
RECORDS = 150  # per terminal; two terminals on each of two lines


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def mqtt_string(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def packet(kind, body):
    n, length = len(body), b""
    while True:
        byte, n = n % 128, n // 128
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            return bytes([kind]) + length + body


class Subscriber:
    """Connects (again and again while the broker is away), subscribes at
    QoS 1 and keeps every message: (topic, payload, retained)."""

    def __init__(self, port, client_id, topic, clean):
        self.port, self.client_id, self.topic, self.clean = port, client_id, topic, clean
        self.messages, self.lock = [], threading.Lock()
        self.subscribed = threading.Event()
        self.connections = 0
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def got(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.done = True
        self.thread.join(timeout=10)

    def run(self):
        while not self.done:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    self.session(s)
            except OSError:
                time.sleep(0.1)

    def read(self, s, n):
        data = b""
        while len(data) < n:
            try:
                chunk = s.recv(n - len(data))
            except socket.timeout:
                if self.done:
                    raise OSError("closing")
                continue
            if not chunk:
                raise OSError("the broker closed the connection")
            data += chunk
        return data

    def next_packet(self, s):
        kind = self.read(s, 1)[0]
        length, shift = 0, 0
        while True:
            b = self.read(s, 1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return kind, self.read(s, length)

    def session(self, s):
        # Keepalive 0: no pings to answer.
        flags = 0x02 if self.clean else 0x00
        s.sendall(packet(0x10, mqtt_string("MQTT") + bytes([4, flags]) + struct.pack("!H", 0)
                         + mqtt_string(self.client_id)))
        kind, body = self.next_packet(s)
        assert kind == 0x20 and body[1] == 0, "CONNACK %r" % body
        self.connections += 1
        s.sendall(packet(0x82, struct.pack("!H", 1) + mqtt_string(self.topic) + bytes([1])))
        while not self.done:
            kind, body = self.next_packet(s)
            if kind >> 4 == 9:  # SUBACK
                assert body[2] == 1, "subscribed at QoS %d" % body[2]
                self.subscribed.set()
            elif kind >> 4 == 3:  # PUBLISH
                qos, retained = (kind >> 1) & 3, bool(kind & 1)
                n = struct.unpack("!H", body[:2])[0]
                topic, rest = body[2:2 + n].decode(), body[2 + n:]
                if qos:
                    pid, rest = rest[:2], rest[2:]
                with self.lock:
                    self.messages.append((topic, rest, retained, qos))
                if qos:
                    s.sendall(packet(0x40, pid))


class Relay:
    """Between vornd and the broker: passes bytes both ways, or, while
    swallowing, drops them (a network that loses the connection without a
    word); cut() closes every connection it carries."""

    def __init__(self, target):
        self.target = target
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.swallowing = False
        self.swallowed = 0
        self.conns, self.lock = [], threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            try:
                b = socket.create_connection(("127.0.0.1", self.target), timeout=5)
            except OSError:
                c.close()
                continue
            with self.lock:
                self.conns += [c, b]
            threading.Thread(target=self.pump, args=(c, b, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(b, c, False), daemon=True).start()

    def pump(self, src, dst, upstream):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if self.swallowing:
                    if upstream:
                        self.swallowed += len(data)
                    continue
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for s in conns:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class Broker:
    def __init__(self, tmp, port):
        self.port = port
        self.conf = os.path.join(tmp, "mosquitto.conf")
        self.log = os.path.join(tmp, "mosquitto.log")
        store = os.path.join(tmp, "broker") + "/"
        os.makedirs(store, exist_ok=True)
        with open(self.conf, "w") as f:
            # Persistence: the subscriber's queued messages survive the
            # broker's stop (SIGTERM writes them out).
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s\n"
                    "log_dest stderr\nmax_queued_messages 0\n" % (port, store))
            # Started as root, mosquitto would become the user "mosquitto",
            # who cannot write the test's folder.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
        self.p = None

    def start(self):
        f = open(self.log, "a")
        self.p = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=f, stderr=f)
        wait_for("the broker listening", self.listening, 30)

    def listening(self):
        assert self.p.poll() is None, "mosquitto exited: " + open(self.log).read()[-2000:]
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=30)
        self.p = None


def stored(db):
    with sqlite3.connect(db, timeout=5) as c:
        return {r[0]: r[1:] for r in c.execute(
            "SELECT id, line, terminal, digits, collected_at, punch_at, card, direction, fields FROM records")}


def cursor_of(db):
    with sqlite3.connect(db, timeout=5) as c:
        row = c.execute("SELECT last_id FROM cursors WHERE name = 'mqtt'").fetchone()
        return row[0] if row else 0


def metrics(log, names):
    with urllib.request.urlopen("http://127.0.0.1:%s/metrics" % http_port(log), timeout=30) as r:
        lines = r.read().decode().splitlines()
    return {l.split()[0]: int(l.split()[1]) for l in lines if l.split()[0] in names}


def punch_ids(sub):
    return {json.loads(m[1])["id"] for m in sub.got() if m[0].endswith("/punch")}


def main(VORND, SIM):
    if not os.access(MOSQUITTO, os.X_OK):
        print("skipped: no %s (the mosquitto package)" % MOSQUITTO)
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="vornd-mqtt-")
    log = os.path.join(tmp, "vornd.log")
    sims, d, broker, subs = [], None, None, []
    try:
        broker = Broker(tmp, free_port())
        broker.start()
        relay = Relay(broker.port)
        sub = Subscriber(broker.port, "vorn-test-punches", "vorn/#", clean=False)
        subs.append(sub)
        assert sub.subscribed.wait(30), "no SUBACK"

        sims, paths, states = start_sims(SIM, tmp, [11, 12], RECORDS)
        wait_for("the simulators' state", lambda: all(os.path.exists(s) for s in states), 30)
        want = {("gate/%d" % i, int(t)): json.load(open(s))[t]["records"] for i, s in enumerate(states)
                for t in ("1", "2")}
        db = os.path.join(tmp, "records.db")
        cfg = os.path.join(tmp, "vornd.toml")
        with open(cfg, "w") as f:
            f.write("collect_interval_s = 1\nstatus_interval_s = 60\ncheckpoint_every = 4\n")
            for i, path in enumerate(paths):
                # A line name that is no plain topic level.
                f.write('[[line]]\nname = "gate/%d"\ndevice = "%s"\nterminals = [1, 2]\nlayout = "%s"\n'
                        % (i, path, SIM_LAYOUT))
            f.write('[database]\npath = "%s"\n[http]\nport = 0\n' % db)
            # A small window: the outage catches messages in flight.
            f.write('[mqtt]\nhost = "127.0.0.1"\nport = %d\nclient_id = "vornd-test"\nmax_inflight = 8\n'
                    % relay.port)
        total = sum(len(v) for v in want.values())

        d = start_vornd(VORND, cfg, log)
        wait_for("the first records published", lambda: len(punch_ids(sub)) >= 20, 60)
        # Messages lost on the way, and no acknowledgement: they are
        # published again once the connection is found dead.
        relay.swallowing = True
        wait_for("messages lost on the way", lambda: relay.swallowed > 0, 30)
        # The cursor is kept every second: once what was acknowledged before
        # is kept, it must not move without acknowledgements.
        time.sleep(1.5)
        cursor_then = cursor_of(db)
        time.sleep(2)
        assert cursor_of(db) == cursor_then, "the cursor moved over messages never acknowledged"
        relay.cut()
        relay.swallowing = False
        swallowed = relay.swallowed
        got_before = len(punch_ids(sub))
        wait_for("publishing after the connection was cut", lambda: len(punch_ids(sub)) > got_before + 10, 60)
        broker.stop()
        # Collection goes on while the broker is away.
        at_stop = count(db)
        wait_for("records stored with the broker away", lambda: count(db) >= min(total, at_stop + 40), 60)
        away = count(db) - at_stop
        broker.start()
        got_before = len(punch_ids(sub))
        wait_for("publishing after the broker came back", lambda: len(punch_ids(sub)) > got_before + 10, 60)
        d.send_signal(signal.SIGKILL)
        d.wait(timeout=30)
        d = start_vornd(VORND, cfg, log)
        wait_for("every record stored", lambda: count(db) >= total, 120)
        rows = stored(db)
        wait_for("every stored record received", lambda: punch_ids(sub) >= set(rows), 60)
        wait_for("the cursor at the last record", lambda: cursor_of(db) == max(rows), 30)
        # The metrics say the same.
        want_metrics = {"vornd_mqtt_connected": 1, "vornd_mqtt_cursor": max(rows), "vornd_mqtt_lag_records": 0}
        wait_for("the publisher's metrics", lambda: metrics(log, want_metrics) == want_metrics, 30)

        # Every record the simulators held is stored and came through the broker.
        by_terminal = {}
        for i in sorted(rows):
            line, terminal, digits = rows[i][:3]
            by_terminal.setdefault((line, terminal), []).append(digits)
        assert by_terminal == want, "the store does not hold the simulators' records"
        messages = [json.loads(m[1]) for m in sub.got() if m[0].endswith("/punch")]
        for m in messages:
            line, terminal, digits, collected, punch_at, card, direction, fields = rows[m["id"]]
            assert (m["line"], m["terminal"], m["digits"], m["collected_ms"]) == (line, terminal, digits, collected), m
            assert (m["punch_at"], m["card"], m["direction"]) == (punch_at, card, direction), m
            assert m["fields"] == json.loads(fields), m
        topics = {m[0] for m in sub.got() if m[0].endswith("/punch")}
        assert topics == {"vorn/gate%%2F%d/%d/punch" % (i, t) for i in range(2) for t in (1, 2)}, topics
        assert all(m[3] == 1 for m in sub.got() if m[0].endswith("/punch")), "a record not at QoS 1"
        repeats = len(messages) - len({m["id"] for m in messages})

        # A new subscriber is handed each terminal's last state, retained.
        late = Subscriber(broker.port, "vorn-test-states", "vorn/+/+/state", clean=True)
        subs.append(late)
        wait_for("the retained states", lambda: len(late.got()) >= 4, 30)
        # The broker hands the retained one first; a state that changes
        # meanwhile comes after it, live, without the flag.
        states_seen = {}
        for m in late.got():
            states_seen.setdefault(m[0], (json.loads(m[1]), m[2]))
        assert set(states_seen) == {"vorn/gate%%2F%d/%d/state" % (i, t) for i in range(2) for t in (1, 2)}, states_seen
        for topic, (state, retained) in states_seen.items():
            assert retained, topic + " not retained"
            line, terminal = topic.split("/")[1:3]
            assert state["line"] == line.replace("%2F", "/") and state["terminal"] == int(terminal), state
            assert state["state"] in ("answering", "collecting"), state

        # A reload that changes [mqtt] alone restarts the publisher, not the
        # lines; the states go out again under the new prefix.
        with open(cfg) as f:
            text = f.read()
        with open(cfg, "w") as f:
            f.write(text.replace("[mqtt]\n", '[mqtt]\ntopic_prefix = "site/a"\n'))
        moved = Subscriber(broker.port, "vorn-test-moved", "site/a/+/+/state", clean=True)
        subs.append(moved)
        assert moved.subscribed.wait(30), "no SUBACK"
        d.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: "reloaded" in open(log).read(), 30)
        reloaded = [l for l in open(log) if "reloaded" in l][-1]
        assert "0 line(s) (re)started" in reloaded and "mqtt restarted" in reloaded, reloaded
        wait_for("the states under the new prefix", lambda: len(moved.got()) >= 4, 30)
        assert {m[0] for m in moved.got()} == {"site/a/gate%%2F%d/%d/state" % (i, t) for i in range(2) for t in (1, 2)}
        stop(d)
        d = None
        print("ok: %d records, each received (%d repeated), %d bytes lost on the way, %d stored while the broker "
              "was away" % (total, repeats, swallowed, away))
    except BaseException:
        sys.stderr.write("files in %s\n" % tmp)
        sys.stderr.write(open(log).read()[-20000:] if os.path.exists(log) else "")
        raise
    finally:
        for s in subs:
            s.close()
        kill_all([d] + sims + ([broker.p] if broker else []))
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
