#!/usr/bin/python3
"""Merges the API's fragments (each {"paths": ..., "components": ...}, and
in one of them the document's own members: openapi, info, security) into
one OpenAPI document, and writes it as JSON and as a C++ source that
embeds it.

A path, or a component of any kind, defined in two fragments is an error
naming both, as is a reference to something no fragment defines: the
build stops instead of serving a document that is not the API's.

  merge.py OUT.json OUT.cpp FRAGMENT.json...
"""

import json, os, sys

DELIMITER = "vornd_openapi"


class MergeError(Exception):
    pass


def merge(fragments):
    """fragments: [(name, parsed JSON)]. Returns the document."""
    doc, where = {}, {}

    def put(table, key, value, owner, what):
        if key in table:
            raise MergeError("%s %s is defined in both %s and %s" % (what, key, where[(what, key)], owner))
        table[key] = value
        where[(what, key)] = owner

    for name, frag in fragments:
        if not isinstance(frag, dict):
            raise MergeError("%s: not a JSON object" % name)
        for key, value in frag.items():
            if key == "paths":
                for path, item in value.items():
                    if not path.startswith("/"):
                        raise MergeError("%s: path %r does not start with /" % (name, path))
                    put(doc.setdefault("paths", {}), path, item, name, "path")
            elif key == "components":
                for kind, members in value.items():
                    for member, v in members.items():
                        put(doc.setdefault("components", {}).setdefault(kind, {}), member, v, name,
                            "components/%s" % kind)
            else:
                put(doc, key, value, name, "member")
    for key in ("openapi", "info", "paths"):
        if key not in doc:
            raise MergeError("no fragment defines %s" % key)
    if not str(doc["openapi"]).startswith("3.0."):
        raise MergeError("openapi is %r: the document is OpenAPI 3.0" % doc["openapi"])
    check_refs(doc, doc, "#")
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method in ("get", "put", "post", "delete", "patch", "head", "options") and not op.get("responses"):
                raise MergeError("%s %s has no responses" % (method.upper(), path))
    return doc


def check_refs(doc, node, at):
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str):
            if not ref.startswith("#/"):
                raise MergeError("%s: reference %s is not local to the document" % (at, ref))
            target = doc
            for part in ref[2:].split("/"):
                part = part.replace("~1", "/").replace("~0", "~")
                if not isinstance(target, dict) or part not in target:
                    raise MergeError("%s: reference %s names nothing defined" % (at, ref))
                target = target[part]
        for k, v in node.items():
            check_refs(doc, v, at + "/" + k)
    elif isinstance(node, list):
        for i, v in enumerate(node):
            check_refs(doc, v, "%s/%d" % (at, i))


def cpp_source(text):
    if ")" + DELIMITER + "\"" in text:
        raise MergeError("the document holds the raw string's delimiter")
    return ("// Generated from tools/vornd/openapi/*.json by merge.py: edit those.\n"
            "#include \"openapi.hpp\"\n\n"
            "namespace vornd {\n\n"
            "const std::string_view kOpenApiDocument = R\"%s(%s)%s\";\n\n"
            "}  // namespace vornd\n" % (DELIMITER, text, DELIMITER))


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    out_json, out_cpp, names = argv[1], argv[2], sorted(argv[3:], key=os.path.basename)
    fragments = []
    try:
        for n in names:
            with open(n, encoding="utf-8") as f:
                try:
                    fragments.append((os.path.basename(n), json.load(f)))
                except json.JSONDecodeError as e:
                    raise MergeError("%s: %s" % (n, e))
        text = json.dumps(merge(fragments), indent=1, ensure_ascii=False) + "\n"
        source = cpp_source(text)
    except MergeError as e:
        sys.stderr.write("openapi: %s\n" % e)
        return 1
    write_if_changed(out_json, text)
    write_if_changed(out_cpp, source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
