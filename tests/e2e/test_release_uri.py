"""image_release with key sets whose private_key is a PKCS#11 URI.

The token is token_util.key_generator_token (key_generator's keys imported
into a SoftHSM2 token beside a spare one). Released images are checked
with image_verifier against key_generator's files and with openssl; the dry
run logs in and finds each key, and refusals point at the manifest's line
and column.
"""
import json
import os
from types import SimpleNamespace

import pytest

from conftest import public_xy_from_pem
from release_util import error_lines, place
from signer_util import le32, openssl_verifies
from token_util import SOFTHSM_MODULE, URI_LABEL, USER_PIN, key_generator_token

TOKEN = "token=" + URI_LABEL.replace(" ", "%20")


@pytest.fixture(scope="module")
def hsm(tmp_path_factory):
    return key_generator_token(tmp_path_factory.mktemp("uri-hsm"))


@pytest.fixture
def rel(runner, hsm):
    root = runner.cwd
    (root / "ssbl.bin").write_bytes(bytes((i * 7 + 3) & 0xFF for i in range(3000)))
    (root / "tee.bin").write_bytes(bytes(range(256)) * 4)
    pin = root / "boot.pin"
    pin.write_text(USER_PIN + "\n")
    os.chmod(pin, 0o600)
    return SimpleNamespace(root=root, runner=runner, hsm=hsm)


def manifest(hsm, board_key=f'"pkcs11:{TOKEN};id=%14?module-path={SOFTHSM_MODULE}"',
             board_secret='pin_env = "BOARD_PIN"', boot_key=f'"pkcs11:{TOKEN};object=p256-03"',
             boot_extra='module = "' + SOFTHSM_MODULE + '"\npin_file = "boot.pin"'):
    """Eight brainpoolP256t1 keys whose token key is ID 0x14 (position 3),
    and one P-256 key whose token key is labelled p256-03."""
    bp = ", ".join(f'"{hsm.keys}/bp/publicKey0{i}.pem"' for i in range(8))
    return f"""output_dir = "out"

[keyset.board]
algorithm = 2
public_key = [{bp}]
private_key = {board_key}
{board_secret}

[keyset.boot]
public_key = ["{hsm.keys}/p256/publicKey02.pem"]
private_key = {boot_key}
{boot_extra}

[[image]]
name = "ssbl"
input = "ssbl.bin"
keyset = "board"
type = "ssbl"
load_address = 0xC0000000
entry_point = 0xC0000100
image_version = 1

[[image]]
name = "tee"
input = "tee.bin"
keyset = "boot"
type = "teex"
load_address = 0x2FFC0000
entry_point = 0x2FFC0100
image_version = 2
"""


def release(rel, text, *args, pin=USER_PIN):
    path = rel.root / "release.toml"
    path.write_text(text)
    env = dict(rel.hsm.token.env, BOARD_PIN=pin)
    return rel.runner.run("image_release", "-f", path, *args, env=env, cwd=rel.root)


def test_a_release_signs_in_the_token_with_the_keys_its_uris_name(rel, tmp_path):
    hsm = rel.hsm
    r = release(rel, manifest(hsm))
    assert r.rc == 0, r
    assert USER_PIN not in r.out + r.err

    ssbl = (rel.root / "out" / "ssbl_Signed.bin").read_bytes()
    assert le32(ssbl, 0x48) == 0x00020000
    auth = ssbl[0x80:0x80 + 340]
    assert le32(auth, 8) == 3          # ID 0x14 holds key_generator's key 3
    assert auth[20:84] == public_xy_from_pem(hsm.keys / "bp" / "publicKey03.pem")
    v = rel.runner.verifier("-in", rel.root / "out" / "ssbl_Signed.bin",
                            "-hash", hsm.keys / "bp" / "publicKeysHashHashes.bin")
    assert v.rc == 0 and "signature valid, key matches the trusted anchor" in v.out, v
    assert openssl_verifies(hsm.keys / "bp" / "publicKey03.pem", ssbl, tmp_path)

    tee = (rel.root / "out" / "tee_Signed.bin").read_bytes()
    assert le32(tee, 0x48) == 0x00010000
    v = rel.runner.verifier("-in", rel.root / "out" / "tee_Signed.bin", "-pubk", hsm.keys / "p256" / "publicKey02.pem")
    assert v.rc == 0 and "signature valid, key matches the trusted anchor" in v.out, v
    assert openssl_verifies(hsm.keys / "p256" / "publicKey02.pem", tee, tmp_path)
    assert not openssl_verifies(hsm.keys / "p256" / "publicKey03.pem", tee, tmp_path)


def test_a_key_sets_module_is_a_path_from_the_manifests_folder(rel):
    # Run from elsewhere: the module is found beside the manifest, not in
    # the working folder.
    (rel.root / "lib").mkdir()
    (rel.root / "lib" / "token.so").symlink_to(SOFTHSM_MODULE)
    text = manifest(rel.hsm, boot_extra='module = "lib/token.so"\npin_file = "boot.pin"')
    path = rel.root / "release.toml"
    path.write_text(text)
    elsewhere = rel.root / "elsewhere"
    elsewhere.mkdir()
    env = dict(rel.hsm.token.env, BOARD_PIN=USER_PIN)
    r = rel.runner.run("image_release", "-f", path, env=env, cwd=elsewhere)
    assert r.rc == 0, r
    v = rel.runner.verifier("-in", rel.root / "out" / "tee_Signed.bin",
                            "-pubk", rel.hsm.keys / "p256" / "publicKey02.pem")
    assert v.rc == 0, v


def test_a_pin_source_is_a_file_of_the_manifests_folder(rel):
    # A decoy PIN file in the working folder must not be sent to the token.
    text = manifest(rel.hsm, board_key=f'"pkcs11:{TOKEN};id=%14?module-path={SOFTHSM_MODULE}&pin-source=file:boot.pin"',
                    board_secret="")
    path = rel.root / "release.toml"
    path.write_text(text)
    elsewhere = rel.root / "elsewhere"
    elsewhere.mkdir()
    decoy = elsewhere / "boot.pin"
    decoy.write_text("0000-decoy\n")
    os.chmod(decoy, 0o600)
    r = rel.runner.run("image_release", "-f", path, env=rel.hsm.token.env, cwd=elsewhere)
    assert r.rc == 0, r
    v = rel.runner.verifier("-in", rel.root / "out" / "ssbl_Signed.bin",
                            "-hash", rel.hsm.keys / "bp" / "publicKeysHashHashes.bin")
    assert v.rc == 0, v


def test_the_dry_run_logs_in_and_finds_each_key(rel):
    r = release(rel, manifest(rel.hsm), "-n", "--json")
    assert r.rc == 0, r
    report = json.loads(r.out)
    assert {name: s.get("not_checked") for name, s in report["keysets"].items()} == {"board": None, "boot": None}
    # The position the token key was found at.
    assert [(i["name"], i["key_index"]) for i in report["images"]] == [("ssbl", 3), ("tee", 0)]
    assert not (rel.root / "out").exists()


def test_a_dry_run_says_a_pin_asked_on_the_terminal_was_not_checked(rel):
    r = release(rel, manifest(rel.hsm, board_secret=""), "-n", "--json")
    assert r.rc == 0, r
    report = json.loads(r.out)
    assert report["keysets"]["board"]["not_checked"] == "its PIN is asked on the terminal when the release is built"
    assert report["keysets"]["boot"].get("not_checked") is None


def token_text(hsm):
    return f'"{URI_LABEL}" (serial {hsm.serial})'


# name, manifest arguments with the marker @@ where the refusal points, the
# PIN in BOARD_PIN, the refusal ({token}: the token as reasons name it)
DRY_RUN_REFUSALS = [
    ("wrong-key-id", {"board_key": f'@@"pkcs11:{TOKEN};id=%99?module-path={SOFTHSM_MODULE}"'}, USER_PIN,
     'key set "board": no private key of token {token} matches id=%99'),
    ("wrong-pin", {"board_secret": 'pin_env = @@"BOARD_PIN"'}, "9999-wrong",
     'key set "board": cannot log in to token {token}: C_Login: CKR_PIN_INCORRECT'),
    ("key-not-in-the-set", {"boot_key": f'@@"pkcs11:{TOKEN};object=p256-04"'}, USER_PIN,
     'key set "boot": the token key "p256-04" (ID 0x04) of token {token} matches none of the 1 public key(s) given'),
    ("active-keyindex-elsewhere",
     {"board_secret": 'pin_env = "BOARD_PIN"\nactive_keyindex = 5', "board_key":
      f'"pkcs11:{TOKEN};id=%14?module-path={SOFTHSM_MODULE}"'}, USER_PIN,
     'key set "board": the token key "bp-14" (ID 0x14) of token {token} matches public key 3, but '
     'active_keyindex is 5'),
    ("module-not-loaded", {"boot_key": f'@@"pkcs11:{TOKEN};object=p256-03"',
                           "boot_extra": 'module = "/nonexistent/libnone.so"\npin_file = "boot.pin"'}, USER_PIN,
     'key set "boot": cannot load the PKCS#11 module /nonexistent/libnone.so: cannot load the module '
     '/nonexistent/libnone.so: /nonexistent/libnone.so: cannot open shared object file: No such file or directory'),
    ("no-module", {"boot_key": f'@@"pkcs11:{TOKEN};object=p256-03"', "boot_extra": 'pin_file = "boot.pin"'},
     USER_PIN, 'key set "boot": the key name names no module: add module-path=PATH to it, or give the module '
               '(-m, a key set\'s module)'),
]


@pytest.mark.parametrize("name,fields,pin,refusal", DRY_RUN_REFUSALS, ids=[c[0] for c in DRY_RUN_REFUSALS])
def test_the_dry_run_catches_what_the_token_refuses(rel, name, fields, pin, refusal):
    marked = manifest(rel.hsm, **fields)
    if "@@" not in marked:  # the refusal points at the key set's table
        keyset = refusal.split('"')[1]
        marked = marked.replace(f"[keyset.{keyset}]", f"[keyset.@@{keyset}]")
    text, line, column = place(marked)
    r = release(rel, text, "-n", pin=pin)
    assert r.rc == 1, r
    path = rel.root / "release.toml"
    assert error_lines(r.out) == [f"{path}:{line}:{column}: {refusal.format(token=token_text(rel.hsm))}"], r
    assert not (rel.root / "out").exists()


# name, manifest arguments with the marker, the refusal
MANIFEST_REFUSALS = [
    ("unparsable", {"board_key": '@@"pkcs11:object=%zz"'},
     "the key name is not a valid PKCS#11 URI: URI encoding invalid or corrupted"),
    ("unknown-attribute", {"board_key": f'@@"pkcs11:{TOKEN};id=%14;colour=red"'},
     'the key name has an unknown attribute "colour"'),
    ("pin-value", {"board_key": f'@@"pkcs11:{TOKEN};id=%14?pin-value={USER_PIN}"'},
     "a PIN does not belong in a key name: use pin-source=file:\u2026 or the prompt"),
    ("pin-source-and-pin-env", {"board_key": f'"pkcs11:{TOKEN};id=%14?pin-source=file:boot.pin"',
                                "board_secret": 'pin_env = @@"BOARD_PIN"'},
     'pin_env in key set "board": its private_key names the PIN\'s file already: give one'),
    ("module-twice", {"boot_extra": 'module = "/usr/lib/softhsm/libsofthsm2.so"\npin_file = "boot.pin"\n'
                                    'sign_command = @@"true"'},
     'key set "boot" has private_key and sign_command: one signer per key set'),
]


@pytest.mark.parametrize("name,fields,refusal", MANIFEST_REFUSALS, ids=[c[0] for c in MANIFEST_REFUSALS])
def test_a_bad_uri_key_set_is_refused_where_it_stands(rel, name, fields, refusal):
    text, line, column = place(manifest(rel.hsm, **fields))
    r = release(rel, text, "-n")
    assert r.rc == 1, r
    assert f"{rel.root / 'release.toml'}:{line}:{column}: {refusal}" in error_lines(r.out), r
    assert USER_PIN not in r.out + r.err


def test_a_pin_source_in_the_key_name_gives_the_sets_pin(rel):
    r = release(rel, manifest(rel.hsm, board_key=f'"pkcs11:{TOKEN};id=%14?module-path={SOFTHSM_MODULE}'
                                                 '&pin-source=file:boot.pin"', board_secret=""), "-n", "--json")
    assert r.rc == 0, r
    assert json.loads(r.out)["keysets"]["board"].get("not_checked") is None
    # A file others may read is refused as every PIN file is.
    os.chmod(rel.root / "boot.pin", 0o644)
    r = release(rel, manifest(rel.hsm, board_key=f'"pkcs11:{TOKEN};id=%14?module-path={SOFTHSM_MODULE}'
                                                 '&pin-source=file:boot.pin"', board_secret=""), "-n")
    assert r.rc == 1, r
    assert any("boot.pin is readable by others: chmod 600" in line for line in error_lines(r.out)), r
