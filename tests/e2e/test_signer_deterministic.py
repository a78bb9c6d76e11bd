"""image_signer --deterministic: the same inputs give the same bytes, checked
against an independent derivation of the padding fill and the openssl
command line; backends that choose their own nonce are refused."""
import hashlib
import hmac
import shutil
import struct

import pytest

from conftest import sha256
from signer_util import CURVES, PASSWORD, errors, keysets, le32, openssl_verifies, payload  # noqa: F401
from token_util import SOFTHSM_MODULE, make_job

PADDING_LABEL = b"image padding fill v1"

# Header version 1, version 2 with eight keys, and version 2 with FSBL
# encryption (a payload that needs the FSBL zero padding).
KINDS = {
    "v1": (["-of", "0"], 1, 1000),
    "v2": (["-of", "1"], 8, 1000),
    "v2-fsbl": (["-of", "3", "-encdc", "0x1234ABCD", "-enck", "oem.bin"], 8, 1001),
}


def place_inputs(folder, size):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "fw.bin").write_bytes(payload(size, seed=3))
    (folder / "oem.bin").write_bytes(bytes(range(0x40, 0x50)))


def sign_in(runner, folder, keys, curve, kind, *extra):
    options, count, _ = KINDS[kind]
    args = ["-bin", "fw.bin", "-prvk", keys[count - 1].prv, "-pwd", PASSWORD, "-a", str(CURVES[curve][1]),
            "-t", "fsbl", "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "7",
            "-pubk", *[k.pub for k in keys[:count]], *options, "-o", "out.bin", "-s", *extra]
    r = runner.signer(*args, cwd=folder)
    assert r.rc == 0, r
    return (folder / "out.bin").read_bytes()


def expected_fill(img, plain_sha256):
    """The padding fill as the manual page derives it, from the image alone."""
    pad = 0x80
    while img[pad:pad + 4] != b"VE\xff\xff":
        pad += le32(img, pad + 4)
    size = le32(img, pad + 4) - 8
    header = bytearray(img[0x48:512])
    header[pad + 8 - 0x48:] = bytes(size)
    out = b""
    i = 1
    while len(out) < size:
        out += hmac.new(PADDING_LABEL, bytes(header) + plain_sha256 + struct.pack(">I", i), hashlib.sha256).digest()
        i += 1
    return img[pad + 8:512], out[:size]


@pytest.mark.parametrize("curve", CURVES)
@pytest.mark.parametrize("kind", KINDS)
def test_same_inputs_in_two_folders_give_the_same_image(runner, keysets, curve, kind, tmp_path):
    keys = keysets[curve]
    size = KINDS[kind][2]
    one, two = runner.cwd / "one", tmp_path / "elsewhere" / "two"
    place_inputs(one, size)
    place_inputs(two, size)
    first = sign_in(runner, one, keys, curve, kind, "--deterministic")
    again = sign_in(runner, one, keys, curve, kind, "-det", "-y")
    second = sign_in(runner, two, keys, curve, kind, "-det")
    assert first == again == second

    signing_key = keys[KINDS[kind][1] - 1]
    assert openssl_verifies(signing_key.pub, first, tmp_path)
    verified = runner.verifier("-in", one / "out.bin", "-pubk", signing_key.pub)
    assert verified.rc == 0, verified
    if kind != "v1":
        plain = payload(size, seed=3)
        if kind == "v2-fsbl":
            plain += bytes(-len(plain) % 16)
        found, derived = expected_fill(first, sha256(plain))
        assert found == derived

    # The default stays random: nonce and padding fill.
    random_a = sign_in(runner, one, keys, curve, kind, "-y")
    random_b = sign_in(runner, one, keys, curve, kind, "-y")
    assert random_a[4:68] != random_b[4:68]
    if kind != "v1":
        assert expected_fill(random_a, b"")[0] != expected_fill(random_b, b"")[0]
    assert openssl_verifies(signing_key.pub, random_a, tmp_path)


def test_prepared_image_is_deterministic(runner, keysets, tmp_path):
    keys = keysets["prime256v1"]
    place_inputs(runner.cwd, 1000)
    prepared = []
    for n in range(2):
        r = runner.signer("-bin", "fw.bin", "-pubk", *[k.pub for k in keys], "-of", "1", "-t", "fsbl",
                          "-la", "0x10", "-ep", "0x20", "-iv", "1", "-aki", "2", "-dgst", f"d{n}.bin", "-o", f"p{n}.bin",
                          "-det", "-s")
        assert r.rc == 0, r
        prepared.append((runner.cwd / f"p{n}.bin").read_bytes())
        assert (runner.cwd / f"d{n}.bin").read_bytes() == sha256(prepared[-1][0x48:])
    assert prepared[0] == prepared[1]


def test_signing_command_is_refused(runner, keysets):
    key = keysets["prime256v1"][0]
    place_inputs(runner.cwd, 100)
    r = runner.signer("-bin", "fw.bin", "-pubk", key.pub, "-t", "fsbl", "-la", "0x10", "-ep", "0x20", "-iv", "1",
                      "-sc", "cat /dev/null", "-det", "-o", "out.bin", "-s")
    assert r.rc == 1
    assert errors("Error: --deterministic needs a key file: a signing command chooses its own nonce\n") in r.out
    assert not (runner.cwd / "out.bin").exists()


def test_token_is_refused(runner, tmp_path):
    job = make_job(runner, tmp_path)
    job.token.add_keys("prime256v1", ["1a"])
    out = job.outdir / "fw_token.bin"
    r = runner.signer("-bin", job.binary, "-m", SOFTHSM_MODULE, "-ki", "0x1a", "-pwd", job.token.pin, "-a", "1",
                      "-t", "ssbl", "-la", "0x10", "-ep", "0x20", "-iv", "3", "-o", out, "-s", "-det",
                      env=job.token.env)
    assert r.rc == 1
    assert errors("Error: --deterministic needs a key file: a token chooses its own nonce\n") in r.out
    assert list(job.outdir.iterdir()) == []


def test_completing_a_prepared_image_takes_no_deterministic(runner):
    place_inputs(runner.cwd, 100)
    shutil.copy(runner.cwd / "fw.bin", runner.cwd / "fw_Prepared.bin")
    (runner.cwd / "sig.bin").write_bytes(bytes(64))
    r = runner.signer("-bin", "fw_Prepared.bin", "-sig", "sig.bin", "-det", "-s")
    assert r.rc == 1
    assert "Error: -det cannot be used with -sig" in r.out


# RFC 6979 A.2.5's P-256 key: a key every build and every machine has alike.
RFC6979_P256_KEY = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721
# The SHA-256 of the images the recipe below gives. Every build runs this test
# (Qt 5 and Qt 6, sanitizers), so each of them makes these very bytes.
FIXED_IMAGES = {
    "v1": "5283a9104a33c3106e4e4cfeb8ce1591e233c47668fd4fe6ce21fb4b3bdf9d7c",
    "v2": "a5d0ecea3a47c066e77c1b37e993769f6b371467db035ccb41cc2af1b5e04167",
    "v2-fsbl": "10943d7b39c65cfdd284728013d8bab9f7d5135955e8372f0a252dae8a98b4bf",
}


@pytest.mark.parametrize("kind", KINDS)
def test_a_fixed_key_gives_the_same_image_in_every_build(runner, kind):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    key = ec.derive_private_key(RFC6979_P256_KEY, ec.SECP256R1())
    (runner.cwd / "k.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(PASSWORD.encode())))
    (runner.cwd / "k.pub.pem").write_bytes(key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    place_inputs(runner.cwd, KINDS[kind][2])
    options, count, _ = KINDS[kind]
    r = runner.signer("-bin", "fw.bin", "-prvk", "k.pem", "-pwd", PASSWORD, "-a", "1", "-t", "fsbl",
                      "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "7", "-pubk", *["k.pub.pem"] * count, *options,
                      "-o", "out.bin", "-s", "-det")
    assert r.rc == 0, r
    assert sha256((runner.cwd / "out.bin").read_bytes()).hex() == FIXED_IMAGES[kind]
    verified = runner.verifier("-in", "out.bin", "-pubk", "k.pub.pem")
    assert verified.rc == 0, verified
