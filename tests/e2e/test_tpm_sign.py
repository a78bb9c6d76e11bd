"""Images signed with keys in a simulated TPM through OpenSSL's tpm2 provider:
a persistent key named by its handle and TSS2 PEM files made by
key_generator --provider tpm2. Each image is checked by image_verifier
against the key set's table hash and independently by the openssl command
line and Python's cryptography; the refusals are exact and write nothing."""
import hashlib
import os
import shutil
import socket
import stat
import subprocess

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

from conftest import public_xy_from_pem, sha256
from signer_util import PASSWORD, errors, hash_table, keysets, openssl_verifies, payload  # noqa: F401
from tpm_util import SimTpm, tpm  # noqa: F401  (tpm is a fixture)

HEADER_ARGS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1", "-s"]
HANDLE = "0x81000001"


def cryptography_verifies(pub_pem, image):
    """The same check as openssl_verifies, by Python's cryptography."""
    key = serialization.load_pem_public_key(pub_pem.read_bytes())
    rs = image[4:68]
    der = utils.encode_dss_signature(int.from_bytes(rs[:32], "big"), int.from_bytes(rs[32:], "big"))
    digest = hashlib.sha256(image[0x48:]).digest()
    try:
        key.verify(der, digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        return True
    except InvalidSignature:
        return False


@pytest.fixture
def tpm_keys(runner, tpm):
    """Eight TSS2 PEM key pairs of key_generator --provider tpm2, and a
    persistent key at HANDLE with its public key PEM."""
    r = runner.keygen("--provider", "tpm2", "-n", "8", "-abs", runner.cwd / "keys", "-y", env=tpm.env)
    assert r.rc == 0, r
    folder = runner.cwd / "keys"
    handle_pub = tpm.persistent_key(runner.cwd / "handle", HANDLE)
    return folder, handle_pub


def check_independently(pub, image, tmp_path):
    assert openssl_verifies(pub, image, tmp_path)
    assert cryptography_verifies(pub, image)


def test_key_generator_writes_tss2_keys_and_the_usual_public_files(runner, tpm, tpm_keys):
    folder, _ = tpm_keys
    xys = []
    for i in range(8):
        prv = folder / f"privateKey0{i}.pem"
        assert prv.read_text().startswith("-----BEGIN TSS2 PRIVATE KEY-----\n"), prv
        assert stat.S_IMODE(prv.stat().st_mode) == 0o400  # as a password key file
        # The TSS2 key's public half, read by openssl's own provider run, is the public key file.
        pub = tpm.run("openssl", "pkey", "-provider", "tpm2", "-provider", "default", "-in", prv, "-pubout").stdout
        assert pub == (folder / f"publicKey0{i}.pem").read_bytes()
        xy = public_xy_from_pem(folder / f"publicKey0{i}.pem")
        xys.append(xy)
        assert (folder / f"publicKeyHash0{i}.bin").read_bytes() == sha256(xy)
    # The table hash over the eight P-256 entries.
    table = hash_table(1, xys)
    assert (folder / "publicKeysHashHashes.bin").read_bytes() == sha256(b"".join(table))
    assert list(folder.glob("*.tmp*")) == []
    assert tpm.transient_handles() == []


@pytest.mark.parametrize("key", ["handle", "tss2"])
@pytest.mark.parametrize("version", [1, 2])
def test_tpm_key_signs_an_image_that_verifies(runner, tpm, tpm_keys, tmp_path, key, version):
    folder, handle_pub = tpm_keys
    pubs = [folder / f"publicKey0{i}.pem" for i in range(8)]
    position = 5 if version == 2 else 0
    if key == "handle":
        prvk, pubs[position] = f"handle:{HANDLE}", handle_pub
    else:
        prvk = folder / f"privateKey0{position}.pem"
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(3000))
    out = runner.cwd / "signed.bin"
    keys = pubs if version == 2 else pubs[:1]
    extra = ["-of", "1"] if version == 2 else []
    r = runner.signer("-bin", binary, "-pubk", *keys, "-prvk", prvk, "--provider", "tpm2", *HEADER_ARGS,
                      *extra, "-o", out, env=tpm.env)
    assert r.rc == 0, r
    assert "Signature verification: " in r.out
    image = out.read_bytes()
    check_independently(pubs[position], image, tmp_path)

    if version == 2:
        # The table hash of the set: key_generator's file when the set is its own.
        table = sha256(b"".join(hash_table(1, [public_xy_from_pem(p) for p in pubs])))
        if key == "tss2":
            assert (folder / "publicKeysHashHashes.bin").read_bytes() == table
            anchor = ["-hash", folder / "publicKeysHashHashes.bin"]
        else:
            anchor = ["-hash", table.hex()]
    else:
        anchor = ["-pubk", pubs[0]]
    v = runner.verifier("-in", out, *anchor, "--require-anchor")
    assert v.rc == 0, v
    assert "key matches the trusted anchor" in v.out
    # The verifier takes the TPM key itself as the anchor too.
    v = runner.verifier("-in", out, "-pubk", prvk, "--provider", "tpm2", "--require-anchor", env=tpm.env)
    assert v.rc == 0, v
    assert tpm.transient_handles() == []


def test_password_key_file_still_signs_as_a_key_file_with_providers_loaded(runner, tpm, keysets, tmp_path):
    k = keysets["prime256v1"][0]
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(500))
    out = runner.cwd / "signed.bin"
    r = runner.signer("-bin", binary, "-pubk", k.pub, "-prvk", k.prv, "-pwd", PASSWORD, "--provider", "tpm2",
                      *HEADER_ARGS, "-o", out, env=tpm.env)
    assert r.rc == 0, r
    assert "Signing in the provider" not in r.out
    check_independently(k.pub, out.read_bytes(), tmp_path)


REFUSED = [
    # (what, arguments in place of -prvk ..., the exact first line of the refusal, or its start)
    ("brainpool with a TPM key", ["-prvk", f"handle:{HANDLE}", "--provider", "tpm2", "-a", "2"],
     f"Error: the TPM has no brainpool curve: the TPM key handle:{HANDLE} signs P-256 images only "
     "(algorithm 1), not brainpoolP256t1\n"),
    ("unknown provider", ["-prvk", f"handle:{HANDLE}", "--provider", "nosuch"],
     "Error: cannot load the OpenSSL provider nosuch: "),
    ("handle with no key", ["-prvk", "handle:0x81000099", "--provider", "tpm2"],
     "Error: no loaded provider (tpm2) opens the private key handle:0x81000099: "),
    ("missing file", ["-prvk", "missing.pem", "--provider", "tpm2"],
     "Error: no loaded provider (tpm2) opens the private key missing.pem: "),
    ("public key only", ["-prvk", "PUB", "--provider", "tpm2"],
     "Error: no loaded provider (tpm2) opens the private key PUB: it holds a public key only\n"),
    ("empty provider name", ["-prvk", f"handle:{HANDLE}", "--provider", ""],
     "Error: --provider takes the name of an OpenSSL provider\n"),
    ("deterministic", ["-prvk", f"handle:{HANDLE}", "--provider", "tpm2", "-det"],
     "Error: --deterministic needs a key file: a provider key chooses its own nonce\n"),
]


@pytest.mark.parametrize("what, args, refusal", REFUSED, ids=[c[0] for c in REFUSED])
def test_bad_provider_or_key_name_is_refused_and_nothing_is_written(runner, tpm, tpm_keys, what, args, refusal):
    _, handle_pub = tpm_keys
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(500))
    out = runner.cwd / "signed.bin"
    args = [str(handle_pub) if a == "PUB" else a for a in args]
    refusal = refusal.replace("PUB", str(handle_pub))
    r = runner.signer("-bin", binary, "-pubk", handle_pub, *args, *HEADER_ARGS, "-o", out, env=tpm.env)
    assert r.rc == 1, r
    assert "\x1b[00;31m " + refusal in r.out, r
    assert not out.exists()
    assert sorted(p.name for p in runner.cwd.iterdir()) == ["fw.bin", "handle", "keys"]
    assert tpm.transient_handles() == []


def _file_named_like_the_handle(runner, tpm, folder):
    shutil.copy(folder / "privateKey00.pem", runner.cwd / f"handle:{HANDLE}")


def _password_pem_named_like_the_handle(runner, tpm, folder):
    # A key file of its own: it must not turn the run into a key-file run.
    assert runner.keygen("-abs", "pw-key", "-pwd", "abcd1234").rc == 0
    shutil.copy(runner.cwd / "pw-key" / "privateKey.pem", runner.cwd / f"handle:{HANDLE}")


def _fifo(runner, tpm, folder):
    os.mkfifo(runner.cwd / "key.fifo")


def _key_under_a_tpm_password(runner, tpm, folder):
    tpm.run("openssl", "genpkey", "-provider", "tpm2", "-provider", "default", "-algorithm", "EC",
            "-pkeyopt", "group:P-256", "-pkeyopt", "user-auth:secret", "-out", runner.cwd / "auth.pem")
    tpm.flush()


KEYS_REFUSED = [
    # (what, how the working folder is spoilt, the -prvk value, the exact start of the refusal)
    ("a file named like the handle", _file_named_like_the_handle, f"handle:{HANDLE}",
     f"Error: no loaded provider (tpm2) opens the private key handle:{HANDLE}: a file of that name is in the "
     f"working folder: give the file as ./handle:{HANDLE}, or move it away to name the provider's key\n"),
    ("a password PEM named like the handle", _password_pem_named_like_the_handle, f"handle:{HANDLE}",
     f"Error: no loaded provider (tpm2) opens the private key handle:{HANDLE}: a file of that name is in the "
     f"working folder: give the file as ./handle:{HANDLE}, or move it away to name the provider's key\n"),
    ("a FIFO", _fifo, "key.fifo",
     "Error: no loaded provider (tpm2) opens the private key key.fifo: it is not a regular file\n"),
    ("a TPM password", _key_under_a_tpm_password, "auth.pem",
     "Error: no loaded provider (tpm2) opens the private key auth.pem: the key is under a password (a TPM key's "
     "user password), and a provider key is taken without one: "),
    # Opened, then refused: the key loaded into the TPM must be given back.
    ("a key of none of the public keys", None, "keys/privateKey03.pem",
     "Error: the private key keys/privateKey03.pem matches none of the public keys"),
]


@pytest.mark.parametrize("what, spoil, key, refusal", KEYS_REFUSED, ids=[c[0] for c in KEYS_REFUSED])
def test_a_key_name_that_is_not_the_providers_key_is_refused(runner, tpm, tpm_keys, what, spoil, key, refusal):
    folder, handle_pub = tpm_keys
    if spoil:
        spoil(runner, tpm, folder)
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(500))
    out = runner.cwd / "signed.bin"
    r = runner.signer("-bin", binary, "-pubk", handle_pub, "-prvk", key, "--provider", "tpm2", *HEADER_ARGS,
                      "-o", out, env=tpm.env)
    assert r.rc == 1, r
    assert "\x1b[00;31m " + refusal in r.out, r
    assert not out.exists()
    assert tpm.transient_handles() == []
    if spoil is _fifo:  # the verifier does not wait on it either
        v = runner.verifier("-in", binary, "-pubk", "key.fifo", "--provider", "tpm2", env=tpm.env)
        assert v.rc == 2 and "opens the key key.fifo: it is not a regular file" in v.out, v


PROVIDER_FILE = "/usr/lib/x86_64-linux-gnu/ossl-modules/tpm2.so"


@pytest.mark.parametrize("program", ["key_generator", "image_verifier"])
def test_a_provider_named_by_its_file_is_refused(runner, tpm, tpm_keys, program):
    # Loaded by its path, the provider answers to another name than its
    # keys' properties: it would open keys it cannot sign with, and a key
    # made there could come from the default provider instead.
    _, handle_pub = tpm_keys
    if program == "key_generator":
        r = runner.keygen("--provider", PROVIDER_FILE, "-abs", runner.cwd / "made", "-y", env=tpm.env)
        assert not (runner.cwd / "made").exists()
    else:
        r = runner.verifier("-in", handle_pub, "-pubk", f"handle:{HANDLE}", "--provider", PROVIDER_FILE, env=tpm.env)
    assert r.rc == (1 if program == "key_generator" else 2), r
    assert (f"Error: cannot load the OpenSSL provider {PROVIDER_FILE}: name the provider (tpm2), not its file: "
            "loaded by its path, it opens keys but cannot sign with them; set OPENSSL_MODULES to its folder "
            "instead\n") in r.out, r
    assert tpm.transient_handles() == []


def test_image_signer_refuses_a_provider_named_by_its_file_at_once(runner, tpm, tpm_keys):
    _, handle_pub = tpm_keys
    module = PROVIDER_FILE
    (runner.cwd / "fw.bin").write_bytes(payload(500))
    # No terminal, no -s: a question asked first would end the run otherwise.
    r = runner.signer("-bin", "fw.bin", "-pubk", handle_pub, "-prvk", f"handle:{HANDLE}", "--provider", module,
                      *HEADER_ARGS, "-o", runner.cwd / "new" / "signed.bin", env=tpm.env, input="")
    assert r.rc == 1, r
    assert r.out.endswith(errors(f"Error: --provider names a provider (tpm2), not its file {module}: loaded by its "
                                 "path, it opens keys but cannot sign with them; set OPENSSL_MODULES to its folder "
                                 "instead\n")), r
    assert not (runner.cwd / "new").exists()
    assert tpm.transient_handles() == []


def test_provider_key_takes_no_password(runner, tpm, tpm_keys):
    _, handle_pub = tpm_keys
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(500))
    r = runner.signer("-bin", binary, "-pubk", handle_pub, "-prvk", f"handle:{HANDLE}", "--provider", "tpm2",
                      "-pwd", "abcd", *HEADER_ARGS, "-o", runner.cwd / "signed.bin", env=tpm.env)
    assert r.rc == 1, r
    assert "Password input is not useful for a provider key: its provider protects it\n" in r.out
    assert not (runner.cwd / "signed.bin").exists()


@pytest.mark.parametrize("args, refusal", [
    (["-ecc", "2"], "Error: --provider tpm2 makes P-256 keys only: the TPM has no brainpool curve (-ecc 2)\n"),
    (["-pwd", "abcdef"], "Error: -pwd is not used with --provider tpm2: the provider's own wrapping protects the "
                         "private key, no password does\n"),
    (["-pe", "aes128"], "Error: -pe is not used with --provider tpm2: the provider's own wrapping protects the "
                        "private key\n"),
    (["-m", "/usr/lib/softhsm/libsofthsm2.so"],
     "Error: --provider and -m each make the keys somewhere of their own: give one of them\n"),
], ids=["brainpool", "password", "cipher", "token"])
def test_key_generator_refuses_what_a_tpm_key_cannot_have(runner, tpm, args, refusal):
    r = runner.keygen("--provider", "tpm2", *args, "-abs", runner.cwd / "keys", "-y", env=tpm.env)
    assert r.rc == 1, r
    assert "\x1b[00;31m " + refusal in r.out
    assert not (runner.cwd / "keys").exists() or list((runner.cwd / "keys").iterdir()) == []


def test_tss2_key_of_another_tpm_is_refused(runner, tpm, tmp_path):
    other = SimTpm(tmp_path / "other-tpm").start()
    try:
        r = runner.keygen("--provider", "tpm2", "-abs", runner.cwd / "keys", "-y", env=other.env)
        assert r.rc == 0, r
    finally:
        other.stop()
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(500))
    key = runner.cwd / "keys/privateKey.pem"
    r = runner.signer("-bin", binary, "-pubk", runner.cwd / "keys/publicKey.pem", "-prvk", key,
                      "--provider", "tpm2", *HEADER_ARGS, "-o", runner.cwd / "signed.bin", env=tpm.env)
    assert r.rc == 1, r
    assert (f"\x1b[00;31m Error: no loaded provider (tpm2) opens the private key {key}: the TPM cannot load this "
            "TSS2 key (was it made in another TPM?): ") in r.out, r
    assert not (runner.cwd / "signed.bin").exists()
    assert tpm.transient_handles() == []


@pytest.mark.parametrize("args, refusal", [
    (["--provider", "nosuch", "-pubk", f"handle:{HANDLE}"], "Error: cannot load the OpenSSL provider nosuch: "),
    (["--provider", "tpm2", "-pubk", "handle:0x81000099"],
     "Error: no loaded provider (tpm2) opens the key handle:0x81000099: "),
], ids=["unknown-provider", "no-such-handle"])
def test_verifier_refuses_an_anchor_no_provider_opens(runner, tpm, tpm_keys, args, refusal):
    folder, _ = tpm_keys
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(500))
    out = runner.cwd / "signed.bin"
    r = runner.signer("-bin", binary, "-pubk", folder / "publicKey00.pem", "-prvk", folder / "privateKey00.pem",
                      "--provider", "tpm2", *HEADER_ARGS, "-o", out, env=tpm.env)
    assert r.rc == 0, r
    v = runner.verifier("-in", out, *args, env=tpm.env)
    assert v.rc == 2, v  # an anchor that cannot be used, not an image that fails
    assert "\x1b[00;31m " + refusal in v.out, v
    assert tpm.transient_handles() == []


@pytest.fixture
def unreachable_tpm_env():
    """A TCTI that points at a loopback port held bound but not listening:
    every connection to it is refused at once."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        yield {"TPM2OPENSSL_TCTI": f"swtpm:host=127.0.0.1,port={port}",
               "TPM2TOOLS_TCTI": f"swtpm:host=127.0.0.1,port={port}"}


UNREACHABLE = ("Error: cannot load the OpenSSL provider tpm2: no TPM reachable: set TPM2OPENSSL_TCTI, for a "
               "simulator swtpm:host=127.0.0.1,port=N (")


@pytest.mark.parametrize("program", ["key_generator", "image_signer", "image_verifier"])
def test_an_unreachable_tpm_is_said_before_any_question(runner, unreachable_tpm_env, program):
    runner.cwd.joinpath("fw.bin").write_bytes(payload(500))
    pub = runner.cwd / "pub.pem"
    prv = runner.cwd / "prv.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-out", prv], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["openssl", "pkey", "-in", prv, "-pubout", "-out", pub], check=True)
    new = runner.cwd / "new"
    args = {
        "key_generator": ["--provider", "tpm2", "-pubk", new / "p.pem", "-prvk", new / "k.pem", "-hash", new / "h.bin"],
        # Without -s or -y the missing output folder would be a question.
        "image_signer": ["-bin", "fw.bin", "-pubk", pub, "-prvk", f"handle:{HANDLE}", "--provider", "tpm2",
                         "-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1", "-o", new / "s.bin"],
        "image_verifier": ["-in", "fw.bin", "-pubk", f"handle:{HANDLE}", "--provider", "tpm2"],
    }[program]
    # An answer is there to be read: a question asked first would create the folder.
    r = runner.run(program, *args, input=b"y\n", env=unreachable_tpm_env)
    # image_verifier: a provider it cannot use is a command line it cannot use.
    assert r.rc == (2 if program == "image_verifier" else 1), r
    assert "\x1b[00;31m " + UNREACHABLE in r.out, r
    assert "(y/n)" not in r.out
    assert not new.exists()
