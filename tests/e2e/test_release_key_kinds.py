"""One release whose key sets are of four kinds: a password-encrypted key
file, a key pair made inside a SoftHSM2 token by key_generator -m and named
by a pkcs11: URI, a persistent key of a simulated TPM named by its handle,
and a signing command. Every image is checked with image_verifier and with
openssl; the dry run logs in to the token and opens the TPM key, so a wrong
key ID or a wrong PIN stops it before anything is written. Two phases (digests
out, signatures in) work with every kind too, and a TPM or token key set signs
the release attestation."""
import json
import os
import subprocess

import pytest

from attestation_util import openssl_verifies_envelope, read_envelope
from conftest import openssl
from release_util import error_lines, place, snapshot
from signer_util import le32, openssl_verifies
from token_util import SOFTHSM_MODULE, USER_PIN, Token
from tpm_util import tpm  # noqa: F401  (a fixture)

HANDLE = "0x81000001"
FILE_PASSWORD = "file-key-pw-1"
TOKEN_LABEL = "release keys"
TOKEN_KEY_INDEXES = [f"0x{0x31 + i:02x}" for i in range(8)]


@pytest.fixture
def kinds(runner, tpm):
    root = runner.cwd
    r = runner.keygen("-abs", root / "file", "-pwd", FILE_PASSWORD, "-y")
    assert r.rc == 0, r
    token = Token(root / "hsm", label=TOKEN_LABEL, pin=USER_PIN)
    r = runner.keygen("-m", SOFTHSM_MODULE, "-n", "8", "-ki", *TOKEN_KEY_INDEXES, "-pwd", USER_PIN,
                      "-abs", root / "tok", "-y", env=token.env)
    assert r.rc == 0, r
    tpm.persistent_key(root / "tpm", HANDLE)
    (root / "cmd").mkdir()
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", root / "cmd/prv.pem")
    openssl("pkey", "-in", root / "cmd/prv.pem", "-pubout", "-out", root / "cmd/pub.pem")
    for name, size in (("rom", 5000), ("ssbl", 3000), ("tee", 2048), ("app", 1500)):
        (root / f"{name}.bin").write_bytes(bytes((i * 13 + size) & 0xFF for i in range(size)))
    return root, token


def manifest(token_key="pkcs11:token=release%20keys;id=%36?module-path=" + SOFTHSM_MODULE, token_extra=""):
    token_keys = ", ".join(f'"tok/publicKey0{i}.pem"' for i in range(8))
    return f"""output_dir = "out"

[keyset.file]
public_key = ["file/publicKey.pem"]
private_key = "file/privateKey.pem"
password_env = "FILE_PW"

[keyset.token]
public_key = [{token_keys}]
private_key = "{token_key}"
pin_env = "TOKEN_PIN"
{token_extra}
[keyset.tpm]
public_key = ["tpm/handle_{HANDLE}.pem"]
providers = ["tpm2"]
private_key = "handle:{HANDLE}"

[keyset.kms]
public_key = ["cmd/pub.pem"]
sign_command = "openssl pkeyutl -sign -inkey cmd/prv.pem -in \\"$IMAGE_SIGNER_DIGEST_FILE\\""
""" + "".join(f"""
[[image]]
name = "{name}"
input = "{name}.bin"
keyset = "{keyset}"
type = "ssbl"
load_address = 0xC0000000
entry_point = 0xC0000100
image_version = 1
{extra}""" for name, keyset, extra in (("rom", "token", "option_flags = 1\n"), ("ssbl", "file", ""),
                                       ("tee", "tpm", ""), ("app", "kms", "")))


def release(runner, root, token, text, *args, pin=USER_PIN, env=None):
    (root / "release.toml").write_text(text)
    e = dict(token.env, FILE_PW=FILE_PASSWORD, TOKEN_PIN=pin)
    e.update(env or {})
    return runner.run("image_release", "-f", root / "release.toml", *args, env=e, cwd=root)


def test_one_release_signs_with_four_kinds_of_key_set(runner, tpm, kinds, tmp_path):
    root, token = kinds
    dry = release(runner, root, token, manifest(), "-n", env=tpm.env)
    assert dry.rc == 0, dry
    assert not (root / "out").exists()
    r = release(runner, root, token, manifest(), env=tpm.env)
    assert r.rc == 0, r
    assert USER_PIN not in r.out + r.err and FILE_PASSWORD not in r.out + r.err

    out = root / "out"
    rom = (out / "rom_Signed.bin").read_bytes()
    assert le32(rom, 0x48) == 0x00020000
    # ID 0x36 is the sixth key key_generator made: position 5 of the set.
    assert le32(rom[0x80:], 8) == 5
    assert openssl_verifies(root / "tok/publicKey05.pem", rom, tmp_path)
    v = runner.verifier("-in", out / "rom_Signed.bin", "-hash", root / "tok/publicKeysHashHashes.bin",
                        "--require-anchor")
    assert v.rc == 0, v
    for name, public in (("ssbl", "file/publicKey.pem"), ("tee", f"tpm/handle_{HANDLE}.pem"),
                         ("app", "cmd/pub.pem")):
        image = (out / f"{name}_Signed.bin").read_bytes()
        assert le32(image, 0x48) == 0x00010000, name
        assert openssl_verifies(root / public, image, tmp_path), name
        v = runner.verifier("-in", out / f"{name}_Signed.bin", "-pubk", root / public, "--require-anchor")
        assert v.rc == 0, (name, v)
    assert tpm.transient_handles() == []


@pytest.mark.parametrize("key, pin, refusal", [
    ('@@"pkcs11:token=release%20keys;id=%39?module-path=' + SOFTHSM_MODULE + '"', USER_PIN,
     'key set "token": no private key of token "release keys" (serial {serial}) matches id=%39'),
    (None, "0000-wrong",
     'key set "token": cannot log in to token "release keys" (serial {serial}): C_Login: CKR_PIN_INCORRECT'),
], ids=["wrong-key-id", "wrong-pin"])
def test_the_dry_run_of_four_kinds_catches_a_wrong_key_id_and_pin(runner, tpm, kinds, key, pin, refusal):
    root, token = kinds
    if key is None:
        marked = manifest().replace('pin_env = "TOKEN_PIN"', 'pin_env = @@"TOKEN_PIN"')
    else:
        marked = manifest().replace('"pkcs11:token=release%20keys;id=%36?module-path=' + SOFTHSM_MODULE + '"', key)
    text, line, column = place(marked)
    serial = token.info(0)["token"]["serialNumber"].strip()
    before = snapshot(root)
    for args in (("-n",), ()):
        r = release(runner, root, token, text, *args, pin=pin, env=tpm.env)
        assert r.rc == 1, r
        assert error_lines(r.out) == [f"{root / 'release.toml'}:{line}:{column}: {refusal.format(serial=serial)}"], r
        assert not (root / "out").exists()
    # Nothing written but the manifest (and the token's own store, which a login touches).
    def ours(files):
        return {k: v for k, v in files.items() if k != "release.toml" and not k.startswith("hsm/")}
    assert ours(snapshot(root)) == ours(before)
    assert tpm.transient_handles() == []


def test_two_phases_with_the_four_kinds(runner, tpm, kinds, tmp_path):
    # Phase one reads no secret and runs nothing (so the set of eight says
    # which key signs); each digest is then signed where its key is (the
    # token, the TPM, the key files), and phase two completes every image.
    root, token = kinds
    phase = root / "phase"
    text = manifest(token_extra="active_keyindex = 5\n")
    r = release(runner, root, token, text, "--export-digests", phase, pin="", env=dict(tpm.env, FILE_PW=""))
    assert r.rc == 0, r
    assert not (root / "out").exists()

    def sign(name, cmd, *, env=None):
        e = dict(os.environ, **(env or {}))
        subprocess.run([str(c) for c in cmd], check=True, env=e, cwd=root, stdout=subprocess.DEVNULL)
        assert (phase / f"{name}.sig").stat().st_size > 0

    digest = {name: phase / f"{name}.digest" for name in ("rom", "ssbl", "tee", "app")}
    sign("rom", ["pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", USER_PIN, "--sign", "-m", "ECDSA",
                 "--id", "36", "--input-file", digest["rom"], "--output-file", phase / "rom.sig"], env=token.env)
    sign("ssbl", ["openssl", "pkeyutl", "-sign", "-inkey", root / "file/privateKey.pem",
                  "-passin", f"pass:{FILE_PASSWORD}", "-in", digest["ssbl"], "-out", phase / "ssbl.sig"])
    sign("tee", ["openssl", "pkeyutl", "-sign", "-provider", "tpm2", "-provider", "default",
                 "-inkey", f"handle:{HANDLE}", "-in", digest["tee"], "-out", phase / "tee.sig"], env=tpm.env)
    sign("app", ["openssl", "pkeyutl", "-sign", "-inkey", root / "cmd/prv.pem", "-in", digest["app"],
                 "-out", phase / "app.sig"])
    tpm.flush()

    r = release(runner, root, token, text, "--import-signatures", phase, pin="", env=dict(tpm.env, FILE_PW=""))
    assert r.rc == 0, r
    for name, public in (("rom", "tok/publicKey05.pem"), ("ssbl", "file/publicKey.pem"),
                         ("tee", f"tpm/handle_{HANDLE}.pem"), ("app", "cmd/pub.pem")):
        image = (root / "out" / f"{name}_Signed.bin").read_bytes()
        assert openssl_verifies(root / public, image, tmp_path), name
    v = runner.verifier("-in", root / "out/rom_Signed.bin", "-hash", root / "tok/publicKeysHashHashes.bin",
                        "--require-anchor")
    assert v.rc == 0, v


@pytest.mark.parametrize("keyset, public", [("tpm", f"tpm/handle_{HANDLE}.pem"), ("token", "tok/publicKey05.pem")])
def test_a_tpm_or_token_key_set_signs_the_attestation(runner, tpm, kinds, tmp_path, keyset, public):
    root, token = kinds
    text = manifest().replace('output_dir = "out"\n', f'output_dir = "out"\n\n[attestation]\nkeyset = "{keyset}"\n')
    r = release(runner, root, token, text, env=tpm.env)
    assert r.rc == 0, r
    path = root / "out" / "release.intoto.jsonl"
    envelope, body = read_envelope(path)
    assert openssl_verifies_envelope(envelope, root / public, tmp_path)
    kinds_recorded = {name: s["kind"] for name, s in
                      json.loads(body)["predicate"]["buildDefinition"]["internalParameters"]["keysets"].items()}
    assert kinds_recorded == {"file": "key_file", "token": "pkcs11_uri", "tpm": "provider", "kms": "sign_command"}
    raw = path.read_bytes() + body
    assert USER_PIN.encode() not in raw and FILE_PASSWORD.encode() not in raw
    v = runner.verifier("-in", root / "out/tee_Signed.bin", "--attestation", path,
                        "--attestation-key", root / public)
    assert v.rc == 0, v
    assert tpm.transient_handles() == []
