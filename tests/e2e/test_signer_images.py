"""Images written by image_signer, taken apart field by field in Python and
verified with the openssl command line."""
import os
import stat

import pytest

from conftest import msg, sha256
from signer_util import (BANNER, CURVES, PASSWORD, aes_cbc_decrypt, byte_sum, errors, fsbl_key, hash_table,  # noqa: F401
                         keysets, le32, openssl_verifies, payload)

LOAD, ENTRY = 0x2FFC0000, 0x2FFC0100


def sign(runner, *args):
    return runner.signer(*args, "-s")


def common_args(key, curve, **kw):
    args = ["-bin", kw.get("bin", "fw.bin"), "-prvk", key.prv, "-pwd", PASSWORD, "-a", hex(CURVES[curve][1]),
            "-t", kw.get("type", "fsbl"), "-la", hex(LOAD), "-ep", hex(ENTRY), "-iv", str(kw.get("iv", 7))]
    return args


def success_tail(path, signed=True):
    text = "The Signed image file generated successfully: " if signed else \
        "The headred image file generated successfully: "
    return msg("success", text) + msg("info", f"{path}\n")


def check_base_fields(img, version, header, body, flags, iv=7, ep=ENTRY, la=LOAD):
    assert img[:4] == b"VELK"
    assert le32(img, 0x44) == byte_sum(img[header:])
    assert le32(img, 0x48) == version
    assert le32(img, 0x4C) == len(img) - header == len(body)
    assert (le32(img, 0x50), le32(img, 0x54), le32(img, 0x58), le32(img, 0x5C)) == (ep, 0, la, 0)
    assert le32(img, 0x60) == iv
    assert le32(img, 0x64) == flags


@pytest.mark.parametrize("curve", CURVES)
def test_header_v1_signed_image(runner, keysets, curve, tmp_path):
    key = keysets[curve][0]
    body = payload(1000)
    (runner.cwd / "fw.bin").write_bytes(body)
    r = sign(runner, *common_args(key, curve), "-pubk", key.pub, "-of", "0x40")
    assert r.rc == 0, r
    assert r.out.endswith(success_tail("fw_Signed.bin"))
    out = runner.cwd / "fw_Signed.bin"
    img = out.read_bytes()
    assert len(img) == 1256
    check_base_fields(img, 0x00010000, 256, body, flags=0x40)
    assert le32(img, 0x68) == CURVES[curve][1]
    assert img[0x6C:0xAC] == key.xy
    assert img[0xAC:0xFF] == bytes(83)
    assert img[0xFF] == 0x10
    assert img[256:] == body
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o444

    assert openssl_verifies(key.pub, img, tmp_path)
    assert not openssl_verifies(keysets[curve][1].pub, img, tmp_path)
    # Magic and checksum lie outside the signed region, the header version inside.
    outside = bytearray(img)
    outside[0] ^= 1
    outside[0x44] ^= 1
    assert openssl_verifies(key.pub, bytes(outside), tmp_path)
    inside = bytearray(img)
    inside[0x48] ^= 1
    assert not openssl_verifies(key.pub, bytes(inside), tmp_path)


def check_auth_header(img, at, algorithm, keys, active):
    assert img[at:at + 4] == b"VE\x00\x02"
    assert le32(img, at + 4) == 340
    assert le32(img, at + 8) == active
    assert le32(img, at + 12) == 8
    assert le32(img, at + 16) == algorithm
    assert img[at + 20:at + 84] == keys[active].xy
    entries = hash_table(algorithm, [k.xy for k in keys])
    assert [img[at + 84 + 32 * i:at + 116 + 32 * i] for i in range(8)] == entries


def check_pad_header(img, at):
    assert img[at:at + 4] == b"VE\xff\xff"
    assert le32(img, at + 4) == 512 - at


@pytest.mark.parametrize("curve", CURVES)
def test_header_v2_eight_keys_fourth_signs(runner, keysets, curve, tmp_path):
    keys = keysets[curve]
    body = payload(1000, seed=3)
    (runner.cwd / "fw.bin").write_bytes(body)
    r = sign(runner, *common_args(keys[3], curve, type="teeh"), "-pubk", *[k.pub for k in keys], "-of", "1",
             "-o", "v2.bin")
    assert r.rc == 0, r
    assert msg("info", "Authentication extension header is requested \n") in r.out
    assert "Encryption extension header" not in r.out
    assert r.out.endswith(success_tail("v2.bin"))
    img = (runner.cwd / "v2.bin").read_bytes()
    assert len(img) == 1512
    check_base_fields(img, 0x00020000, 512, body, flags=0x80000001)
    assert (le32(img, 0x68), le32(img, 0x6C)) == (384, 0x20)
    assert img[0x70:0x80] == bytes(16)
    check_auth_header(img, 0x80, CURVES[curve][1], keys, active=3)
    check_pad_header(img, 0x1D4)
    assert img[512:] == body
    assert openssl_verifies(keys[3].pub, img, tmp_path)
    assert not openssl_verifies(keys[0].pub, img, tmp_path)


@pytest.mark.parametrize("size,padded", [(1000, 1008), (1024, 1024)])
def test_fsbl_encrypted_payload_decrypts_to_padded_binary(runner, keysets, size, padded, tmp_path):
    keys = keysets["prime256v1"]
    body = payload(size, seed=5)
    secret = bytes(range(0xA0, 0xB0))
    (runner.cwd / "fw.bin").write_bytes(body)
    (runner.cwd / "oem.bin").write_bytes(secret + b"ignored tail")
    dc = 0x1234ABCD
    r = sign(runner, *common_args(keys[5], "prime256v1"), "-pubk", *[k.pub for k in keys], "-of", "3",
             "-encdc", hex(dc), "-enck", "oem.bin")
    assert r.rc == 0, r
    assert msg("info", "Authentication extension header is requested \n") \
        + msg("info", "Encryption extension header is requested \n") in r.out
    img = (runner.cwd / "fw_Signed.bin").read_bytes()
    assert len(img) == 512 + padded
    plain = body + bytes(padded - size)
    cipher = img[512:]
    check_base_fields(img, 0x00020000, 512, cipher, flags=0x80000003)
    check_auth_header(img, 0x80, 1, keys, active=5)
    enc = 0x1D4
    assert img[enc:enc + 4] == b"VE\x00\x01"
    assert (le32(img, enc + 4), le32(img, enc + 8), le32(img, enc + 12)) == (32, 128, dc)
    iv = sha256(plain)[:16]
    assert img[enc + 16:enc + 32] == iv
    check_pad_header(img, 0x1F4)
    assert aes_cbc_decrypt(fsbl_key(secret, dc), iv, cipher) == plain
    assert openssl_verifies(keys[5].pub, img, tmp_path)


UNSIGNED_V1 = [
    # (extra options, entry point, load address, image version, binary type byte)
    ([], 0xFFFFFFFF, 0xFFFFFFFF, 0, 0),
    (["-ep", "5", "-la", "0x10", "-iv", "3", "-t", "copro"], 5, 0x10, 3, 0x30),
    # names in any letter case; "0x" is hexadecimal, a leading zero is still decimal
    (["--Entry-Point", "0xFFFFFFFE", "-LA", "010", "-IV", "0x0a", "-TYPE", "teeh"], 0xFFFFFFFE, 10, 10, 0x20),
    (["-t", "ssbl"], 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x00),
    (["-t", "teex"], 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x21),
    (["-t", "teed"], 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x22),
    (["-t", "Fsbl"], 0xFFFFFFFF, 0xFFFFFFFF, 0, 0),
]


@pytest.mark.parametrize("extra,ep,la,iv,type_code", UNSIGNED_V1)
def test_unsigned_header_v1(runner, extra, ep, la, iv, type_code):
    body = payload(300)
    (runner.cwd / "fw.bin").write_bytes(body)
    r = sign(runner, "-BIN", "fw.bin", "-of", "1", *extra)
    assert r.rc == 0, r
    assert r.out.endswith(success_tail("fw_Signed.bin", signed=False))
    img = (runner.cwd / "fw_Signed.bin").read_bytes()
    check_base_fields(img, 0x00010000, 256, body, flags=1, iv=iv, ep=ep, la=la)
    assert img[4:68] == bytes(64)
    assert le32(img, 0x68) == 1
    assert img[0x6C:0xFF] == bytes(147)
    assert img[0xFF] == type_code
    assert img[256:] == body


@pytest.mark.parametrize("keys", [1, 8])
def test_unsigned_header_v2_has_only_padding(runner, keysets, keys):
    # Option flags 0 in header version 2: unsigned, although key options were given.
    body = payload(777)
    (runner.cwd / "fw.bin").write_bytes(body)
    ks = keysets["prime256v1"]
    options = common_args(ks[0], "prime256v1") + ["-pubk", *[k.pub for k in ks[:keys]], "-of", "0"]
    if keys == 1:
        options += ["-hv", "2"]
    r = sign(runner, *options)
    assert r.rc == 0, r
    assert r.out.endswith(success_tail("fw_Signed.bin", signed=False))
    img = (runner.cwd / "fw_Signed.bin").read_bytes()
    assert le32(img, 0x48) == 0x00020000
    assert le32(img, 0x64) == 0x80000000
    assert le32(img, 0x68) == 384
    assert img[4:68] == bytes(64)
    check_pad_header(img, 0x80)
    assert le32(img, 0x44) == byte_sum(body)
    assert img[512:] == body


@pytest.mark.parametrize("curve", CURVES)
def test_resigning_keeps_old_header_values(runner, keysets, curve, tmp_path):
    k0, k1 = keysets[curve][0], keysets[curve][1]
    body = payload(2000, seed=9)
    (runner.cwd / "fw.bin").write_bytes(body)
    assert sign(runner, *common_args(k0, curve, type="teex", iv=42), "-pubk", k0.pub).rc == 0
    r = sign(runner, "-bin", "fw_Signed.bin", "-pubk", k1.pub, "-prvk", k1.prv, "-pwd", PASSWORD,
             "-a", str(CURVES[curve][1]), "-o", "again.bin")
    assert r.rc == 0, r
    img = (runner.cwd / "again.bin").read_bytes()
    check_base_fields(img, 0x00010000, 256, body, flags=0, iv=42)
    assert img[0xFF] == 0x21
    assert img[0x6C:0xAC] == k1.xy
    assert img[256:] == body
    assert openssl_verifies(k1.pub, img, tmp_path)
    assert not openssl_verifies(k0.pub, img, tmp_path)


def test_resigning_header_v2_takes_over_the_type(runner, keysets, tmp_path):
    keys = keysets["prime256v1"]
    body = payload(640)
    (runner.cwd / "fw.bin").write_bytes(body)
    pubs = [k.pub for k in keys]
    assert sign(runner, *common_args(keys[1], "prime256v1", type="copro"), "-pubk", *pubs, "-of", "1").rc == 0
    r = sign(runner, "-bin", "fw_Signed.bin", "-pubk", *pubs, "-prvk", keys[6].prv, "-pwd", PASSWORD, "-of", "1",
             "-o", "again.bin")
    assert r.rc == 0, r
    img = (runner.cwd / "again.bin").read_bytes()
    assert le32(img, 0x6C) == 0x30
    check_auth_header(img, 0x80, 1, keys, active=6)
    assert img[512:] == body
    assert openssl_verifies(keys[6].pub, img, tmp_path)


def test_dump_alone_and_after_signing(runner, keysets):
    key = keysets["prime256v1"][0]
    (runner.cwd / "fw.bin").write_bytes(payload(100))
    r = sign(runner, *common_args(key, "prime256v1"), "-pubk", key.pub, "-dump", "fw_Signed.bin")
    assert r.rc == 0, r
    heading = msg("success", "\nHeader description:\n\n")
    done = r.out.index(success_tail("fw_Signed.bin"))
    assert r.out.index(heading) > done
    assert "    Magic: 0x56454c4b\n" in r.out[done:]

    alone = runner.signer("-dump", "fw_Signed.bin")
    assert alone.rc == 0, alone
    assert alone.out.startswith(BANNER + heading)
    assert "    Header version: 0x10000\n" in alone.out
    assert "    Binary type: 0x10\n" in alone.out


def test_dump_of_a_truncated_image_fails(runner):
    (runner.cwd / "cut.bin").write_bytes(b"VELK" + bytes(40))
    r = runner.signer("-dump", "cut.bin")
    assert r.rc == 1, r
    assert "Error" in r.out
