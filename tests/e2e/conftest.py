"""Shared fixtures of the end-to-end tests.

The programs under test are found in $FST_BIN_DIR (set by ctest). Each test runs
them with a fresh HOME and working folder under pytest's tmp_path, and checks
the exact bytes they print, the files they write and their exit status.
"""
import hashlib
import os
import shutil
import signal
import struct
import subprocess
from pathlib import Path

import pytest

from json_schema_util import check_output


def _pin_the_environment():
    """The tests check the bytes of a terminal that shows colour, in a run
    that sets no build time, and interrupt the programs they start. The
    environment the suite runs in must not change that: a CI runner's or an
    editor's NO_COLOR or TERM=dumb, a packaging job's SOURCE_DATE_EPOCH (a test
    that wants one of them sets it itself), or an interrupt ignored by nohup
    or by a shell that started the suite in its background. A program keeps
    an interrupt ignored when it starts with it ignored, and a test that sends
    it would wait for an end that never comes. Such an interrupt is caught and
    dropped here instead: this process goes on past it as before, and every
    program started from here begins with the default (exec resets a caught
    signal, not an ignored one)."""
    for name in ("NO_COLOR", "SOURCE_DATE_EPOCH"):
        os.environ.pop(name, None)
    if os.environ.get("TERM") == "dumb":
        del os.environ["TERM"]
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, lambda *_: None)


_pin_the_environment()

SOURCE_DIR = Path(os.environ.get("FST_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = Path(os.environ.get("FST_BIN_DIR", SOURCE_DIR / "build" / "bin"))

ESC = "\x1b"
RESET = ESC + "[0m" + ESC + "[39;49m"
PREFIX = {
    "success": ESC + "[00;32m ",
    "info": ESC + "[49m ",
    "prompt": ESC + "[0m" + ESC + "[39;49m",
    "question": ESC + "[00;35m",
    "error": ESC + "[00;31m ",
    "title": ESC + "[36m ",
}


def msg(kind, text):
    """The exact bytes MessageOut writes for one message."""
    return PREFIX[kind] + text + RESET


def program(name):
    path = BIN_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


class Result:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.raw = proc.stdout

    def __repr__(self):
        return f"<rc={self.rc}\nstdout:\n{self.out}\nstderr:\n{self.err}>"


class Runner:
    """Runs a program in the test's own HOME and working folder."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "home"
        self.cwd = tmp_path / "work"
        self.home.mkdir()
        self.cwd.mkdir()
        self.env = dict(os.environ)
        self.env["HOME"] = str(self.home)
        self.env.pop("SOFTHSM2_CONF", None)

    def run(self, name, *args, input=b"", env=None, cwd=None, timeout=120):
        e = dict(self.env)
        if env:
            e.update(env)
        proc = subprocess.run(
            [program(name), *map(str, args)],
            input=input if isinstance(input, bytes) else input.encode(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=str(cwd or self.cwd),
            env=e,
            timeout=timeout,
        )
        check_output([name, *args], proc.stdout)
        return Result(proc)

    def keygen(self, *args, **kw):
        return self.run("key_generator", *args, **kw)

    def signer(self, *args, **kw):
        return self.run("image_signer", *args, **kw)

    def verifier(self, *args, **kw):
        return self.run("image_verifier", *args, **kw)


@pytest.fixture
def runner(tmp_path):
    return Runner(tmp_path)


# Independent reference computations (not the product's code).

def sha256(data):
    return hashlib.sha256(data).digest()


def table_entry(algorithm, xy):
    assert len(xy) == 64
    return sha256(struct.pack("<I", algorithm) + xy)


def openssl(*args, input=None, check=True):
    proc = subprocess.run(["openssl", *map(str, args)], input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and proc.returncode != 0:
        raise AssertionError(f"openssl {' '.join(map(str, args))} failed: {proc.stderr.decode()}")
    return proc


def public_xy_from_pem(pem_path):
    """X || Y of a PEM public key, read by the openssl command line."""
    der = openssl("pkey", "-pubin", "-in", pem_path, "-outform", "DER").stdout
    # SubjectPublicKeyInfo ends with the BIT STRING holding 04 || X || Y.
    point = der[-65:]
    assert point[0] == 4, der.hex()
    return point[1:]


def curve_of_pem(pem_path, pubin=True, passin=None):
    args = ["pkey", "-in", pem_path, "-noout", "-text"]
    if pubin:
        args.insert(1, "-pubin")
    if passin is not None:
        args += ["-passin", "pass:" + passin]
    text = openssl(*args).stdout.decode()
    for line in text.splitlines():
        if "ASN1 OID" in line:
            return line.split(":", 1)[1].strip()
    raise AssertionError(text)


def have(tool):
    return shutil.which(tool) is not None
