#!/usr/bin/python3
"""Writes the seed corpus of fuzz_image_reader: small well-formed images of
each header layout and a few cut or bent ones. The payload is not encrypted:
the parser never looks at it."""
import hashlib
import struct
import sys
from pathlib import Path

le = lambda v: struct.pack("<I", v)


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def v1(payload=pattern(48, 7)):
    h = bytearray(256)
    h[0:4] = b"VELK"
    h[4:68] = pattern(64, 0xA0)
    h[0x44:0x48] = le(sum(payload) & 0xFFFFFFFF)
    h[0x48:0x4C] = le(0x10000)
    h[0x4C:0x50] = le(len(payload))
    h[0x68:0x6C] = le(1)
    h[0x6C:0xAC] = pattern(64, 0x40)
    h[0xFF] = 0x10
    return bytes(h) + payload


def v2(flags, keys=8, payload=pattern(48, 7)):
    h = bytearray(512)
    h[0:4] = b"VELK"
    h[0x48:0x4C] = le(0x20000)
    h[0x4C:0x50] = le(len(payload))
    h[0x64:0x68] = le(flags | 0x80000000)
    h[0x68:0x6C] = le(384)
    off = 0x80
    if flags & 1:
        size = 84 + 32 * keys
        a = b"\x56\x45\x00\x02" + le(size) + le(0) + le(keys) + le(1) + pattern(64, 0x40)
        for i in range(keys):
            a += hashlib.sha256(le(1) + pattern(64, 0x40 + i)).digest()
        h[off:off + size] = a
        off += size
    if flags & 2:
        h[off:off + 32] = b"\x56\x45\x00\x01" + le(32) + le(128) + le(0x12345678) + pattern(16, 3)
        off += 32
    h[off:off + 8] = b"\x56\x45\xff\xff" + le(512 - off)
    h[off + 8:512] = pattern(512 - off - 8, 11)
    h[0x44:0x48] = le(sum(payload) & 0xFFFFFFFF)
    return bytes(h) + payload


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "v1": v1(),
        "v2_auth_fsbl": v2(3),
        "v2_auth": v2(1),
        "v2_pad": v2(0),
        "v2_auth_3keys": v2(1, keys=3),
        "v2_fsbl_without_auth": v2(2),
        "v2_cut_in_auth": v2(3)[:0x100],
        "magic_only": b"VELK",
    }
    for name, data in seeds.items():
        (out / f"{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "corpus" / "image_reader")
