"""image_verifier's trust anchors beyond the plain match: the strict mode
(--require-anchor), and the two table hashes of a table of fewer than eight
keys (key_generator -n 1 hashes the image's entries, a one-key token run of
image_signer all eight slots). Expected values come from hashlib and the
openssl command line."""
import json
import re
import struct

import pytest

from conftest import openssl, public_xy_from_pem, sha256, table_entry
from signer_util import keysets, payload  # noqa: F401  (keysets is a fixture)
from test_verifier import images  # noqa: F401  (a fixture)
from token_util import ALGORITHM, PAYLOAD, SOFTHSM_MODULE, Token

KEYGEN_PASSWORD = "one-key-pass"


def words(digest):
    return " ".join(f"0x{w:08x}" for w in struct.unpack("<8I", digest))


def verify(runner, image, *extra):
    """The text run and the JSON run of the same command."""
    text = runner.verifier("-in", image, *extra)
    js = runner.verifier("-in", image, "--json", *extra)
    doc = json.loads(js.out)
    assert js.rc == text.rc, (text, js)
    return text, doc, {c["name"]: c for c in doc["checks"]}


@pytest.fixture
def anchors(runner, keysets):
    """Hash files of the prime256v1 set, computed independently."""
    p256 = keysets["prime256v1"]
    files = {
        "table": sha256(b"".join(table_entry(1, k.xy) for k in p256)),
        "other": sha256(b"another key set"),
        "key0hash": sha256(p256[0].xy),
    }
    for name, value in files.items():
        (runner.cwd / f"{name}.bin").write_bytes(value)
    return {name: runner.cwd / f"{name}.bin" for name in files}


NO_ANCHOR = "no trusted anchor was given: give -pubk <publicKey.pem> or -hash <File_Path>"
MISMATCH = "the image's signing key does not match the trusted anchor"
UNSIGNED = "the image is unsigned, so no key can match a trusted anchor"


@pytest.mark.parametrize("kind, given, refusal", [
    ("v2", [("-hash", "table")], None),
    ("v2", [("-pubk", 3)], None),
    ("v2", [("-pubk", 3), ("-hash", "table")], None),
    ("v1", [("-hash", "key0hash")], None),
    ("v1", [("-pubk", 0)], None),
    ("v1-resigned", [("-pubk", 0)], None),
    ("v2", [], NO_ANCHOR),
    ("v1", [], NO_ANCHOR),
    ("v2-fsbl", [], NO_ANCHOR),
    ("v2", [("-hash", "other")], MISMATCH),
    ("v2", [("-pubk", 4)], MISMATCH),
    ("v1", [("-pubk", 1)], MISMATCH),
    # Every anchor given must match, not just one of them.
    ("v2", [("-pubk", 4), ("-hash", "table")], MISMATCH),
    ("v2", [("-pubk", 3), ("-hash", "other")], MISMATCH),
    ("v1-unsigned", [], UNSIGNED),
    ("v2-unsigned", [], UNSIGNED),
    ("v2-unsigned", [("-hash", "table")], UNSIGNED),
    ("v1-unsigned", [("-pubk", 0)], UNSIGNED),
])
def test_require_anchor(runner, images, keysets, anchors, kind, given, refusal):
    extra = []
    for option, what in given:
        extra += [option, keysets["prime256v1"][what].pub if option == "-pubk" else anchors[what]]
    text, doc, checks = verify(runner, images[kind], *extra, "--require-anchor")
    required = checks["required anchor"]
    if refusal is None:
        assert text.rc == 0, text
        assert required["result"] == "pass"
        assert doc["error"] is None and doc["ok"] is True
        assert "Error:" not in text.out
        assert doc["result"] == "signature valid, key matches the trusted anchor"
    else:
        error = "Error: --require-anchor: " + refusal
        assert text.rc == 1, text
        assert required == {"name": "required anchor", "result": "fail", "detail": refusal}
        assert text.out.count("Error:") == 1 and error + "\n" in text.out, text.out
        # The refusal is part of the report object, with every other verdict.
        assert doc["error"] == error and doc["usable"] is True and doc["ok"] is False
        assert doc["header"]["magic"] == "56454c4b"


KEY_HASH_PASS = "the signing key's hash (SHA-256 of X || Y) is the given public key hash"
KEY_HASH_FAIL = "the signing key's hash (SHA-256 of X || Y) is not the given public key hash"


# Anchors given as the 64 hex digits the reports print; values from hashlib.
@pytest.mark.parametrize("kind, option, value, check, result, detail", [
    ("v2", "-hash", "table", "hash anchor", "pass", "the image's table hash matches the given hash"),
    ("v2", "-hash", "TABLE", "hash anchor", "pass", "the image's table hash matches the given hash"),
    ("v1", "-hash", "key0hash", "hash anchor", "pass", "the image's public key hash matches the given hash"),
    ("v2", "-hash", "other", "hash anchor", "fail", "the image's table hash does not match the given hash"),
    ("v2", "-pubk", 3, "public key anchor", "pass", KEY_HASH_PASS),
    ("v1", "-pubk", 0, "public key anchor", "pass", KEY_HASH_PASS),
    ("v2", "-pubk", 4, "public key anchor", "fail", KEY_HASH_FAIL),
    ("v1-resigned", "-pubk", 1, "public key anchor", "fail", KEY_HASH_FAIL),
    ("v1-unsigned", "-pubk", 0, "public key anchor", "fail", "the image carries no signing key to compare"),
])
def test_anchor_given_as_hex(runner, images, keysets, kind, option, value, check, result, detail):
    p256 = keysets["prime256v1"]
    if option == "-pubk":
        digits = sha256(p256[value].xy).hex()
    else:
        digits = {"table": sha256(b"".join(table_entry(1, k.xy) for k in p256)),
                  "key0hash": sha256(p256[0].xy), "other": sha256(b"another key set")}[value.lower()].hex()
        digits = digits.upper() if value.isupper() else digits
    text, doc, checks = verify(runner, images[kind], option, digits, "--require-anchor")
    assert checks[check] == {"name": check, "result": result, "detail": detail}
    assert checks["required anchor"]["result"] == result
    assert text.rc == (0 if result == "pass" else 1), text
    assert not (runner.cwd / digits).exists()


def test_the_reported_anchor_given_back_as_hex_matches(runner, images):
    for kind in ("v1", "v2"):
        _, doc, _ = verify(runner, images[kind])
        anchor = doc["anchor"]
        assert anchor["kind"] == {"v1": "public_key_hash", "v2": "table_hash"}[kind]
        assert anchor["words_le_hex"] == [f"0x{w:08x}" for w in anchor["words_le"]]
        text, _, checks = verify(runner, images[kind], "-hash", anchor["hex"], "--require-anchor")
        assert text.rc == 0 and checks["hash anchor"]["result"] == "pass", (kind, text)


@pytest.mark.parametrize("option, value, error", [
    ("-hash", "ab" * 31 + "a", "Error: hash file does not exist: {}\n"),
    ("-hash", "ab" * 31 + "ag", "Error: hash file does not exist: {}\n"),
    ("-hash", "ab" * 33, "Error: hash file does not exist: {}\n"),
    ("-pubk", "ab" * 31 + "a", "Error: public key file does not exist: {}\n"),
])
def test_anything_but_64_hex_digits_is_a_path(runner, images, option, value, error):
    r = runner.verifier("-in", images["v2"], option, value)
    assert r.rc == 2
    assert error.format(value) in r.out, r


def test_without_require_anchor_nothing_changes(runner, images):
    for kind in ("v2", "v1-unsigned"):
        text, doc, checks = verify(runner, images[kind])
        assert text.rc == 0 and doc["error"] is None
        assert "required anchor" not in checks and "required anchor" not in text.out


def test_require_anchor_writes_no_decrypted_payload_when_it_fails(runner, images, keysets):
    out = runner.cwd / "plain.bin"
    secret = runner.cwd / "secret.bin"
    r = runner.verifier("-in", images["v2-fsbl"], "-enck", secret, "-o", out, "--require-anchor")
    assert r.rc == 1 and ("Error: --require-anchor: " + NO_ANCHOR) in r.out
    assert not out.exists()
    r = runner.verifier("-in", images["v2-fsbl"], "-enck", secret, "-o", out, "--require-anchor",
                        "-pubk", keysets["prime256v1"][0].pub)
    assert r.rc == 0, r
    assert out.read_bytes() == payload(1000) + bytes(8)


@pytest.mark.parametrize("args, message", [
    (["--require-anchor", "keys/hash.bin"], "Error: option --require-anchor takes no value"),
    (["--REQUIRE-ANCHOR", "x"], "Error: option --REQUIRE-ANCHOR takes no value"),
])
def test_require_anchor_takes_no_value(runner, images, args, message):
    r = runner.verifier("-in", images["v2"], *args)
    assert r.rc == 2 and message in r.out, r
    r = runner.verifier("-in", images["v2"], *args, "--json")
    assert r.rc == 2 and json.loads(r.out)["error"] == message


# One key, header version 2: the key comes from key_generator -n 1 and is
# written into a SoftHSM2 token, so that both programs' table hash files
# exist for the same image.

@pytest.fixture(params=["prime256v1", "brainpoolP256t1"])
def one_key_image(request, runner, tmp_path):
    curve = request.param
    algorithm = ALGORITHM[curve]
    kg = runner.cwd / "kg"
    r = runner.keygen("-pwd", KEYGEN_PASSWORD, "-n", "1", "-abs", kg, "-ecc", str(algorithm))
    assert r.rc == 0, r
    plain = tmp_path / "plain.pem"
    openssl("pkey", "-in", kg / "privateKey00.pem", "-passin", "pass:" + KEYGEN_PASSWORD, "-out", plain)
    token = Token(tmp_path / "token")
    for kind, pem in (("pubkey", kg / "publicKey00.pem"), ("privkey", plain)):
        token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", token.pin,
                  "--write-object", pem, "--type", kind, "--id", "01", "--label", "kg-01",
                  "--usage-sign", "--usage-decrypt", "--usage-wrap")
    token.provision("check:01")

    binary = runner.cwd / "fw.bin"
    binary.write_bytes(PAYLOAD)
    out = runner.cwd / "signed" / "fw_token.bin"
    out.parent.mkdir()
    r = runner.signer("-bin", binary, "-m", SOFTHSM_MODULE, "-ki", "1", "-hv", "2", "-of", "1", "-aki", "0",
                      "-pwd", token.pin, "-a", str(algorithm), "-t", "ssbl", "-la", "0x2FFC0000",
                      "-ep", "0x2FFC0100", "-iv", "3", "-o", out, "-s", env=token.env)
    assert r.rc == 0, r

    entry = table_entry(algorithm, public_xy_from_pem(kg / "publicKey00.pem"))
    image = out.read_bytes()
    assert struct.unpack_from("<I", image, 0x80 + 12)[0] == 1  # Key number
    assert image[0x80 + 84:0x80 + 116] == entry
    entries_hash = sha256(entry)
    all_slots_hash = sha256(entry + table_entry(algorithm, bytes(64)) * 7)
    # Both files are kept as the programs write them.
    keygen_file = kg / "publicKeysHashHashes.bin"
    token_file = out.parent / "pkcsPublicKeysHashHashes.bin"
    assert keygen_file.read_bytes() == entries_hash
    assert token_file.read_bytes() == all_slots_hash
    return {"image": out, "algorithm": algorithm, "entry": entry, "entries": entries_hash,
            "all_slots": all_slots_hash, "keygen_file": keygen_file, "token_file": token_file}


def test_one_key_image_verifies_against_both_table_hash_files(runner, one_key_image):
    o = one_key_image
    for which, hash_file, matched in [
        ("entries", o["keygen_file"], "the image's table hash over its 1 key hash entry (as key_generator "
                                      "writes it) matches the given hash file"),
        ("all_slots", o["token_file"], "the image's table hash over all eight slots (as image_signer's token "
                                       "run writes it) matches the given hash file"),
    ]:
        text, doc, checks = verify(runner, o["image"], "-hash", hash_file, "--require-anchor")
        assert text.rc == 0, (which, text)
        assert checks["hash anchor"]["result"] == "pass"
        assert checks["hash anchor"]["detail"] == matched
        assert matched in text.out
        assert doc["anchor_check"]["hash_matched"] == which
        assert doc["result"] == "signature valid, key matches the trusted anchor"


def test_one_key_image_shows_both_table_hashes(runner, one_key_image):
    o = one_key_image
    text, doc, _ = verify(runner, o["image"])
    assert text.rc == 0, text
    shown = [line.strip() for line in re.sub(r"\x1b\[[0-9;]*m", "", text.out).splitlines()]
    first = shown.index("table hash over the image's 1 key hash entry: key_generator writes this one "
                        "(its table hash file, publicKeysHashHashes.bin)")
    assert shown[first + 1] == "hex, in file byte order          : " + o["entries"].hex()
    assert shown[first + 2] == "32-bit words, read little-endian : " + words(o["entries"])
    assert shown[first + 3] == ("table hash over all eight slots (slots 1 to 7 from zero keys): image_signer's "
                                "token run writes this one (pkcsPublicKeysHashHashes.bin)")
    assert shown[first + 4] == "hex, in file byte order          : " + o["all_slots"].hex()
    assert shown[first + 5] == "32-bit words, read little-endian : " + words(o["all_slots"])

    anchor, check = doc["anchor"], doc["anchor_check"]
    assert anchor["hex"] == o["entries"].hex()
    assert anchor["words_le"] == list(struct.unpack("<8I", o["entries"]))
    assert "key_generator" in check["written_by"] and "over the image's entries" in check["written_by"]
    assert check["all_slots"]["hex"] == o["all_slots"].hex()
    assert check["all_slots"]["words_le"] == list(struct.unpack("<8I", o["all_slots"]))
    assert anchor["words_le_hex"] == words(o["entries"]).split()
    assert check["all_slots"]["words_le_hex"] == words(o["all_slots"]).split()
    assert "pkcsPublicKeysHashHashes.bin" in check["all_slots"]["written_by"]
    assert "over all eight slots" in check["all_slots"]["written_by"]
    assert "hash_matched" not in check


def test_one_key_image_refuses_near_miss_table_hashes(runner, one_key_image):
    o = one_key_image
    other = 3 - o["algorithm"]
    near = {
        # Zero-key slots hashed with the other curve's algorithm code.
        "other_code": sha256(o["entry"] + table_entry(other, bytes(64)) * 7),
        # Slots left as zero bytes instead of zero-key entries.
        "zero_bytes": sha256(o["entry"] + bytes(32 * 7)),
        # Two slots only.
        "two_slots": sha256(o["entry"] + table_entry(o["algorithm"], bytes(64))),
        # The single entry itself, not its hash.
        "entry": o["entry"],
    }
    for name, value in near.items():
        path = runner.cwd / f"{name}.bin"
        path.write_bytes(value)
        text, doc, checks = verify(runner, o["image"], "-hash", path)
        assert text.rc == 1, (name, text)
        assert checks["hash anchor"] == {
            "name": "hash anchor", "result": "fail",
            "detail": "the given hash file matches neither the image's table hash over its 1 key hash entry "
                      "nor the one over all eight slots"}, name
        assert "hash_matched" not in doc["anchor_check"]


def test_eight_key_image_shows_one_table_hash(runner, images, anchors):
    text, doc, checks = verify(runner, images["v2"], "-hash", anchors["table"])
    assert text.rc == 0
    assert checks["hash anchor"]["detail"] == "the image's table hash matches the given hash file"
    assert "all_slots" not in doc["anchor_check"] and "written_by" not in doc["anchor_check"]
    assert doc["anchor_check"]["hash_matched"] == "entries"
    assert "all eight slots" not in text.out
    # A version 1 public key hash file is no table hash.
    r = runner.verifier("-in", images["v2"], "-hash", anchors["key0hash"])
    assert r.rc == 1
