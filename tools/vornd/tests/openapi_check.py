#!/usr/bin/python3
"""Checks HTTP responses against vornd's OpenAPI document: the operation of
the request's path and method, the parameters of an answer that took them,
the response of its status, its content type, its headers and (for JSON)
its body against the schema.

As a module: Api(document_path).check(method, target, status, content_type,
headers, body) raises Mismatch saying what differs.

As a program: openapi_check.py DOCUMENT LOG.jsonl checks every response
recorded in LOG (one JSON object a line: method, path, status,
content_type, headers, body); exit status 1 on any mismatch or an empty
log.
"""

import copy, json, re, sys, urllib.parse

import jsonschema

METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


class Mismatch(AssertionError):
    pass


def _json_schema(node):
    """An OpenAPI 3.0 schema as the JSON Schema (draft 4) it stands for:
    nullable becomes a null type (and a null in an enum)."""
    if isinstance(node, list):
        return [_json_schema(v) for v in node]
    if not isinstance(node, dict):
        return node
    out = {k: _json_schema(v) for k, v in node.items()}
    if out.pop("nullable", False):
        if "type" not in out:
            # A nullable $ref, oneOf or allOf: the schema, or null.
            return {"anyOf": [out, {"type": "null"}]}
        out["type"] = [out["type"], "null"]
        if "enum" in out:
            out["enum"] = list(out["enum"]) + [None]
    return out


def _template(path):
    """A path template ("/api/jobs/{id}") as a regular expression."""
    parts = re.split(r"(\{[^}/]+\})", path)
    return re.compile("^" + "".join("[^/]+" if p.startswith("{") else re.escape(p) for p in parts) + "$")


class Api:
    def __init__(self, document_path):
        with open(document_path, encoding="utf-8") as f:
            self.doc = json.load(f)
        self.schema_doc = _json_schema(copy.deepcopy(self.doc))
        self.resolver = jsonschema.RefResolver.from_schema(self.schema_doc)
        self.paths = [(p, _template(p), item) for p, item in self.doc["paths"].items()]
        # An exact path wins over a template that also matches it.
        self.paths.sort(key=lambda e: "{" in e[0])

    def _deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            target = self.doc
            for part in node["$ref"][2:].split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            node = target
        return node

    def _validate(self, value, schema, what):
        schema = _json_schema(schema)
        try:
            jsonschema.Draft4Validator(schema, resolver=self.resolver).validate(value)
        except jsonschema.ValidationError as e:
            at = "".join("[%r]" % p for p in e.absolute_path)
            raise Mismatch("%s%s: %s" % (what, at, e.message)) from None

    def _error_body(self, what, content_type, body):
        media = (content_type or "").split(";")[0].strip().lower()
        if media != "application/json":
            raise Mismatch("%s: an error answer of content type %r" % (what, content_type))
        raw = body if isinstance(body, bytes) else (body or "").encode("utf-8")
        try:
            value = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise Mismatch("%s: the body is not JSON (%s): %r" % (what, e, raw[:200])) from None
        self._validate(value, {"$ref": "#/components/schemas/Error"}, what + ": body")

    def check(self, method, target, status, content_type, headers, body):
        """headers: a mapping of header names (any case) to values; body:
        bytes or text."""
        path = urllib.parse.urlsplit(target).path
        what = "%s %s -> %d" % (method.upper(), target, status)
        item = next((i for p, rx, i in self.paths if rx.match(path)), None)
        op = item.get(method.lower()) if item is not None else None
        if op is None:
            # Nothing there: the server must say so.
            if status in (404, 405):
                return
            # A write is let through or refused (no write token, writes
            # off, not JSON) before it is routed: an error answer.
            if method.upper() != "GET" and status in (401, 403, 415):
                self._error_body(what, content_type, body)
                return
            raise Mismatch("%s: the document has no %s %s" % (what, method.upper(), path))
        if 200 <= status < 300:
            # A parameter the server took must be one the document names.
            named = {self._deref(p)["name"] for p in item.get("parameters", []) + op.get("parameters", [])
                     if self._deref(p).get("in") == "query"}
            for name, _ in urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query, keep_blank_values=True):
                if name not in named:
                    raise Mismatch("%s: the document names no parameter %r" % (what, name))
        responses = op["responses"]
        response = responses.get(str(status)) or responses.get("%dXX" % (status // 100)) or responses.get("default")
        if response is None:
            raise Mismatch("%s: the document gives %s %s no %d answer (only %s)"
                           % (what, method.upper(), path, status, ", ".join(sorted(responses))))
        response = self._deref(response)
        lower = {k.lower(): v for k, v in headers.items()}
        for name, h in response.get("headers", {}).items():
            h = self._deref(h)
            value = lower.get(name.lower())
            if value is None:
                if h.get("required"):
                    raise Mismatch("%s: header %s is missing" % (what, name))
                continue
            self._validate(value, h.get("schema", {}), "%s: header %s" % (what, name))
        content = response.get("content", {})
        media = (content_type or "").split(";")[0].strip().lower()
        if isinstance(body, bytes):
            raw = body
        else:
            raw = (body or "").encode("utf-8")
        if not content:
            if raw:
                raise Mismatch("%s: the document gives this answer no body, and it has %d bytes" % (what, len(raw)))
            return
        if media not in content:
            raise Mismatch("%s: content type %r, the document has %s" % (what, content_type, ", ".join(content)))
        schema = content[media].get("schema")
        if schema is None:
            return
        if media == "application/json" or media.endswith("+json"):
            try:
                value = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                raise Mismatch("%s: the body is not JSON (%s): %r" % (what, e, raw[:200])) from None
            self._validate(value, schema, what + ": body")
        elif self._deref(schema).get("format") != "binary":
            try:
                self._validate(raw.decode("utf-8"), schema, what + ": body")
            except UnicodeDecodeError:
                raise Mismatch("%s: a %s body that is not UTF-8 text" % (what, media)) from None


def check_log(document, log):
    api = Api(document)
    failures, n = [], 0
    with open(log, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            n += 1
            r = json.loads(line)
            try:
                api.check(r["method"], r["path"], r["status"], r.get("content_type", ""), r.get("headers", {}),
                          r.get("body", ""))
            except Mismatch as e:
                failures.append(str(e))
    return n, failures


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        n, failures = check_log(argv[1], argv[2])
    except FileNotFoundError as e:
        print("openapi_check: %s" % e)
        return 1
    # Distinct mismatches once each: a test repeats its requests.
    for m in sorted(set(failures)):
        print("mismatch: " + m)
    if n == 0:
        print("openapi_check: %s records no response: the tests did not record what they got" % argv[2])
        return 1
    print("%d responses checked, %d mismatches" % (n, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
