"""image_signer signing with keys held in a real SoftHSM2 token.

Every image is checked against the token's own public keys as pkcs11-tool
reads them, and every signature with the openssl command line.
"""
import os
import re
import struct

import pytest

from conftest import msg, sha256, table_entry
from token_util import (ALGORITHM, PAYLOAD, SOFTHSM_MODULE, SPY_MODULE, Token, make_job,
                        openssl_verifies, sign)

# Key indexes of an eight-key run and the CKA_ID each searches: one-, two-
# and three-byte identifiers, in no particular order.
EIGHT_KEYS = [(1, "01"), (2, "02"), (0xFE, "fe"), (0xFF, "00ff"),
              (0x1234, "1234"), (0xFFFF, "00ffff"), (5, "05"), (6, "06")]
ACTIVE = 4  # position of key index 0x1234


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def search_block(kind, index_hex, label, extra=()):
    lines = [f"{kind} search object : ", f"   ID      : 0x{index_hex}",
             f"   Label   : {label}", "   Subject : -", *extra]
    return "\n".join(lines) + "\n"


@pytest.fixture
def job(runner, tmp_path):
    return make_job(runner, tmp_path)


@pytest.mark.parametrize("curve", ["prime256v1", "brainpoolP256t1"])
def test_header_v1_signed_in_token_and_key_exported(runner, job, tmp_path, curve):
    job.token.add_keys(curve, ["1a"])
    result, out = sign(runner, job, [0x1A], curve)
    assert result.rc == 0, result
    assert msg("success", "The Signed image file generated successfully: ") in result.out

    image = out.read_bytes()
    xy = job.token.public_xy("1a", curve)
    assert len(image) == 256 + len(PAYLOAD)
    assert u32(image, 0x48) == 0x00010000
    assert u32(image, 0x68) == ALGORITHM[curve]
    assert image[0x6C:0xAC] == xy
    assert image[256:] == PAYLOAD
    assert openssl_verifies(job.token.public_pem("1a"), image[0x48:], image[4:68], tmp_path)
    # A changed payload byte breaks the signature.
    tampered = image[0x48:-1] + bytes([image[-1] ^ 1])
    assert not openssl_verifies(job.token.public_pem("1a"), tampered, image[4:68], tmp_path)

    key_file = job.outdir / "pkcsPublicKey0x1a.bin"
    hash_file = job.outdir / "pkcsHashPublicKey0x1a.bin"
    assert key_file.read_bytes() == xy
    assert hash_file.read_bytes() == sha256(xy)
    for f in (key_file, hash_file):
        assert os.stat(f).st_mode & 0o777 == 0o444

    assert "\n" + search_block("Public key", "1a", "key-1a", [
        "Export files : ",
        f"  Public key      : {key_file}",
        f"  Hash public key : {hash_file}",
        "",
        "   State   : OK"]) in result.out
    assert "Signing...\n" + search_block("Private key", "1a", "key-1a", ["   State   : OK"]) + \
        "\nVerifying...\n" + search_block("Public key", "1a", "key-1a", ["   State   : OK"]) in result.out


@pytest.mark.parametrize("curve", ["prime256v1", "brainpoolP256t1"])
def test_header_v2_eight_token_keys(runner, job, tmp_path, curve):
    job.token.add_keys(curve, [key_id for _, key_id in EIGHT_KEYS])
    result, out = sign(runner, job, [k for k, _ in EIGHT_KEYS], curve, "-of", "1", "-aki", str(ACTIVE))
    assert result.rc == 0, result

    algorithm = ALGORITHM[curve]
    keys = [job.token.public_xy(key_id, curve) for _, key_id in EIGHT_KEYS]
    entries = [table_entry(algorithm, xy) for xy in keys]
    image = out.read_bytes()
    assert len(image) == 512 + len(PAYLOAD)
    assert u32(image, 0x48) == 0x00020000
    assert u32(image, 0x64) == 0x80000001
    auth = image[0x80:0x80 + 340]
    assert auth[0:4] == bytes([0x56, 0x45, 0x00, 0x02])
    assert u32(auth, 4) == 340
    assert u32(auth, 8) == ACTIVE
    assert u32(auth, 12) == 8
    assert u32(auth, 16) == algorithm
    assert auth[20:84] == keys[ACTIVE]
    assert auth[84:340] == b"".join(entries)
    assert (job.outdir / "pkcsPublicKeysHashHashes.bin").read_bytes() == sha256(b"".join(entries))

    active_id = EIGHT_KEYS[ACTIVE][1]
    assert openssl_verifies(job.token.public_pem(active_id), image[0x48:], image[4:68], tmp_path)
    assert not openssl_verifies(job.token.public_pem("01"), image[0x48:], image[4:68], tmp_path)

    # One export per key index in order, then the signing key twice (sign, verify).
    ids = re.findall(r"^   ID      : 0x([0-9a-f]+)$", result.out, re.M)
    assert ids == [f"{k:x}" for k, _ in EIGHT_KEYS] + [f"{EIGHT_KEYS[ACTIVE][0]:x}"] * 2
    assert not list(job.outdir.glob("pkcsPublicKey0x*")) and not list(job.outdir.glob("pkcsHashPublicKey0x*"))


def test_eight_key_run_uses_nine_complete_session_cycles(runner, job, tmp_path):
    job.token.add_keys("prime256v1", [key_id for _, key_id in EIGHT_KEYS])
    log = tmp_path / "spy.log"
    result, out = sign(runner, job, [k for k, _ in EIGHT_KEYS], "prime256v1", "-of", "1", "-aki", "0",
                       module=SPY_MODULE, env={"PKCS11SPY": SOFTHSM_MODULE, "PKCS11SPY_OUTPUT": str(log)})
    assert result.rc == 0, result
    assert out.exists()

    calls = re.findall(r"^\d+: (C_\w+)", log.read_text(errors="replace"), re.M)
    cycle = ["C_OpenSession", "C_Login", "C_Logout", "C_CloseSession", "C_Finalize"]
    assert [c for c in calls if c in cycle] == cycle * 9
    # Every search is closed: 8 public key exports, the private key and the verifying public key.
    assert [c for c in calls if c in ("C_FindObjectsInit", "C_FindObjectsFinal")] == \
        ["C_FindObjectsInit", "C_FindObjectsFinal"] * 10
    # The length query and the signature itself.
    assert calls.count("C_SignInit") == 1 and calls.count("C_Sign") == 2
    assert calls.count("C_Verify") == 1


def test_non_ascii_pin_is_passed_as_utf8(runner, tmp_path):
    token = Token(tmp_path / "token", pin="pïn-ünïcode")
    token.add_keys("brainpoolP256t1", ["01"])
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(PAYLOAD)
    out = runner.cwd / "fw_token.bin"
    result = runner.signer("-bin", binary, "-m", SOFTHSM_MODULE, "-ki", "1", "-pwd", "pïn-ünïcode", "-a", "2",
                           "-t", "fsbl", "-la", "0", "-ep", "0", "-iv", "1", "-o", out, "-s", env=token.env)
    assert result.rc == 0, result
    image = out.read_bytes()
    assert openssl_verifies(token.public_pem("01"), image[0x48:], image[4:68], tmp_path)
    assert "pïn-ünïcode" not in result.out
