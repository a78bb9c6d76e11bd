"""image_release's command line and its dry run: the plan of a whole
release, one line per image and the trust anchor of each key set, as text
and as JSON that says the same; nothing is written."""
import os
import re

import pytest

from conftest import msg, public_xy_from_pem, sha256, table_entry
from release_util import (KEYSETS, PASSWORD, error_lines, fsbl_image, image, key_material,  # noqa: F401
                          parse_json, place, plain, release_dir, run_release, snapshot)
from token_util import SOFTHSM_MODULE, USER_PIN, Token

TOKEN_IDS = [f"{i:02x}" for i in range(1, 9)]

RELEASE = 'output_dir = "out"\n' + KEYSETS + f"""
[keyset.bp]
algorithm = 2
public_key = ["keys/bp.pem"]
sign_command = "true"

[keyset.tee]
module = "{SOFTHSM_MODULE}"
key_index = [1, 2, 3, 4, 5, 6, 7, 8]
active_keyindex = 2
pin_env = "TEE_PIN"
""" + fsbl_image() + image() + image("copro", input='"tee.bin"', output='"fw/copro.bin"', keyset='"bp"',
                                     type='"copro"') \
    + image("teeh", input='"tee.bin"', keyset='"tee"', type='"teeh"') \
    + image("plain", keyset=None, output='"plain.bin"') \
    + image("plain2", keyset=None, header_version="2", option_flags="0", output='"/tmp/abs-plain2.bin"')

# " (info prefix)    name: input -> output, header version N, signed by key set "k" at position P" or "..., unsigned"
IMAGE_LINE = re.compile(r'^ {5}(?P<name>\S+): (?P<input>\S+) -> (?P<output>\S+), header version (?P<version>\d), '
                        r'(?:signed by key set "(?P<keyset>[^"]+)" at position (?P<position>\d)|(?P<unsigned>unsigned))$')


def text_report(out):
    """Images and anchors as the text report gives them."""
    lines = plain(out).splitlines()
    images = [m.groupdict() for m in map(IMAGE_LINE.match, lines) if m]
    anchors, current = {}, None
    for line in lines:
        m = re.match(r'^ Key set "(\S+)" \((\S+), (\d) keys?\), trust anchor:$', line)
        if m:
            current = m.group(1)
            anchors[current] = {"curve": m.group(2), "keys": int(m.group(3)), "hex": None, "words": None,
                                "words_hex": None, "kind": None}
        elif current and re.match(r"^ +(public key hash|table hash): ", line):
            anchors[current]["kind"] = line.strip().split(":")[0]
        elif current and "hex, in file byte order" in line:
            anchors[current]["hex"] = line.split(": ")[1]
        elif current and "32-bit words, read little-endian" in line:
            anchors[current]["words_hex"] = line.split(": ")[1].split()
            anchors[current]["words"] = [int(w, 16) for w in anchors[current]["words_hex"]]
        elif current and re.match(r"^ +not checked \(.*\)$", line):
            anchors[current]["not_checked"] = line.strip()[len("not checked ("):-1]
    return images, anchors


@pytest.fixture(scope="module")
def token(tmp_path_factory):
    """The token of key set "tee": keys 01 to 08 on P-256."""
    t = Token(tmp_path_factory.mktemp("release-token") / "token")
    t.add_keys("prime256v1", TOKEN_IDS)
    return t


@pytest.fixture
def env(token):
    return dict(token.env, TEE_PIN=USER_PIN)


def test_dry_run_writes_nothing_and_lists_every_image(runner, release_dir, env):
    run_release(runner, release_dir, RELEASE)  # the manifest in place before the snapshot
    before = snapshot(release_dir)
    r = run_release(runner, release_dir, RELEASE, "-n", env=env)
    assert r.rc == 0, r
    assert snapshot(release_dir) == before
    assert not (release_dir / "out").exists()
    images, _ = text_report(r.out)
    out = release_dir / "out"
    assert images == [
        {"name": "fsbl", "input": str(release_dir / "fsbl.bin"), "output": str(out / "fsbl_Signed.bin"),
         "version": "2", "keyset": "rom", "position": "3", "unsigned": None},
        {"name": "ssbl", "input": str(release_dir / "ssbl.bin"), "output": str(out / "ssbl_Signed.bin"),
         "version": "1", "keyset": "kms", "position": "0", "unsigned": None},
        {"name": "copro", "input": str(release_dir / "tee.bin"), "output": str(out / "fw/copro.bin"),
         "version": "1", "keyset": "bp", "position": "0", "unsigned": None},
        {"name": "teeh", "input": str(release_dir / "tee.bin"), "output": str(out / "tee_Signed.bin"),
         "version": "2", "keyset": "tee", "position": "2", "unsigned": None},
        {"name": "plain", "input": str(release_dir / "ssbl.bin"), "output": str(out / "plain.bin"),
         "version": "1", "keyset": None, "position": None, "unsigned": "unsigned"},
        {"name": "plain2", "input": str(release_dir / "ssbl.bin"), "output": "/tmp/abs-plain2.bin",
         "version": "2", "keyset": None, "position": None, "unsigned": "unsigned"},
    ]
    assert msg("success", "Result: ") + msg("info", "the manifest is good: 6 image(s), nothing written\n") in r.out


def test_anchors_are_those_of_the_keys(runner, release_dir, env, token):
    r = run_release(runner, release_dir, RELEASE, "-n", env=env)
    _, anchors = text_report(r.out)
    keys = release_dir / "keys"
    table = b"".join(table_entry(1, public_xy_from_pem(keys / f"pub{i}.pem")) for i in range(8))
    expected = {"rom": sha256(table), "kms": sha256(public_xy_from_pem(keys / "single.pem")),
                "bp": sha256(public_xy_from_pem(keys / "bp.pem"))}
    for name, value in expected.items():
        assert anchors[name]["hex"] == value.hex()
        assert anchors[name]["words"] == [int.from_bytes(value[i:i + 4], "little") for i in range(0, 32, 4)]
    assert anchors["bp"]["curve"] == "brainpoolP256t1" and anchors["rom"]["keys"] == 8
    # The dry run logged in to the token and read its eight keys.
    tee = b"".join(table_entry(1, token.public_xy(i, "prime256v1")) for i in TOKEN_IDS)
    assert anchors["tee"]["hex"] == sha256(tee).hex()


def test_json_says_what_the_text_says(runner, release_dir, env):
    text = run_release(runner, release_dir, RELEASE, "-n", env=env)
    r = run_release(runner, release_dir, RELEASE, "-n", "--json", env=env)
    assert r.rc == 0
    assert "\x1b" not in r.out and "Velkor" not in r.out
    report = parse_json(r.out)
    assert (report["ok"], report["dry_run"], report["manifest"]) == (True, True, str(release_dir / "release.toml"))
    assert report["error"] is None and report["warnings"] == []
    images, anchors = text_report(text.out)
    shown = ("name", "input", "output", "header_version", "keyset", "key_index", "signed", "sha256", "size")
    assert [{"name": i["name"], "input": i["input"], "output": i["output"], "header_version": int(i["version"]),
             "keyset": i["keyset"], "key_index": None if i["position"] is None else int(i["position"]),
             "signed": i["unsigned"] is None, "sha256": None, "size": None} for i in images] == \
        [{k: image[k] for k in shown} for image in report["images"]]
    assert {name: {"algorithm_code": 2 if a["curve"] == "brainpoolP256t1" else 1, "algorithm": a["curve"],
                   "key_count": a["keys"],
                   "anchor": None if a["hex"] is None else {
                       "hex": a["hex"], "words_le": a["words"], "words_le_hex": a["words_hex"],
                       "kind": a["kind"].replace(" ", "_")},
                   "not_checked": a.get("not_checked")}
            for name, a in anchors.items()} == report["keysets"]


TEE = RELEASE[RELEASE.index("[keyset.tee]"):RELEASE.index('pin_env = "TEE_PIN"')]


@pytest.mark.parametrize("change, pin, message", [
    ("key_index = [1, 2, 3, 4, 5, 6, 7, 0x99]", USER_PIN,
     'key set "tee": cannot read its public keys from the token: no public key object with ID 0x99 found'),
    (None, "0000-wrong", 'key set "tee": cannot log in to the token: CKR_PIN_INCORRECT'),
])
def test_dry_run_logs_in_and_finds_every_token_key(runner, release_dir, env, change, pin, message):
    marked = RELEASE.replace("[keyset.tee]", "[keyset.@@tee]") if change else \
        RELEASE.replace('pin_env = "TEE_PIN"', 'pin_env = @@"TEE_PIN"')
    if change:
        marked = marked.replace("key_index = [1, 2, 3, 4, 5, 6, 7, 8]", change)
    text, line, column = place(marked)
    for args in [("-n",), ("-n", "--json")]:
        r = run_release(runner, release_dir, text, *args, env=dict(env, TEE_PIN=pin))
        assert r.rc == 1, r
        error = parse_json(r.out)["error"] if "--json" in args else error_lines(r.out)[0]
        assert error == f"{release_dir / 'release.toml'}:{line}:{column}: {message}", r


def test_dry_run_names_a_module_that_does_not_load(runner, release_dir, env):
    (release_dir / "fake.so").write_bytes(b"not a shared library\n")
    marked = RELEASE.replace("[keyset.tee]", "[keyset.@@tee]").replace(f'module = "{SOFTHSM_MODULE}"',
                                                                       'module = "fake.so"')
    text, line, column = place(marked)
    r = run_release(runner, release_dir, text, "-n", "--json", env=env)
    assert r.rc == 1, r
    error = parse_json(r.out)["error"]
    assert error.startswith(f"{release_dir / 'release.toml'}:{line}:{column}: key set \"tee\": cannot load the "
                            f"PKCS#11 module {release_dir / 'fake.so'}: "), error


def test_dry_run_says_which_key_sets_it_did_not_check(runner, release_dir, env):
    # tee's PIN would be asked on the terminal; spare is a token set no image uses,
    # whose PIN variable is not even set.
    text = RELEASE.replace('pin_env = "TEE_PIN"\n', "") + TEE.replace("[keyset.tee]", "[keyset.spare]") \
        + 'pin_env = "SPARE_PIN_UNSET"\n'
    r = run_release(runner, release_dir, text, "-n", "--json", env=env)
    assert r.rc == 0, r
    report = parse_json(r.out)
    assert report["keysets"]["tee"]["not_checked"] == "its PIN is asked on the terminal when the release is built"
    assert report["keysets"]["spare"]["not_checked"] == "no image uses it"
    assert report["keysets"]["rom"]["not_checked"] is None
    assert any('key set "spare" is not used by any image' in w for w in report["warnings"])
    assert "Enter" not in r.out + r.err  # nothing was asked
    _, anchors = text_report(run_release(runner, release_dir, text, "-n", env=env).out)
    assert anchors["tee"]["not_checked"] == "its PIN is asked on the terminal when the release is built"


def test_dry_run_checks_a_manifest_before_its_secrets_are_there(runner, release_dir, env):
    # A pipeline's check step: the key file's password and the token's PIN
    # are not in the environment yet.
    text, line, column = place(RELEASE.replace('password_env = "ROM_PW"', 'password_env = @@"COP_PASSWORD"')
                               .replace('pin_env = "TEE_PIN"', 'pin_env = "COP_PIN"'))
    r = run_release(runner, release_dir, text, "-n", "--json", env=env)
    assert r.rc == 0, r
    report = parse_json(r.out)
    assert report["ok"] is True
    assert {name: s["not_checked"] for name, s in report["keysets"].items()} == {
        "rom": "COP_PASSWORD is not set", "kms": None, "bp": None, "tee": "COP_PIN is not set"}
    # The public keys the manifest names are still read: rom's anchor is known.
    assert report["keysets"]["rom"]["anchor"]["hex"] is not None
    text_out = plain(run_release(runner, release_dir, text, "-n", env=env).out)
    assert "     not checked (COP_PIN is not set)\n" in text_out
    assert "     not checked (COP_PASSWORD is not set)\n" in text_out

    # The build refuses the same manifest and writes nothing.
    before = snapshot(release_dir)
    r = run_release(runner, release_dir, text, env=env)
    assert r.rc == 1
    assert error_lines(r.out)[0] == f"{release_dir / 'release.toml'}:{line}:{column}: the environment variable " \
                                    'COP_PASSWORD (the password of key set "rom") is not set', r
    assert snapshot(release_dir) == before

    # Once the secrets are there, the dry run checks them again: a wrong
    # password is found.
    r = run_release(runner, release_dir, text, "-n", "--json", env=dict(env, COP_PASSWORD="wrong-password",
                                                                        COP_PIN=env["TEE_PIN"]))
    assert r.rc == 1
    assert "wrong password" in parse_json(r.out)["error"]


def test_paths_are_relative_to_the_manifest(runner, release_dir):
    # Run from another folder, naming the manifest by a relative path.
    (release_dir / "release.toml").write_text(KEYSETS + fsbl_image())
    r = runner.run("image_release", "--FILE", "../release/release.toml", "--Dry-Run", "--json",
                   cwd=runner.cwd.parent / "home", env={"ROM_PW": PASSWORD})
    report = parse_json(r.out)
    assert report["ok"], report
    assert report["images"][0]["input"] == str(release_dir / "fsbl.bin")
    assert report["images"][0]["output"] == str(release_dir / "fsbl_Signed.bin")


@pytest.mark.parametrize("password, message", [
    ("wrong-password", "cannot decrypt the private key {dir}/keys/prv3.pem of key set \"rom\": wrong password"),
    ("abc", "the password of key set \"rom\": it must be at least 4 characters"),
])
def test_dry_run_decrypts_the_private_key(runner, release_dir, password, message):
    r = run_release(runner, release_dir, KEYSETS + fsbl_image(), "-n", env={"ROM_PW": password})
    assert r.rc == 1
    assert message.format(dir=release_dir) in error_lines(r.out)[0]
    assert password not in r.out


def test_position_must_be_the_one_the_private_key_matches(runner, release_dir):
    text = KEYSETS.replace('private_key = "keys/prv3.pem"', 'private_key = "keys/prv3.pem"\nactive_keyindex = 4')
    r = run_release(runner, release_dir, text + fsbl_image(), "-n")
    assert r.rc == 1
    assert error_lines(r.out)[0].endswith(
        'the private key of key set "rom" matches public key 3, but active_keyindex is 4')


def test_password_from_a_file(runner, release_dir):
    (release_dir / "pw.txt").write_text(PASSWORD + "\n")
    (release_dir / "pw.txt").chmod(0o600)
    text = KEYSETS.replace('password_env = "ROM_PW"', 'password_file = "pw.txt"')
    r = run_release(runner, release_dir, text + fsbl_image(), "-n", "--json", env={"ROM_PW": ""})
    report = parse_json(r.out)
    assert report["ok"], report
    assert report["images"][0]["key_index"] == 3


@pytest.mark.parametrize("mode", [0o640, 0o604])
def test_a_password_file_others_may_read_is_refused(runner, release_dir, mode):
    pw = release_dir / "pw.txt"
    pw.write_text(PASSWORD + "\n")
    pw.chmod(mode)
    text, line, column = place(KEYSETS.replace('password_env = "ROM_PW"', 'password_file = @@"pw.txt"'))
    r = run_release(runner, release_dir, text + fsbl_image(), "-n", env={"ROM_PW": ""})
    assert r.rc == 1, r
    assert error_lines(r.out) == [
        f'{release_dir / "release.toml"}:{line}:{column}: the password of key set "rom": {pw} is readable by others: '
        f'chmod 600 {pw}']
    assert PASSWORD not in r.out + r.err


def test_a_password_file_of_another_user_is_refused(runner, release_dir):
    # Root runs the test (as CI does): the file is given to uid 65534.
    assert os.geteuid() == 0, "this test gives a file to another user: run it as root"
    pw = release_dir / "pw.txt"
    pw.write_text(PASSWORD + "\n")
    pw.chmod(0o600)
    os.chown(pw, 65534, 65534)
    text, line, column = place(KEYSETS.replace('password_env = "ROM_PW"', 'password_file = @@"pw.txt"'))
    r = run_release(runner, release_dir, text + fsbl_image(), "-n", env={"ROM_PW": ""})
    assert r.rc == 1, r
    assert error_lines(r.out) == [
        f'{release_dir / "release.toml"}:{line}:{column}: the password of key set "rom": {pw} belongs to another '
        'user (uid 65534): it must be your own']


@pytest.mark.parametrize("args", [["-?"], ["-h"], ["--HELP"], ["-f", "x.toml", "--help"]])
def test_help(runner, args):
    r = runner.run("image_release", *args)
    assert r.rc == 0
    assert msg("info", "--file       -f         : Release manifest (TOML) naming every image and key set\n"
                       "                          Syntax: -f <release.toml>\n") in r.out


def test_version(runner):
    r = runner.run("image_release", "-V")
    assert r.rc == 0
    assert r.out.endswith(msg("info", "Version: v2.10.0\n"))
    assert "Velkor Image Release v2.10.0" in r.out


ARGUMENT_ERROR = "Argument error: '{}' is not an option (an option begins with \"-\"). Use -? for help"


@pytest.mark.parametrize("args, message", [
    ([], "the manifest is mandatory: -f <release.toml>"),
    (["-f"], "-f takes one value, 0 given"),
    (["-f", "a.toml", "b.toml"], "-f takes one value, 2 given"),
    (["-f", "a.toml", "--file", "b.toml"], "--file is given twice"),
    (["-f", "a.toml", "-n", "now"], "-n takes no value"),
    (["-f", "a.toml", "--export-digests", "d", "--import-signatures", "d"],
     "--export-digests and --import-signatures are the two phases of one release: give one"),
    (["-f", "missing.toml", "-n"], "missing.toml: the manifest does not exist"),
    # The argument the split could not place is named: the first, or a 26th value.
    (["release.toml"], ARGUMENT_ERROR.format("release.toml")),
    (["-f", "a.toml", "-n", "x"] + [f"v{i}" for i in range(24)] + ["past"], ARGUMENT_ERROR.format("past")),
])
def test_command_line_refusals(runner, args, message):
    r = runner.run("image_release", *args)
    assert r.rc == 1
    assert error_lines(r.out)[0] == message
    j = runner.run("image_release", *args, "--json")
    assert j.rc == 1
    assert parse_json(j.out)["error"] == message


def test_unknown_option(runner):
    r = runner.run("image_release", "-f", "a.toml", "--dryrun")
    assert r.rc == 1
    assert msg("error", "Error: Invalid command ") + msg("info", "'--dryrun'\n\n") in r.out
    assert parse_json(runner.run("image_release", "--json", "--dryrun").out)["error"] == "Invalid command '--dryrun'"
