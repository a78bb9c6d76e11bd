"""External signing: image_signer -sc (a signing command), -dgst (prepare an
image for signing elsewhere) and -sig (complete a prepared image).

Signatures come from the openssl command line and from pkcs11-tool on a
SoftHSM2 token; every image is checked with image_verifier and with the
openssl command line, and the bytes with hashlib.
"""
import hashlib
import os
import re
import stat
import subprocess

import pytest

from conftest import BIN_DIR, SOURCE_DIR, msg, openssl
from signer_util import CURVES, PASSWORD, job, keysets, openssl_verifies, payload  # noqa: F401
from token_util import SOFTHSM_MODULE, Token

FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "3"]
ACTIVE = 5  # signing position of the version-2 runs
DIGEST_SIGN = 'openssl pkeyutl -sign -inkey {prv} -passin pass:{pw} -in "$IMAGE_SIGNER_DIGEST_FILE"'

# How a signing command may sign and print (the key's PEM file is {prv}).
SIGNERS = {
    "pkeyutl digest file, DER": DIGEST_SIGN,
    "dgst over the image from offset 72":
        'tail -c +73 "$IMAGE_SIGNER_IMAGE_FILE" | openssl dgst -sha256 -sign {prv} -passin pass:{pw}',
    "pkeyutl on standard input, hex": "openssl pkeyutl -sign -inkey {prv} -passin pass:{pw} | basenc --base16 -w0",
    "digest from the hex variable, base64 wrapped":
        'printf %s "$IMAGE_SIGNER_DIGEST_HEX" | xxd -r -p | openssl pkeyutl -sign -inkey {prv} -passin pass:{pw} '
        "| openssl base64",
}

# Header layouts: extra options and the signing position.
LAYOUTS = {
    "v1": lambda keys, secret: ([keys[0].pub], [], 0),
    "v2": lambda keys, secret: ([k.pub for k in keys], ["-of", "1", "-aki", str(ACTIVE)], ACTIVE),
    "v2 fsbl": lambda keys, secret: ([k.pub for k in keys],
                                     ["-of", "3", "-aki", str(ACTIVE), "-encdc", "0x12345678", "-enck", secret],
                                     ACTIVE),
}


def layout(name, keys, cwd):
    pubs, extra, position = LAYOUTS[name](keys, cwd / "oem.bin")
    return ["-pubk", *pubs, *extra, "-a", str(CURVES[keys[0].curve][1])], position


def check_signed(runner, image_path, pub, tmp):
    image = image_path.read_bytes()
    assert stat.S_IMODE(os.stat(image_path).st_mode) == 0o444
    assert openssl_verifies(pub, image, tmp)
    verified = runner.verifier("-in", image_path, "-pubk", pub)
    assert verified.rc == 0, verified
    return image


def files_in(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("signer", sorted(SIGNERS))
@pytest.mark.parametrize("name", sorted(LAYOUTS))
@pytest.mark.parametrize("curve", sorted(CURVES))
def test_sign_command_makes_an_image_that_verifies(runner, keysets, job, tmp_path, curve, name, signer):
    keys = keysets[curve]
    options, position = layout(name, keys, runner.cwd)
    command = SIGNERS[signer].format(prv=keys[position].prv, pw=PASSWORD)
    r = runner.signer("-bin", "fw.bin", *options, "-sc", command, *FIELDS, "-o", "out.bin", "-s")
    assert r.rc == 0, r
    assert msg("success", "The Signed image file generated successfully: ") in r.out
    check_signed(runner, runner.cwd / "out.bin", keys[position].pub, tmp_path)
    assert files_in(job) == [], "the digest or staged image file was left behind"


def test_sign_command_on_a_token_prints_raw_r_and_s(runner, job, tmp_path):
    token = Token(tmp_path / "token")
    token.add_keys("prime256v1", ["07"])
    pub = token.public_pem("07")
    command = (f"pkcs11-tool --module {SOFTHSM_MODULE} --login --pin {token.pin} --sign -m ECDSA --id 07 "
               '--input-file "$IMAGE_SIGNER_DIGEST_FILE" 2>/dev/null')
    # The tool's ECDSA output is r || s, not DER.
    probe = tmp_path / "probe.bin"
    probe.write_bytes(bytes(range(32)))
    raw = token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", token.pin, "--sign",
                    "-m", "ECDSA", "--id", "07", "--input-file", probe).stdout
    assert len(raw) == 64
    r = runner.signer("-bin", "fw.bin", "-pubk", pub, "-sc", command, *FIELDS, "-s", env=token.env)
    assert r.rc == 0, r
    check_signed(runner, runner.cwd / "fw_Signed.bin", pub, tmp_path)


# A run refused: the (exact) error, status 1, and no file written.
REFUSALS = [
    ("exits 1", ["-sc", "echo oops >&2; exit 1"], "Error: the signing command exited with status 1\n"),
    ("killed", ["-sc", "kill -KILL $$"], "Error: the signing command was killed by signal 9"),
    ("prints nothing", ["-sc", "cat >/dev/null"], "Error: the signing command printed nothing: no signature\n"),
    ("prints garbage", ["-sc", "echo signed, trust me"], "Error: the output of the signing command is no signature: "),
    ("another key of the set", ["-sc", DIGEST_SIGN.format(prv="{other}", pw=PASSWORD)],
     "Error: the external signature does not verify with public key 5 "),
    ("with -prvk", ["-sc", "true", "-prvk", "{other}"], "Error: -prvk cannot be used with -sc: "),
    ("with -m", ["-sc", "true", "-m", SOFTHSM_MODULE], "Error: -m cannot be used with -sc: "),
    ("with -ki", ["-sc", "true", "-KI", "1"], "Error: -KI cannot be used with -sc: "),
    # a key's secret and a token's slot: no key is held by a run that signs outside
    ("with --password", ["-sc", "true", "--password", PASSWORD], "Error: --password cannot be used with -sc: "),
    ("with -si", ["-sc", "true", "-si", "0"], "Error: -si cannot be used with -sc: "),
    ("-dgst with -pwd", ["-dgst", "d.bin", "-pwd", PASSWORD],
     "Error: -pwd cannot be used with -dgst: the image is prepared for signing elsewhere\n"),
    ("two runs at once", ["-sc", "true", "-dgst", "d.bin"], "Error: -sc, -dgst and -sig are runs of their own"),
    ("unsigned image", ["-sc", "true", "-of", "0"], "Error: -sc cannot make an unsigned image"),
    ("missing -aki", ["-dgst", "d.bin", "NO-AKI"], "Error: Missing active key option for header v2 ! \n"),
    ("-aki out of range", ["-sc", "true", "-aki", "8"], "Error: Active key index value is out of range ! \n"),
    ("time limit without -sc", ["-dgst", "d.bin", "--sign-timeout", "5"], "Error: --sign-timeout goes with -sc: "),
    ("time limit not a number", ["-sc", "true", "-st", "5s"],
     "Error: -st takes the signing command's time limit in seconds (0: none)\n"),
]


@pytest.mark.parametrize("extra, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_leave_no_file(runner, keysets, job, extra, message):
    keys = keysets["prime256v1"]
    args = [a.format(other=keys[2].prv) for a in extra if a != "NO-AKI"]
    aki = [] if "NO-AKI" in extra or "-aki" in args else ["-aki", str(ACTIVE)]
    of = [] if "-of" in args else ["-of", "1"]
    before = files_in(runner.cwd)
    r = runner.signer("-bin", "fw.bin", "-pubk", *[k.pub for k in keys], *of, *aki, *args, *FIELDS, "-s")
    assert r.rc == 1, r
    assert msg("error", message) in r.out or message in r.out, r
    assert files_in(runner.cwd) == before
    assert files_in(job) == []


def prepare(runner, keys, name, extra=()):
    options, position = layout(name, keys, runner.cwd)
    r = runner.signer("-bin", "fw.bin", *options, "-dgst", "fw.dgst", *FIELDS, "-s", *extra)
    assert r.rc == 0, r
    return position, r


@pytest.mark.parametrize("name, curve, form", [
    ("v1", "prime256v1", "der"),
    ("v1", "brainpoolP256t1", "hex"),
    ("v2", "prime256v1", "base64"),
    ("v2 fsbl", "brainpoolP256t1", "der"),
])
def test_two_phase_round_trip(runner, keysets, job, tmp_path, name, curve, form):
    keys = keysets[curve]
    position, r = prepare(runner, keys, name)
    prepared_path, digest_path = runner.cwd / "fw_Prepared.bin", runner.cwd / "fw.dgst"
    prepared = prepared_path.read_bytes()
    digest = digest_path.read_bytes()
    assert digest == hashlib.sha256(prepared[0x48:]).digest()
    assert prepared[4:68] == bytes(64)
    assert msg("info", f"Digest to sign (SHA-256 of bytes 0x48 to the end): {digest.hex()}\n") in r.out
    for path in (prepared_path, digest_path):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o444

    # image_verifier: the prepared image is not signed yet.
    v = runner.verifier("-in", prepared_path)
    assert v.rc == 1
    assert "the signature field is empty: the image is prepared for signing, not signed" in v.out

    sig_der = openssl("pkeyutl", "-sign", "-inkey", keys[position].prv, "-passin", f"pass:{PASSWORD}",
                      "-in", digest_path).stdout
    text = {"der": sig_der, "hex": sig_der.hex().encode() + b"\n",
            "base64": openssl("base64", input=sig_der).stdout}[form]
    (runner.cwd / "fw.sig").write_bytes(text)
    r = runner.signer("-bin", "fw_Prepared.bin", "-sig", "fw.sig", "-pubk", keys[position].pub, "-s")
    assert r.rc == 0, r
    signed = check_signed(runner, runner.cwd / "fw_Signed.bin", keys[position].pub, tmp_path)
    assert signed[:4] + bytes(64) + signed[68:] == prepared


@pytest.mark.parametrize("case", ["payload byte changed", "another key's signature", "-pubk of another key",
                                  "already signed", "-sig with -t", "-sig names a FIFO"])
def test_completion_refusals(runner, keysets, job, case):
    keys = keysets["prime256v1"]
    position, _ = prepare(runner, keys, "v2")
    prepared = runner.cwd / "fw_Prepared.bin"
    signer_key, pubk, extra = keys[position], [], []
    if case == "payload byte changed":
        data = bytearray(prepared.read_bytes())
        data[-1] ^= 1
        prepared.chmod(0o644)
        prepared.write_bytes(bytes(data))
        expected = "Error: the prepared image fw_Prepared.bin does not verify: checksum: "
    elif case == "another key's signature":
        signer_key = keys[1]
        expected = "Error: the signature in fw.sig does not verify with the image's signing key (public key 5)"
    elif case == "-pubk of another key":
        pubk = ["-pubk", keys[1].pub]
        expected = "Error: the image's signing key is not the public key in "
    elif case == "already signed":
        r = runner.signer("-bin", "fw.bin", "-pubk", *[k.pub for k in keys], "-of", "1", "-aki", str(ACTIVE),
                          "-sc", DIGEST_SIGN.format(prv=keys[position].prv, pw=PASSWORD), *FIELDS,
                          "-o", "fw_Prepared.bin", "-s")
        assert r.rc == 0, r
        expected = "Error: fw_Prepared.bin is signed already"
    elif case == "-sig with -t":
        extra = ["-t", "fsbl"]
        expected = "Error: -t cannot be used with -sig: "
    else:
        expected = "Error: cannot read signature file fw.sig: not a regular file (a FIFO)\n"
    sig = openssl("pkeyutl", "-sign", "-inkey", signer_key.prv, "-passin", f"pass:{PASSWORD}",
                  "-in", runner.cwd / "fw.dgst").stdout
    if case == "-sig names a FIFO":
        # Nothing writes to it: a signer that waits on it runs into runner.run's timeout.
        os.mkfifo(runner.cwd / "fw.sig")
    else:
        (runner.cwd / "fw.sig").write_bytes(sig)
    before = files_in(runner.cwd)
    r = runner.signer("-bin", "fw_Prepared.bin", "-sig", "fw.sig", *pubk, *extra, "-s")
    assert r.rc == 1, r
    assert expected in r.out, r
    assert files_in(runner.cwd) == before


@pytest.mark.parametrize("given, expected", [
    ("fw_Prepared.bin", "fw_Signed.bin"),
    ("img.velka", "img_Signed.velka"),
])
def test_completed_output_names(runner, keysets, job, given, expected):
    keys = keysets["prime256v1"]
    prepare(runner, keys, "v1", ["-o", given])
    sig = openssl("pkeyutl", "-sign", "-inkey", keys[0].prv, "-passin", f"pass:{PASSWORD}",
                  "-in", runner.cwd / "fw.dgst").stdout
    (runner.cwd / "fw.sig").write_bytes(sig)
    r = runner.signer("-bin", given, "-sig", "fw.sig", "-s")
    assert r.rc == 0, r
    assert (runner.cwd / expected).is_file()


def readme_recipes():
    """The sh blocks of the README's external signing section, as written."""
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split("\n## External signing\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


def test_readme_recipes_work_as_written(runner, tmp_path):
    """The recipes run in a folder holding what they name: the key set of the
    README's key_generator example, ssbl.bin and a token with key ID 01."""
    cwd = runner.cwd
    r = runner.keygen("-abs", "keys", "-pwd", *[f"pass{i}" for i in range(8)], "-n", "8")
    assert r.rc == 0, r
    (cwd / "ssbl.bin").write_bytes(payload(4099))
    token = Token(tmp_path / "token", pin="1234")
    token.add_keys("prime256v1", ["01"])
    env = dict(runner.env, PATH=f"{BIN_DIR}:{os.environ['PATH']}", **token.env)
    recipes = readme_recipes()
    assert recipes, "no recipe found in the README"
    for recipe in recipes:
        proc = subprocess.run(["bash", "-e", "-c", recipe], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        assert proc.returncode == 0, (recipe, proc.stdout.decode(), proc.stderr.decode())
    for image, pub in [("ssbl_v1.bin", "keys/publicKey00.pem"), ("ssbl_v2.bin", "keys/publicKey03.pem"),
                       ("ssbl_token.bin", "token_pub.pem"), ("ssbl_Signed.bin", "keys/publicKey03.pem")]:
        check_signed(runner, cwd / image, cwd / pub, tmp_path)
