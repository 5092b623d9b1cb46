#!/usr/bin/python3
"""Checks a recursive directory listing against find(1).

    check_listing.py BASE TOP SPLIT

BASE is the --output-file of a --getDirList run over the folder TOP with
--recursive, --include-dir and --includeModDateTime and --split-count=SPLIT.
Checks that the finished files BASE_1, BASE_2, ... exist and BASE does not;
that each is UTF-8 text that parses as JSON with the listing layout; that
every file but the last holds SPLIT entries and the last fewer; and that the
entries, with their names read back to bytes (U+DC80..U+DCFF stand for the
bytes that are not UTF-8), are exactly the regular files and folders that
find reports below TOP, with find's sizes and modification times.
"""
import json
import os
import subprocess
import sys


def fail(text):
    print("check_listing: " + text)
    sys.exit(1)


def to_bytes(name):
    return name.encode("utf-8", "surrogateescape")


def main():
    if len(sys.argv) != 4:
        fail("usage: check_listing.py BASE TOP SPLIT")
    base, top, split = sys.argv[1], sys.argv[2], int(sys.argv[3])
    top_b = os.fsencode(top)

    found = subprocess.run(
        ["find", top, "-mindepth", "1", "(", "-type", "f", "-o", "-type", "d", ")", "-printf", "%y %s %T@ %p\\0"],
        check=True, stdout=subprocess.PIPE).stdout
    expected = {}
    for record in found.split(b"\0")[:-1]:
        kind, size, mtime, path = record.split(b" ", 3)
        seconds = mtime.split(b".")[0].decode()
        expected[path] = ("D", "NA", seconds) if kind == b"d" else ("F", size.decode(), seconds)

    if os.path.exists(base):
        fail(base + " exists: a file was left unfinished")
    counts = []
    while os.path.exists("%s_%d" % (base, len(counts) + 1)):
        path = "%s_%d" % (base, len(counts) + 1)
        with open(path, "rb") as f:
            data = f.read()
        try:
            doc = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            fail("%s is not JSON: %s" % (path, e))
        try:
            head, body = doc["folderData"]
            folder, entries = head["folderPath"], body["folderList"]
        except (KeyError, TypeError, ValueError):
            fail("%s does not have the listing layout" % path)
        if to_bytes(folder) != top_b:
            fail("%s: folderPath %r" % (path, folder))
        if entries[-1] != {"name": "", "size": ""}:
            fail("%s: last element %r" % (path, entries[-1]))
        for e in entries[:-1]:
            if list(e) != ["name", "size", "type", "mtime"]:
                fail("%s: fields %r" % (path, list(e)))
            name = to_bytes(e["name"])
            full = name if e["type"] == "D" else top_b + name
            want = expected.pop(full, None)
            if want is None:
                fail("%s: %r is not an entry of find, or listed twice" % (path, full))
            if (e["type"], e["size"], e["mtime"]) != want:
                fail("%s: %r has %r, find says %r" % (path, full, (e["type"], e["size"], e["mtime"]), want))
        counts.append(len(entries) - 1)
    if not counts:
        fail("no output file %s_1" % base)
    if any(c != split for c in counts[:-1]) or counts[-1] >= split:
        fail("entries per file %r with split count %d" % (counts, split))
    if expected:
        fail("%d entries of find are missing, e.g. %r" % (len(expected), next(iter(expected))))
    print("listing ok: %d entries in %d files" % (sum(counts), len(counts)))


main()
