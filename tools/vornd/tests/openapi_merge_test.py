#!/usr/bin/python3
"""The API document's build and its check: fragments merged, a key defined
twice or a dangling reference refused; answers that drift from the
document (a member renamed, dropped or of another type, a status or path
it lacks, another content type, a required header missing) caught.

  openapi_merge_test.py FRAGMENT_DIR BUILT_DOCUMENT
"""

import json, os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import openapi_check  # noqa: E402

MERGE = os.path.join(os.path.dirname(HERE), "openapi", "merge.py")


def run_merge(tmp, fragments):
    """fragments: {file name: JSON}. Returns (exit status, stderr, document or None)."""
    d = tempfile.mkdtemp(dir=tmp)
    names = []
    for name, value in fragments.items():
        names.append(os.path.join(d, name))
        with open(names[-1], "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
    out = os.path.join(d, "out.json")
    p = subprocess.run([sys.executable, MERGE, out, os.path.join(d, "out.cpp")] + names, capture_output=True,
                       text=True)
    doc = json.load(open(out)) if p.returncode == 0 else None
    return p.returncode, p.stderr, doc


def test_merge(fragment_dir, tmp):
    base = json.load(open(os.path.join(fragment_dir, "base.json")))
    extra = {"paths": {"/api/jobs/{id}": {"get": {"responses": {"200": {"description": "a job", "content": {
        "application/json": {"schema": {"$ref": "#/components/schemas/Job"}}}}}}}},
             "components": {"schemas": {"Job": {"type": "object", "required": ["id"],
                                                 "properties": {"id": {"type": "integer"}}}}}}
    rc, err, doc = run_merge(tmp, {"base.json": base, "jobs.json": extra})
    assert rc == 0, err
    assert "/api/jobs/{id}" in doc["paths"] and "/api/records" in doc["paths"], list(doc["paths"])
    assert "Job" in doc["components"]["schemas"] and "Record" in doc["components"]["schemas"]
    assert doc["info"] == base["info"]

    refused = [
        ("a path twice", {"base.json": base, "more.json": {"paths": {"/api/lines": base["paths"]["/api/lines"]}}},
         "path /api/lines is defined in both base.json and more.json"),
        ("a schema twice", {"base.json": base, "more.json": {"components": {"schemas": {"Error": {}}}}},
         "components/schemas Error is defined in both base.json and more.json"),
        ("info twice", {"base.json": base, "more.json": {"info": {"title": "x", "version": "2"}}},
         "member info is defined in both base.json and more.json"),
        ("a dangling reference", {"base.json": base, "jobs.json": {"paths": {"/api/jobs": {"get": {"responses": {
            "200": {"$ref": "#/components/responses/NoSuch"}}}}}}},
         "reference #/components/responses/NoSuch names nothing defined"),
        ("not JSON", {"base.json": base, "bad.json": "{\"paths\": "}, "bad.json"),
        ("no responses", {"base.json": base, "x.json": {"paths": {"/x": {"get": {"responses": {}}}}}},
         "GET /x has no responses"),
        ("OpenAPI 3.1", {"base.json": dict(base, openapi="3.1.0")}, "OpenAPI 3.0"),
    ]
    for what, fragments, message in refused:
        rc, err, _ = run_merge(tmp, fragments)
        assert rc != 0, what + ": merged"
        assert message in err, (what, err)


def test_drift(document):
    api = openapi_check.Api(document)
    record = {"id": 7, "line": "hall", "terminal": 3, "digits": "0042", "collected_ms": 4000,
              "punch_at": "2026-12-23T08:30:15", "card": "1234", "direction": "1", "fields": {"seq": "0042"}}
    line = {"name": "hall", "device": "/dev/ttyS0", "up": True, "error": "", "exchanges": 7, "timeouts": 0,
            "records": 3, "possible_losses": 0, "terminals": 2,
            "latency": {"smoothed_ms": 12.5, "spread_ms": 1.0, "samples": 4, "reply_bound_ms": 150,
                        "late_window_ms": 300}}
    j = "application/json"
    truncated = {"X-Truncated": "true", "X-Last-Id": "7", "Link": '</api/records?line=hall&after=7>; rel="next"'}

    def without(d, k):
        return {m: v for m, v in d.items() if m != k}

    cases = [
        # what, (method, target, status, content type, headers, body), the mismatch's words (None: none)
        ("a record as the contract has it", ("GET", "/api/records?after=0", 200, j, {}, [record]), None),
        ("a cut page", ("GET", "/api/records?limit=1", 200, j, truncated, [record]), None),
        ("a renamed member", ("GET", "/api/records", 200, j, {},
                              [dict(without(record, "digits"), digit="0042")]), "'digits' is a required property"),
        ("a member added", ("GET", "/api/records", 200, j, {}, [dict(record, colour="red")]),
         "'colour' was unexpected"),
        ("a member dropped", ("GET", "/api/records", 200, j, {}, [without(record, "line")]),
         "'line' is a required property"),
        ("a number as text", ("GET", "/api/records", 200, j, {}, [dict(record, terminal="3")]), "is not of type"),
        ("a field not text", ("GET", "/api/records", 200, j, {}, [dict(record, fields={"seq": 42})]),
         "is not of type"),
        ("the next link without after", ("GET", "/api/records", 200, j,
                                         dict(truncated, Link='</api/records?limit=1>; rel="next"'), [record]),
         "header Link"),
        ("a last id that is not one", ("GET", "/api/records", 200, j, {"X-Last-Id": "-1"}, [record]),
         "header X-Last-Id"),
        ("a line", ("GET", "/api/lines", 200, j, {}, [line]), None),
        ("a line's latency drifting", ("GET", "/api/lines", 200, j, {},
                                       [dict(line, latency=without(line["latency"], "late_window_ms"))]),
         "'late_window_ms' is a required property"),
        ("a status the document lacks", ("GET", "/api/lines", 418, j, {}, {"error": "teapot"}), "no 418 answer"),
        ("a path the document lacks", ("GET", "/api/nothing", 200, j, {}, []), "has no GET /api/nothing"),
        ("a parameter the document lacks, taken", ("GET", "/api/records?colour=red", 200, j, {}, []),
         "no parameter 'colour'"),
        ("a parameter the document lacks, refused", ("GET", "/api/records?colour=red", 400, j, {},
                                                     {"error": "unknown parameter"}), None),
        ("a path the document lacks, refused", ("POST", "/api/records", 404, "", {}, ""), None),
        ("another content type", ("GET", "/api/lines", 200, "text/html", {}, "[]"), "content type 'text/html'"),
        ("csv", ("GET", "/api/records?format=csv", 200, "text/csv", {}, "line,terminal\r\n"), None),
        ("an error with more", ("GET", "/api/records", 400, j, {}, {"error": "x", "why": "y"}), "'why' was unexpected"),
        ("an error that is not JSON", ("GET", "/api/records", 400, j, {}, "bad"), "not JSON"),
        ("401 without its challenge", ("GET", "/metrics", 401, j, {}, {"error": "a bearer token is required"}),
         "header WWW-Authenticate is missing"),
        ("401 with it", ("GET", "/metrics", 401, j, {"www-authenticate": "Bearer"}, {"error": "no"}), None),
        ("503 without when to come back", ("GET", "/api/records", 503, j, {}, {"error": "away"}),
         "header Retry-After is missing"),
        ("a summary with nulls where the store is away", ("GET", "/api/summary", 200, j, {}, {
            "now_ms": 5, "silent_after_s": 60, "backlog_warning": 0, "database_error": "away", "today_from_ms": 1,
            "lines": [], "terminals": [], "per_hour": None, "latest": None}), None),
        ("a summary with a null the document does not allow", ("GET", "/api/summary", 200, j, {}, {
            "now_ms": None, "silent_after_s": 60, "backlog_warning": 0, "database_error": None, "today_from_ms": 1,
            "lines": [], "terminals": [], "per_hour": None, "latest": None}), "None is not of type"),
    ]
    for what, (method, target, status, ctype, headers, body), words in cases:
        raw = body if isinstance(body, str) else json.dumps(body)
        try:
            api.check(method, target, status, ctype, headers, raw)
            got = None
        except openapi_check.Mismatch as e:
            got = str(e)
        if words is None:
            assert got is None, "%s: %s" % (what, got)
        else:
            assert got is not None and words in got, "%s: wanted a mismatch saying %r, got %r" % (what, words, got)


def main():
    fragment_dir, document = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        test_merge(fragment_dir, tmp)
    test_drift(document)
    print("ok")


if __name__ == "__main__":
    main()
