"""image_signer's guards around a run: an output that would replace one of
the run's own inputs is refused before anything is written, and key material
given for an image that ends up unsigned is named in a warning."""
import os
import shutil

import pytest

from conftest import openssl
from signer_util import errors, openssl_verifies, payload
from token_util import SOFTHSM_MODULE, Token

PW = "pw1234"
SET_PW = [f"pw{i}-set" for i in range(8)]
HEADER = ["-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1"]


@pytest.fixture
def kx(runner):
    """One key pair in kx/ and a set of eight in k8/, by key_generator, and fw.bin."""
    assert runner.keygen("-pwd", PW, "-abs", "kx").rc == 0
    assert runner.keygen("-abs", "k8", "-pwd", *SET_PW, "-n", "8").rc == 0
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    (runner.cwd / "oem.bin").write_bytes(bytes(range(16)))
    return runner.cwd


def files(root):
    return {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}


V1 = ["-bin", "fw.bin", "-pubk", "kx/publicKey.pem", "-prvk", "kx/privateKey.pem", "-pwd", PW, *HEADER]
V2 = ["-bin", "fw.bin", "-pubk", *[f"k8/publicKey0{i}.pem" for i in range(8)], "-prvk", "k8/privateKey03.pem",
      "-pwd", SET_PW[3], *HEADER, "-of", "1"]


def link(cwd):
    os.symlink("kx", cwd / "alias")


def hard_link(cwd):
    os.link(cwd / "kx" / "privateKey.pem", cwd / "second.pem")


def module_copy(cwd):
    shutil.copy(SOFTHSM_MODULE, cwd / "mod.so")


def pin_file(cwd):
    (cwd / "p.pin").write_text("1234\n")
    os.chmod(cwd / "p.pin", 0o600)


TOKEN = ["-bin", "fw.bin", "-ki", "1", "-pwd", "1234", *HEADER]
URI = ["-bin", "fw.bin", "-pubk", "kx/publicKey.pem", *HEADER, "-prvk"]
SC = ["-bin", "fw.bin", "-pubk", "kx/publicKey.pem", "-sc", "true", *HEADER]
PREPARE = ["-bin", "fw.bin", "-pubk", "kx/publicKey.pem", "-dgst", "fw.dgst", *HEADER]

# (case, arguments, what is named as the victim, preparation)
CASES = [
    ("the private key", V1 + ["-o", "kx/privateKey.pem", "-s"], "private key file", "kx/privateKey.pem", None),
    ("the public key", V1 + ["-o", "kx/publicKey.pem", "-s"], "public key file", "kx/publicKey.pem", None),
    ("a key through a folder link", V1 + ["-o", "alias/privateKey.pem", "-s"], "private key file",
     "kx/privateKey.pem", link),
    ("a hard link of the key", V1 + ["-o", "second.pem", "-s"], "private key file", "kx/privateKey.pem", hard_link),
    ("one of eight public keys", V2 + ["-o", "k8/../k8/publicKey06.pem"], "public key file",
     "k8/publicKey06.pem", None),
    ("the secret under the derived name", V1 + ["-enck", "fw_Signed.bin", "-s"], "encryption key file",
     "fw_Signed.bin", lambda cwd: (cwd / "fw_Signed.bin").write_bytes(bytes(range(16)))),
    ("the module", ["-m", "mod.so", *TOKEN, "-o", "./mod.so", "-s"], "PKCS#11 module", "mod.so", module_copy),
    ("a module not there yet", ["-m", "gone.so", *TOKEN, "-o", "kx/../gone.so", "-s"], "PKCS#11 module",
     "gone.so", None),
    ("the PIN file a key name names", URI + ["pkcs11:object=k?module-path=mod.so&pin-source=file:p.pin",
                                             "-o", "./p.pin", "-s"], "PIN file", "p.pin", pin_file),
    ("the module a key name names", URI + ["pkcs11:object=k?module-path=mod.so", "-pwd", "1234",
                                         "-o", "kx/../mod.so", "-s"], "PKCS#11 module", "mod.so", module_copy),
    ("the public key of a signing-command run", SC + ["-o", "kx/publicKey.pem", "-s"], "public key file",
     "kx/publicKey.pem", None),
    ("the public key of a prepare run", PREPARE + ["-o", "kx/publicKey.pem", "-s"], "public key file",
     "kx/publicKey.pem", None),
    ("the signature file of a completion", ["-bin", "fw.bin", "-sig", "fw.sig", "-o", "fw.sig", "-s"],
     "signature file", "fw.sig", lambda cwd: (cwd / "fw.sig").write_bytes(bytes(64))),
]


@pytest.mark.parametrize("args,what,victim,prepare", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_an_output_over_an_input_is_refused_before_anything_is_written(runner, kx, args, what, victim, prepare):
    if prepare:
        prepare(kx)
    before = files(kx)
    r = runner.signer(*args)
    output = args[args.index("-o") + 1] if "-o" in args else "fw_Signed.bin"
    assert r.rc == 1, r
    assert r.out.endswith(errors(f"Error: the output image {output} would replace the {what} {victim}: "
                                 "choose another output path\n")), r
    assert files(kx) == before
    assert not any(name.startswith(".") for name in os.listdir(kx))   # no staged file either
    if victim == "kx/privateKey.pem":
        openssl("pkey", "-in", kx / victim, "-passin", f"pass:{PW}", "-noout")


def test_a_typed_output_over_the_private_key_is_refused(runner, kx):
    answers = ["fw.bin", "1", "kx/publicKey.pem", "kx/privateKey.pem", PW, PW, "1", "1", "0x100", "0x100", "0",
               "kx/privateKey.pem"]
    before = files(kx)
    r = runner.signer(input="".join(a + "\n" for a in answers))
    assert r.rc == 1, r
    assert r.out.endswith(errors("Error: the output image kx/privateKey.pem would replace the private key file "
                                 "kx/privateKey.pem: choose another output path\n")), r
    assert files(kx) == before
    openssl("pkey", "-in", kx / "kx" / "privateKey.pem", "-passin", f"pass:{PW}", "-noout")


def test_signing_in_place_stays_allowed(runner, kx):
    r = runner.signer(*V1, "-o", "fw.bin", "-s")
    assert r.rc == 0, r
    image = (kx / "fw.bin").read_bytes()
    assert image[:4] == b"VELK" and image[256:] == payload(1000)
    assert openssl_verifies(kx / "kx" / "publicKey.pem", image, runner.cwd.parent)


# Warnings ---------------------------------------------------------------------

def signer_with_token(runner, tmp_path, *args):
    """A run with a fresh SoftHSM2 token in reach when it names a module."""
    env = Token(tmp_path / "token", pin="1234").env if "-m" in args else None
    return runner.signer(*args, env=env)


UNSIGNED = [
    ("header v1 with -of 1", V1 + ["-of", "1"], "-prvk, -pwd",
     "-of 1 makes a header version 1 image unsigned, any other -of value (or none) signs it"),
    ("header v2 with -of 0", V2[:-2] + ["-of", "0"], "-prvk, -pwd",
     "a header version 2 image is signed with -of 1 (-of 3 also encrypts an FSBL)"),
    ("header v2 with -of 0x80000000", V2[:-2] + ["-of", "0x80000000"], "-prvk, -pwd",
     "a header version 2 image is signed with -of 1 (-of 3 also encrypts an FSBL)"),
    ("a password alone", ["-bin", "fw.bin", "-pwd", PW, *HEADER, "-of", "1"], "-pwd",
     "-of 1 makes a header version 1 image unsigned, any other -of value (or none) signs it"),
    ("a token", ["-bin", "fw.bin", "-m", SOFTHSM_MODULE, "-ki", "1", "-pwd", "1234", *HEADER, "-of", "1"],
     "-pwd, -m, -ki",
     "-of 1 makes a header version 1 image unsigned, any other -of value (or none) signs it"),
]


def without_key_material(args):
    """The arguments without -prvk, -pwd, -m, -ki and their values."""
    out, skipping = [], False
    for a in args:
        if a.startswith("-"):
            skipping = a in ("-prvk", "-pwd", "-m", "-ki")
        if not skipping:
            out.append(a)
    return out


@pytest.mark.parametrize("args,given,how", [c[1:] for c in UNSIGNED], ids=[c[0] for c in UNSIGNED])
def test_unused_key_material_is_named_on_standard_error(runner, kx, tmp_path, args, given, how):
    warned = signer_with_token(runner, tmp_path, *args, "-o", "warned.bin", "-s")
    assert warned.rc == 0, warned
    assert warned.err == (f"Warning: the image is written unsigned, so the key material given ({given}) is not "
                          f"used; {how}\n")
    assert "Warning" not in warned.out
    image = (kx / "warned.bin").read_bytes()
    assert image[:4] == b"VELK" and image[4:68] == bytes(64)
    if "-of" in args and args[args.index("-of") + 1] == "1":
        # Header v1 runs without the key material: same image, same output but for the name.
        quiet = runner.signer(*without_key_material(args), "-o", "quiet.bin", "-s")
        assert (quiet.rc, quiet.err) == (0, ""), quiet
        assert (kx / "quiet.bin").read_bytes() == image
        if "-m" not in args:   # a token run also prints the token's details
            assert warned.raw.replace(b"warned.bin", b"quiet.bin") == quiet.raw


@pytest.mark.parametrize("args", [V1, V2, V2[:-2] + ["-of", "3", "-encdc", "0x1", "-enck", "oem.bin"]],
                         ids=["v1 signed", "v2 signed", "v2 encrypted"])
def test_a_signed_image_gets_no_warning(runner, kx, args):
    r = runner.signer(*args, "-o", "signed.bin", "-s")
    assert (r.rc, r.err) == (0, ""), r
    assert (kx / "signed.bin").read_bytes()[4:68] != bytes(64)


@pytest.mark.parametrize("digest,victim,what", [
    ("kx/publicKey.pem", "kx/publicKey.pem", "public key file"),
    ("fw.bin", "fw.bin", "input binary"),
    ("./fw_Prepared.bin", "fw_Prepared.bin", "output image"),
], ids=["a public key", "the input binary", "the prepared image"])
def test_a_digest_file_over_an_input_or_the_image_is_refused(runner, kx, digest, victim, what):
    args = ["-bin", "fw.bin", "-pubk", "kx/publicKey.pem", "-dgst", digest, *HEADER, "-s"]
    if what == "output image":
        (kx / "fw_Prepared.bin").write_bytes(b"earlier")
    before = files(kx)
    r = runner.signer(*args)
    assert r.rc == 1, r
    assert r.out.endswith(errors(f"Error: the digest file {digest} would replace the {what} {victim}: "
                                 "choose another digest path\n")), r
    assert files(kx) == before
