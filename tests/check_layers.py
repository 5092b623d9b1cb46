#!/usr/bin/env python3
"""Keeps the folder map of src/ true: every #include points down the map.

Usage: check_layers.py [REPO_ROOT]   (default: the parent of this script's folder)

Reads the #include lines of every file under src/ and server/ and prints one
line per include that breaks the map, as FILE:LINE: ..., then exits with 1.
Exits with 0 when every include obeys the map.

The map, from the ground up (a folder may include its own files and the
folders on lower levels; folders on the same level do not include each other):

    util <- report <- protect <- transfer <- session <- portable, webapi, tools <- ops <- cli

server/ (vomrad) may include any folder of src/ except cli/.
"""

import os
import re
import sys

LEVELS = [
    ["util"],
    ["report"],
    ["protect"],
    ["transfer"],
    ["session"],
    ["portable", "webapi", "tools"],
    ["ops"],
    ["cli"],
]
LEVEL = {folder: i for i, group in enumerate(LEVELS) for folder in group}
MAP_TEXT = " <- ".join(", ".join(group) for group in LEVELS)
SERVER_FORBIDDEN = {"cli"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def target_folder(root, including_file, spelled, quoted):
    """The src/ folder an include names, or None for anything outside src/."""
    src = os.path.join(root, "src")
    path = os.path.normpath(os.path.join(os.path.dirname(including_file), spelled))
    if not (quoted and os.path.exists(path)):
        # Searched from the include root, src/.
        path = os.path.normpath(os.path.join(src, spelled))
    rel = os.path.relpath(path, src)
    if rel.startswith("..") or os.sep not in rel:
        return None
    first = rel.split(os.sep)[0]
    return first if first in LEVEL else None


def source_files(root):
    for top in ("src", "server"):
        base = os.path.join(root, top)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def owner(root, path):
    """("src", folder) or ("server", None) for a file of the tree."""
    rel = os.path.relpath(path, root).split(os.sep)
    if rel[0] == "server":
        return "server", None
    return "src", rel[1] if len(rel) > 2 else None


def check(root):
    problems = []
    edges = {}  # (from folder, to folder) -> first FILE:LINE that makes it
    files = list(source_files(root))
    if not files:
        return [f"{root}: no sources under src/ or server/ (wrong root?)"]
    for path in files:
        kind, folder = owner(root, path)
        shown = os.path.relpath(path, root)
        if kind == "src" and folder is None:
            problems.append(f"{shown}:1: files directly in src/ belong to no folder of the map ({MAP_TEXT})")
            continue
        if kind == "src" and folder not in LEVEL:
            problems.append(f"{shown}:1: folder src/{folder}/ is not on the map ({MAP_TEXT}); add it to "
                            f"tests/check_layers.py and README.md")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                spelled = m.group(2)
                target = target_folder(root, path, spelled, m.group(1) == '"')
                if target is None or target == folder:
                    continue
                where = f"{shown}:{number}"
                if kind == "server":
                    if target in SERVER_FORBIDDEN:
                        problems.append(f'{where}: includes "{spelled}": server/ may not include src/{target}/')
                    continue
                if target not in LEVEL:
                    continue
                edges.setdefault((folder, target), where)
                if LEVEL[target] > LEVEL[folder]:
                    problems.append(f'{where}: includes "{spelled}": {folder}/ may not include {target}/, '
                                    f"which is above it on the map")
                elif LEVEL[target] == LEVEL[folder]:
                    problems.append(f'{where}: includes "{spelled}": {folder}/ and {target}/ sit on the same '
                                    f"level of the map and do not include each other")
    for (a, b), where in sorted(edges.items()):
        if a < b and (b, a) in edges:
            problems.append(f"{where}: {a}/ and {b}/ include each other (also {edges[(b, a)]})")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the folder map: {MAP_TEXT}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
