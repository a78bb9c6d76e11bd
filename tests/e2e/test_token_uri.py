"""image_signer signing with a token key named by a PKCS#11 URI (-prvk pkcs11:...).

The module's token is token_util.key_generator_token: key_generator's keys
in a token beside a spare one, so that the URI must pick one. Images
are checked with image_verifier against key_generator's public key and
table hash files, with the openssl command line, and for P-256 with Python
cryptography.
"""
import json
import os
import re
from pathlib import Path
from types import SimpleNamespace

import pexpect
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from conftest import msg, openssl, program, public_xy_from_pem, sha256, table_entry
from release_util import error_lines
from signer_util import le32, openssl_verifies, payload
from token_util import ALGORITHM, SOFTHSM_MODULE, URI_CURVES as CURVES, URI_LABEL as LABEL, USER_PIN as PIN, \
    Token, key_generator_token
HEADER = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1"]


def pct(text):
    return text.replace(" ", "%20")


@pytest.fixture(scope="module")
def hsm(tmp_path_factory):
    return key_generator_token(tmp_path_factory.mktemp("uri-hsm"))


@pytest.fixture
def job(runner, hsm, tmp_path):
    (runner.cwd / "fw.bin").write_bytes(payload(2001))
    out = runner.cwd / "signed"
    out.mkdir()
    return SimpleNamespace(runner=runner, hsm=hsm, out=out, tmp=tmp_path)


def pub(hsm, curve, position):
    return hsm.keys / CURVES[curve][0] / f"publicKey0{position}.pem"


def sign(job, uri, *args, env=None):
    return job.runner.signer("-bin", "fw.bin", "-prvk", uri, *HEADER, "-o", job.out / "fw_uri.bin", "-s", *args,
                             env=dict(job.hsm.token.env, **(env or {})))


def pin_file(job, mode=0o600, text=PIN + "\n"):
    path = job.runner.cwd / "token.pin"
    path.write_text(text)
    os.chmod(path, mode)
    return path


def cryptography_verifies(pem, image):
    key = serialization.load_pem_public_key(Path(pem).read_bytes())
    r, s = int.from_bytes(image[4:36], "big"), int.from_bytes(image[36:68], "big")
    try:
        key.verify(encode_dss_signature(r, s), image[0x48:], ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


# name, curve, header version, signing key's position, the URI, options beside it
SIGNINGS = [
    ("token-and-object-with-m", "prime256v1", 1, 3,
     "pkcs11:token={label};object=p256-04", ["-m", SOFTHSM_MODULE, "-pwd", PIN]),
    ("serial-and-id-with-m", "brainpoolP256t1", 2, 5,
     "pkcs11:serial={serial};id=%16", ["-m", SOFTHSM_MODULE, "-pwd", PIN]),
    ("module-path-in-the-uri", "prime256v1", 2, 0,
     "pkcs11:token={label};id=%01;type=private?module-path=" + SOFTHSM_MODULE, ["-pwd", PIN]),
    ("pin-source-file", "brainpoolP256t1", 1, 7,
     "pkcs11:token={label};object=bp-18?module-path={module}&pin-source=file:token.pin", []),
    ("module-name-of-p11-kit", "prime256v1", 2, 6,
     "pkcs11:model=SoftHSM%20v2;token={label};object=p256-07?module-name=softhsm2", ["-pwd", PIN]),
]


@pytest.mark.parametrize("name,curve,version,position,uri,options", SIGNINGS, ids=[s[0] for s in SIGNINGS])
def test_an_image_is_signed_by_the_token_key_the_uri_names(job, name, curve, version, position, uri, options):
    hsm = job.hsm
    pin_file(job)
    keys = [pub(hsm, curve, position)] if version == 1 else [pub(hsm, curve, i) for i in range(8)]
    named = uri.format(label=pct(LABEL), serial=hsm.serial, module=SOFTHSM_MODULE)
    flags = ["-of", "1"] if version == 2 else []  # version 2 is signed with authentication
    r = sign(job, named, "-pubk", *keys, "-a", ALGORITHM[curve], *flags, *options)
    assert r.rc == 0, r
    assert PIN not in r.out + r.err
    # The key found, by its position in the key set the image carries.
    chosen = [line for line in r.out.splitlines() if "PKCS#11 key: " in line]
    assert len(chosen) == 1, r.out
    assert chosen[0].endswith(f", public key {position if version == 2 else 0} of {8 if version == 2 else 1}"), r.out

    image = (job.out / "fw_uri.bin").read_bytes()
    signing = pub(hsm, curve, position)
    xy = public_xy_from_pem(signing)
    algorithm = ALGORITHM[curve]
    folder = hsm.keys / CURVES[curve][0]
    if version == 1:
        assert le32(image, 0x48) == 0x00010000
        assert image[0x6C:0xAC] == xy
        v = job.runner.verifier("-in", job.out / "fw_uri.bin", "-pubk", signing)
    else:
        assert le32(image, 0x48) == 0x00020000
        auth = image[0x80:0x80 + 340]
        assert le32(auth, 8) == position      # found by matching, no -aki
        assert auth[20:84] == xy
        xys = [public_xy_from_pem(folder / f"publicKey0{i}.pem") for i in range(8)]
        assert auth[84:340] == b"".join(table_entry(algorithm, k) for k in xys)
        assert (folder / "publicKeysHashHashes.bin").read_bytes() == sha256(auth[84:340])
        v = job.runner.verifier("-in", job.out / "fw_uri.bin", "-hash", folder / "publicKeysHashHashes.bin")
    assert v.rc == 0, v
    assert "signature valid, key matches the trusted anchor" in v.out
    assert openssl_verifies(signing, image, job.tmp)
    other = pub(hsm, curve, (position + 1) % 8)
    assert not openssl_verifies(other, image, job.tmp)
    if curve == "prime256v1":
        assert cryptography_verifies(signing, image)
        assert not cryptography_verifies(signing, image[:-1] + bytes([image[-1] ^ 1]))


# name, the URI, options beside it, the refusal ({token}: the signing token as
# the reasons name it, {seen}: both tokens, {t}: token=<its label>)
REFUSALS = [
    ("unparsable", "pkcs11:{t};object=%zz", [],
     "the key name is not a valid PKCS#11 URI: URI encoding invalid or corrupted"),
    ("unknown-attribute", "pkcs11:{t};object=p256-01;flavour=mint", [],
     'the key name has an unknown attribute "flavour"'),
    ("unknown-query-attribute", "pkcs11:{t};object=p256-01?flavour=mint", [],
     'the key name has an unknown attribute "flavour" in its query'),
    ("pin-value", "pkcs11:{t};object=p256-01?pin-value=" + PIN, [],
     "a PIN does not belong in a key name: use pin-source=file:\u2026 or the prompt"),
    ("not-a-private-key", "pkcs11:{t};object=p256-01;type=public", [],
     "the key name names type=public: a signing key is type=private"),
    ("no-module", "pkcs11:{t};object=p256-01", ["-pwd", PIN],
     "the key name names no module: add module-path=PATH to it, or give the module (-m, a key set's module)"),
    ("no-token", "pkcs11:token=nobody;serial=0042;object=p256-01", ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     f"no token of module {SOFTHSM_MODULE} matches token=nobody; serial=0042: its tokens are {{seen}}"),
    ("two-tokens", "pkcs11:object=p256-01", ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     f"2 tokens of module {SOFTHSM_MODULE} match no token attribute: {{seen}}; "
     "name one with token= or serial="),
    ("no-key", "pkcs11:{t};object=p256-01;id=%02", ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     "no private key of token {token} matches object=p256-01; id=%02"),
    ("two-keys", "pkcs11:{t};object=twin", ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     "2 private keys of token {token} match object=twin: name one (object=, id=)"),
    ("key-not-among-pubk", "pkcs11:{t};object=p256-02", ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     'the token key "p256-02" (ID 0x02) of token {token} matches none of the 1 public key(s) given'),
    ("wrong-pin", "pkcs11:{t};object=p256-01", ["-m", SOFTHSM_MODULE, "-pwd", "9999-wrong"],
     "cannot log in to token {token}: C_Login: CKR_PIN_INCORRECT"),
    ("pin-file-others-may-read", "pkcs11:{t};object=p256-01?pin-source=file:token.pin", ["-m", SOFTHSM_MODULE],
     "the PIN file token.pin has mode 0640: it must be 0600 or stricter (chmod 600 token.pin)"),
    ("a-space", "pkcs11:token=fst signing token;object=p256-01", ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     "the key name holds the character U+0020, which a PKCS#11 URI gives percent-encoded"),
    ("a-fragment", "pkcs11:{t};object=p256-01#x", ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     "the key name holds the character U+0023, which a PKCS#11 URI gives percent-encoded"),
    ("encoded-attribute-name", "pkcs11:{t};object=p256-01?pin%2Dvalue=" + PIN, ["-m", SOFTHSM_MODULE],
     'the key name is a malformed PKCS#11 URI: the attribute name "pin%2Dvalue" is percent-encoded, and only '
     "values may be"),
    ("module-path-beside-another-m", "pkcs11:{t};object=p256-01?module-path=/nonexistent/libother.so",
     ["-m", SOFTHSM_MODULE, "-pwd", PIN],
     f"the key name's module-path /nonexistent/libother.so and -m {SOFTHSM_MODULE} name two modules: give one of "
     "them"),
    ("no-pin-under-s", "pkcs11:{t};object=p256-01", ["-m", SOFTHSM_MODULE],
     "the PIN is not given and -s asks nothing: give -pwd, or name the PIN's file in the key name"),
]


@pytest.mark.parametrize("name,uri,options,refusal", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_a_bad_key_name_is_refused_with_its_reason_and_nothing_written(job, name, uri, options, refusal):
    hsm = job.hsm
    names = {"t": "token=" + pct(LABEL), "token": f'"{LABEL}" (serial {hsm.serial})',
             "seen": hsm.tokens_seen}
    pin_file(job, mode=0o640)
    r = sign(job, uri.format(**names), "-pubk", pub(hsm, "prime256v1", 0), *options)
    assert r.rc == 1, r
    expected = refusal.format(**names)
    assert error_lines(r.out) == [expected], r
    assert msg("error", f"Error: {expected}\n") in r.out
    assert PIN not in r.out + r.err
    assert list(job.out.iterdir()) == []
    assert not (job.runner.cwd / "fw_Signed.bin").exists()


def test_a_module_name_p11_kit_does_not_know_is_refused_with_the_names_it_knows(job):
    r = sign(job, f"pkcs11:token={pct(LABEL)};object=p256-01?module-name=no-such-module",
             "-pubk", pub(job.hsm, "prime256v1", 0), "-pwd", PIN)
    assert r.rc == 1, r
    [line] = error_lines(r.out)
    # The configuration's names are the machine's; Debian's softhsm2 package registers its module.
    assert re.fullmatch(r'cannot find the module-name "no-such-module" of the key name: p11-kit\'s configuration '
                        r'has no module "no-such-module" \(it has: (.*)\)', line), line
    assert "softhsm2" in line
    assert list(job.out.iterdir()) == []


def test_json_refuses_to_ask_for_the_pin(job):
    r = job.runner.signer("-bin", "fw.bin", "-prvk", f"pkcs11:token={pct(LABEL)};object=p256-01", "-m",
                          SOFTHSM_MODULE, "-pubk", pub(job.hsm, "prime256v1", 0), *HEADER,
                          "-o", job.out / "fw_uri.bin", "-y", "--json", env=job.hsm.token.env)
    assert r.rc == 1, r
    report = json.loads(r.out)
    assert report["ok"] is False
    assert report["error"] == ("the PIN is not given and --json asks nothing: give -pwd, or name the PIN's file "
                               "in the key name")
    assert list(job.out.iterdir()) == []


@pytest.mark.parametrize("option,line", [
    ("-ki", "Key index input is not useful with a pkcs11: key name: the URI names the key\n"),
    ("-si", "Slot index input is not useful with a pkcs11: key name: the URI names the token (token=, serial=, "
            "slot-id=)\n"),
])
def test_a_key_or_slot_index_does_not_go_with_a_uri(job, option, line):
    r = sign(job, f"pkcs11:token={pct(LABEL)};object=p256-01", "-pubk", pub(job.hsm, "prime256v1", 0),
             "-m", SOFTHSM_MODULE, option, "1", "-pwd", PIN)
    assert r.rc == 1, r
    assert msg("error", line) in r.out
    assert list(job.out.iterdir()) == []


def test_a_module_path_naming_the_module_of_m_is_taken(job):
    link = job.tmp / "softhsm-link.so"
    link.symlink_to(SOFTHSM_MODULE)
    r = sign(job, f"pkcs11:token={pct(LABEL)};object=p256-01?module-path={link}", "-pubk",
             pub(job.hsm, "prime256v1", 0), "-m", SOFTHSM_MODULE, "-pwd", PIN)
    assert r.rc == 0, r
    assert (job.out / "fw_uri.bin").exists()


def test_the_pin_is_asked_on_a_terminal_without_echo(job):
    hsm = job.hsm
    env = dict(job.runner.env, **hsm.token.env)
    args = ["-bin", "fw.bin", "-prvk", f"pkcs11:token={pct(LABEL)};object=bp-13", "-m", SOFTHSM_MODULE,
            "-pubk", str(pub(hsm, "brainpoolP256t1", 2)), "-a", "2", *HEADER, "-o", str(job.out / "fw_uri.bin")]
    child = pexpect.spawn(program("image_signer"), args, cwd=str(job.runner.cwd), env=env, timeout=60)
    child.expect_exact(f'Enter the PIN of token "{LABEL}" (serial {hsm.serial}): '.encode())
    before = child.before + child.after
    child.sendline(PIN)
    child.expect(pexpect.EOF)
    transcript = before + child.before
    child.close()
    assert child.exitstatus == 0, transcript
    assert PIN.encode() not in transcript
    image = (job.out / "fw_uri.bin").read_bytes()
    assert openssl_verifies(pub(hsm, "brainpoolP256t1", 2), image, job.tmp)


def test_a_pin_file_of_another_user_is_refused(job):
    # Root runs the test (as CI does): the file is given to uid 65534.
    assert os.geteuid() == 0, "this test gives a file to another user: run it as root"
    path = pin_file(job)
    os.chown(path, 65534, 65534)
    uri = f"pkcs11:token={pct(LABEL)};object=p256-01?pin-source=file:token.pin"
    r = sign(job, uri, "-pubk", pub(job.hsm, "prime256v1", 0), "-m", SOFTHSM_MODULE)
    assert r.rc == 1, r
    assert error_lines(r.out) == ["the PIN file token.pin belongs to another user (uid 65534): it must be your own"], r
    assert list(job.out.iterdir()) == []


def test_the_public_half_of_a_pair_sharing_its_id_is_told_apart_by_its_label(job, tmp_path):
    # Two pairs with one ID: each label signs with its own key, whatever
    # order the module lists the public keys in.
    token = Token(tmp_path / "shared-id", label="shared id", pin=PIN)
    for label in ("first", "second"):
        token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", PIN, "--keypairgen",
                  "--key-type", "EC:prime256v1", "--id", "07", "--label", label)
    for label in ("first", "second", "first"):
        der = tmp_path / f"{label}.der"
        token.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--read-object", "--type", "pubkey",
                  "--label", label, "--output-file", der)
        pem = tmp_path / f"{label}.pem"
        openssl("pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem)
        out = job.out / f"{label}.bin"
        r = job.runner.signer("-bin", "fw.bin", "-prvk", f"pkcs11:token=shared%20id;object={label}", "-pubk", pem,
                              "-m", SOFTHSM_MODULE, "-pwd", PIN, *HEADER, "-o", out, "-s", env=token.env)
        assert r.rc == 0, r
        assert openssl_verifies(pem, out.read_bytes(), tmp_path)
