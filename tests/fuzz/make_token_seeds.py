#!/usr/bin/python3
# Writes the seeds of fuzz_token_sums: token streams of the fixture
# tests/fixtures/token_kat.txt and small block lists, each behind its
# selector byte (see fuzz_token_sums.cpp). Run by hand:
#
#     /usr/bin/python3 tests/fuzz/make_token_seeds.py
import os, struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "fuzz_token_sums")
KAT = os.path.join(HERE, "..", "fixtures", "token_kat.txt")

i32 = lambda v: struct.pack("<i", v)
seeds = {}
for line in open(KAT):
    f = line.rstrip("\n").split("|")
    if f[0] == "stream" and f[1] in ("one-byte", "large-32769", "stored-then-block-5"):
        small = int(f[4]) <= 32768
        seeds["stream-" + f[1]] = bytes([4 if small else 0]) + bytes.fromhex(f[11])

record = (i32(0) * 3 + i32(32768) + i32(500) + i32(512) + b"\xff\xff\xff\xff" + struct.pack("<q", 1700000000123456) +
          b"\x01\x02" + i32(-559038737) + b"\x03\x04")
head = i32(2) + i32(32768) + i32(2) + i32(100)
seeds["head"] = bytes([1]) + head
seeds["backup-list"] = bytes([2]) + i32(0x1234) + i32(2) + head + record + record
seeds["backup-list-sender"] = bytes([6]) + i32(3) + i32(-1) + i32(0x1234) + i32(2) + head + record + record
seeds["backup-list-unavailable"] = bytes([2]) + i32(1) + i32(1) + head + i32(-9999)
seeds["restore-list"] = bytes([3]) + i32(5) + head + record + record
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print("wrote %d seeds" % len(seeds))
