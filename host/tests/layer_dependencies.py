#!/usr/bin/env python3
"""Checks every #include of the host library, the server program, the desktop
program and the CRDT library against the one-way rules of the layout.

Each source belongs to a part: a host layer (the folder under host/src), the
server program (host/src/server), the desktop program (desktop/) or the CRDT
library (crdt/). An include is resolved to the file it names (beside the
including file first, then the include roots); the part of that file must be
the including part or one it may see. Includes of anything outside the tree
(system and third-party headers) are not ours to check.

Usage: layer_dependencies.py SOURCE_DIR. Prints file:line for every include
that breaks a rule and exits 1 when there is one.
"""
import os
import re
import sys

# What each part may include besides itself. A layer sees only layers below it:
# the office store knows nothing of rooms, rooms nothing of the HTTP server and
# its handlers, and export (reads rooms and the office store) is read by
# neither.
HOST_RULES = {
    "async": set(),
    "log": set(),
    "json": {"crdt"},
    "office": {"async", "log", "json"},
    "gate": {"async", "log"},
    "rooms": {"async", "log", "json", "office", "gate", "crdt"},
    "export": {"async", "log", "json", "office", "rooms", "crdt"},
    "http": {"async", "log", "json"},
    "mdns": {"async", "log", "json"},
    "media": {"async", "log", "json", "office", "http", "export"},
    "services": {"async", "log", "json", "office", "gate", "rooms", "export", "http", "mdns", "media", "crdt"},
}
HOST_LAYERS = set(HOST_RULES)
RULES = dict(HOST_RULES)
# The programs use the whole host library but never each other.
RULES["server"] = HOST_LAYERS | {"crdt"}
RULES["desktop"] = HOST_LAYERS | {"crdt"}
RULES["crdt"] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc", ".inc", ".ipp")


def part_of(rel):
    """The part a file (path relative to the source dir) belongs to, or None."""
    p = rel.split("/")
    if p[0] == "crdt":
        return "crdt"
    if p[0] == "desktop":
        return "desktop"
    if p[:2] == ["host", "src"] and len(p) > 3:
        if p[2] == "server":
            return "server"
        return p[2]  # an unknown folder is reported as a part without rules
    return None


def include_roots(root):
    roots = ["host/src", "crdt/include", "crdt/src", "desktop/src", "desktop"]
    return [os.path.join(root, r) for r in roots if os.path.isdir(os.path.join(root, r))]


def sources(root):
    for top in ("host/src", "crdt/src", "crdt/include", "crdt/tools", "crdt/fuzz", "desktop"):
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "build") and not d.startswith(".")]
            for f in sorted(filenames):
                if f.endswith(SOURCE_EXT):
                    yield os.path.join(dirpath, f)


def resolve(root, roots, including, name, quoted):
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(including), name))
    candidates += [os.path.join(r, name) for r in roots]
    for c in candidates:
        if os.path.isfile(c):
            return os.path.relpath(os.path.realpath(c), os.path.realpath(root))
    return None


def check(root):
    roots = include_roots(root)
    faults = []
    checked = 0
    for path in sources(root):
        rel = os.path.relpath(path, root)
        part = part_of(rel)
        if part is None:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, roots, path, m.group(2), m.group(1) == '"')
                if target is None:
                    continue
                checked += 1
                other = part_of(target)
                if other is None or other == part:
                    continue
                if part not in RULES:
                    faults.append(f"{rel}:{lineno}: {part}/ is not a known part of the layout")
                elif other not in RULES[part]:
                    faults.append(f"{rel}:{lineno}: {part} may not include {other} ({m.group(2)})")
    return faults, checked


def self_test():
    """The checker on a small tree with one wrong include of each kind."""
    import tempfile
    files = {
        "host/src/office/fsx.hpp": '#include "log/log.hpp"\n#include <vector>\n',
        "host/src/log/log.hpp": "",
        "host/src/office/bad.cpp": '#include "office/fsx.hpp"\n\n#include "rooms/room.hpp"\n',
        "host/src/rooms/room.hpp": '#include "office/fsx.hpp"\n',
        "host/src/server/main.cpp": '#include "rooms/room.hpp"\n#include "app/start.hpp"\n',
        "desktop/src/app/start.hpp": '#include "server/main.cpp"\n#include "office/fsx.hpp"\n',
        "crdt/src/doc.cpp": '#include <crdt/doc.hpp>\n#include "log/log.hpp"\n',
        "crdt/include/crdt/doc.hpp": "",
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        faults, _ = check(root)
    want = [
        "crdt/src/doc.cpp:2: crdt may not include log (log/log.hpp)",
        "desktop/src/app/start.hpp:1: desktop may not include server (server/main.cpp)",
        "host/src/office/bad.cpp:3: office may not include rooms (rooms/room.hpp)",
        "host/src/server/main.cpp:2: server may not include desktop (app/start.hpp)",
    ]
    if sorted(faults) != want:
        print("layer dependencies self-test: got", sorted(faults), "want", want)
        return 1
    print("layer dependencies self-test: every planted fault found")
    return 0


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults, checked = check(root)
    for f in faults:
        print(f)
    print(f"layer dependencies: {checked} includes checked, {len(faults)} against the rules")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
