#!/usr/bin/env python3
"""The folders of src/ form one stack; a folder includes only folders below it.

    protocol < platform < timers < link < commands < component < collect < capi

protocol is the bottom: bytes and rules with no I/O; platform (our Linux
layer) may use its constants, such as the largest frame.

Reads every `#include "folder/..."` in src/ and fails, naming file:line, on an
include that goes up the stack, on a folder
that is not in the stack, and on any cycle of includes between files.

    check_layers.py [SRC_DIR]     check the tree (default: ../src from here)
    check_layers.py --self-test   check that the checker catches what it must
"""

import os
import re
import sys
import tempfile

# Folder -> its level; a folder may include its own level only from itself.
LEVELS = {
    "protocol": 0,
    "platform": 1,
    "timers": 2,
    "link": 3,
    "commands": 4,
    "component": 5,
    "collect": 6,
    "capi": 7,
}
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def sources(src):
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src).replace(os.sep, "/")


def includes(src, rel):
    """(line number, included path) of each quoted include naming a folder."""
    with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and "/" in m.group(1):
                yield n, m.group(1)


def check(src):
    """The problems found, each as 'file:line: what'."""
    problems = []
    edges = {}  # file -> [(line, included file)] for files of the tree
    files = set(sources(src))
    for rel in sorted(files):
        folder = rel.split("/")[0]
        if "/" not in rel:
            problems.append(f"src/{rel}:1: a source outside every folder of the stack")
            continue
        if folder not in LEVELS:
            problems.append(f"src/{rel}:1: folder '{folder}' is not in the stack (cmake/check_layers.py LEVELS)")
            continue
        for n, target in includes(src, rel):
            to = target.split("/")[0]
            if to not in LEVELS:
                # Not one of src/'s folders (support/, generated headers):
                # a folder of src/ it is not, unless it exists there.
                if os.path.isdir(os.path.join(src, to)):
                    problems.append(f"src/{rel}:{n}: includes '{target}' from folder '{to}', not in the stack")
                continue
            if to != folder and LEVELS[to] >= LEVELS[folder]:
                where = "above" if LEVELS[to] > LEVELS[folder] else "beside"
                problems.append(f"src/{rel}:{n}: '{folder}' includes '{target}': '{to}' is {where} it in the stack")
            if target in files:
                edges.setdefault(rel, []).append((n, target))
    problems.extend(cycles(edges))
    return problems


def cycles(edges):
    """One report per cycle of includes between files, each edge as file:line."""
    problems = []
    state = {}  # file -> 1 on the path, 2 done
    path = []  # (file, line of its include of the next)

    def visit(f):
        state[f] = 1
        for n, g in edges.get(f, []):
            path.append((f, n))
            if state.get(g) == 1:
                start = next(i for i, (h, _) in enumerate(path) if h == g)
                loop = " -> ".join(f"src/{h}:{m}" for h, m in path[start:])
                problems.append(f"{loop} -> src/{g}: an include cycle")
            elif g not in state:
                visit(g)
            path.pop()
        state[f] = 2

    for f in sorted(edges):
        if f not in state:
            visit(f)
    return problems


def self_test():
    """Each bad tree must fail, naming the offending line; the good one pass."""

    scratch = tempfile.TemporaryDirectory(prefix="check_layers_")

    def tree(files):
        d = tempfile.mkdtemp(dir=scratch.name)
        for rel, text in files.items():
            os.makedirs(os.path.join(d, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(d, rel), "w", encoding="utf-8") as f:
                f.write(text)
        return d

    good = {
        "protocol/a.hpp": "#pragma once\n",
        "link/b.hpp": '#pragma once\n#include "protocol/a.hpp"\n',
        "component/c.cpp": '#include "link/b.hpp"\n#include "support/wire.hpp"\n#include <vorn/x.hpp>\n',
    }
    cases = [
        ("an upward include", {**good, "link/b.hpp": '#pragma once\n\n#include "component/c.hpp"\n',
                               "component/c.hpp": "#pragma once\n"}, "src/link/b.hpp:3"),
        ("protocol, the bottom, including platform", {**good, "protocol/a.hpp": '#include "platform/p.hpp"\n',
                                            "platform/p.hpp": ""}, "src/protocol/a.hpp:1"),
        ("a folder outside the stack", {**good, "extra/e.cpp": ""}, "src/extra/e.cpp"),
        ("a cycle inside a folder", {**good, "link/x.hpp": '#include "link/y.hpp"\n',
                                     "link/y.hpp": '\n#include "link/x.hpp"\n'}, "src/link/y.hpp:2"),
    ]
    failed = False
    found = check(tree(good))
    if found:
        print("self-test: the good tree failed:", *found, sep="\n  ")
        failed = True
    for name, files, expected in cases:
        found = check(tree(files))
        if not any(expected in p for p in found):
            print(f"self-test: {name} was not caught at {expected}; found: {found}")
            failed = True
    scratch.cleanup()
    print("self-test:", "FAILED" if failed else f"{len(cases)} bad trees caught, the good one passes")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = check(src)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the stack: " + " < ".join(
            "/".join(sorted(f for f, l in LEVELS.items() if l == level)) for level in sorted(set(LEVELS.values()))))
        return 1
    print("src/ includes follow the stack")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
