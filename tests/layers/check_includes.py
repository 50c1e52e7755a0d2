#!/usr/bin/env python3
"""Checks that includes point down: between the top-level folders, and between the rooms of src/.

Each table row names a folder and the folders its files may include from (besides its own). A
quoted include that names a folder of the table checked is allowed only when the row says so; an
include that climbs with ".." is never allowed. The tables themselves must have no cycle.

  check_includes.py SOURCE_DIR       checks the tree, prints each include that breaks a rule
  check_includes.py --self-test      checks that a small tree with known faults is caught
"""
import os
import re
import sys
import tempfile

# The top level. Folders not in the table (tests, bench, cmake, ...) are not checked.
TOP_LEVEL = {
    "third_party": [],
    "assets": [],
    "platform": [],
    "meeting-detect": ["platform"],
    "shell": ["platform"],
    "context": ["platform", "shell", "assets"],
    "rendezvous": ["platform/p2p"],
    # The server shares only the dependency-free libraries of platform/ (dz_utf8, dz_base).
    "transcription-server": ["platform/text", "platform/error.hpp", "platform/log.hpp", "platform/process.hpp",
                             "platform/paths.hpp"],
    "src": ["platform", "meeting-detect", "shell", "context", "assets"],
}

# The rooms of src/. startup/ puts the program together and may include every room.
SRC_ROOMS = {
    "core": [],
    "settings": ["core"],
    "files": ["core", "settings"],
    "download": ["core", "files", "settings"],
    "update": ["core", "settings"],
    "credentials": ["core", "settings"],
    "recording": ["core", "files", "settings"],
    "meeting": ["core", "settings", "recording"],
    "analytics": ["core", "settings"],
    "server": ["analytics", "core", "files", "settings"],
    "handoff": ["analytics", "core", "files", "server", "settings"],
    "desktop": ["core", "files", "recording", "settings"],
}
SRC_ROOMS["startup"] = sorted(SRC_ROOMS)

SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SKIP_FOLDERS = {".git", "node_modules", "build", ".deps"}


def cycle_in(table):
    """A list of folders that include each other in a ring, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in table.get(node, []):
            dep = dep.split("/")[0]
            if dep == node or dep not in table:
                continue
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep] if dep in path else [node, dep]
            if dep not in state:
                found = visit(dep, path + [dep])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in table:
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def allowed(target, own, rules):
    return target.startswith(own + "/") or any(target == r or target.startswith(r + "/") for r in rules)


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_FOLDERS and not d.startswith("build")]
        for name in files:
            if name.endswith(SOURCE_ENDINGS):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def faults_in(root):
    faults = []
    for table_name, table in (("top level", TOP_LEVEL), ("src/", SRC_ROOMS)):
        ring = cycle_in(table)
        if ring:
            faults.append(f"the {table_name} table has a cycle: {' -> '.join(ring)}")
    for rel, path in sorted(source_files(root)):
        parts = rel.split("/")
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            where = f"{rel}:{line}: includes \"{target}\""
            if ".." in target.split("/"):
                faults.append(f"{where}: climbs with ..")
                continue
            top = target.split("/")[0]
            if parts[0] in TOP_LEVEL and top in TOP_LEVEL and top != parts[0]:
                if not allowed(target, parts[0], TOP_LEVEL[parts[0]]):
                    faults.append(f"{where}: {parts[0]}/ may include only {TOP_LEVEL[parts[0]] or 'nothing'}")
            if parts[0] == "src" and len(parts) > 2 and top == "src":
                room, to = parts[1], target.split("/")[1]
                if room in SRC_ROOMS and to != room and to not in SRC_ROOMS[room]:
                    faults.append(f"{where}: src/{room}/ may include only {SRC_ROOMS[room] or 'nothing'} of src/")
                elif room not in SRC_ROOMS:
                    faults.append(f"{where}: src/{room}/ has no row in the table")
    return faults


def self_test():
    # Each fault the check exists for, once, beside includes that are fine.
    tree = {
        "platform/log.hpp": '#include "platform/error.hpp"\n',
        "platform/bad.cpp": '#include "shell/app.hpp"\n',
        "shell/app.cpp": '#include "platform/log.hpp"\n#include <httplib.h>\n',
        "src/core/x.cpp": '#include "src/startup/main.hpp"\n',
        "src/settings/y.cpp": '#include "src/core/x.hpp"\n  #  include "../core/x.hpp"\n',
        "src/startup/z.cpp": '#include "src/handoff/a.hpp"\n#include "shell/app.hpp"\n',
        "src/newroom/w.cpp": '#include "src/core/x.hpp"\n',
        "transcription-server/src/a.cpp": '#include "platform/text/utf8.hpp"\n#include "platform/session.hpp"\n',
    }
    expected = [
        "platform/bad.cpp:1",
        "src/core/x.cpp:1",
        "src/newroom/w.cpp:1",
        "src/settings/y.cpp:2",
        "transcription-server/src/a.cpp:2",
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        found = [f.split(": ")[0] for f in faults_in(root)]
    ring = cycle_in({"a": ["b"], "b": ["c"], "c": ["a"], "d": []})
    ok = found == expected and ring is not None and cycle_in(TOP_LEVEL) is None and cycle_in(SRC_ROOMS) is None
    if not ok:
        print(f"self-test: expected faults at {expected}, found {found}; ring found: {ring}")
        return 1
    print("self-test: every planted fault was found, and nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = faults_in(argv[1])
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) break the layering rules (tests/layers/check_includes.py has the tables)")
        return 1
    print("every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
