"""key_generator -m: key pairs made inside a real SoftHSM2 token.

What the token holds is read back by PyKCS11 (tests/token/objects.py) and
pkcs11-tool, the written public keys and hashes are checked with the openssl
command line and hashlib, and image_signer must find and sign with the keys
by -m/-ki with no further step, its images checked by image_verifier against
the table hash and by openssl against the written public keys.
"""
import io
import json
import os
import re
import signal
import subprocess
import termios
import urllib.parse

import pexpect
import pytest

from conftest import BIN_DIR, curve_of_pem, msg, openssl, program, public_xy_from_pem, sha256
from keygen_util import all_files, expected_table_hash, mode
from signer_util import openssl_verifies
from token_util import ALGORITHM, PAYLOAD, SO_PIN, SOFTHSM_MODULE, USER_PIN, Token

EC_PARAMS = {"prime256v1": "06082a8648ce3d030107", "brainpoolP256t1": "06092b2403030208010108"}
CURVE_OPTION = {"prime256v1": "1", "brainpoolP256t1": "2"}
# The CKA_ID of the default key indexes 0 to 7, as image_signer's -ki searches them.
DEFAULT_IDS = ["00000000", "01", "02", "03", "04", "05", "06", "07"]
FULL_MODULE = BIN_DIR.parent / "lib" / "libfull_pkcs11.so"

SET_FILES = sorted([f"publicKey0{i}.pem" for i in range(8)] + [f"publicKeyHash0{i}.bin" for i in range(8)]
                   + ["publicKeysHashHashes.bin"])


@pytest.fixture
def token(tmp_path):
    return Token(tmp_path / "token", label="fw keys; lab/1")


def keygen(runner, token, *args, module=SOFTHSM_MODULE, env=None, pin=True):
    run_env = dict(token.env)
    run_env.update(env or {})
    pin_args = ["-pwd", token.pin] if pin else []
    return runner.keygen("-m", module, *pin_args, *args, env=run_env)


def keys_of(objects):
    """{(class, id): object} of the token's key objects."""
    return {(o["class"], o["id"]): o for o in objects if o["class"] in ("public", "private")}


def printed_uris(out):
    return re.findall(r"\+ private key:     \x1b\[0m\x1b\[39;49m\x1b\[49m (pkcs11:\S+)\n", out)


def uri_fields(uri):
    """The attributes of a pkcs11: URI, percent-decoded to bytes."""
    assert uri.startswith("pkcs11:"), uri
    fields = {}
    for part in uri[len("pkcs11:"):].split(";"):
        name, value = part.split("=", 1)
        # Only pk11-pchar may stand unencoded in a value (RFC 7512).
        assert re.fullmatch(r"(?:[A-Za-z0-9\-._~:\[\]@!$'()*+,=&]|%[0-9A-F]{2})*", value), value
        fields[name] = urllib.parse.unquote_to_bytes(value)
    return fields


def sign_v2(runner, token, key_indexes, active, curve, out):
    return runner.signer(
        "-bin", runner.cwd / "fw.bin", "-m", SOFTHSM_MODULE, "-ki", *key_indexes, "-aki", str(active),
        "-pwd", token.pin, "-a", str(ALGORITHM[curve]), "-t", "ssbl", "-la", "0x2FFC0000", "-ep", "0x2FFC0100",
        "-iv", "3", "-of", "1", "-o", out, "-y", env=token.env)


@pytest.mark.parametrize("curve", ["prime256v1", "brainpoolP256t1"])
def test_eight_keys_are_made_in_the_token_and_sign_as_they_are(runner, token, tmp_path, curve):
    result = keygen(runner, token, "-n", "8", "-abs", "keys", "-ecc", CURVE_OPTION[curve])
    assert result.rc == 0, result
    keys = runner.cwd / "keys"
    # Public halves only: no private key file, nothing that holds one.
    assert all_files(keys) == SET_FILES
    assert not [p for p in keys.iterdir() if b"PRIVATE KEY" in p.read_bytes()]

    objects = keys_of(token.objects())
    assert sorted(objects) == sorted((c, i) for c in ("public", "private") for i in DEFAULT_IDS)
    xys = []
    for position, key_id in enumerate(DEFAULT_IDS):
        private, public = objects[("private", key_id)], objects[("public", key_id)]
        label = f"key0{position}"
        assert (private["label"], public["label"]) == (label, label)
        # Made in the token, and the private half can never leave it.
        assert {k: private[k] for k in ("token", "private", "sensitive", "extractable", "always_sensitive",
                                        "never_extractable", "local", "sign", "unwrap")} == {
            "token": True, "private": True, "sensitive": True, "extractable": False, "always_sensitive": True,
            "never_extractable": True, "local": True, "sign": True, "unwrap": True}
        assert {k: public[k] for k in ("token", "verify", "wrap", "encrypt")} == dict.fromkeys(
            ("token", "verify", "wrap", "encrypt"), True)
        assert public["ec_params"] == private["ec_params"] == EC_PARAMS[curve]

        pem = keys / f"publicKey0{position}.pem"
        # The written public key is the token's, as pkcs11-tool reads it.
        assert openssl("pkey", "-pubin", "-in", pem, "-outform", "DER").stdout == \
            token.public_der(key_id).read_bytes()
        assert curve_of_pem(pem) == curve
        xy = public_xy_from_pem(pem)
        assert public["ec_point"] == "0441" + "04" + xy.hex()
        assert (keys / f"publicKeyHash0{position}.bin").read_bytes() == sha256(xy)
        assert mode(pem) == 0o444
        xys.append(xy)
    table_hash = (keys / "publicKeysHashHashes.bin").read_bytes()
    assert table_hash == expected_table_hash(ALGORITHM[curve], xys)

    # The report names every private key by its URI.
    uris = printed_uris(result.out)
    assert len(uris) == 8, result.out
    for position, uri in enumerate(uris):
        assert uri_fields(uri) == {"token": b"fw keys; lab/1", "id": bytes.fromhex(DEFAULT_IDS[position]),
                                   "object": f"key0{position}".encode(), "type": b"private"}

    # image_signer finds them by -m/-ki as they are.
    (runner.cwd / "fw.bin").write_bytes(PAYLOAD)
    out = runner.cwd / "signed" / "fw_v2.bin"
    signed = sign_v2(runner, token, [str(i) for i in range(8)], 5, curve, out)
    assert signed.rc == 0, signed
    image = out.read_bytes()
    checked = runner.verifier("-in", out, "-hash", keys / "publicKeysHashHashes.bin")
    assert checked.rc == 0 and "key matches the trusted anchor" in checked.out, checked
    assert openssl_verifies(keys / "publicKey05.pem", image, tmp_path)
    assert not openssl_verifies(keys / "publicKey04.pem", image, tmp_path)


# -ki values and the CKA_ID bytes image_signer's token search forms of them.
KEY_INDEX_FORMS = {
    "one byte": ("1", "01"),
    "hexadecimal": ("0x1A", "1a"),
    "two bytes": ("255", "00ff"),
    "three bytes": ("0xFFFF", "00ffff"),
    "four bytes": ("0xFFFFFF", "00ffffff"),
    "zero": ("0", "00000000"),
}


@pytest.mark.parametrize("index, key_id", KEY_INDEX_FORMS.values(), ids=KEY_INDEX_FORMS.keys())
def test_one_key_has_the_id_image_signer_searches_for(runner, token, tmp_path, index, key_id):
    result = keygen(runner, token, "-ki", index, "--label", "fw signing ", "-abs", "one")
    assert result.rc == 0, result
    assert all_files(runner.cwd / "one") == ["publicKey.pem", "publicKeyhash.bin"]
    objects = keys_of(token.objects())
    assert sorted(objects) == [("private", key_id), ("public", key_id)]
    assert objects[("private", key_id)]["label"] == "fw signing 00"
    assert printed_uris(result.out) == [
        f"pkcs11:token=fw%20keys%3B%20lab%2F1;id={''.join('%' + key_id[i:i + 2].upper() for i in range(0, len(key_id), 2))}"
        ";object=fw%20signing%2000;type=private"]
    pem = runner.cwd / "one" / "publicKey.pem"
    assert (runner.cwd / "one" / "publicKeyhash.bin").read_bytes() == sha256(public_xy_from_pem(pem))

    (runner.cwd / "fw.bin").write_bytes(PAYLOAD)
    out = runner.cwd / "fw_v1.bin"
    signed = runner.signer("-bin", runner.cwd / "fw.bin", "-m", SOFTHSM_MODULE, "-ki", index, "-pwd", token.pin,
                           "-t", "ssbl", "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "1", "-o", out, "-s",
                           env=token.env)
    assert signed.rc == 0, signed
    checked = runner.verifier("-in", out, "-pubk", pem)
    assert checked.rc == 0 and "key matches the trusted anchor" in checked.out, checked
    assert openssl_verifies(pem, out.read_bytes(), tmp_path)


def test_json_report_names_each_uri_and_the_table_hash(runner, token):
    result = keygen(runner, token, "-n", "8", "-ki", *[hex(0x40 + i) for i in range(8)], "--label", "rel-",
                    "-abs", "keys", "-ecc", "2", "--json")
    assert result.rc == 0, result
    report = json.loads(result.out)
    assert report["ok"] is True and report["algorithm"] == "brainpoolP256t1"
    assert report["cipher"] is None  # no private key file: nothing is encrypted
    keys = runner.cwd / "keys"
    assert report["anchor"]["kind"] == "table_hash"
    assert bytes.fromhex(report["anchor"]["hex"]) == (keys / "publicKeysHashHashes.bin").read_bytes()
    assert len(report["keys"]) == 8
    for i, key in enumerate(report["keys"]):
        assert "private_key" not in key
        assert (key["key_index"], key["token_key_id"], key["label"]) == (i, 0x40 + i, f"rel-0{i}")
        assert uri_fields(key["uri"]) == {"token": b"fw keys; lab/1", "id": bytes([0x40 + i]),
                                          "object": f"rel-0{i}".encode(), "type": b"private"}
        assert bytes.fromhex(key["public_key"]) == public_xy_from_pem(keys / f"publicKey0{i}.pem")
        assert key["public_key_file"] == f"keys/publicKey0{i}.pem"


# An object the token holds already, made by pkcs11-tool, and what the
# refusal must name.
CLASHES = {
    "same ID": (["--id", "03", "--label", "other"], "with ID 0x3 (CKA_ID 03)"),
    "same ID zero": (["--id", "00000000", "--label", "other"], "with ID 0x0 (CKA_ID 00 00 00 00)"),
    "same label": (["--id", "77", "--label", "key05"], 'labelled "key05"'),
}


@pytest.mark.parametrize("existing, named", CLASHES.values(), ids=CLASHES.keys())
def test_a_clash_refuses_before_any_key_is_made(runner, token, existing, named):
    token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", token.pin, "--keypairgen",
              "--key-type", "EC:prime256v1", *existing)
    before = token.objects()
    result = keygen(runner, token, "-n", "8", "-abs", "keys")
    assert result.rc == 1, result
    assert named in result.out and "no key was made" in result.out, result.out
    assert token.objects() == before
    assert not (runner.cwd / "keys").exists() or all_files(runner.cwd / "keys") == []


def full_token_env(at):
    return {"FST_REAL_PKCS11_MODULE": SOFTHSM_MODULE, "FST_FULL_AT_KEYPAIR": str(at)}


@pytest.mark.parametrize("json_report", [False, True], ids=["text", "json"])
def test_a_set_failing_at_the_fifth_key_leaves_no_key_and_no_file(runner, token, json_report):
    # A key of the token's own that the failed run must leave alone.
    token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", token.pin, "--keypairgen",
              "--key-type", "EC:prime256v1", "--id", "99", "--label", "kept")
    before = token.objects()
    result = keygen(runner, token, "-n", "8", "-abs", "keys", *(["--json"] if json_report else []),
                    module=FULL_MODULE, env=full_token_env(5))
    assert result.rc == 1, result
    reason = ('key 5 of 8 (ID 0x4, label "key04") was not made: C_GenerateKeyPair: CKR_DEVICE_MEMORY; '
              "the 4 key pairs made before it were destroyed")
    if json_report:
        report = json.loads(result.out)
        assert report["ok"] is False and reason in report["error"], report
        assert report["keys"] == [] and report["anchor"] is None
    else:
        assert msg("error", "Error: " + reason + "\n") in result.out, result.out
    assert token.objects() == before
    assert not (runner.cwd / "keys").exists() or all_files(runner.cwd / "keys") == []


def test_a_file_that_cannot_be_written_after_the_keys_were_made_destroys_them(runner, token):
    # The table hash is staged last, after all eight pairs are on the token.
    (runner.cwd / "keys" / "publicKeysHashHashes.bin").mkdir(parents=True)
    result = keygen(runner, token, "-n", "8", "-abs", "keys")
    assert result.rc == 1, result
    assert msg("error", "Error: cannot write keys/publicKeysHashHashes.bin: Is a directory\n") in result.out
    assert token.objects() == []
    assert all_files(runner.cwd / "keys") == []


@pytest.mark.parametrize("held_at", [3, 8], ids=["third_pair", "last_pair"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_signal_while_the_set_is_made_leaves_no_key_no_file_and_no_folder(runner, token, sig, held_at):
    """Held right after the token made a key pair (the last one too: the
    signal is never lost on the way to the commit); with --json the report
    still comes, and the folder -y created goes."""
    token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", token.pin, "--keypairgen",
              "--key-type", "EC:prime256v1", "--id", "99", "--label", "kept")
    before = token.objects()
    reached_r, reached_w = os.pipe()
    release_r, release_w = os.pipe()
    env = dict(runner.env, **token.env, FST_REAL_PKCS11_MODULE=SOFTHSM_MODULE, FST_HOLD_AT_KEYPAIR=str(held_at),
               FST_GATE_REACHED_FD=str(reached_w), FST_GATE_RELEASE_FD=str(release_r))
    proc = subprocess.Popen([program("key_generator"), "-m", FULL_MODULE, "-pwd", token.pin, "-n", "8",
                             "-abs", "new/keys", "-y", "--json"], cwd=str(runner.cwd), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            pass_fds=(reached_w, release_r), preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    os.close(reached_w)
    os.close(release_r)
    try:
        assert os.read(reached_r, 1) == b"r", f"the run ended before key pair {held_at}"
        assert len(keys_of(token.objects())) == 2 + 2 * held_at
        proc.send_signal(sig)
    finally:
        os.close(release_w)
        os.close(reached_r)
    out, err = proc.communicate(timeout=300)   # only a hung run meets the limit
    # The signal waited until the keys were destroyed, then ended the run.
    assert proc.returncode == 1, (proc.returncode, out, err)
    interrupted = (f"interrupted by {sig.name} while writing the output files; the unfinished files were removed, "
                   f"the earlier files are unchanged; no key was kept")
    assert f"Error: {interrupted}\n".encode() in err
    report = json.loads(out)
    assert report["ok"] is False and report["error"].startswith(interrupted), report
    assert token.objects() == before
    assert not (runner.cwd / "new").exists()


def test_the_full_token_module_forwards_the_key_pairs_before_the_failure(runner, token):
    # The same module with its failure past the set: all eight are made.
    result = keygen(runner, token, "-n", "8", "-abs", "keys", module=FULL_MODULE, env=full_token_env(9))
    assert result.rc == 0, result
    assert len(keys_of(token.objects())) == 16
    assert all_files(runner.cwd / "keys") == SET_FILES


# Command lines refused before the token is changed, and what they say.
REFUSALS = {
    "private key file": (["-prvk", "k.pem"], "Error: -prvk is not used with -m: the private keys are made and stay "
                                             "in the token"),
    "cipher": (["-pe", "aes128"], "Error: -pe is not used with -m"),
    "eight PINs": (["-pwd", "a1234", "b1234", "c1234", "d1234", "e1234", "f1234", "g1234", "h1234", "-n", "8"],
                   "Error: with -m, -pwd takes one value: the token's user PIN"),
    "fewer key indexes than keys": (["-n", "8", "-ki", "1"],
                                    "Error: -ki gives 1 key index for 8 key pairs: give one for each key pair"),
    "more key indexes than keys": (["-ki", "1", "2", "3", "4", "5", "6", "7", "8"],
                                   "Error: -ki gives 8 key indexes for 1 key pair"),
    "bad key index": (["-ki", "0xZZ"], "Error: Invalid key index value: 0xZZ"),
    "one ID twice": (["-n", "8", "-ki", "1", "2", "3", "4", "5", "6", "7", "0x1"], "Error: key index 0x1 is given twice"),
    "wrong PIN": (["-pwd", "0000-wrong"], "Error: cannot log in to the token: C_Login: CKR_PIN_INCORRECT"),
    "slot out of range": (["-si", "7"], "Error: cannot log in to the token: slot index 7 is out of range"),
    "missing module": (["-m", "/nonexistent/libnone.so"], "Error: cannot load the PKCS#11 module /nonexistent/libnone.so"),
}


@pytest.mark.parametrize("args, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_change_nothing(runner, token, args, message):
    result = keygen(runner, token, *args, "-abs", "keys", pin=not any(a == "-pwd" for a in args))
    assert result.rc == 1, result
    assert message in result.out, result.out
    assert token.objects() == []
    assert not (runner.cwd / "keys").exists() or all_files(runner.cwd / "keys") == []


@pytest.mark.parametrize("option", ["-ki", "-si", "--label"])
def test_token_options_need_a_module(runner, option):
    result = runner.keygen("-pwd", "s3cret-pass", option, "1", "-abs", "keys")
    assert result.rc == 1, result
    assert f"Error: {option} names keys made in a PKCS#11 token: give the module with -m" in result.out
    assert not (runner.cwd / "keys").exists()


@pytest.mark.parametrize("extra, message", [
    ([], "Error: the token's user PIN is needed: give it with -pwd, or run key_generator on a terminal to type it"),
    (["--json"], "Error: the token's user PIN is needed and --json asks no questions: give it with -pwd"),
], ids=["no terminal", "json"])
def test_no_pin_to_be_had_is_refused(runner, token, extra, message):
    result = keygen(runner, token, "-n", "8", "-abs", "keys", *extra, pin=False)
    assert result.rc == 1, result
    if extra:
        report = json.loads(result.out)
        assert report["ok"] is False and message[len("Error: "):] in report["error"]
        assert message in result.err
    else:
        assert message in result.out
    assert token.objects() == []


def terminal_echo(child):
    return bool(termios.tcgetattr(child.child_fd)[3] & termios.ECHO)


@pytest.mark.parametrize("typed, status", [("4321-user", 0), ("0000-wrong", 1)], ids=["right PIN", "wrong PIN"])
def test_the_pin_is_asked_on_a_terminal_without_echo(runner, token, typed, status):
    session = io.BytesIO()
    env = dict(runner.env, **token.env)
    child = pexpect.spawn(program("key_generator"), ["-m", SOFTHSM_MODULE, "-n", "8", "-abs", "keys"],
                          cwd=str(runner.cwd), env=env, timeout=120)
    child.logfile_read = session
    try:
        child.expect_exact(b"Please enter the token's user PIN")
        assert terminal_echo(child) is False
        child.sendline(typed)
        child.expect(pexpect.EOF)
    finally:
        child.close()
    out = session.getvalue()
    assert child.exitstatus == status, out
    assert typed.encode() not in out
    made = keys_of(token.objects())
    if status == 0:
        assert len(made) == 16
        assert all_files(runner.cwd / "keys") == SET_FILES
    else:
        assert b"C_Login: CKR_PIN_INCORRECT" in out
        assert made == {}


# -m as a pkcs11: URI naming the token (RFC 7512).

def quoted(text):
    return urllib.parse.quote(text, safe="")


def write_pin(path, pin, file_mode=0o600):
    path.write_text(pin + "\n")
    os.chmod(path, file_mode)
    return path


def serial_of(token, slot_index=0):
    return token.info(slot_index)["token"]["serialNumber"].strip()


def test_eight_keys_made_through_a_uri_sign_by_uri_and_by_key_index(runner, token, tmp_path):
    curve = "brainpoolP256t1"
    pin = write_pin(runner.cwd / "token.pin", token.pin)
    ids = [0x11 + i for i in range(8)]
    uri = f"pkcs11:token={quoted(token.label)}?module-path={SOFTHSM_MODULE}&pin-source=file:{pin}"
    result = runner.keygen("-m", uri, "-n", "8", "-ki", *map(hex, ids), "--label", "bp-", "-abs", "keys",
                           "-ecc", CURVE_OPTION[curve], env=token.env)
    assert result.rc == 0, result
    assert token.pin not in result.out + result.err
    keys = runner.cwd / "keys"
    assert all_files(keys) == SET_FILES

    # What the token holds, read by PyKCS11 and pkcs11-tool.
    objects = keys_of(token.objects())
    assert sorted(objects) == sorted((c, f"{i:02x}") for c in ("public", "private") for i in ids)
    xys = []
    for position, key_id in enumerate(f"{i:02x}" for i in ids):
        private, public = objects[("private", key_id)], objects[("public", key_id)]
        assert (private["label"], public["label"]) == (f"bp-0{position}",) * 2
        assert (private["sensitive"], private["extractable"], private["never_extractable"]) == (True, False, True)
        assert public["ec_params"] == private["ec_params"] == EC_PARAMS[curve]
        pem = keys / f"publicKey0{position}.pem"
        assert openssl("pkey", "-pubin", "-in", pem, "-outform", "DER").stdout == \
            token.public_der(key_id).read_bytes()
        xys.append(public_xy_from_pem(pem))
    assert (keys / "publicKeysHashHashes.bin").read_bytes() == expected_table_hash(ALGORITHM[curve], xys)
    # The report names each key as a run by -m MODULE does.
    assert [uri_fields(u) for u in printed_uris(result.out)] == [
        {"token": token.label.encode(), "id": bytes([i]), "object": f"bp-0{p}".encode(), "type": b"private"}
        for p, i in enumerate(ids)]

    (runner.cwd / "fw.bin").write_bytes(PAYLOAD)
    pems = [keys / f"publicKey0{i}.pem" for i in range(8)]
    header = ["-a", str(ALGORITHM[curve]), "-t", "ssbl", "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "3",
              "-of", "1", "-y"]
    # image_signer by -prvk URI (token and id): key index 0x13 signs, position 2.
    by_uri = runner.cwd / "signed" / "fw_uri.bin"
    signed = runner.signer("-bin", runner.cwd / "fw.bin", "-pubk", *pems, *header, "-o", by_uri, "-prvk",
                           f"pkcs11:token={quoted(token.label)};id=%13?module-path={SOFTHSM_MODULE}"
                           f"&pin-source=file:{pin}", env=token.env)
    assert signed.rc == 0, signed
    # image_signer by -m/-ki: position 6, key index 0x17.
    by_index = runner.cwd / "signed" / "fw_v2.bin"
    signed = sign_v2(runner, token, list(map(hex, ids)), 6, curve, by_index)
    assert signed.rc == 0, signed
    for image, position in ((by_uri, 2), (by_index, 6)):
        checked = runner.verifier("-in", image, "-hash", keys / "publicKeysHashHashes.bin")
        assert checked.rc == 0 and "key matches the trusted anchor" in checked.out, checked
        assert openssl_verifies(pems[position], image.read_bytes(), tmp_path)
        assert not openssl_verifies(pems[position - 1], image.read_bytes(), tmp_path)


# Other ways a URI names the token, its module and its PIN: the key made and
# its token label as the report names it.
URI_FORMS = {
    "serial and module-name, PIN by -pwd": ("pkcs11:serial={serial}?module-name=softhsm2", ["-pwd", "{pin}"]),
    "PIN file before a wrong -pwd": ("pkcs11:token={label};model=SoftHSM%20v2?module-path={module}"
                                     "&pin-source=file:{pin_file}", ["-pwd", "0000-wrong"]),
}


@pytest.mark.parametrize("uri, extra", URI_FORMS.values(), ids=URI_FORMS.keys())
def test_a_uri_names_the_token_its_module_and_pin(runner, token, uri, extra):
    pin = write_pin(runner.cwd / "token.pin", token.pin)
    fill = dict(serial=serial_of(token), label=quoted(token.label), module=SOFTHSM_MODULE, pin_file=pin,
                pin=token.pin)
    result = runner.keygen("-m", uri.format(**fill), *[a.format(**fill) for a in extra], "-ki", "0x42",
                           "-abs", "one", env=token.env)
    assert result.rc == 0, result
    assert sorted(keys_of(token.objects())) == [("private", "42"), ("public", "42")]
    assert [uri_fields(u)["token"] for u in printed_uris(result.out)] == [token.label.encode()]
    assert all_files(runner.cwd / "one") == ["publicKey.pem", "publicKeyhash.bin"]


# URIs refused before any key is made: the URI, options beside it, the PIN
# file's mode and the whole refusal ({label}: the token label encoded,
# {module}, {pin_file}, {serial}).
URI_REFUSALS = {
    "no module": ("pkcs11:token={label}?pin-source=file:{pin_file}", [], 0o600,
                  "the pkcs11: URI of -m names no module: add module-path=PATH or module-name=NAME to it"),
    "unknown module-name": ("pkcs11:token={label}?module-name=no-such-module&pin-source=file:{pin_file}", [],
                            0o600, 'cannot find the module-name "no-such-module" of the key name: p11-kit\'s '
                                   "configuration has no module \"no-such-module\""),
    "unknown token": ("pkcs11:token=no%20such%20token?module-path={module}&pin-source=file:{pin_file}", [], 0o600,
                      'no token of module {module} matches token=no such token: its tokens are '
                      '"fw keys; lab/1" (serial {serial})'),
    "pin-value": ("pkcs11:token={label}?module-path={module}&pin-value=" + USER_PIN, [], 0o600,
                  "a PIN does not belong in a key name: use pin-source=file:\u2026 or the prompt"),
    "object": ("pkcs11:token={label};object=key00?module-path={module}&pin-source=file:{pin_file}", [], 0o600,
               "the pkcs11: URI of -m names a key (object=key00): key_generator names the keys it makes with "
               "-ki and --label"),
    "id": ("pkcs11:token={label};id=%00?module-path={module}&pin-source=file:{pin_file}", [], 0o600,
           "the pkcs11: URI of -m names a key (id=%00): key_generator names the keys it makes with -ki and --label"),
    "type": ("pkcs11:token={label};type=private?module-path={module}&pin-source=file:{pin_file}", [], 0o600,
             "the pkcs11: URI of -m names a key (type=private): key_generator names the keys it makes with -ki and "
             "--label"),
    "-si with a URI": ("pkcs11:token={label}?module-path={module}&pin-source=file:{pin_file}", ["-si", "0"], 0o600,
                       "-si is not used with a pkcs11: URI: the URI names the token (token=, serial=, slot-id=)"),
    "pin file 0644": ("pkcs11:token={label}?module-path={module}&pin-source=file:{pin_file}", [], 0o644,
                      "the PIN file {pin_file} has mode 0644: it must be 0600 or stricter (chmod 600 {pin_file})"),
}


@pytest.mark.parametrize("uri, extra, pin_mode, reason", URI_REFUSALS.values(), ids=URI_REFUSALS.keys())
def test_uri_refusals_make_nothing(runner, token, uri, extra, pin_mode, reason):
    pin = write_pin(runner.cwd / "token.pin", token.pin, pin_mode)
    fill = dict(label=quoted(token.label), module=SOFTHSM_MODULE, pin_file=pin, serial=serial_of(token))
    result = runner.keygen("-m", uri.format(**fill), *extra, "-n", "8", "-abs", "keys", env=token.env)
    assert result.rc == 1, result
    expected = "Error: " + reason.format(**fill)
    if "module-name" in uri:  # p11-kit's own list of modules follows
        assert msg("error", expected)[:-len(msg("error", ""))] in result.out, result.out
    else:
        assert msg("error", expected + "\n") in result.out, result.out
    assert USER_PIN not in result.out + result.err
    assert token.objects() == []
    assert not (runner.cwd / "keys").exists() or all_files(runner.cwd / "keys") == []


def test_a_uri_matching_two_tokens_is_refused_naming_both(runner, token):
    token.run("softhsm2-util", "--init-token", "--free", "--label", "second", "--pin", token.pin,
              "--so-pin", SO_PIN)
    seen = ", ".join(f'"{t["label"].strip()}" (serial {t["serialNumber"].strip()})'
                     for t in (token.info(i)["token"] for i in range(2)))
    result = runner.keygen("-m", f"pkcs11:model=SoftHSM%20v2?module-path={SOFTHSM_MODULE}", "-pwd", token.pin,
                           "-abs", "keys", env=token.env)
    assert result.rc == 1, result
    assert msg("error", f"Error: 2 tokens of module {SOFTHSM_MODULE} match model=SoftHSM v2: {seen}; name one "
                        "with token= or serial=\n") in result.out, result.out
    assert token.objects() == []
    assert not (runner.cwd / "keys").exists() or all_files(runner.cwd / "keys") == []
