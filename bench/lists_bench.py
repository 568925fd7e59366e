#!/usr/bin/env python3
"""A card list pushed by vornd to the terminals of one line, against the
line's wire floor: vorn-sim on a pseudo-terminal, paced at --baud (each reply
byte reaches the host when its last bit would have), --terminals terminals,
no records; vornd's defaults otherwise (the collection polls go on).

The time is from the list's assignment to every terminal being in sync
(/api/lists/progress, read every 0.5 s), and each terminal's card table is
then checked against the list. The floor is every byte of every exchange at
10 bits a byte: per terminal the clearing (rtLimpaListaControle 6 bytes and
its 6-byte acknowledge, baLimpaProgramacao 7 and 6), then per card
baInsereCartao (17 and 6) and, for a card with a password, rtInsereCartao
(17 and 6). Turnarounds, the polls and the host's own time are above it.

usage: lists_bench.py VORND VORN_SIM [--cards N] [--terminals N] [--baud B] [--passwords]"""

import argparse, json, os, subprocess, sys, tempfile, time, urllib.request

TOKEN = "bench-write-token"


def call(base, method, path, body=None):
    req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(), method=method)
    req.add_header("Authorization", "Bearer " + TOKEN)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vornd")
    ap.add_argument("sim")
    ap.add_argument("--cards", type=int, default=5000)
    ap.add_argument("--terminals", type=int, default=8)
    ap.add_argument("--baud", type=int, default=9600)
    ap.add_argument("--passwords", action="store_true", help="every card with a password")
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="vornd-lists-bench-")
    key, cfg, log, db, state = (os.path.join(tmp, n) for n in ("key", "vornd.toml", "vornd.log", "r.db", "sim.json"))
    subprocess.run([a.vornd, "--make-key", key], check=True, stdout=subprocess.DEVNULL)
    sim = subprocess.Popen([a.sim, "--clocks", "1-%d" % a.terminals, "--records", "0", "--delay", "0", "--pace",
                            "--baud", str(a.baud), "--state", state], stdout=subprocess.PIPE, text=True)
    device = sim.stdout.readline().strip()
    with open(cfg, "w") as f:
        f.write('[[line]]\nname = "l"\ndevice = "%s"\nbaud = %d\nterminals = [%s]\n'
                '[database]\npath = "%s"\nsecret_key_file = "%s"\n[http]\nport = 0\nwrite_token = "%s"\n'
                % (device, a.baud, ", ".join(str(t) for t in range(1, a.terminals + 1)), db, key, TOKEN))
    os.chmod(cfg, 0o600)
    vornd = subprocess.Popen([a.vornd, "--config", cfg], stdout=open(log, "w"), stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while not any("http on" in l for l in open(log)):
            if time.monotonic() > deadline:
                sys.exit("vornd did not start: " + open(log).read())
            time.sleep(0.1)
        base = "http://127.0.0.1:" + [l for l in open(log) if "http on" in l][-1].rsplit(":", 1)[1].strip()
        cards = [dict({"Cartao": "%016d" % (n + 1)}, **({"Senha": "%06d" % (n % 999999)} if a.passwords else {}))
                 for n in range(a.cards)]
        call(base, "PUT", "/api/lists/cards/bench", {"cards": cards})
        start = time.monotonic()
        for t in range(1, a.terminals + 1):
            call(base, "PUT", "/api/lines/l/terminals/%d/lists/cards" % t, {"list": "bench"})
        while True:
            p = call(base, "GET", "/api/lists/progress")
            if p and all(s["state"] == "in_sync" for s in p):
                break
            time.sleep(0.5)
        elapsed = time.monotonic() - start
        time.sleep(1)  # the simulator writes its state at most every 200 ms
        held = json.load(open(state))
        want = {c["Cartao"] for c in cards}
        for t in range(1, a.terminals + 1):
            got = set(held[str(t)]["cards"])
            assert got == want, "terminal %d holds %d of %d cards" % (t, len(got & want), len(want))
        per_card = (17 + 6) + ((17 + 6) if a.passwords else 0)
        wire = a.terminals * ((6 + 6) + (7 + 6) + a.cards * per_card)
        floor = wire * 10 / a.baud
        print("| card list push: %d cards%s to %d terminals at %d baud | %.1f s (%.0f cards/s) | floor %.1f s; "
              "%.2f x the floor |" % (a.cards, " with passwords" if a.passwords else "", a.terminals, a.baud, elapsed,
                                     a.cards * a.terminals / elapsed, floor, elapsed / floor))
    finally:
        vornd.terminate()
        vornd.wait(timeout=60)
        sim.terminate()
        sim.wait(timeout=30)


if __name__ == "__main__":
    main()
