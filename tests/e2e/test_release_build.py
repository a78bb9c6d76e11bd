"""image_release building a whole release: six images (both header versions,
both curves, an unsigned one, an FSBL-encrypted one) signed by four key sets
(key_generator's eight keys, one brainpool key, a SoftHSM2 token, a signing
command with openssl pkeyutl), all or nothing, and the two-phase flow with
openssl pkeyutl and pkcs11-tool as the offline signers.

Every output is checked with image_verifier, the openssl command line and
hashlib; anchors against key_generator's hash files and the token's keys.
"""
import hashlib
import io
import json
import os
import re
import shutil
import struct
import termios

import pexpect
import pytest

from conftest import openssl, program, public_xy_from_pem, sha256, table_entry
from keygen_util import PASSWORDS
from release_util import plain
from signer_util import openssl_verifies
from token_util import SOFTHSM_MODULE, Token

ROM_PW = PASSWORDS[3]
BP_PW = "brainpool-pw-1"
TOKEN_IDS = [f"{i:02x}" for i in range(1, 9)]
TOKEN_ACTIVE = 2
SECRET = bytes(range(0x30, 0x40))
DC = 0x12345678

MANIFEST = f"""
output_dir = "out"

[keyset.rom]
public_key = [{", ".join(f'"rom/publicKey0{i}.pem"' for i in range(8))}]
private_key = "rom/privateKey03.pem"
active_keyindex = 3
password_env = "ROM_PW"

[keyset.bp]
algorithm = 2
public_key = ["bp/publicKey00.pem"]
private_key = "bp/privateKey00.pem"
password_file = "bp.pw"

[keyset.tee]
module = "{SOFTHSM_MODULE}"
key_index = [1, 2, 3, 4, 5, 6, 7, 8]
active_keyindex = {TOKEN_ACTIVE}
pin_env = "TEE_PIN"

[keyset.kms]
public_key = ["kms/pub.pem"]
sign_command = "test -z \\"$FAIL_SIGN\\" && openssl pkeyutl -sign -inkey kms/prv.pem -in \\"$IMAGE_SIGNER_DIGEST_FILE\\""

[[image]]
name = "fsbl"
input = "bin/fsbl.bin"
keyset = "rom"
type = "fsbl"
load_address = 0x2FFC2400
entry_point = 0x2FFC2400
image_version = 1
option_flags = 3
enc_dc = {DC:#x}
enc_key = "oem.bin"

[[image]]
name = "ssbl"
input = "bin/ssbl.bin"
keyset = "bp"
type = "ssbl"
load_address = 0xC0000000
entry_point = 0xC0000100
image_version = 7

[[image]]
name = "teeh"
input = "bin/teeh.bin"
output = "tee/teeh_Signed.bin"
keyset = "tee"
type = "teeh"
load_address = 0xDE000000
entry_point = 0xDE000000
image_version = 2

[[image]]
name = "teed"
input = "bin/teed.bin"
keyset = "kms"
type = "teed"
load_address = 0xDE100000
entry_point = 0xDE100000
image_version = 2

[[image]]
name = "copro"
input = "bin/copro.bin"
type = "copro"
load_address = 0x10000000
entry_point = 0x10000000
image_version = 3

[[image]]
name = "teex"
input = "bin/teex.bin"
keyset = "rom"
type = "teex"
load_address = 0xDE200000
entry_point = 0xDE200000
image_version = 2
option_flags = 1
"""

OUTPUTS = {"fsbl": "out/fsbl_Signed.bin", "ssbl": "out/ssbl_Signed.bin", "teeh": "out/tee/teeh_Signed.bin",
           "teed": "out/teed_Signed.bin", "copro": "out/copro_Signed.bin", "teex": "out/teex_Signed.bin"}
VERSION = {"fsbl": 2, "ssbl": 1, "teeh": 2, "teed": 1, "copro": 1, "teex": 2}
SIGNED_BY = {"fsbl": ("rom", 3), "ssbl": ("bp", 0), "teeh": ("tee", TOKEN_ACTIVE), "teed": ("kms", 0),
             "copro": None, "teex": ("rom", 3)}


def payload(n, seed):
    return bytes((i * 131 + seed * 17 + (i >> 7)) & 0xFF for i in range(n))


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """Keys of a release, made once: key_generator's sets, a token, the command's key."""
    from conftest import Runner
    root = tmp_path_factory.mktemp("release-material")
    runner = Runner(root)
    r = runner.keygen("-abs", root / "rom", "-pwd", *PASSWORDS, "-n", "8")
    assert r.rc == 0, r
    r = runner.keygen("-abs", root / "bp", "-pwd", BP_PW, "-n", "1", "-ecc", "2")
    assert r.rc == 0, r
    (root / "kms").mkdir()
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", root / "kms/prv.pem")
    openssl("pkey", "-in", root / "kms/prv.pem", "-pubout", "-out", root / "kms/pub.pem")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", root / "other.pem")
    token = Token(root / "token")
    token.add_keys("prime256v1", TOKEN_IDS)
    return root, token


class Release:
    """The release folder (rel / "out" is a path in it), its token and a key outside the release."""

    def __init__(self, path, token, other_key):
        self.path, self.token, self.other_key = path, token, other_key

    def __truediv__(self, name):
        return self.path / name

    def rglob(self, pattern):
        return self.path.rglob(pattern)

    def __str__(self):
        return str(self.path)


@pytest.fixture
def rel(tmp_path, material):
    """A release folder: the manifest, keys, inputs and the OEM secret."""
    root, token = material
    d = tmp_path / "rel"
    d.mkdir()
    for sub in ("rom", "bp", "kms"):
        shutil.copytree(root / sub, d / sub)
    (d / "bp.pw").write_text(BP_PW + "\n")
    (d / "bp.pw").chmod(0o600)
    (d / "oem.bin").write_bytes(SECRET)
    (d / "bin").mkdir()
    for seed, name in enumerate(OUTPUTS):
        (d / "bin" / f"{name}.bin").write_bytes(payload(3000 + 517 * seed, seed))
    (d / "release.toml").write_text(MANIFEST)
    return Release(d, token, root / "other.pem")


def run(runner, rel, *args, env=None):
    e = {"ROM_PW": ROM_PW, "TEE_PIN": rel.token.pin}
    e.update(rel.token.env)
    e.update(env or {})
    return runner.run("image_release", "-f", rel / "release.toml", *args, env=e, cwd=rel.path)


def token_xys(rel):
    return [rel.token.public_xy(i, "prime256v1") for i in TOKEN_IDS]


def expected_anchors(rel):
    tee = token_xys(rel)
    return {
        "rom": (rel / "rom/publicKeysHashHashes.bin").read_bytes(),
        "bp": (rel / "bp/publicKeyHash00.bin").read_bytes(),
        "tee": sha256(b"".join(table_entry(1, xy) for xy in tee)),
        "kms": sha256(public_xy_from_pem(rel / "kms/pub.pem")),
    }


def verify(runner, rel, name, path):
    """image_verifier's verdict on an output, with the set's trust anchor (and the FSBL secret)."""
    args = ["-in", path, "--json"]
    anchors = expected_anchors(rel)
    if SIGNED_BY[name]:
        anchor = rel / f"{name}.anchor"
        anchor.write_bytes(anchors[SIGNED_BY[name][0]])
        args += ["-hash", anchor]
    if name == "fsbl":
        args += ["-enck", rel / "oem.bin"]
    r = runner.verifier(*args)
    return r.rc, json.loads(r.out)


def files(folder):
    """Every file under folder with its size and modification time (a staged
    file created and removed beside an output changes its folder's time)."""
    return {str(p.relative_to(folder)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in sorted(folder.rglob("*")) if p.is_file()}


def staged_leftovers(rel):
    """Files under the release folder that no run of the tests writes on purpose."""
    known = re.compile(r"(.*\.(bin|pem|pw|toml|anchor|digest|sig|json))$")
    return [p for p in rel.rglob("*") if p.is_file() and not known.match(p.name)]


def test_release_builds_every_image_and_reports_anchors(runner, rel, tmp_path):
    r = run(runner, rel)
    assert r.rc == 0, r
    anchors = expected_anchors(rel)
    text = plain(r.out)

    for name, out in OUTPUTS.items():
        data = (rel / out).read_bytes()
        rc, doc = verify(runner, rel, name, rel / out)
        assert rc == 0 and doc["ok"], (name, doc)
        assert struct.unpack_from("<I", data, 0x48)[0] == (0x00020000 if VERSION[name] == 2 else 0x00010000)
        digest = hashlib.sha256(data).hexdigest()
        signer = SIGNED_BY[name]
        how = f'signed by key set "{signer[0]}" at position {signer[1]}' if signer else "unsigned"
        assert (f"{name}: {rel / out}, header version {VERSION[name]}, {how}, SHA-256 {digest}, "
                f"{len(data)} bytes") in text, text
    # Independently of the project's checks: openssl accepts the v1 signatures.
    assert openssl_verifies(rel / "kms/pub.pem", (rel / OUTPUTS["teed"]).read_bytes(), tmp_path)
    assert openssl_verifies(rel / "bp/publicKey00.pem", (rel / OUTPUTS["ssbl"]).read_bytes(), tmp_path)
    assert not openssl_verifies(rel / "kms/pub.pem", (rel / OUTPUTS["ssbl"]).read_bytes(), tmp_path)
    # The v2 token image names the token's keys and signs with the active one.
    teeh = (rel / OUTPUTS["teeh"]).read_bytes()
    assert struct.unpack_from("<I", teeh, 0x80 + 8)[0] == TOKEN_ACTIVE
    assert teeh[0x80 + 20:0x80 + 84] == token_xys(rel)[TOKEN_ACTIVE]

    for name, anchor in anchors.items():
        words = " ".join(f"0x{w:08x}" for w in struct.unpack("<8I", anchor))
        block = re.search(rf'Key set "{name}" \(.*?\), trust anchor:\n(.*?\n.*?\n.*?\n)', text).group(1)
        assert f"hex, in file byte order          : {anchor.hex()}\n" in block, block
        assert f"32-bit words, read little-endian : {words}\n" in block, block
    assert "6 image(s) written" in text
    assert staged_leftovers(rel) == []

    # --json agrees with the text report and the files.
    j = run(runner, rel, "--json")
    assert j.rc == 0, j
    doc = json.loads(j.out)
    assert doc["ok"] is True and doc["error"] is None
    assert [i["name"] for i in doc["images"]] == list(OUTPUTS)
    for image in doc["images"]:
        data = (rel / OUTPUTS[image["name"]]).read_bytes()
        assert image["output"] == str(rel / OUTPUTS[image["name"]])
        assert image["sha256"] == hashlib.sha256(data).hexdigest() and image["size"] == len(data)
        assert image["header_version"] == VERSION[image["name"]]
        signer = SIGNED_BY[image["name"]]
        assert (image["signed"], image["keyset"], image["key_index"]) == (
            (True, *signer) if signer else (False, None, None))
    for name, anchor in anchors.items():
        ks = doc["keysets"][name]
        assert ks["anchor"]["hex"] == anchor.hex()
        assert ks["anchor"]["words_le"] == list(struct.unpack("<8I", anchor))
        assert ks["anchor"]["words_le_hex"] == [f"0x{w:08x}" for w in struct.unpack("<8I", anchor)]
        assert ks["anchor"]["kind"] == ("public_key_hash" if ks["key_count"] == 1 else "table_hash")
    assert (doc["keysets"]["tee"]["key_count"], doc["keysets"]["bp"]["algorithm_code"]) == (8, 2)


def padding_fill(data):
    """Offsets of the random fill of a version 2 image's padding header (the last extension header)."""
    offset = 0x80
    while offset < 512:
        size = struct.unpack_from("<I", data, offset + 4)[0]
        if offset + size == 512:
            return range(offset + 8, offset + size)
        offset += size
    raise AssertionError("no padding header")


def masked(data):
    """The bytes apart from the signature and, for version 2, the random padding."""
    out = bytearray(data)
    out[4:68] = bytes(64)
    if struct.unpack_from("<I", data, 0x48)[0] == 0x00020000:
        for i in padding_fill(data):
            out[i] = 0
    return bytes(out)


@pytest.mark.parametrize("name, args", [
    ("ssbl", ["-pubk", "bp/publicKey00.pem", "-prvk", "bp/privateKey00.pem", "-pwd", BP_PW, "-a", "2", "-t", "ssbl",
              "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "7"]),
    ("fsbl", ["-pubk", *[f"rom/publicKey0{i}.pem" for i in range(8)], "-prvk", "rom/privateKey03.pem",
              "-pwd", ROM_PW, "-t", "fsbl", "-la", "0x2FFC2400", "-ep", "0x2FFC2400", "-iv", "1", "-of", "3",
              "-encdc", f"{DC:#x}", "-enck", "oem.bin"]),
    ("copro", ["-t", "copro", "-la", "0x10000000", "-ep", "0x10000000", "-iv", "3", "-of", "1"]),
])
def test_same_bytes_as_image_signer(runner, rel, name, args):
    r = run(runner, rel)
    assert r.rc == 0, r
    s = runner.signer("-bin", f"bin/{name}.bin", *args, "-o", "by_signer.bin", "-s", cwd=rel.path)
    assert s.rc == 0, s
    ours, theirs = (rel / OUTPUTS[name]).read_bytes(), (rel / "by_signer.bin").read_bytes()
    assert len(ours) == len(theirs)
    assert masked(ours) == masked(theirs)
    if name == "copro":
        assert ours == theirs


@pytest.mark.parametrize("case, env, named", [
    # The fourth image's signing command fails: the three before it were signed already.
    ("command fails", {"FAIL_SIGN": "1"}, 'image "teed" failed, nothing was written: the signing command exited '
                                          'with status 1'),
    ("wrong token PIN", {"TEE_PIN": "0000-wrong"}, 'key set "tee": cannot log in to the token: CKR_PIN_INCORRECT'),
    ("wrong key password", {"ROM_PW": "not-the-password"}, 'cannot decrypt the private key'),
])
def test_a_failure_leaves_the_previous_release(runner, rel, case, env, named):
    first = run(runner, rel)
    assert first.rc == 0, first
    before = files(rel / "out")
    contents = {out: (rel / out).read_bytes() for out in OUTPUTS.values()}

    r = run(runner, rel, env=env)
    assert r.rc == 1, (case, r)
    assert named in plain(r.out), (case, r.out)
    assert files(rel / "out") == before
    assert {out: (rel / out).read_bytes() for out in OUTPUTS.values()} == contents
    assert staged_leftovers(rel) == []

    j = run(runner, rel, "--json", env=env)
    doc = json.loads(j.out)
    assert (j.rc, doc["ok"], doc["images"]) == (1, False, [])
    assert named in doc["error"]
    assert files(rel / "out") == before


def test_password_and_pin_asked_on_the_terminal_without_echo(runner, rel):
    text = MANIFEST.replace('password_env = "ROM_PW"\n', "").replace('pin_env = "TEE_PIN"\n', "")
    (rel / "release.toml").write_text(text)
    env = dict(runner.env, **rel.token.env)
    # The whole release runs within one wait: a limit for a hang only, with
    # room for a sanitizer build on a busy machine.
    child = pexpect.spawn(program("image_release"), ["-f", str(rel / "release.toml")], cwd=str(rel.path), env=env,
                          timeout=300)
    child.logfile_read = io.BytesIO()
    # In the manifest's order of the key sets; each answer is typed the
    # moment its prompt shows, when echo must be off already.
    child.expect_exact(b'Enter the password of key set "rom": ')
    assert not termios.tcgetattr(child.child_fd)[3] & termios.ECHO
    child.sendline(ROM_PW)
    child.expect_exact(b'Enter the PIN of key set "tee": ')
    assert not termios.tcgetattr(child.child_fd)[3] & termios.ECHO
    child.sendline(rel.token.pin)
    child.expect(pexpect.EOF)
    child.close()
    transcript = child.logfile_read.getvalue().decode()
    assert child.exitstatus == 0, transcript
    assert "6 image(s) written" in plain(transcript)
    assert ROM_PW not in transcript and rel.token.pin not in transcript
    rc, doc = verify(runner, rel, "fsbl", rel / OUTPUTS["fsbl"])
    assert rc == 0 and doc["ok"]


@pytest.mark.parametrize("source, what, keyset", [
    ('password_env = "ROM_PW"\n', "password", "rom"),
    ('pin_env = "TEE_PIN"\n', "PIN", "tee"),
])
def test_json_stays_json_when_a_prompt_meets_the_end_of_input(runner, rel, source, what, keyset):
    (rel / "release.toml").write_text(MANIFEST.replace(source, ""))
    r = run(runner, rel, "--json")  # standard input is empty
    assert r.rc == 1, r
    report = json.loads(r.out)
    assert report["ok"] is False and report["images"] == []
    assert report["error"].endswith(f'standard input ended before the {what} of key set "{keyset}" was given'), r
    assert f'Enter the {what} of key set "{keyset}": ' in r.err
    assert not (rel / "out").exists()


def test_a_command_signing_the_image_file_gets_each_images_own(runner, rel, tmp_path):
    # Four images of one command set, signed side by side: each command run
    # must see its own staged image (the bytes from offset 72 are hashed by openssl).
    command = 'tail -c +73 \\"$IMAGE_SIGNER_IMAGE_FILE\\" | openssl dgst -sha256 -sign kms/prv.pem'
    text = 'output_dir = "out"\n[keyset.kms]\npublic_key = ["kms/pub.pem"]\nsign_command = "' + command + '"\n'
    for name in ("fsbl", "ssbl", "teeh", "teed"):
        text += (f'\n[[image]]\nname = "{name}"\ninput = "bin/{name}.bin"\ntype = "ssbl"\n'
                 'load_address = 1\nentry_point = 1\nimage_version = 1\n')
    (rel / "release.toml").write_text(text)
    r = run(runner, rel)
    assert r.rc == 0, r
    for name in ("fsbl", "ssbl", "teeh", "teed"):
        data = (rel / f"out/{name}_Signed.bin").read_bytes()
        assert data[256:] == (rel / f"bin/{name}.bin").read_bytes()
        assert openssl_verifies(rel / "kms/pub.pem", data, tmp_path), name


def test_a_failing_image_creates_no_output(runner, rel):
    r = run(runner, rel, env={"FAIL_SIGN": "1"})
    assert r.rc == 1, r
    assert not (rel / "out").exists()  # nor the folders made for the outputs
    assert staged_leftovers(rel) == []


# Two-phase release ------------------------------------------------------

def offline_sign(rel, name, digest_file, sig_file):
    """The offline signer of each key set: openssl pkeyutl for key files, pkcs11-tool in the token."""
    keyset = SIGNED_BY[name][0]
    if keyset == "tee":
        rel.token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", rel.token.pin, "--sign",
                      "-m", "ECDSA", "--id", TOKEN_IDS[TOKEN_ACTIVE], "-i", digest_file, "-o", sig_file)
        return
    key, extra = {"rom": ("rom/privateKey03.pem", ["-passin", "pass:" + ROM_PW]),
                  "bp": ("bp/privateKey00.pem", ["-passin", "pass:" + BP_PW]),
                  "kms": ("kms/prv.pem", [])}[keyset]
    openssl("pkeyutl", "-sign", "-inkey", rel / key, *extra, "-in", digest_file, "-out", sig_file)


def export(runner, rel):
    r = run(runner, rel, "--export-digests", "phase")
    assert r.rc == 0, r
    return rel / "phase"


def sign_all(rel, phase):
    for name, signer in SIGNED_BY.items():
        if signer:
            offline_sign(rel, name, phase / f"{name}.digest", phase / f"{name}.sig")


def test_two_phase_round_trip(runner, rel, tmp_path):
    # Phase one needs no private key password, and no command runs.
    phase = rel / "phase"
    r = run(runner, rel, "--export-digests", phase, "--json", env={"ROM_PW": "", "FAIL_SIGN": "1"})
    assert r.rc == 0, r
    assert not (rel / "out").exists()
    report = json.loads(r.out)
    assert report["digests"] == str(phase)
    assert [i["output"] for i in report["images"]] == [str(phase / f"{n}.prepared.bin") for n in OUTPUTS]
    doc = json.loads((phase / "digests.json").read_text())
    assert [i["name"] for i in doc["images"]] == list(OUTPUTS)
    for entry in doc["images"]:
        name = entry["name"]
        prepared = (phase / f"{name}.prepared.bin").read_bytes()
        signer = SIGNED_BY[name]
        if signer:
            assert prepared[4:68] == bytes(64)
            digest = hashlib.sha256(prepared[0x48:]).digest()
            assert (phase / f"{name}.digest").read_bytes() == digest
            assert (entry["keyset"], entry["key_index"], entry["digest"]) == (*signer, digest.hex())
        else:
            assert not (phase / f"{name}.digest").exists() and entry["digest"] is None
    sign_all(rel, phase)

    r = run(runner, rel, "--import-signatures", phase, env={"ROM_PW": "", "FAIL_SIGN": "1"})
    assert r.rc == 0, r
    for name, out in OUTPUTS.items():
        data = (rel / out).read_bytes()
        prepared = (phase / f"{name}.prepared.bin").read_bytes()
        assert data[:4] + data[68:] == prepared[:4] + prepared[68:]
        rc, verdict = verify(runner, rel, name, rel / out)
        assert rc == 0 and verdict["ok"], (name, verdict)
    assert openssl_verifies(rel / "kms/pub.pem", (rel / OUTPUTS["teed"]).read_bytes(), tmp_path)
    assert staged_leftovers(rel) == []


def change_payload(phase, rel):
    path = phase / "ssbl.prepared.bin"
    data = bytearray(path.read_bytes())
    data[300] ^= 1
    path.chmod(0o644)
    path.write_bytes(bytes(data))
    return 'image "ssbl" failed'


def foreign_signature(phase, rel):
    openssl("pkeyutl", "-sign", "-inkey", rel.other_key, "-in", phase / "teed.digest", "-out", phase / "teed.sig")
    return 'does not verify with public key 0 of key set "kms"'


def missing_signature(phase, rel):
    (phase / "teex.sig").unlink()
    return f"the signature file {phase / 'teex.sig'} is missing"


# Nothing writes to these FIFOs: an import that waits on one runs into runner.run's timeout.
def fifo_signature(phase, rel):
    (phase / "teex.sig").unlink()
    os.mkfifo(phase / "teex.sig")
    return f"cannot read the signature file {phase / 'teex.sig'}: not a regular file (a FIFO)"


def fifo_prepared(phase, rel):
    (phase / "ssbl.prepared.bin").unlink()
    os.mkfifo(phase / "ssbl.prepared.bin")
    return f"cannot read the prepared image {phase / 'ssbl.prepared.bin'}: not a regular file (a FIFO)"


@pytest.mark.parametrize("spoil", [change_payload, foreign_signature, missing_signature, fifo_signature,
                                   fifo_prepared])
def test_import_refusals_write_nothing(runner, rel, spoil):
    phase = export(runner, rel)
    sign_all(rel, phase)
    named = spoil(phase, rel)
    r = run(runner, rel, "--import-signatures", phase)
    assert r.rc == 1, r
    assert named in plain(r.out), r.out
    assert not (rel / "out").exists()  # nor the folders made for the outputs
    assert staged_leftovers(rel) == []


# Changes after the export that leave every signature valid: each prepared
# image must still be what the manifest and the inputs make.

def mismatch(rel, name, difference):
    return (f'image "{name}" failed, nothing was written: the prepared image {rel / "phase" / name}.prepared.bin '
            f"does not match the manifest and the inputs: {difference}")


def edit_manifest(rel, old, new):
    text = (rel / "release.toml").read_text()
    assert text.count(old) == 1, old
    (rel / "release.toml").write_text(text.replace(old, new))


def new_image_version(phase, rel, runner):
    edit_manifest(rel, "image_version = 7", "image_version = 8")
    return [mismatch(rel, "ssbl", "its Image version is 0x00000007, the manifest and the inputs make 0x00000008")]


def new_load_address(phase, rel, runner):
    edit_manifest(rel, "load_address = 0xDE100000", "load_address = 0xDE100010")
    return [mismatch(rel, "teed", "its Load address is 0xde100000, the manifest and the inputs make 0xde100010")]


def rebuilt_input(phase, rel, runner):
    data = bytearray((rel / "bin/teeh.bin").read_bytes())
    data[1000] ^= 0x40
    (rel / "bin/teeh.bin").write_bytes(bytes(data))
    return [mismatch(rel, "teeh", f"its payload differs from what the input {rel / 'bin/teeh.bin'} makes now")]


def longer_input(phase, rel, runner):
    size = (rel / "bin/copro.bin").stat().st_size
    with open(rel / "bin/copro.bin", "ab") as f:
        f.write(b"\x00")
    return [mismatch(rel, "copro", f"its payload has {size} bytes, the input {rel / 'bin/copro.bin'} makes "
                                   f"{size + 1} now")]


def unrelated_prepared_image(phase, rel, runner):
    # Another release's ssbl, exported and signed by the same key set.
    (rel / "bin/other.bin").write_bytes(payload(3517, 9))
    edit_manifest(rel, 'input = "bin/ssbl.bin"', 'input = "bin/other.bin"')
    r = run(runner, rel, "--export-digests", "other")
    assert r.rc == 0, r
    edit_manifest(rel, 'input = "bin/other.bin"', 'input = "bin/ssbl.bin"')
    offline_sign(rel, "ssbl", rel / "other/ssbl.digest", rel / "other/ssbl.sig")
    for suffix in (".prepared.bin", ".digest", ".sig"):
        (phase / f"ssbl{suffix}").unlink()
        shutil.copy(rel / f"other/ssbl{suffix}", phase / f"ssbl{suffix}")
    return [mismatch(rel, "ssbl", f"its payload differs from what the input {rel / 'bin/ssbl.bin'} makes now")]


def swapped_images(phase, rel, runner):
    # Two images of one key set trade prepared images and signatures; either may be refused first.
    for suffix in (".prepared.bin", ".sig"):
        (phase / f"fsbl{suffix}").rename(phase / f"swap{suffix}")
        (phase / f"teex{suffix}").rename(phase / f"fsbl{suffix}")
        (phase / f"swap{suffix}").rename(phase / f"teex{suffix}")
    return [mismatch(rel, "fsbl", "its Entry point is 0xde200000, the manifest and the inputs make 0x2ffc2400"),
            mismatch(rel, "teex", "its Entry point is 0x2ffc2400, the manifest and the inputs make 0xde200000")]


@pytest.mark.parametrize("spoil", [new_image_version, new_load_address, rebuilt_input, longer_input,
                                   unrelated_prepared_image, swapped_images])
def test_import_rebuilds_each_prepared_image_from_the_manifest(runner, rel, spoil):
    phase = export(runner, rel)
    sign_all(rel, phase)
    accepted = spoil(phase, rel, runner)
    r = run(runner, rel, "--import-signatures", phase, "--json")
    assert r.rc == 1, r
    assert json.loads(r.out)["error"] in accepted, r.out
    assert not (rel / "out").exists()
    assert staged_leftovers(rel) == []
    # The text report names the same image.
    r = run(runner, rel, "--import-signatures", phase)
    assert r.rc == 1 and re.search(r'image "(\w+)" failed, nothing was written', plain(r.out)), r
