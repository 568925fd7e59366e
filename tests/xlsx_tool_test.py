#!/usr/bin/env python3
"""vornctl's workbooks read by openpyxl, a reader that is not ours: collect
--format xlsx and export from JSON lines keep every digit of the record and
its fields in text cells and give the timestamp as a date cell, against the
simulator's own records; the wrong uses are refused with a reason."""

import csv, datetime, io, json, os, pty, stat, subprocess, sys, tempfile, threading, time

import openpyxl

VORNCTL, SIM = sys.argv[1], sys.argv[2]
SIM_LAYOUT = "seq:6 date:DDMMYY time:hhmmss card:16 dir:1 -:1"
FIELDS = ["seq", "date", "time", "card", "dir"]


def start_sim(tmp, name, records):
    state = os.path.join(tmp, name + ".json")
    p = subprocess.Popen([SIM, "--clocks", "1,2", "--records", str(records), "--state", state],
                         stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip(), state


def sim_records(state):
    """(clock, digits) of every record the simulator holds, clock by clock."""
    end = time.monotonic() + 30
    while not os.path.exists(state) and time.monotonic() < end:
        time.sleep(0.05)
    with open(state) as f:
        s = json.load(f)
    return [(int(c), d) for c in sorted(s, key=int) for d in s[c]["records"]]


def vornctl(*args, stdout=subprocess.PIPE):
    return subprocess.run([VORNCTL, *args], stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120)


def punch(digits):
    d, t = digits[6:12], digits[12:18]
    return datetime.datetime(2000 + int(d[4:6]), int(d[2:4]), int(d[0:2]), int(t[0:2]), int(t[2:4]), int(t[4:6]))


def text(cell, want, what):
    assert cell.data_type == "s" and cell.value == want, \
        "%s: want the text %r, got %r (type %s)" % (what, want, cell.value, cell.data_type)


def check_workbook(path, want, header):
    """The workbook holds `want` (clock, digits), decoded with SIM_LAYOUT,
    under `header`."""
    ws = openpyxl.load_workbook(path)["records"]
    assert ws.freeze_panes == "A2", ws.freeze_panes
    rows = list(ws.iter_rows())
    assert [c.value for c in rows[0]] == header, [c.value for c in rows[0]]
    assert len(rows) - 1 == len(want), (len(rows), want)
    col = {name: i for i, name in enumerate(header)}
    for (clock, digits), row in zip(want, rows[1:]):
        what = "clock %d %s" % (clock, digits)
        assert row[col["clock"]].value == clock and row[col["clock"]].data_type == "n", what
        text(row[col["record"]], digits, what + " record")
        stamp = row[col["timestamp"]]
        assert stamp.is_date and stamp.value == punch(digits), (what, stamp.value)
        for name, value in zip(FIELDS, (digits[0:6], digits[6:12], digits[12:18], digits[18:34], digits[34])):
            text(row[col[name]], value, "%s field %s" % (what, name))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        sims = []
        try:
            # collect --format xlsx: the run's records, in the layout's order.
            p, dev, state = start_sim(tmp, "a", 6)
            sims.append(p)
            out = os.path.join(tmp, "run.xlsx")
            r = vornctl("--device", dev, "collect", "1,2", "--format", "xlsx", "--out", out, "--layout", SIM_LAYOUT)
            assert r.returncode == 0, r.stderr
            want = sim_records(state)
            assert len(want) == 12 and all(d.startswith("0000") and d[18:25] == "0000000" for _, d in want), want
            check_workbook(out, want, ["clock", "timestamp"] + FIELDS + ["record"])

            # Refused before anything is read, with the reason.
            with open(os.path.join(tmp, "bad.jsonl"), "w") as f:
                f.write('{"clock": 1, "record": "000001"}\n[1, 2]\n')
            for args, rc, reason in [
                (["--device", dev, "collect", "1", "--format", "xlsx", "--out", out], 2, "cannot be appended to"),
                (["--device", dev, "collect", "1", "--delete", "--format", "xlsx", "--out", out + "2"], 2,
                 "with --delete"),
                (["export", os.path.join(tmp, "missing.jsonl"), "--out", out + "3"], 2, "cannot read"),
                (["export", os.path.join(tmp, "bad.jsonl"), "--out", out + "3"], 2, "bad.jsonl:2: not a JSON object"),
                (["export", os.path.join(tmp, "bad.jsonl"), "--format", "ods"], 2, "ods"),
            ]:
                r = vornctl(*args)
                assert r.returncode == rc and reason in r.stderr, (args, r.returncode, r.stderr)
            assert not os.path.exists(out + "2") and not os.path.exists(out + "3")
            check_workbook(out, want, ["clock", "timestamp"] + FIELDS + ["record"])  # untouched
            # A workbook is not for a terminal.
            master, slave = pty.openpty()
            try:
                r = vornctl("export", os.path.join(tmp, "bad.jsonl"), stdout=slave)
                assert r.returncode == 2 and "give --out FILE" in r.stderr, r.stderr
            finally:
                os.close(master)
                os.close(slave)

            # export: JSON lines as collect writes them, to xlsx and to CSV.
            p, dev, state = start_sim(tmp, "b", 4)
            sims.append(p)
            jsonl = os.path.join(tmp, "run.jsonl")
            r = vornctl("--json", "--device", dev, "collect", "1,2", "--layout", SIM_LAYOUT)
            assert r.returncode == 0, r.stderr
            with open(jsonl, "w") as f:
                f.write(r.stdout)  # the summary line last, which carries no record
            want = sim_records(state)
            assert len(want) == 8, want
            book = os.path.join(tmp, "export.xlsx")
            r = vornctl("export", jsonl, "--out", book)
            assert r.returncode == 0 and "8 records exported" in r.stderr, r.stderr
            # The fields of JSON lines come in the order they are written.
            check_workbook(book, want, ["clock", "timestamp"] + sorted(FIELDS) + ["record"])
            r = vornctl("export", jsonl, "--format", "csv")
            assert r.returncode == 0, r.stderr
            csv_text = r.stdout
            rows = list(csv.reader(io.StringIO(r.stdout)))
            assert rows[0] == ["clock", "timestamp"] + sorted(FIELDS) + ["record"], rows[0]
            assert [(int(x[0]), x[-1]) for x in rows[1:]] == want, rows
            assert all(x[1] == punch(x[-1]).isoformat() for x in rows[1:]), rows
            # Onto what is not a regular file (a pipe here, /dev/null for a
            # user): written in place, never replaced by a file of its own.
            fifo = os.path.join(tmp, "pipe")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
            reader.start()
            r = vornctl("export", jsonl, "--format", "csv", "--out", fifo)
            reader.join(30)
            assert r.returncode == 0, r.stderr
            assert stat.S_ISFIFO(os.stat(fifo).st_mode), "the pipe was replaced by a file"
            assert got and got[0].decode() == csv_text, got
            r = vornctl("export", jsonl, "--out", "/dev/full")
            assert r.returncode == 6 and "/dev/full: cannot write" in r.stderr, (r.returncode, r.stderr)
        finally:
            for p in sims:
                p.terminate()
                p.wait(timeout=30)
    print("ok")


if __name__ == "__main__":
    main()
