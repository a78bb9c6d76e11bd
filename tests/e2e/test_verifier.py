"""image_verifier end to end: images made by image_signer verify, damaged ones
fail with the failing check named, trust anchors are enforced, the FSBL
payload round-trips, and the JSON output carries the same verdicts."""
import json
import os
import struct

import pytest

from conftest import sha256, table_entry
from signer_util import CURVES, PASSWORD, keysets, payload  # noqa: F401  (keysets is a fixture)

SECRET = bytes(range(0x30, 0x40))


def sign(runner, keys, out, *, pubs=None, prv=None, extra=(), binary=None, curve="prime256v1"):
    binary = binary or runner.cwd / "fw.bin"
    if not binary.exists():
        binary.write_bytes(payload(1000))
    pubs = pubs if pubs is not None else [keys[0].pub]
    args = ["-bin", binary, "-pubk", *pubs, "-prvk", prv or keys[0].prv, "-pwd", PASSWORD,
            "-t", "fsbl", "-la", "0x2ffc2400", "-ep", "0x2ffc2500", "-iv", "3",
            "-a", str(CURVES[curve][1]), "-o", out, "-s", *extra]
    r = runner.signer(*args)
    assert r.rc == 0, r
    return out


@pytest.fixture
def images(runner, keysets):
    """One image of each kind, signed by image_signer."""
    p256, bp = keysets["prime256v1"], keysets["brainpoolP256t1"]
    (runner.cwd / "secret.bin").write_bytes(SECRET)
    made = {
        "v1": sign(runner, p256, runner.cwd / "v1.bin"),
        "v1-brainpool": sign(runner, bp, runner.cwd / "v1bp.bin", curve="brainpoolP256t1"),
        "v1-unsigned": sign(runner, p256, runner.cwd / "v1u.bin", extra=["-of", "1"]),
        "v2": sign(runner, p256, runner.cwd / "v2.bin", pubs=[k.pub for k in p256], prv=p256[3].prv,
                   extra=["-of", "1"]),
        "v2-brainpool": sign(runner, bp, runner.cwd / "v2bp.bin", pubs=[k.pub for k in bp], prv=bp[5].prv,
                             extra=["-of", "1"], curve="brainpoolP256t1"),
        "v2-fsbl": sign(runner, p256, runner.cwd / "v2f.bin", pubs=[k.pub for k in p256],
                        extra=["-of", "3", "-encdc", "0x12345678", "-enck", runner.cwd / "secret.bin"]),
        "v2-unsigned": sign(runner, p256, runner.cwd / "v2u.bin", pubs=[k.pub for k in p256],
                            extra=["-of", "0"]),
    }
    made["v1-resigned"] = sign(runner, p256, runner.cwd / "v1r.bin", prv=p256[0].prv, binary=made["v1"])
    return made


def verdicts(runner, image, *extra):
    r = runner.verifier("-in", image, "--json", *extra)
    doc = json.loads(r.out)
    return r, doc, {c["name"]: c["result"] for c in doc["checks"]}


def test_every_kind_of_signed_image_verifies(runner, images):
    for kind, image in images.items():
        r = runner.verifier("-in", image)
        assert r.rc == 0, (kind, r)
        assert "FAIL" not in r.out
        if "unsigned" in kind:
            assert "unsigned image, every check passed" in r.out, kind
            assert "unsigned image: signature and public key are zero" in r.out
        else:
            assert "signature valid, key not checked against a trusted anchor" in r.out, kind


@pytest.mark.parametrize("offset, named", [
    (0x04, {"signature"}),           # the signature itself
    (0x43, {"signature"}),
    (0x48, {"header version"}),      # the signed region starts here
    (0x4C, {"size", "signature"}),
    (0x60, {"signature"}),           # image version
    (0x64, {"extension chain", "signature"}),
    (0x80, {"extension chain"}),     # authentication header Type
    (0x94, {"signature"}),           # authentication header public key
    (0xD4, {"key hash", "signature"}),
    (0x1D8, {"extension chain"}),    # padding header Size
    (0x1FF, {"signature"}),          # padding fill
    (0x200, {"checksum", "signature"}),
    (-1, {"checksum", "signature"}),
])
def test_a_flipped_byte_fails_with_the_check_named(runner, images, offset, named):
    data = bytearray(images["v2"].read_bytes())
    data[offset] ^= 0x01
    damaged = runner.cwd / "damaged.bin"
    damaged.write_bytes(bytes(data))
    r, doc, v = verdicts(runner, damaged)
    assert r.rc == 1, r
    assert doc["ok"] is False
    failed = {name for name, result in v.items() if result == "fail"}
    assert failed & named, (offset, v)
    assert doc["result"].startswith("image does not verify: ")


def test_a_changed_checksum_field_fails_the_checksum_check_only(runner, images):
    for kind in ("v1", "v2"):
        data = bytearray(images[kind].read_bytes())
        data[0x44] ^= 0xFF
        damaged = runner.cwd / f"sum_{kind}.bin"
        damaged.write_bytes(bytes(data))
        r, doc, v = verdicts(runner, damaged)
        assert r.rc == 1
        assert [n for n, res in v.items() if res == "fail"] == ["checksum"], v
        assert v["signature"] == "pass"


def test_trust_anchors(runner, images, keysets):
    p256 = keysets["prime256v1"]
    # The table hash as key_generator writes it: SHA-256 of the eight entries.
    table = sha256(b"".join(table_entry(1, k.xy) for k in p256))
    (runner.cwd / "table.bin").write_bytes(table)
    (runner.cwd / "other.bin").write_bytes(sha256(b"another key set"))
    (runner.cwd / "key0hash.bin").write_bytes(sha256(p256[0].xy))
    cases = [
        (images["v2"], ["-pubk", p256[3].pub], 0, "public key anchor"),
        (images["v2"], ["-pubk", p256[4].pub], 1, "public key anchor"),
        (images["v2"], ["-pubk", keysets["brainpoolP256t1"][3].pub], 1, "public key anchor"),
        (images["v2"], ["-hash", runner.cwd / "table.bin"], 0, "hash anchor"),
        (images["v2"], ["-hash", runner.cwd / "other.bin"], 1, "hash anchor"),
        (images["v1"], ["-hash", runner.cwd / "key0hash.bin"], 0, "hash anchor"),
        (images["v1"], ["-pubk", p256[0].pub], 0, "public key anchor"),
        (images["v1"], ["-pubk", p256[1].pub], 1, "public key anchor"),
        (images["v1-unsigned"], ["-pubk", p256[0].pub], 1, "public key anchor"),
    ]
    for image, extra, rc, check in cases:
        r, doc, v = verdicts(runner, image, *extra)
        assert r.rc == rc, (extra, r)
        assert v[check] == ("pass" if rc == 0 else "fail"), (extra, v)
        if rc == 0:
            assert doc["result"] == "signature valid, key matches the trusted anchor"


def test_trust_anchor_values_are_printed_in_both_byte_orders(runner, images, keysets):
    p256 = keysets["prime256v1"]
    table = sha256(b"".join(table_entry(1, k.xy) for k in p256))
    r = runner.verifier("-in", images["v2"])
    assert table.hex() in r.out
    words = " ".join(f"0x{w:08x}" for w in struct.unpack("<8I", table))
    assert words in r.out
    assert "read little-endian" in r.out and "file byte order" in r.out
    r, doc, _ = verdicts(runner, images["v1"])
    assert doc["anchor"]["hex"] == sha256(p256[0].xy).hex()
    assert doc["anchor"]["words_le"] == list(struct.unpack("<8I", sha256(p256[0].xy)))


def test_fsbl_payload_round_trips(runner, images):
    plain = payload(1000) + bytes(8)  # padded with zeros to a multiple of 16
    out = runner.cwd / "plain.bin"
    r = runner.verifier("-in", images["v2-fsbl"], "-enck", runner.cwd / "secret.bin", "-o", out)
    assert r.rc == 0, r
    assert "the decrypted payload (1008 bytes) matches the Plain hash" in r.out
    assert out.read_bytes() == plain
    assert os.stat(out).st_mode & 0o777 == 0o444

    (runner.cwd / "wrong.bin").write_bytes(bytes(16))
    r, _, v = verdicts(runner, images["v2-fsbl"], "-enck", runner.cwd / "wrong.bin")
    assert r.rc == 1 and v["fsbl encryption"] == "fail"
    r, _, v = verdicts(runner, images["v2-fsbl"])
    assert r.rc == 0 and v["fsbl encryption"] == "not applicable"


def test_json_carries_the_verdicts_of_the_text_output(runner, images):
    for kind in ("v1", "v2-fsbl", "v2-unsigned"):
        r, doc, v = verdicts(runner, images[kind])
        assert not r.out.startswith("\x1b") and "\x1b" not in r.out
        text = runner.verifier("-in", images[kind]).out
        for name, result in v.items():
            shown = {"pass": "PASS", "fail": "FAIL", "not applicable": "n/a"}[result]
            line = next(l for l in text.splitlines() if f" {name} " in l)
            assert shown in line, (name, line)
        header = doc["header"]
        data = images[kind].read_bytes()
        assert header["magic"] == "56454c4b"
        assert header["checksum"] == struct.unpack_from("<I", data, 0x44)[0]
        assert header["load_address"] == 0x2FFC2400 and header["entry_point"] == 0x2FFC2500
        assert header["signature"] == data[4:68].hex()
    _, doc, _ = verdicts(runner, images["v2"])
    auth = doc["header"]["authentication"]
    assert auth["key_index"] == 3 and auth["key_number"] == 8 and len(auth["key_hashes"]) == 8


def test_unusable_input_is_refused(runner, images):
    data = images["v2"].read_bytes()
    (runner.cwd / "empty.bin").write_bytes(b"")
    (runner.cwd / "short.bin").write_bytes(data[:300])
    (runner.cwd / "base.bin").write_bytes(data[:100])
    (runner.cwd / "text.bin").write_bytes(b"hello, this is not an image" * 10)
    (runner.cwd / "folder.bin").mkdir()
    cases = [
        ("missing.bin", "Error: image file does not exist: "),
        ("folder.bin", "Error: image file is a folder: "),
        ("empty.bin", "Error: not an image: the file has 0 bytes"),
        ("text.bin", "Error: not an image: no VELK magic at offset 0"),
        ("short.bin", "Error: truncated image: the file has 0x12c bytes, a version 2 header needs 0x200"),
        ("base.bin", "Error: truncated image: "),
    ]
    # A file that cannot be opened is a command line that cannot be used (2);
    # one that opens but is no acceptable image fails its check (1).
    for name, message in cases:
        status = 2 if name in ("missing.bin", "folder.bin") else 1
        r = runner.verifier("-in", runner.cwd / name)
        assert r.rc == status, (name, r)
        assert message in r.out, (name, r.out)
        r = runner.verifier("-in", runner.cwd / name, "--json")
        assert r.rc == status
        doc = json.loads(r.out)
        assert doc["ok"] is False and doc["usable"] is False


def test_command_line(runner):
    r = runner.verifier("-V")
    assert r.rc == 0 and "Version: v2.10.0" in r.out
    r = runner.verifier("--HELP")
    assert r.rc == 0 and "--table-hash -hash" in r.out
    for args, message in [
        ([], "Error: the image to verify is mandatory"),
        (["-in", "a.bin", "-x"], "Error: Invalid command "),
        (["a.bin"], "Argument error. Use -? for help"),
        (["-in", "a.bin", "-o", "out.bin"], "needs -enck"),
    ]:
        r = runner.verifier(*args)
        assert r.rc == 2, (args, r)
        assert message in r.out, (args, r.out)
