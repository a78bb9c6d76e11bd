"""A real SoftHSM2 token per test, and independent readers of what it holds.

Each Token lives in its own folder (its own softhsm2.conf and token
directory), so tests never share a token. Keys are generated with OpenSC's
pkcs11-tool (P-256) or with PyKCS11 through tests/token/provision.py; public
keys are read back with pkcs11-tool and checked with the openssl command line.
A missing tool is a failure, never a skip.
"""
import json
import os
import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import openssl

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
SPY_MODULE = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so"
PYTHON = "/usr/bin/python3"
TOKEN_SCRIPTS = Path(__file__).resolve().parents[1] / "token"

USER_PIN = "4321-user"
SO_PIN = "8765-officer"
TOKEN_LABEL = "fst signing token"

PAYLOAD = bytes((i * 37 + 11) & 0xFF for i in range(1000))

# ECDSA algorithm codes of the images and the curve each selects.
ALGORITHM = {"prime256v1": 1, "brainpoolP256t1": 2}


def require_tools():
    for path in (SOFTHSM_MODULE, SPY_MODULE):
        if not os.path.exists(path):
            pytest.fail(f"{path} is missing: install softhsm2 and opensc")
    for tool in ("softhsm2-util", "pkcs11-tool", "openssl"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing: install softhsm2, opensc and openssl")


class Token:
    def __init__(self, root, label=TOKEN_LABEL, pin=USER_PIN):
        require_tools()
        self.root = Path(root)
        self.pin = pin
        self.label = label
        tokendir = self.root / "tokens"
        tokendir.mkdir(parents=True)
        conf = self.root / "softhsm2.conf"
        conf.write_text(f"directories.tokendir = {tokendir.resolve()}\n"
                        "objectstore.backend = file\n"
                        "log.level = ERROR\n")
        self.env = {"SOFTHSM2_CONF": str(conf.resolve())}
        self.run("softhsm2-util", "--init-token", "--free", "--label", label,
                 "--pin", pin, "--so-pin", SO_PIN)

    def run(self, *cmd, check=True):
        env = dict(os.environ)
        env.update(self.env)
        proc = subprocess.run([str(c) for c in cmd], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(f"{' '.join(map(str, cmd))} failed ({proc.returncode}):\n"
                                 f"{proc.stdout.decode()}\n{proc.stderr.decode()}")
        return proc

    def provision(self, *actions):
        self.run(PYTHON, TOKEN_SCRIPTS / "provision.py", SOFTHSM_MODULE, self.pin, *actions)

    def add_keys(self, curve, ids, label_prefix="key"):
        """Key pairs on the curve with the given CKA_IDs (hex strings), found by the tool."""
        if curve == "prime256v1":
            for key_id in ids:
                self.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", self.pin,
                         "--keypairgen", "--key-type", "EC:prime256v1", "--id", key_id,
                         "--label", f"{label_prefix}-{key_id}",
                         "--usage-sign", "--usage-decrypt", "--usage-wrap")
            # pkcs11-tool's defaults must give the flags the signing tool searches for.
            self.provision(*[f"check:{key_id}" for key_id in ids])
        else:
            self.provision(*[f"gen:{curve}:{key_id}:{label_prefix}-{key_id}" for key_id in ids])

    def public_der(self, key_id):
        """SubjectPublicKeyInfo of the token's public key object, read by pkcs11-tool."""
        out = self.root / f"pub-{key_id}.der"
        self.run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--read-object", "--type", "pubkey",
                 "--id", key_id, "--output-file", out)
        return out

    def public_pem(self, key_id):
        pem = self.root / f"pub-{key_id}.pem"
        openssl("pkey", "-pubin", "-inform", "DER", "-in", self.public_der(key_id), "-out", pem)
        return pem

    def public_xy(self, key_id, curve):
        """X || Y of the token's public key, checked to be on the curve by openssl."""
        der_path = self.public_der(key_id)
        text = openssl("pkey", "-pubin", "-inform", "DER", "-in", der_path, "-noout", "-text").stdout.decode()
        assert f"ASN1 OID: {curve}" in text, text
        der = der_path.read_bytes()
        assert der[-65] == 4, der.hex()
        return der[-64:]

    def objects(self):
        """Every object the token's user sees, read by PyKCS11 (tests/token/objects.py)."""
        proc = self.run(PYTHON, TOKEN_SCRIPTS / "objects.py", SOFTHSM_MODULE, self.pin)
        return json.loads(proc.stdout)

    def info(self, slot_index=0):
        proc = self.run(PYTHON, TOKEN_SCRIPTS / "info.py", SOFTHSM_MODULE, slot_index)
        return json.loads(proc.stdout)


def make_job(runner, tmp_path):
    """The token, the input binary and a folder for the output."""
    j = SimpleNamespace(token=Token(tmp_path / "token"), binary=runner.cwd / "fw.bin",
                        outdir=runner.cwd / "signed")
    j.binary.write_bytes(PAYLOAD)
    j.outdir.mkdir()
    return j


def sign(runner, job, key_indexes, curve, *extra, module=SOFTHSM_MODULE, env=None, pin=None):
    out = job.outdir / "fw_token.bin"
    run_env = dict(job.token.env)
    run_env.update(env or {})
    result = runner.signer(
        "-bin", job.binary, "-m", module, "-ki", *[hex(k) for k in key_indexes],
        "-pwd", pin or job.token.pin, "-a", str(ALGORITHM[curve]), "-t", "ssbl",
        "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "3", "-o", out, "-s", *extra,
        env=run_env)
    return result, out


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


def openssl_verifies(pem, data, rs, tmp):
    """True when the openssl command line accepts r || s over SHA-256(data)."""
    data_path = Path(tmp) / "signed-region.bin"
    sig_path = Path(tmp) / "signature.der"
    data_path.write_bytes(data)
    sig_path.write_bytes(der_signature(rs))
    proc = openssl("dgst", "-sha256", "-verify", pem, "-signature", sig_path, data_path, check=False)
    return proc.returncode == 0 and b"Verified OK" in proc.stdout
