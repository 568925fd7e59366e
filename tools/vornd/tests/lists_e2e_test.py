#!/usr/bin/env python3
"""Card lists through vornd, against simulators: a list assigned to three
terminals, one of them on a line that is down and comes up later, reaches
each of them; a simulator restarted (its tables lost) is given the list again
on request; a CSV with bad lines is refused by line number, nothing taken;
writes need the write token and a JSON body; no password is in the clear in
the store's files or in the log."""

import json, os, re, shutil, socket, subprocess, sys, tempfile, time, urllib.error, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, start_vornd, stop, http_port, kill_all

VORND, SIM = sys.argv[1], sys.argv[2]
WRITE, READ = "w-" + "5" * 20, "r-" + "7" * 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(clocks, port, state):
    p = subprocess.Popen([SIM, "--clocks", clocks, "--records", "3", "--delay", "2", "--state", state,
                          "--listen", "tcp:%d" % port], stdout=subprocess.PIPE, text=True)
    p.stdout.readline()
    wait_for("the simulator's state", lambda: os.path.exists(state), 30)
    return p


def held_cards(state, terminal):
    try:
        with open(state) as f:
            return set(json.load(f)[str(terminal)]["cards"])
    except (OSError, ValueError, KeyError):
        return None


def card(n):
    return "%016d" % n


class Api:
    def __init__(self, log):
        self.base = "http://127.0.0.1:%s" % http_port(log)

    def call(self, method, path, body=None, token=WRITE, ctype="application/json"):
        data = None
        if body is not None:
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if token:
            req.add_header("Authorization", "Bearer " + token)
        if ctype and (data is not None or method == "DELETE"):
            req.add_header("Content-Type", ctype)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def ok(self, method, path, body=None, **kw):
        status, answer = self.call(method, path, body, **kw)
        assert 200 <= status < 300, (method, path, status, answer)
        return answer

    def progress(self):
        return {(s["line"], s["terminal"], s["kind"]): s for s in self.ok("GET", "/api/lists/progress", token=READ)}


def fragment_schemas():
    """The endpoints' answers as tools/vornd/openapi/lists.json describes
    them, as JSON Schema (its nullable as a null type)."""
    here = os.path.dirname(os.path.abspath(__file__))
    doc = json.load(open(os.path.join(here, "..", "openapi", "lists.json")))

    def plain(s):
        if isinstance(s, dict):
            s = {k: plain(v) for k, v in s.items()}
            if s.pop("nullable", False):
                s["type"] = [s["type"], "null"]
            return s
        return [plain(v) for v in s] if isinstance(s, list) else s
    return plain(doc)


def check_answer(doc, path, method, status, answer):
    """The answer against its response schema in the fragment."""
    import jsonschema
    schema = doc["paths"][path][method]["responses"][str(status)]["content"]["application/json"]["schema"]
    jsonschema.Draft202012Validator(dict(schema, components=doc["components"])).validate(answer)


def page_lists(api):
    """The page's card-list rows in headless chromium, as (line, terminal,
    state, pending) text; None without chromium."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        return None
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--virtual-time-budget=8000",
             "--user-data-dir=" + tempfile.mkdtemp(prefix="vornd-chromium-")]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    dom = subprocess.run([browser, *flags, "--dump-dom", api.base + "/#token=" + READ], capture_output=True, text=True,
                         timeout=120).stdout
    table = re.search(r'<table id="lists">.*?<tbody>(.*?)</tbody>', dom, re.S)
    assert table, dom[-2000:]
    rows = []
    for tr in re.findall(r"<tr>(.*?)</tr>", table.group(1), re.S):
        cells = re.findall(r"<td[^>]*>(.*?)</td>", tr, re.S)
        rows.append((cells[0], cells[1], cells[4], cells[7]))
    return rows


def main():
    tmp = tempfile.mkdtemp(prefix="vornd-lists-")
    db, cfg, log, key = (os.path.join(tmp, n) for n in ("records.db", "vornd.toml", "vornd.log", "secret.key"))
    subprocess.run([VORND, "--make-key", key], check=True, stdout=subprocess.DEVNULL)
    port_a, port_b = free_port(), free_port()
    state_a, state_b = os.path.join(tmp, "a.json"), os.path.join(tmp, "b.json")
    with open(cfg, "w") as f:
        f.write('collect_interval_s = 1\n'
                '[[line]]\nname = "a"\ndevice = "tcp://127.0.0.1:%d"\nterminals = [1, 2]\n'
                '[[line]]\nname = "b"\ndevice = "tcp://127.0.0.1:%d"\nterminals = [3]\n'
                '[database]\npath = "%s"\nsecret_key_file = "%s"\n'
                '[http]\nport = 0\ntoken = "%s"\nwrite_token = "%s"\n' % (port_a, port_b, db, key, READ, WRITE))
    os.chmod(cfg, 0o600)
    sim_a = start_sim("1,2", port_a, state_a)
    sim_b = vornd = None
    try:
        vornd = start_vornd(VORND, cfg, log)
        wait_for("vornd's http", lambda: os.path.exists(log) and any("http on" in l for l in open(log)), 30)
        api = Api(log)

        # Who may write.
        body = {"cards": [{"Cartao": card(1)}]}
        for token, ctype, expected in [(None, "application/json", 401), (READ, "application/json", 403),
                                       ("wrong", "application/json", 401),
                                       (WRITE, "application/x-www-form-urlencoded", 415), (WRITE, "text/plain", 415)]:
            status, answer = api.call("PUT", "/api/lists/cards/staff", body, token=token, ctype=ctype)
            assert status == expected, (token, ctype, status, answer)
        status, _ = api.call("GET", "/api/lists/cards/staff", token=READ)
        assert status == 404, status

        passwords = {n: "%06d" % (314159 + n) for n in range(1, 41, 3)}
        cards = [dict({"Cartao": card(n), "Limite": n % 10}, **({"Senha": passwords[n]} if n in passwords else {}))
                 for n in range(1, 41)]
        assert api.ok("PUT", "/api/lists/cards/staff", {"cards": cards})["version"] == 40
        for line, t in [("a", 1), ("a", 2), ("b", 3)]:
            api.ok("PUT", "/api/lines/%s/terminals/%d/lists/cards" % (line, t), {"list": "staff"})
        listed = api.ok("GET", "/api/lists/cards/staff", token=READ)
        assert len(listed["cards"]) == 40 and all("Senha" not in c for c in listed["cards"]), listed["cards"][:2]
        assert sum(c["has_password"] for c in listed["cards"]) == len(passwords)

        want = {card(n) for n in range(1, 41)}
        for t in (1, 2):
            wait_for("terminal %d's cards" % t, lambda: held_cards(state_a, t) == want, 60)
        wait_for("line b's failure shown", lambda: api.progress()[("b", 3, "cards")]["last_error"], 30)
        p = api.progress()[("b", 3, "cards")]
        assert p["state"] == "resynchronising" and p["pending"] == 41, p
        doc = fragment_schemas()
        check_answer(doc, "/api/lists/progress", "get", 200, api.ok("GET", "/api/lists/progress", token=READ))
        check_answer(doc, "/api/lists/{kind}/{name}", "get", 200, listed)
        check_answer(doc, "/api/lists", "get", 200, api.ok("GET", "/api/lists", token=READ))
        status, answer = api.call("PUT", "/api/lists/cards/staff", {"cards": [{"Cartao": "1"}]})
        assert status == 400 and "Cartao" in answer["error"], (status, answer)
        check_answer(doc, "/api/lists/{kind}/{name}", "put", 400, answer)
        shown = page_lists(api)
        if shown is not None:
            assert ("a", "1", "in sync", "0") in shown and ("b", "3", "resynchronising", "41") in shown, shown

        # A change while b is down; then b comes up and gets the list as it is now.
        api.ok("DELETE", "/api/lists/cards/staff/cards/" + card(2))
        api.ok("POST", "/api/lists/cards/staff/cards", {"Cartao": card(99), "Senha": "271828"})
        want = (want - {card(2)}) | {card(99)}
        for t in (1, 2):
            wait_for("terminal %d's change" % t, lambda: held_cards(state_a, t) == want, 60)
        sim_b = start_sim("3", port_b, state_b)
        wait_for("terminal 3's cards", lambda: held_cards(state_b, 3) == want, 120)
        wait_for("all in sync", lambda: all(s["state"] == "in_sync" for s in api.progress().values()), 60)
        assert api.progress()[("b", 3, "cards")]["last_error"] is None

        # Holidays and a clock schedule, on terminal 2.
        holidays = [{"Dia": 25, "Mes": 12}, {"Dia": 1, "Mes": 1}]
        api.ok("PUT", "/api/lists/holidays/br", {"holidays": holidays})
        shift = dict({"Codigo": 1}, **{"%s%d" % (f, i): v for i, (a, b) in enumerate([(8, 12), (13, 17), (0, 0), (0, 0)], 1)
                                      for f, v in (("iHora", a), ("iMinuto", 0), ("fHora", b), ("fMinuto", 30))})
        days = dict({"Codigo": 2}, Segunda=1, Terca=1, Quarta=1, Quinta=1, Sexta=1, Sabado=0, Domingo=0)
        api.ok("PUT", "/api/lists/schedule/office", {"shifts": [shift], "schedules": [days]})
        api.ok("PUT", "/api/lines/a/terminals/2/lists/holidays", {"list": "br"})
        api.ok("PUT", "/api/lines/a/terminals/2/lists/schedule", {"list": "office"})

        def programmed():
            try:
                with open(state_a) as f:
                    t = json.load(f)["2"]
                return t["holidays"], t["shifts"], t["schedules"]
            except (OSError, ValueError, KeyError):
                return None
        wait_for("terminal 2's holidays and schedule",
                 lambda: programmed() and programmed()[0] == ["25/12", "01/01"] and "1" in programmed()[1]
                 and "2" in programmed()[2], 60)
        wait_for("all in sync", lambda: all(s["state"] == "in_sync" for s in api.progress().values()), 60)
        _, shifts, schedules = programmed()
        assert shifts["1"][:4] == [8, 0, 12, 30] and shifts["1"][4:8] == [13, 0, 17, 30], shifts

        # A simulator restarted has lost its tables: a resync gives them back.
        sim_a.terminate()
        sim_a.wait(timeout=30)
        os.remove(state_a)
        sim_a = start_sim("1,2", port_a, state_a)
        assert held_cards(state_a, 1) == set()
        for t in (1, 2):
            assert api.ok("POST", "/api/lines/a/terminals/%d/resync" % t, {})["resync"] == "queued"
        for t in (1, 2):
            wait_for("terminal %d resynchronised" % t, lambda: held_cards(state_a, t) == want, 120)
        status, answer = api.call("POST", "/api/lines/a/terminals/9/resync", {})
        assert status == 404, (status, answer)

        # A CSV with bad lines: refused by line number, nothing taken.
        version = api.ok("GET", "/api/lists/cards/staff", token=READ)["version"]
        csv = "Cartao,Senha,Limite\n%s,123456,1\n12345,123456,1\n%s,12a456,1\n%s,,12\n" % (
            card(500), card(501), card(502))
        status, answer = api.call("POST", "/api/lists/cards/staff/import", csv, ctype="text/csv")
        assert status == 400, (status, answer)
        for part in ("line 3: Cartao", "line 4: Senha", "line 5: Limite"):
            assert part in answer["error"], answer
        assert "line 2" not in answer["error"], answer
        assert api.ok("GET", "/api/lists/cards/staff", token=READ)["version"] == version
        good = "Cartao;Senha\n%s;161803\n%s;\n" % (card(500), card(501))
        assert api.ok("POST", "/api/lists/cards/staff/import", good, ctype="text/csv")["cards"] == 2
        want |= {card(500), card(501)}
        for state, t in [(state_a, 1), (state_a, 2), (state_b, 3)]:
            wait_for("terminal %d's import" % t, lambda: held_cards(state, t) == want, 60)

        # Every write asked is in the audit, passwords as ***.
        audit = api.ok("GET", "/api/audit?limit=1000", token=READ)
        asked = [a["method"] for a in audit]
        for m in ["PUT /api/lists/cards/staff", "PUT /api/lines/b/terminals/3/lists/cards",
                  "DELETE /api/lists/cards/staff/cards/" + card(2), "POST /api/lines/a/terminals/1/resync",
                  "POST /api/lists/cards/staff/import"]:
            assert m in asked, (m, asked)
        refused = [a for a in audit if a["method"] == "POST /api/lists/cards/staff/import" and a["result"] != "done"]
        assert refused and "line 3" in refused[0]["message"], refused
        assert '"***"' in json.dumps(audit), "passwords redacted"

        stop(vornd)
        vornd = None
        # Nothing of any password in the clear: the store's files and the log.
        every = list(passwords.values()) + ["271828", "161803"]
        for path in [db, db + "-wal", log]:
            if os.path.exists(path):
                data = open(path, "rb").read()
                found = [pw for pw in every if pw.encode() in data]
                assert not found, (path, found)

        # No start with a key others may read, nor without the key while
        # sealed passwords are stored: exit 2, the reason in the log.
        config = open(cfg).read()
        for why, text, mode in [("group or others", config, 0o640),
                                ("sealed passwords", config.replace('secret_key_file = "%s"\n' % key, ""), 0o600)]:
            with open(cfg, "w") as f:
                f.write(text)
            os.chmod(key, mode)
            before = len(open(log).read())
            vornd = start_vornd(VORND, cfg, log)
            rc = vornd.wait(timeout=60)  # on a timeout, `finally` kills it
            vornd = None
            said = open(log).read()[before:]
            assert rc == 2 and why in said, (why, rc, said)
        print("ok")
    finally:
        kill_all([vornd, sim_a, sim_b])


if __name__ == "__main__":
    main()
