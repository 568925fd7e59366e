#!/usr/bin/env python3
"""vornctl through vornd: while vornd holds a line, vornctl's commands go to
its command API (--via, or --config naming it) and print what they print on
a line of vornctl's own, with the same exit codes, and leave the terminal as
the same commands leave one on a direct line. Without the write token
nothing is sent; a direct open of the held line names vornd as its holder."""

import json, os, re, socket, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, start_vornd, stop, http_port, kill_all

VORND, SIM, VORNCTL = sys.argv[1], sys.argv[2], sys.argv[3]
CARD_PASSWORD = "246810"

# Subcommand, and what is compared: one row per kind of command.
CASES = [
    ["status", "1"],
    ["--json", "status", "1"],
    ["beep", "1", "--pattern", "alarm"],                        # online
    ["message", "1", "OLA"],                                    # online, a text
    ["release", "1", "--direction", "in"],                      # online, optional arguments
    ["cards", "add", "1", "0000000000001234", "--password-env", "CARD_PW"],  # online insert, a password
    ["cards", "add", "1", "0000000000005678", "--limit", "3"],  # programmed
    ["cards", "remove", "1", "0000000000005678", "--online"],
    ["shift", "1", "7", "08:00-12:00", "13:00-17:30"],          # sixteen integers
    ["holidays", "send", "1", "01/01", "25/12"],                # the instance's list
    ["clock", "set", "1", "--at", "2026-05-01 08:00:00"],
    ["status", "2"],                                            # on the line, silent: no answer, exit 3
    ["message", "1", "A" * 17],                                 # bad argument: exit 2, nothing sent
]

# A status reply carries the terminal's clock (DDMMYYhhmmss after ten
# digits): two simulators a second apart differ there and nowhere else.
STATUS_CLOCK = re.compile(r"(\d{10})\d{12}(\d+)")


def normalised(text):
    return STATUS_CLOCK.sub(r"\1<clock>\2", text)


def sim(tmp, name):
    state = os.path.join(tmp, name + ".json")
    p = subprocess.Popen([SIM, "--clocks", "1", "--records", "0", "--state", state], stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip(), state


def terminal(state):
    """Terminal 1's programming as the simulator keeps it (not its clock,
    which runs, nor its records)."""
    with open(state) as f:
        t = json.load(f)["1"]
    return {k: v for k, v in t.items() if k in ("cards", "shifts", "holidays", "display", "messages", "alternate_codes")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vornctl(args, env, stdin=subprocess.DEVNULL):
    r = subprocess.run([VORNCTL] + args, capture_output=True, text=True, timeout=120, env=env, stdin=stdin)
    return r.returncode, r.stdout, r.stderr


def main():
    tmp = tempfile.mkdtemp(prefix="vornctl-via-")
    held, held_device, held_state = sim(tmp, "held")
    own, own_device, own_state = sim(tmp, "own")
    token_file, read_token_file = os.path.join(tmp, "write.token"), os.path.join(tmp, "read.token")
    for path, token in ((token_file, "w-" + os.urandom(12).hex()), (read_token_file, "r-" + os.urandom(12).hex())):
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(token + "\n")
    read_token = open(read_token_file).read().strip()
    db, cfg, log = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log"))
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 1\n[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [1, 2]\n' % held_device)
        # A port of its own, written out: --config must find vornd by it.
        f.write('[database]\npath = "%s"\n[http]\nport = %d\ntoken = "%s"\nwrite_token_file = "%s"\n'
                % (db, free_port(), read_token, token_file))
    os.chmod(cfg, 0o600)
    vd = start_vornd(VORND, cfg, log)

    def listening():
        assert vd.poll() is None, open(log).read()
        return os.path.exists(log) and any("http on" in l for l in open(log)) and http_port(log)

    try:
        url = "http://127.0.0.1:" + wait_for("vornd's HTTP port", listening, 30)
        base = {k: v for k, v in os.environ.items() if k not in ("VORN_TOKEN", "VORN_CONFIG")}
        env = dict(base, CARD_PW=CARD_PASSWORD)

        # The same subcommands, direct and through vornd.
        for args in CASES:
            direct = vornctl(["--device", own_device] + args, env)
            via = vornctl(["--via", url, "--token-file", token_file] + args, env)
            assert direct[0] == via[0], (args, direct, via)
            assert normalised(direct[1]) == normalised(via[1]), (args, direct[1], via[1])
            if direct[0] == 2:
                assert direct[2] == via[2], (args, direct[2], via[2])
            print("same:", " ".join(args), "->", direct[0])
        assert vornctl(["--device", own_device, "status", "1"], env)[0] == 0
        # The held terminal got what the one on the direct line got.
        wait_for("the same programming on both terminals", lambda: terminal(held_state) == terminal(own_state), 30)
        assert "0000000000001234" in terminal(held_state)["cards"], terminal(held_state)

        # --config naming vornd goes through it, the token from the
        # environment; the line is the config's.
        rc, out, err = vornctl(["--config", cfg, "beep", "1"], dict(base, VORN_TOKEN=open(token_file).read().strip()))
        assert (rc, out) == (0, "clock 1: beep: acknowledged\n"), (rc, out, err)

        # A config whose write token file this user cannot read still gives
        # the line and vornd's address; the token comes from --token-file.
        unreadable = os.path.join(tmp, "unreadable.toml")
        with open(unreadable, "w") as f:
            f.write(open(cfg).read().replace(token_file, os.path.join(tmp, "absent.token")))
        os.chmod(unreadable, 0o600)
        rc, out, err = vornctl(["--config", unreadable, "--token-file", token_file, "beep", "1"], base)
        assert (rc, out) == (0, "clock 1: beep: acknowledged\n"), (rc, out, err)
        # Nor do the read token's and a named token's files: the write token
        # still comes from its own file.
        others = os.path.join(tmp, "others.toml")
        with open(others, "w") as f:
            f.write(open(cfg).read().replace('token = "%s"' % read_token,
                                             'token_file = "%s"' % os.path.join(tmp, "absent-read.token"))
                    + '[[http.tokens]]\nname = "desk"\ntoken_file = "%s"\nwrite = true\n'
                    % os.path.join(tmp, "absent-desk.token"))
        os.chmod(others, 0o600)
        rc, out, err = vornctl(["--config", others, "beep", "1"], base)
        assert (rc, out) == (0, "clock 1: beep: acknowledged\n"), (rc, out, err)

        # No write token: nothing sent, exit 2, and what to give. The read
        # token does not write either.
        refused_card, later_card = "0000000000000111", "0000000000000222"
        rc, out, err = vornctl(["--via", url, "cards", "add", "1", refused_card], base)
        assert rc == 2 and out == "", (rc, out, err)
        assert "need its write token: give --token-file FILE or set VORN_TOKEN" in err, err
        rc, out, err = vornctl(["--via", url, "--token-file", read_token_file, "cards", "add", "1", refused_card], base)
        assert rc == 2 and out == "" and "refused the command (nothing sent)" in err, (rc, out, err)
        rc, out, err = vornctl(["--via", url, "--token-file", token_file, "cards", "add", "1", later_card], base)
        assert rc == 0, (rc, out, err)
        wait_for("the card sent after", lambda: later_card in terminal(held_state)["cards"], 30)
        assert refused_card not in terminal(held_state)["cards"], terminal(held_state)

        # What vornctl does not send through vornd says why.
        for args, why in ((["collect", "1"], "/api/records"), (["scan", "--to", "3"], "/api/terminals")):
            rc, out, err = vornctl(["--via", url, "--token-file", token_file] + args, base)
            assert rc == 2 and why in err, (args, rc, err)

        # The held line opened directly: its holder named, and the way round.
        rc, out, err = vornctl(["--device", held_device, "status", "1"], base)
        assert rc == 5, (rc, out, err)
        assert "%s is in use by vornd (pid %d)" % (held_device, vd.pid) in err, err
        assert "--via" in err, err

        # No password in vornd's log.
        assert CARD_PASSWORD not in open(log).read()
        stop(vd)
        vd = None
    finally:
        kill_all([vd, held, own])
    print("vornctl through vornd: ok")


if __name__ == "__main__":
    main()
