#!/usr/bin/env python3
"""vornctl --via against a stand-in for vornd's command API, for the answers
a real vornd gives only under load or faults: a command still queued when
wait_ms ends (202, then the job polled until done), a job that failed
because the line is down, a refusal, an argument the library refuses (400
with its error number), a line vornd does not have (404)."""

import http.server, json, os, subprocess, sys, tempfile, threading

VORNCTL = sys.argv[1]
TOKEN = "stand-in-" + os.urandom(8).hex()

# What the stand-in answers, by the method posted: the first answer's
# status, the job's outcome, and how many polls it stays queued.
SCRIPT = {
    "rtEnviaSinalSonoro": (202, {"result": "answered", "value": None, "message": "", "report": {"end": "reply"}}, 3),
    "rtEnviaMsg": (202, {"result": "failed", "value": None, "message": "the line is down: /dev/ttyS0 does not exist",
                         "report": None}, 1),
    "baSolicitaStatus": (200, {"result": "refused", "value": None, "message": "the terminal refused the command",
                               "report": {"end": "reply"}}, 0),
    "baProgramaAmostragem": (200, {"result": "no_answer", "value": None, "message": "no valid reply from the terminal",
                                   "report": {"end": "invalid_reply"}}, 0),
}


class StandIn(http.server.BaseHTTPRequestHandler):
    jobs, seen = {}, []

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        self.seen.append((self.command, self.path, self.headers.get("Authorization") == "Bearer " + TOKEN,
                          self.headers.get("Content-Type")))
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            self.answer(401, {"error": "a write needs the write token as a bearer token"})
            return False
        return True

    def do_GET(self):
        if not self.authorised():
            return
        if self.path.startswith("/api/jobs/"):
            job = self.jobs[int(self.path.rsplit("/", 1)[1])]
            job["polls_left"] -= 1
            if job["polls_left"] <= 0:
                job["state"], job["outcome"] = "done", job["final"]
            return self.answer(200, shown(job))
        self.answer(404, {"error": "no such page"})

    def do_POST(self):
        if not self.authorised():
            return
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if not self.path.startswith("/api/lines/hall/"):
            return self.answer(404, {"error": "no line \"%s\"" % self.path.split("/")[3]})
        if body["method"] == "rtInsereCartao":
            return self.answer(400, {"error": "Cartao: 16 digits 0-9 expected", "number": 5})
        status, outcome, polls = SCRIPT[body["method"]]
        done = status == 200
        job = {"id": len(self.jobs) + 1, "line": "hall", "terminal": 1, "method": body["method"],
               "state": "done" if done else "queued", "outcome": outcome if done else None,
               "final": outcome, "polls_left": polls}
        self.jobs[job["id"]] = job
        self.answer(status, shown(job))


def shown(job):
    return {k: v for k, v in job.items() if k not in ("polls_left", "final")}


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    tmp = tempfile.mkdtemp(prefix="vornctl-via-jobs-")
    token_file = os.path.join(tmp, "token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(TOKEN + "\n")
    env = {k: v for k, v in os.environ.items() if k not in ("VORN_TOKEN", "VORN_CONFIG")}
    env["CARD_PW"] = "135790"

    cases = [
        # args, exit code, stdout, in stderr
        (["beep", "1"], 0, "clock 1: beep: acknowledged\n", ""),
        (["--json", "beep", "1"], 0,
         '{"clock":1,"command":"beep","data":"","outcome":"ok","reply":"acknowledged"}\n', ""),
        (["message", "1", "HI"], 5, "", "vornd at %s: the line is down: /dev/ttyS0 does not exist" % url),
        (["status", "1"], 4, "clock 1: status: refused\n", ""),
        (["sampling", "1", "7"], 3, "clock 1: sampling: invalid reply\n", ""),
        (["cards", "add", "1", "0000000000001234", "--password-env", "CARD_PW"], 2, "",
         "vornctl: run-time error 5: Cartao: 16 digits 0-9 expected\n"),
    ]
    for args, code, out, err in cases:
        r = subprocess.run([VORNCTL, "--via", url, "--line", "hall", "--token-file", token_file] + args,
                           capture_output=True, text=True, timeout=60, env=env)
        assert (r.returncode, r.stdout) == (code, out), (args, r.returncode, r.stdout, r.stderr)
        assert err in r.stderr, (args, r.stderr)
        print("ok:", " ".join(args), "->", code)

    # The queued command was polled at its job, with the token, until done.
    polls = [s for s in StandIn.seen if s[0] == "GET" and s[1] == "/api/jobs/1"]
    assert len(polls) == 3 and all(s[2] for s in polls), StandIn.seen
    # Every post carried the token and a JSON body.
    posts = [s for s in StandIn.seen if s[0] == "POST"]
    assert posts and all(s[2] and s[3] == "application/json" for s in posts), posts

    # A line vornd does not have.
    r = subprocess.run([VORNCTL, "--via", url, "--line", "dock", "--token-file", token_file, "beep", "1"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 2 and "vornd at %s: no line \"dock\"" % url in r.stderr, (r.returncode, r.stderr)
    server.shutdown()
    print("vornctl --via jobs: ok")


if __name__ == "__main__":
    main()
