"""Helpers of the image_signer end-to-end tests.

Keys come from the openssl command line; images are taken apart with struct
and checked with hashlib and the openssl command line, never with the
program's own code.
"""
import os
import struct
import subprocess
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import msg, openssl, public_xy_from_pem, sha256, table_entry

PASSWORD = "s3cret-pass"
CURVES = {"prime256v1": ("P-256", 1), "brainpoolP256t1": ("brainpoolP256t1", 2)}

MAGIC = b"VELK"
V1_HEADER = 256
V2_HEADER = 512


def _rule():
    return "    \x1b[01m  " + "-" * 67 + "\n"


BANNER = (msg("title", _rule())
          + msg("title", " " * 22 + "Velkor Signing Tool v2.10.0" + " " * 21 + "\n")
          + msg("title", _rule() + "\n"))

_HELP = [
    ("success", "\n"),
    ("success", "Available commands:\n\n"),
    ("info", "--help      -h   -?       : Show help\n"),
    ("info", "--version        -v       : Display this program version\n\n"),
    ("info", "--binary-image   -bin     : Input binary image file path\n"
             "                             Syntax: -bin <File_Path>\n"),
    ("info", "--input          -in      : Input image file path\n"
             "                                    Syntax: -in <File_Path>\n"),
    ("info", "--public-key     -pubk    : Public keys file paths\n"
             "                             Syntax: -pubk <File_Path{1..8}>\n"),
    ("info", "                             Note for header v1: use just one key path \n"),
    ("info", "                             Note for header v2: use 8 keys paths \n"),
    ("info", "--private-key    -prvk    : Private key file path\n"
             "                             Syntax: -prvk <File_Path>\n"),
    ("info", "--password       -pwd     : Password of the private key\n"
             "                             Syntax: -pwd <Password>\n\n"),
    ("info", "--image-version  -iv      : Image version\n"
             "                             Syntax: -iv <Version>\n"),
    ("info", "                             Note : 1 is the default version value\n"),
    ("info", "--load-address   -la      : Load address of image\n"
             "                             Syntax: -la <Load_Address>\n"),
    ("info", "--entry-point    -ep      : Image entry point\n"
             "                             Syntax: -ep <Entry_Point>\n"),
    ("info", "--option-flags   -of      : Option flags of image\n"
             "                             Syntax: -of <Option_Flags>\n"),
    ("info", "--algorithm      -a       : 1. (P-256 NIST) 2. (Brainpool 256)\n"
             "                             Syntax: -a <2>\n"
             "                             Note : 1- P256NIST is the default algo\n"),
    ("info", "--type           -t       : Binary Type  \n"
             "                             Syntax: -t <type>\n"
             "                             Possible values : ssbl fsbl teeh teed teex copro\n\n"),
    ("info", "--enc-dc         -encdc   : Encryption derivation constant for FSBL encryption [header v2] \n"
             "                             Syntax: -encdc <Deriv_Val>\n"),
    ("info", "--enc-key        -enck    : OEM secret file for FSBL encryption [header v2] \n"
             "                             Syntax: -enck <Key_Path>\n"),
    ("info", "--output         -o       : Output file path\n"
             "                             Syntax: -o <Output_File_Path>\n"),
    ("info", "--silent         -s       : Silent mode, no prompt messages\n"
             "                          \n"),
    ("info", "--dump-header    -dump    : Parse and dump image header\n"
             "                             Syntax: -dump <File_Path>\n"),
    ("success", "Additional PKCS#11 commands:\n\n"),
    ("info", "--module          -m      : Specify a PKCS#11 module/Library path to load (dll, so, dylib)\n"
             "                             Syntax: -m <File_Path>\n"),
    ("info", "--key-index       -ki     : List of used keys indexes in hex format.\n"),
    ("info", "                            Use 1 index for Header v1 and 8 indexes for header v2\n"
             "                             Syntax: -ki <value>\n"),
    ("info", "--slot-index      -si     : Specify the index of the slot to use (default 0)\n"
             "                             Syntax: -si <value>\n"),
    ("info", "--active-keyIndex -aki    : Specify th actual active key index (default 0)\n"
             "                             Syntax: -aki <value>\n"),
    # Options added later, after the lines above.
    ("success", "Further commands:\n\n"),
    ("info", "--header-version  -hv     : Header version of the image: 1 or 2\n"
             "                             (default: 2 with 8 public keys or key indexes, else 1)\n"
             "                             Syntax: -hv <1|2>\n"),
    ("info", "-type                     : Same as --type, -t\n"),
    ("info", "--yes             -y      : Answer yes to every question: create a missing output folder,\n"
             "                             replace an existing output file\n"),
    ("info", "--sign-command    -sc     : Sign through a command: it reads the 32-byte digest on standard\n"
             "                             input and prints the signature (no -prvk, -pwd, -m, -ki)\n"
             "                             Syntax: -sc '<Command_Line>'\n"),
    ("info", "--sign-timeout    -st     : Seconds the signing command may take (default 300, 0: no limit)\n"
             "                             Syntax: -st <Seconds>\n"),
    ("info", "--digest-out      -dgst   : Prepare the image for signing elsewhere and write its digest\n"
             "                             Syntax: -dgst <File_Path>\n"),
    ("info", "--signature       -sig    : Complete the prepared image of -bin with this signature\n"
             "                             Syntax: -sig <File_Path>\n"),
    ("info", "--json                    : Print one JSON object on standard output, the text on standard error;\n"
             "                             a question is refused unless -s or -y answers it\n"),
    ("info", "--deterministic   -det    : Reproducible image: RFC 6979 signature nonce and derived padding\n"
             "                             bytes, so the same inputs give the same bytes (key files only)\n"),
    ("info", "--provider                : Load an OpenSSL provider (repeatable; default is always loaded):\n"
             "                             -prvk then names a key its store opens (handle:0x81000001, a TSS2 PEM)\n"
             "                             Syntax: --provider <Name>\n"),
    ("info", "--policy                  : Policy file (TOML) of what may be flashed: an image it refuses is not\n"
             "                             written\n"
             "                             Syntax: --policy <policy.toml>\n"),
    ("info", "--log                     : Record the image in a signing log (made by signing_log init) and\n"
             "                             write its proof bundle beside it as <output>.logproof\n"
             "                             Syntax: --log <Log_Folder>\n"),
    ("info", "--log-key                 : The signing log's private key, if not <Log_Folder>/log.key\n"
             "                             Syntax: --log-key <File_Path>\n"),
    ("info", "--password-file           : Password (or PIN) of -pwd from a file holding it on one line, your own\n"
             "                             and closed to the group and others (chmod 600)\n"
             "                             Syntax: --password-file <File_Path>\n"),
    ("info", "--password-env            : Password (or PIN) of -pwd from an environment variable\n"
             "                             Syntax: --password-env <Name>\n"),
]
assert len(_HELP) == 45
HELP = "".join(msg(kind, text) for kind, text in _HELP)


def errors(*texts):
    return "".join(msg("error", t) for t in texts)


# Keys ---------------------------------------------------------------------

def make_key(folder, name, curve, password=PASSWORD):
    """An encrypted PKCS#8 private key PEM and its public key PEM."""
    plain = folder / f"{name}_plain.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{CURVES[curve][0]}",
            "-pkeyopt", "ec_param_enc:named_curve", "-out", plain)
    prv = folder / f"{name}_prv.pem"
    pub = folder / f"{name}_pub.pem"
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{password}", "-in", plain, "-out", prv)
    openssl("pkey", "-in", plain, "-pubout", "-out", pub)
    plain.unlink()
    return SimpleNamespace(prv=prv, pub=pub, xy=public_xy_from_pem(pub), curve=curve)


@pytest.fixture(scope="session")
def keysets(tmp_path_factory):
    """Eight key pairs on each curve; the files are read-only for every test."""
    root = tmp_path_factory.mktemp("keys")
    sets = {}
    for curve in CURVES:
        folder = root / curve
        folder.mkdir()
        sets[curve] = [make_key(folder, f"k{i}", curve) for i in range(8)]
    return sets


# Images -------------------------------------------------------------------

def le32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def byte_sum(data):
    return sum(data) & 0xFFFFFFFF


def der_signature(rs):
    """ECDSA-Sig-Value DER of a 64-byte r || s signature."""
    assert len(rs) == 64

    def integer(b):
        b = b.lstrip(b"\0") or b"\0"
        if b[0] & 0x80:
            b = b"\0" + b
        return bytes([0x02, len(b)]) + b

    body = integer(rs[:32]) + integer(rs[32:])
    return bytes([0x30, len(body)]) + body


def openssl_verifies(pub_pem, image, tmp):
    """Whether openssl accepts the image's signature over bytes 0x48..end."""
    tmp = Path(tmp)
    region = tmp / "region.bin"
    sig = tmp / "sig.der"
    region.write_bytes(image[0x48:])
    sig.write_bytes(der_signature(image[4:68]))
    proc = openssl("dgst", "-sha256", "-verify", pub_pem, "-signature", sig, region, check=False)
    return proc.returncode == 0 and b"Verified OK" in proc.stdout


def fsbl_key(secret16, derivation_constant):
    """The FSBL payload key: AES-CMAC over the derivation input, by openssl."""
    data = (struct.pack(">I", 1) + b"FSBL ENCRYPTION KEY" + b"\0"
            + struct.pack("<I", derivation_constant) + struct.pack(">I", 128))
    assert len(data) == 32
    proc = openssl("mac", "-cipher", "AES-128-CBC", "-macopt", f"hexkey:{secret16.hex()}", "CMAC", input=data)
    return bytes.fromhex(proc.stdout.decode().strip())


def aes_cbc_decrypt(key, iv, data):
    return openssl("enc", "-d", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex(), "-nopad", input=data).stdout


def hash_table(algorithm, xys):
    return [table_entry(algorithm, xy) for xy in xys]


def payload(n, seed=7):
    """Deterministic bytes whose sum is not trivially small."""
    return bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(n))


def run_as_nobody(cmd, cwd, env):
    """Runs cmd as uid/gid 65534 (the tests run as root)."""
    full = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *map(str, cmd)]
    return subprocess.run(full, cwd=str(cwd), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


@pytest.fixture
def job(runner, tmp_path):
    """Input binary, FSBL secret and a private temporary folder, so that a
    test sees every file the program leaves behind."""
    (runner.cwd / "fw.bin").write_bytes(payload(3001))
    (runner.cwd / "oem.bin").write_bytes(bytes(range(16)))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    runner.env["TMPDIR"] = str(tmp)
    return tmp
