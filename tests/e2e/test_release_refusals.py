"""image_release refuses a bad manifest before anything is built: each
refusal names the manifest, the line and the column and what is wrong,
exits 1 and writes nothing, as text and as JSON."""
import os
import shutil
import subprocess

import pytest

from conftest import program
from nobody_util import AS_NOBODY, owned_by_nobody, shared_tmp  # noqa: F401  (fixture)
from release_util import (KEYSETS, PASSWORD, error_lines, fsbl_image, image, key_material,  # noqa: F401
                          parse_json, place, release_dir, run_release, snapshot)
from token_util import SOFTHSM_MODULE

TOKEN = f"""
[keyset.tee]
module = "{SOFTHSM_MODULE}"
key_index = [1, 2, 3, 4, 5, 6, 7, 8]
"""

SECRETS = "secrets do not belong in a manifest: use password_env or password_file"
DEEP = "a key or table header of more than 32 dotted parts"

CASES = [
    # TOML itself
    ("syntax-error", KEYSETS + "\n[[image]@@\nname = 'x'\n", "TOML syntax error"),
    ("unknown-image-key", KEYSETS + image(**{"laod_address": "1"}).replace("laod_address", "@@laod_address"),
     'unknown key "laod_address" in image "ssbl"'),
    ("unknown-keyset-key", KEYSETS.replace("password_env", "@@pasword_env_name") + image(),
     'unknown key "pasword_env_name" in key set "rom"'),
    ("unknown-top-key", '@@ouput_dir = "out"\n' + KEYSETS + image(), 'unknown key "ouput_dir" in the manifest'),
    # secrets written into the manifest
    ("password-in-keyset", KEYSETS.replace('password_env = "ROM_PW"', '@@password = "hunter22"') + image(), SECRETS),
    ("password-in-image", KEYSETS + image(**{"key_password": '"x"'}).replace("key_password", "@@key_password"),
     SECRETS),
    ("pin-in-token", KEYSETS + TOKEN + "active_keyindex = 0\n@@pin = 1234\n" + image(),
     "secrets do not belong in a manifest: use pin_env or pin_file"),
    # types and ranges
    ("string-for-number", KEYSETS + image(load_address='@@"0xC0000000"'),
     'load_address in image "ssbl" must be an integer, not a string'),
    ("float-for-number", KEYSETS + image(image_version="@@1.0"),
     'image_version in image "ssbl" must be an integer, not a floating-point number'),
    ("above-32-bit", KEYSETS + image(entry_point="@@0x100000000"), "entry_point in image \"ssbl\" is out of range"),
    ("negative", KEYSETS + image(image_version="@@-1"), "image_version in image \"ssbl\" is out of range"),
    ("octal-number", KEYSETS + image(load_address="@@0o17"),
     "load_address in image \"ssbl\" must be written in decimal or in hexadecimal with 0x"),
    ("bad-type", KEYSETS + image(type='@@"SSBL"'), 'type in image "ssbl" must be one of ssbl fsbl teeh teed teex copro'),
    ("bad-algorithm", KEYSETS.replace("[keyset.kms]\n", "[keyset.kms]\nalgorithm = @@3\n") + image(),
     'algorithm in key set "kms" must be 1 (prime256v1) or 2 (brainpoolP256t1), not 3'),
    ("bad-header-version", KEYSETS + image(header_version="@@3"), 'header_version in image "ssbl" must be 1 or 2'),
    ("three-public-keys", KEYSETS.replace('public_key = ["keys/single.pem"]',
                                          'public_key = @@["keys/single.pem", "keys/pub0.pem", "keys/pub1.pem"]')
     + image(), 'public_key in key set "kms" must hold 1 or 8 paths, not 3'),
    ("public-key-as-string", KEYSETS.replace('public_key = ["keys/single.pem"]', 'public_key = @@"keys/single.pem"')
     + image(), 'public_key in key set "kms" must be an array of 1 or 8 paths, not a string'),
    ("two-key-indexes", KEYSETS + TOKEN.replace("key_index = [1, 2, 3, 4, 5, 6, 7, 8]", "key_index = @@[1, 2]")
     + image(), 'key_index in key set "tee" must hold 1 or 8 key indexes, not 2'),
    ("active-out-of-range", KEYSETS + TOKEN + "active_keyindex = @@8\n" + image(keyset='"tee"'),
     'active_keyindex in key set "tee" is out of range: 8 for 8 key(s), use 0 to 7'),
    ("image-as-table", KEYSETS + "\n@@[image]\nname = 'x'\n", "image must be an array of tables"),
    # keys deep enough to exhaust the parser's stack, refused before parsing
    ("deep-dotted-key", KEYSETS + image() + "@@a" + ".a" * 400000 + " = 1\n", DEEP),
    ("deep-table-header", KEYSETS + image() + "\n[@@" + ".".join(["a"] * 300000) + "]\n", DEEP),
    ("deep-array-header", KEYSETS + image() + "\n[[@@" + ".".join(["'a'"] * 200000) + "]]\n", DEEP),
    ("33-parts-in-an-inline-table", KEYSETS + image(extra='{ x = 1, @@"a"' + ' . "a"' * 32 + " = 1 }"), DEEP),
    # mandatory values and the rules image_signer applies to them
    ("missing-entry-point", KEYSETS + image(entry_point=None).replace("[[image]]", "@@[[image]]"),
     'image "ssbl" has no entry_point'),
    ("missing-input", KEYSETS + image(input=None).replace("[[image]]", "@@[[image]]"), 'image "ssbl" has no input'),
    ("eight-token-keys-without-active", KEYSETS + TOKEN.replace("[keyset.tee]", "[keyset.@@tee]") + image(),
     'key set "tee" has eight keys: active_keyindex (0 to 7) must say which one signs'),
    ("eight-command-keys-without-active",
     KEYSETS.replace('public_key = ["keys/single.pem"]',
                     "public_key = [" + ", ".join(f'"keys/pub{i}.pem"' for i in range(8)) + "]")
     .replace("[keyset.kms]", "[keyset.@@kms]") + image(),
     'key set "kms" has eight keys: active_keyindex (0 to 7) must say which one signs'),
    ("two-signers", KEYSETS.replace('sign_command = "true"', 'sign_command = "true"\nmodule = @@"x.so"') + image(),
     'key set "kms" has sign_command and module: one signer per key set'),
    ("password-env-and-file", KEYSETS.replace('password_env = "ROM_PW"',
                                              'password_env = "ROM_PW"\npassword_file = @@"pw.txt"') + image(),
     "password_env and password_file in key set \"rom\" exclude each other"),
    ("timeout-without-command", KEYSETS.replace('password_env = "ROM_PW"', 'password_env = "ROM_PW"\nsign_timeout = @@5')
     + image(), 'sign_timeout in key set "rom": only a key set with a sign_command takes it'),
    ("negative-timeout", KEYSETS.replace('sign_command = "true"', 'sign_command = "true"\nsign_timeout = @@-1') + image(),
     'sign_timeout in key set "kms" is out of range'),
    # a key another kind of key set takes, in that kind's words
    ("key-index-on-key-file", KEYSETS.replace('password_env = "ROM_PW"', 'password_env = "ROM_PW"\nkey_index = @@[1]')
     + image(), 'key_index in key set "rom": only a token key set (module) takes it'),
    ("password-on-command", KEYSETS.replace('sign_command = "true"', 'sign_command = "true"\npassword_env = @@"X"')
     + image(), 'password_env in key set "kms": only a key set with a private_key takes it'),
    ("public-key-on-token", KEYSETS + TOKEN + 'active_keyindex = 0\npublic_key = @@["keys/single.pem"]\n' + image(),
     'public_key in key set "tee": a token key set takes its public keys from the token'),
    ("token-without-key-index",
     KEYSETS + TOKEN.replace("[keyset.tee]", "[keyset.@@tee]").replace("key_index = [1, 2, 3, 4, 5, 6, 7, 8]\n", "")
     + image(), 'key set "tee" has no key_index: give 1 or 8 key indexes'),
    ("module-not-a-library",
     KEYSETS + TOKEN.replace(f'module = "{SOFTHSM_MODULE}"', 'module = @@"token.txt"') + "active_keyindex = 0\n"
     + image(), 'the module of key set "tee" must end in .so, .dll, .dylib'),
    ("no-signer", KEYSETS.replace('sign_command = "true"\n', "").replace("[keyset.kms]", "[keyset.@@kms]") + image(),
     'key set "kms" has no signer: give private_key, module or sign_command'),
    ("undefined-keyset", KEYSETS + image(keyset='@@"romm"'),
     'keyset in image "ssbl" names "romm", which the manifest does not define'),
    ("signed-without-keyset", KEYSETS + image(keyset=None, option_flags="@@0"),
     'image "ssbl" is signed (option_flags 0x0): name its key set with keyset = "..."'),
    ("keyset-on-unsigned", KEYSETS + image(option_flags="@@1"),
     'image "ssbl" names key set "kms", but option_flags 0x1 make a header version 1 image unsigned'),
    ("version-against-keys", KEYSETS + image(keyset='"rom"', header_version="@@1"),
     'image "ssbl" is header version 1, but key set "rom" has 8 key(s), which sign header version 2 images'),
    ("fsbl-without-authentication", KEYSETS + fsbl_image(option_flags="@@2"),
     'image "fsbl": authentication (option_flags bit 0) is mandatory for FSBL encryption (bit 1)'),
    ("fsbl-without-constant", KEYSETS + fsbl_image(enc_dc=None).replace("[[image]]", "@@[[image]]"),
     'image "fsbl" has no enc_dc: the derivation constant is mandatory for FSBL encryption'),
    ("enc-key-without-fsbl", KEYSETS + image(enc_key='@@"oem.bin"'),
     'enc_key in image "ssbl": only FSBL encryption (header version 2, option_flags bit 1) takes it'),
    # names and outputs
    ("two-images-one-name", KEYSETS + image() + image(input='"fsbl.bin"').replace('name = "', 'name = @@"'),
     'image "ssbl" has the name of image 1'),
    ("two-images-one-output", KEYSETS + image(output='"a.bin"') + image("other", output='@@"a.bin"'),
     'image "other" writes'),
    ("output-is-an-input", KEYSETS + image() + image("other", output='@@"ssbl.bin"'),
     'the output of image "other" is'),
    ("output-is-a-key", KEYSETS + image(output='@@"keys/pub3.pem"'), 'the output of image "ssbl" is'),
    ("output-is-the-manifest", KEYSETS + image(output='@@"release.toml"'), 'the output of image "ssbl" is'),
    # control characters in paths: a NUL would cut the name short where the system reads it
    ("nul-in-output", KEYSETS + image(output='@@"x.bin\\u0000a"'),
     'output in image "ssbl" must not hold a control character (U+0000)'),
    ("escape-in-public-key", KEYSETS.replace('"keys/single.pem"', '@@"keys/\\u001bsingle.pem"') + image(),
     'public_key in key set "kms" must not hold a control character (U+001B)'),
    ("c1-control-in-input", KEYSETS + image(input='@@"ss\\u0085bl.bin"'),
     'input in image "ssbl" must not hold a control character (U+0085)'),
    # files
    ("missing-input-file", KEYSETS + image(input='@@"nothere.bin"'), 'the input of image "ssbl" does not exist'),
    ("missing-key-file", KEYSETS.replace('"keys/pub5.pem"', '@@"keys/gone.pem"') + image(),
     'public key 5 of key set "rom" does not exist'),
    ("input-is-a-folder", KEYSETS + image(input='@@"keys.bin"'), 'the input of image "ssbl" is not a regular file'),
    ("input-extension", KEYSETS + image(input='@@"oem.dat"'), 'the input of image "ssbl" must end in .bin'),
    ("key-on-other-curve", KEYSETS.replace('"keys/single.pem"', '@@"keys/bp.pem"') + image(),
     'public key 0 of key set "kms" is not a key on prime256v1 (algorithm 1)'),
    ("private-key-as-public", KEYSETS.replace('"keys/single.pem"', '@@"keys/prv3.pem"') + image(),
     'public key 0 of key set "kms" is not a PEM public key'),
    ("short-oem-secret", KEYSETS + fsbl_image(enc_key='@@"short.bin"'),
     'the enc_key of image "fsbl" must hold at least 16 bytes'),
]


@pytest.mark.parametrize("marked, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusal_points_at_the_value(runner, release_dir, marked, message):
    (release_dir / "keys.bin").mkdir()
    (release_dir / "oem.dat").write_bytes(bytes(16))
    (release_dir / "short.bin").write_bytes(bytes(15))
    text, line, column = place(marked)
    manifest = release_dir / "release.toml"
    before = None
    for args in [("-n",), (), ("--json", "-n")]:
        r = run_release(runner, release_dir, text, *args)
        if before is None:
            before = snapshot(release_dir)
        assert r.rc == 1, r
        where = f"{manifest}:{line}:{column}: "
        if "--json" in args:
            report = parse_json(r.out)
            assert report["ok"] is False and report["images"] == []
            first = report["error"].split("\n")[0]
        else:
            first = error_lines(r.out)[0]
        assert first.startswith(where) and message in first, (where, message, r)
        assert snapshot(release_dir) == before


def test_secret_values_are_never_printed(runner, release_dir):
    text = KEYSETS.replace('password_env = "ROM_PW"', 'password = "Hunter2-s3cret"\npin_env = "$(echo 1234)"')
    for args in [("-n",), ("--json", "-n")]:
        r = run_release(runner, release_dir, text + image(), *args)
        assert r.rc == 1
        assert "Hunter2" not in r.out + r.err and "echo 1234" not in r.out + r.err
        assert SECRETS in r.out


def test_output_linked_to_an_input_is_refused(runner, release_dir):
    # Another name for the same file: only the device and inode tell.
    (release_dir / "out").mkdir()
    os.link(release_dir / "fsbl.bin", release_dir / "out" / "copy.bin")
    text, line, column = place(KEYSETS + fsbl_image() + image(output='@@"out/copy.bin"'))
    input_line = text.splitlines().index('input = "fsbl.bin"') + 1
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 1
    assert error_lines(r.out) == [
        f"{release_dir / 'release.toml'}:{line}:{column}: the output of image \"ssbl\" is "
        f"{release_dir / 'out/copy.bin'}, which is {release_dir / 'fsbl.bin'}, a file the release reads "
        f"(line {input_line})"]


def test_two_names_for_one_output_are_refused(runner, release_dir):
    (release_dir / "out").mkdir()
    (release_dir / "out" / "a.bin").write_bytes(b"old release")
    os.symlink("a.bin", release_dir / "out" / "b.bin")
    text, line, column = place(KEYSETS + image(output='"out/a.bin"') + image("other", output='@@"out/b.bin"'))
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 1
    assert error_lines(r.out) == [
        f"{release_dir / 'release.toml'}:{line}:{column}: image \"other\" writes {release_dir / 'out/b.bin'}, "
        "which is the output of image \"ssbl\" under another name"]


@pytest.mark.parametrize("folder_exists", [True, False], ids=["folder-there", "folder-to-be-made"])
def test_two_outputs_through_a_linked_folder_are_refused(runner, release_dir, folder_exists):
    # Neither output exists yet: only the folders, links followed, tell.
    if folder_exists:
        (release_dir / "o2").mkdir()
    os.symlink("o2", release_dir / "o2link")
    text, line, column = place(KEYSETS + image(output='"o2/x.bin"') + image("other", output='@@"o2link/x.bin"'))
    (release_dir / "release.toml").write_text(text)
    before = snapshot(release_dir)
    for args in [("-n",), ()]:
        r = run_release(runner, release_dir, text, *args)
        assert r.rc == 1, r
        assert error_lines(r.out) == [
            f"{release_dir / 'release.toml'}:{line}:{column}: image \"other\" writes {release_dir / 'o2link/x.bin'}, "
            "which is the output of image \"ssbl\" under another name"]
        assert snapshot(release_dir) == before


EXPORT_CLASHES = [
    # An input named as the export's prepared image of its own image.
    ("input", lambda root: (root / "phase").mkdir() or (root / "phase/ssbl.prepared.bin").write_bytes(b"\x05" * 700),
     lambda text: text + image(input='@@"phase/ssbl.prepared.bin"'), "phase/ssbl.prepared.bin"),
    # The password file, which an export does not read, as the digests' list.
    ("password-file", lambda root: (root / "phase").mkdir() or (root / "phase/digests.json").write_text(PASSWORD),
     lambda text: text.replace('password_env = "ROM_PW"', 'password_file = @@"phase/digests.json"') + fsbl_image(),
     "phase/digests.json"),
]


@pytest.mark.parametrize("make, manifest, clash", [c[1:] for c in EXPORT_CLASHES], ids=[c[0] for c in EXPORT_CLASHES])
def test_export_never_replaces_a_file_the_release_reads(runner, release_dir, make, manifest, clash):
    make(release_dir)
    text, line, column = place(manifest(KEYSETS))
    (release_dir / "release.toml").write_text(text)
    before = snapshot(release_dir)
    r = run_release(runner, release_dir, text, "--export-digests", "phase")
    assert r.rc == 1, r
    assert error_lines(r.out) == [
        f"{release_dir / 'release.toml'}:{line}:{column}: --export-digests would write {release_dir / clash}, "
        f"which is {release_dir / clash}, a file the release reads"]
    assert snapshot(release_dir) == before


def test_unreadable_file_is_refused(shared_tmp, key_material):
    # As root every file is readable: the program runs as another user.
    root = shared_tmp / "release"
    root.mkdir()
    shutil.copytree(key_material, root / "keys")
    (root / "ssbl.bin").write_bytes(b"\x01" * 100)
    (root / "fsbl.bin").write_bytes(b"\x02" * 100)
    (root / "oem.bin").write_bytes(bytes(16))
    text, line, column = place(KEYSETS.replace('private_key = "keys/prv3.pem"', 'private_key = @@"keys/prv3.pem"')
                               + fsbl_image() + image())
    (root / "release.toml").write_text(text)
    owned_by_nobody(root)
    os.chown(root / "keys" / "prv3.pem", 0, 0)
    os.chmod(root / "keys" / "prv3.pem", 0o600)
    proc = subprocess.run([*AS_NOBODY, program("image_release"), "-f", str(root / "release.toml"), "-n"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=root, timeout=60,
                          env={**os.environ, "ROM_PW": PASSWORD})
    assert proc.returncode == 1
    assert error_lines(proc.stdout.decode()) == [
        f"{root / 'release.toml'}:{line}:{column}: cannot read private key of key set \"rom\" "
        f"{root / 'keys/prv3.pem'}: Permission denied"]


def test_dots_outside_keys_and_keys_of_32_parts_pass_the_depth_check(runner, release_dir):
    dots = "." * 100
    text = KEYSETS.replace('sign_command = "true"', f'sign_command = "true {dots}" # {"a." * 50}')
    r = run_release(runner, release_dir, text + image(), "-n", "--json")
    assert parse_json(r.out)["ok"] is True, r
    key = ".".join(["a"] * 32)
    report = parse_json(run_release(runner, release_dir, key + " = 1\n" + text + image(), "-n", "--json").out)
    assert report["error"].startswith(f"{release_dir / 'release.toml'}:1:1: unknown key \"a\" in the manifest")


def test_unused_key_set_is_only_a_warning(runner, release_dir):
    text, line, column = place(KEYSETS.replace("[keyset.kms]", "[keyset.@@kms]") + fsbl_image())
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 0, r
    assert f"Warning: {release_dir / 'release.toml'}:{line}:{column}: key set \"kms\" is not used by any image" in r.out
    report = parse_json(run_release(runner, release_dir, text, "-n", "--json").out)
    assert report["ok"] is True
    assert report["warnings"] == [f"{release_dir / 'release.toml'}:{line}:{column}: key set \"kms\" is not used "
                                  "by any image"]


def test_every_problem_is_listed_in_the_order_of_the_text(runner, release_dir):
    text = KEYSETS + image(load_address='"1"') + image("b", input='"fsbl.bin"', typo="1", entry_point="-5")
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 1
    lines = error_lines(r.out)
    positions = [tuple(int(n) for n in line.split(": ")[0].split(":")[-2:]) for line in lines]
    assert len(lines) == 3 and positions == sorted(positions), lines
