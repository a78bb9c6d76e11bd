"""Refusals of the signing run itself, after the command line was accepted:
each ends with its message (and the help where it is due), exit status 1 and
no new file."""
import struct

import pytest

from conftest import openssl
from signer_util import HELP, PASSWORD, errors, keysets, payload  # noqa: F401


def crafted_header(version, total):
    """A file that begins with the magic and has the given header version field."""
    data = bytearray(total)
    data[0:4] = b"VELK"
    struct.pack_into("<I", data, 0x48, version)
    return bytes(data)


@pytest.fixture
def ns(runner, keysets, tmp_path):
    ks = keysets["prime256v1"]
    cwd = runner.cwd
    (cwd / "fw.bin").write_bytes(payload(1000))
    (cwd / "short.bin").write_bytes(b"VELK" + bytes(100))
    (cwd / "v1.bin").write_bytes(crafted_header(0x00010000, 700))
    (cwd / "v3.bin").write_bytes(crafted_header(0x00030000, 700))
    (cwd / "empty.so").write_bytes(b"")
    (cwd / "libtoken.SO").write_bytes(b"\x7fELF")
    (cwd / "dir.so").mkdir()
    (cwd / "oem.bin").write_bytes(bytes(range(16)))
    # An FSBL-encrypted image: its payload is ciphertext.
    made = runner.signer("-bin", "fw.bin", "-pubk", *[str(k.pub) for k in ks], "-prvk", str(ks[0].prv),
                         "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "2", "-of", "3",
                         "-encdc", "0x12345678", "-enck", "oem.bin", "-o", "enc.bin", "-s")
    assert made.rc == 0, made
    p384 = tmp_path / "p384.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", tmp_path / "p384k.pem")
    openssl("pkey", "-in", tmp_path / "p384k.pem", "-pubout", "-out", p384)
    return dict(pubs=[str(k.pub) for k in ks], prvs=[str(k.prv) for k in ks], p384=str(p384))


def keyfile(n, pubs=None, prv=1, extra=(), drop=()):
    """A key-file command line with keys 0..n-1 (or the given paths) and private key prv."""
    def build(ns):
        opts = {"-bin": ["fw.bin"], "-pubk": pubs(ns) if pubs else ns["pubs"][:n], "-prvk": [ns["prvs"][prv]],
                "-pwd": [PASSWORD], "-t": ["fsbl"], "-la": ["0x100"], "-ep": ["0x104"], "-iv": ["2"]}
        args = []
        for name, values in opts.items():
            if name not in drop:
                args += [name, *values]
        return args + list(extra)
    return build


def token(indexes, extra=()):
    def build(ns):
        return ["-bin", "fw.bin", "-m", "empty.so", "-ki", *map(str, indexes), "-pwd", "1234", "-t", "ssbl",
                "-la", "1", "-ep", "2", "-iv", "3", *extra]
    return build


def with_module(module):
    return lambda ns: ["-bin", "fw.bin", "-m", module, "-ki", "1", "-pwd", "1234", "-t", "ssbl", "-la", "1",
                       "-ep", "2", "-iv", "3"]


EIGHT = list(range(1, 9))

CASES = [
    # (id, command line builder, expected end of the output)
    ("no key matches", keyfile(1, prv=1, pubs=lambda ns: ns["pubs"][:1]),
     errors("Error: Private key does not match any public key !\n")),
    ("wrong password", keyfile(1, prv=0, extra=["-pwd", "wrong-pass"], drop=["-pwd"]),
     lambda ns: errors("Error: reading encrypted private key file fails\n", "Error: reading private key file fails\n",
                       f"Error: cannot decrypt the private key {ns['prvs'][0]}: wrong password or not an encrypted "
                       "PEM private key\n")),
    ("no image version", keyfile(1, prv=0, drop=["-iv"]), errors("Image version input value is mandatory\n")),
    ("public key on the other curve", keyfile(1, prv=0, extra=["-a", "2"]),
     errors("Error: public key is on curve prime256v1, but the selected curve is brainpoolP256t1\n")),
    ("public key on P-384", keyfile(1, prv=0, pubs=lambda ns: [ns["p384"]]),
     errors("Error: public key is not a 256-bit named-curve EC key\n")),
    ("two keys in header version 1", keyfile(2, prv=0, extra=["-hv", "1"]),
     errors("Error: invalid -pubk command, for header version 1\nTry to use only 1 key .\n") + HELP),
    ("seven keys", keyfile(7, prv=0, extra=["-of", "1"]),
     errors("Authentication keys number error: 8 public keys should be inserted for header v2 ! \n")),
    ("encryption without authentication", keyfile(8, prv=0, extra=["-of", "2"]),
     errors("Authentication is mondatory for FSBL encryption \n")),
    ("encryption without derivation constant", keyfile(8, prv=0, extra=["-of", "3", "-enck", "oem.bin"]),
     errors("Derivation constant option {--enc-dc or -encdc} is mandatory for Encryption\n") + HELP),
    ("encryption without secret", keyfile(8, prv=0, extra=["-of", "3", "-encdc", "7"]),
     errors("Encryption key option {--enc-key or -enck} is mandatory for Encryption\n") + HELP),
    ("unsigned input with a header", lambda ns: ["-bin", "v1.bin", "-of", "1"],
     errors("Binary already contains header\n\n")),
    ("re-signing a truncated image", keyfile(1, prv=0, extra=["-bin", "short.bin"], drop=["-bin"]),
     errors("Error: input image short.bin is too short for header version 1: it has 104 bytes, "
            "the header alone needs 256\n")),
    ("re-signing version 1 as version 2", keyfile(8, prv=0, extra=["-bin", "v1.bin", "-of", "1"], drop=["-bin"]),
     errors("Error: input image v1.bin has header version field 0x00010000, but this run makes header "
            "version 2 images (0x00020000)\n")),
    ("re-signing an unknown version", keyfile(1, prv=0, extra=["-bin", "v3.bin"], drop=["-bin"]),
     errors("Error: input image v3.bin has header version field 0x00030000, but this run makes header "
            "version 1 images (0x00010000)\n")),
    # Whatever the options: encrypted twice with -of 3, stripped of its
    # encryption header without it.
    ("re-signing an FSBL-encrypted image",
     keyfile(8, prv=0, extra=["-bin", "enc.bin", "-of", "3", "-encdc", "0x12345678", "-enck", "oem.bin"],
             drop=["-bin"]),
     errors("Error: input image enc.bin carries an FSBL encryption header: its payload is ciphertext and cannot "
            "be signed again. Sign the plain binary instead\n")),
    ("re-signing an FSBL-encrypted image without -of 3", keyfile(8, prv=0, extra=["-bin", "enc.bin", "-of", "1"],
                                                                drop=["-bin"]),
     errors("Error: input image enc.bin carries an FSBL encryption header: its payload is ciphertext and cannot "
            "be signed again. Sign the plain binary instead\n")),
    ("token v2 without active key", token(EIGHT, ["-of", "1"]), errors("Error: Missing active key option for header v2 ! \n")),
    ("token v2 active key out of range", token(EIGHT, ["-aki", "8", "-of", "1"]),
     errors("Error: Active key index value is out of range ! \n")),
    ("token v1 active key out of range", token([5], ["-aki", "1"]),
     errors("Error: Active key index value is out of range ! \n")),
    ("module missing", with_module("nothere.so"),
     errors("Error: PKCS#11 module does not exist: ", "nothere.so") + HELP),
    ("module extension", with_module("libtoken.SO"),
     errors("Error: module library is not recognized extension\n") + HELP),
    ("module empty", with_module("empty.so"), errors("Error: module library is empty\n") + HELP),
    ("module is a folder", with_module("dir.so"), errors("Error opening module library file\n") + HELP),
]


@pytest.mark.parametrize("build,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_run_refusals(runner, ns, build, expected):
    before = sorted(p.name for p in runner.cwd.iterdir())
    r = runner.signer(*build(ns), "-s")
    assert r.rc == 1, r
    assert r.out.endswith(expected(ns) if callable(expected) else expected), r
    assert sorted(p.name for p in runner.cwd.iterdir()) == before
