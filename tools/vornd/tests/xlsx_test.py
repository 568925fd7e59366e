#!/usr/bin/env python3
"""/api/records?format=xlsx read by openpyxl, a reader that is not ours:
every digit of the digits, the card and the fields is in a text cell, the
punch and collection times are date cells equal to the record's, a line
named like a formula stays text, and a page cut at its limit says so."""

import datetime, io, json, os, sqlite3, sys, tempfile, urllib.error, urllib.request

import openpyxl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vornd_testing import wait_for, http_port, start_vornd, stop, SIM_LAYOUT

VORND = sys.argv[1]
FORMULA_LINE = '=HYPERLINK("http://example.com","pay")'

# (line, terminal, digits, collected_ms, punch_at, card, direction, fields):
# leading zeros everywhere, a record without a layout, one whose digits do
# not fit it, a punch time that is no date, and a line named like a formula.
RECORDS = [
    ("hall", 1, "000001221226080000000000010000000110", 1766390400123, "2026-12-22T08:00:00",
     "0000000100000001", "1", {"seq": "000001", "date": "221226", "time": "080000", "card": "0000000100000001",
                                "dir": "1"}),
    ("hall", 2, "000002010227235959009900000000070000", 1766390401999, "2027-02-01T23:59:59",
     "0099000000000700", "0", {"seq": "000002", "date": "010227", "time": "235959", "card": "0099000000000700",
                                "dir": "0"}),
    # A terminal whose clock gave a day that does not exist: kept as the text it is.
    ("hall", 1, "000003310226080000000000010000000110", 1766390401000, "2026-02-31T08:00:00",
     "0000000100000001", "1", {"seq": "000003", "date": "310226", "time": "080000", "card": "0000000100000001",
                                "dir": "1"}),
    (FORMULA_LINE, 3, "0000000000000000000000000000000000001", 1766390402000, None, None, None, None),
    ("gate", 4, "00700", 1766390403000, None, None, None, None),
]


def fill(db):
    """The records in the table vornd makes, written before vornd starts."""
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE records(id INTEGER PRIMARY KEY, line TEXT NOT NULL, terminal INTEGER NOT NULL, "
                  "digits TEXT NOT NULL, collected_at INTEGER NOT NULL, punch_at TEXT, card TEXT, direction TEXT, "
                  "fields TEXT, decode_error TEXT, UNIQUE(line, terminal, digits))")
        for line, t, digits, ms, punch, card, direction, fields in RECORDS:
            error = "the record has 5 digits, the layout 36" if line == "gate" else None
            c.execute("INSERT INTO records(line, terminal, digits, collected_at, punch_at, card, direction, fields, "
                      "decode_error) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      (line, t, digits, ms, punch, card, direction,
                       json.dumps(fields, sort_keys=True) if fields else None, error))


def get(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        return r.status, r.headers, r.read()


def sheet_rows(body):
    """The header and the rows of the workbook's one sheet, as openpyxl
    reads them: (value, data_type, is_date) per cell."""
    book = openpyxl.load_workbook(io.BytesIO(body))
    assert book.sheetnames == ["records"], book.sheetnames
    ws = book["records"]
    assert ws.freeze_panes == "A2", "the header row stays in view: %r" % ws.freeze_panes
    rows = [[(c.value, c.data_type, c.is_date) for c in r] for r in ws.iter_rows()]
    header = [v for v, _, _ in rows[0]]
    return header, [dict(zip(header, r)) for r in rows[1:]]


def text(cell, want, what):
    value, kind, _ = cell
    assert kind == "s" and value == want, "%s: want the text %r, got %r (type %s)" % (what, want, value, kind)


def check_page(body):
    header, rows = sheet_rows(body)
    if header[0] == "id":  # a store whose records have ids: numbers, in the order stored
        ids = [r["id"][0] for r in rows]
        assert all(r["id"][1] == "n" for r in rows) and ids == sorted(ids) and len(set(ids)) == len(ids), ids
        header = header[1:]
    assert header == ["line", "terminal", "punch_at", "card", "direction", "fields.card", "date", "dir", "seq",
                      "time", "digits", "collected_utc", "decode_error"], header
    assert len(rows) == len(RECORDS), rows
    for (line, t, digits, ms, punch, card, direction, fields), row in zip(RECORDS, rows):
        what = "%s/%d" % (line, t)
        text(row["line"], line, what + " line")
        assert row["terminal"][0] == t and row["terminal"][1] == "n", (what, row["terminal"])
        text(row["digits"], digits, what + " digits")
        collected, _, is_date = row["collected_utc"]
        want = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).replace(tzinfo=None)
        assert is_date and abs(collected - want) < datetime.timedelta(milliseconds=1), (what, collected, want)
        if punch is None:
            for name in ("punch_at", "card", "direction"):
                assert row[name][0] is None, (what, name, row[name])
            continue
        try:
            when = datetime.datetime.fromisoformat(punch)
        except ValueError:
            text(row["punch_at"], punch, what + " punch_at, no date")
        else:
            value, _, is_date = row["punch_at"]
            assert is_date and value == when, (what, row["punch_at"], punch)
        text(row["card"], card, what + " card")
        text(row["direction"], direction, what + " direction")
        for name, v in fields.items():
            text(row["fields." + name if name == "card" else name], v, what + " field " + name)
    text(rows[-1]["decode_error"], "the record has 5 digits, the layout 36", "gate's decode_error")


def main():
    with tempfile.TemporaryDirectory() as d:
        db, cfg, log = (os.path.join(d, n) for n in ("records.db", "vornd.toml", "vornd.log"))
        fill(db)
        with open(cfg, "w") as f:
            f.write('[layouts]\npunch = "%s"\n[[line]]\nname = "hall"\ndevice = "%s"\nterminals = [1]\n'
                    'layout = "punch"\n[database]\npath = "%s"\n[http]\nport = 0\n'
                    % (SIM_LAYOUT, os.path.join(d, "no-such-device"), db))
        p = start_vornd(VORND, cfg, log)
        try:
            wait_for("the HTTP side", lambda: p.poll() is not None or any("http on" in l for l in open(log)), 120)
            assert p.poll() is None, open(log).read()
            url = "http://127.0.0.1:%s/api/records" % http_port(log)

            status, headers, body = get(url + "?format=xlsx")
            assert status == 200
            assert headers["Content-Type"] == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", \
                headers["Content-Type"]
            assert headers["Content-Disposition"] == 'attachment; filename="vorn-records.xlsx"', \
                headers["Content-Disposition"]
            assert headers.get("X-Truncated") is None
            check_page(body)

            # Asked for one line: its name in the file name, made safe.
            status, headers, body = get(url + "?format=xlsx&line=" + urllib.request.quote(FORMULA_LINE))
            assert headers["Content-Disposition"] == \
                'attachment; filename="vorn-records-_HYPERLINK__http___example.com___pay__.xlsx"', \
                headers["Content-Disposition"]
            _, rows = sheet_rows(body)
            assert len(rows) == 1
            text(rows[0]["line"], FORMULA_LINE, "the formula-named line")

            # A page cut at its limit says so, as the other formats do.
            status, headers, body = get(url + "?format=xlsx&limit=2")
            assert headers.get("X-Truncated") == "true", dict(headers)
            _, rows = sheet_rows(body)
            assert [r["digits"][0] for r in rows] == [r[2] for r in RECORDS[:2]], rows

            try:
                get(url + "?format=xls")
                raise AssertionError("format=xls answered")
            except urllib.error.HTTPError as e:
                assert e.code == 400 and b"json, csv or xlsx" in e.read()
        finally:
            stop(p)
    print("ok")


if __name__ == "__main__":
    main()
