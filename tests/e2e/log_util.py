"""Signing logs for the tests: a log made by signing_log, images signed into
it, and the independent checks: Go's sumdb/note and sumdb/tlog packages
(tests/go/logcheck, built offline from Debian's golang-golang-x-mod-dev) and
the RFC 6962 root recomputed here with hashlib."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BIN_DIR, SOURCE_DIR, program
from json_schema_util import check_output
from signer_util import PASSWORD

ORIGIN = "example.com/firmware-log"
GO_SOURCE = SOURCE_DIR / "tests" / "go" / "logcheck"


@pytest.fixture(scope="session")
def logcheck(tmp_path_factory):
    """The Go checker, built into the build folder's tests area (never committed)."""
    gopath = tmp_path_factory.mktemp("gopath")
    package = gopath / "src" / "logcheck"
    shutil.copytree(GO_SOURCE, package)
    binary = BIN_DIR.parent / "tests" / "logcheck"
    env = dict(os.environ, GO111MODULE="off", GOPATH=f"{gopath}:/usr/share/gocode", GOCACHE=str(gopath / "cache"))
    built = subprocess.run(["go", "build", "-o", str(binary), "."], cwd=package, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert built.returncode == 0, built.stdout.decode()
    return GoChecker(binary)


class GoChecker:
    def __init__(self, binary):
        self.binary = str(binary)

    def run(self, *args):
        return subprocess.run([self.binary, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def checkpoint(self, vkey, path):
        r = self.run("checkpoint", vkey, path)
        assert r.returncode == 0, r.stdout.decode()
        _, size, root = r.stdout.decode().split()
        return int(size), base64.b64decode(root)

    def proof_ok(self, vkey, bundle):
        r = self.run("proof", vkey, bundle)
        return r.returncode == 0, r.stdout.decode()

    def tree_ok(self, vkey, records, old, new):
        r = self.run("tree", vkey, records, old, new)
        return r.returncode == 0, r.stdout.decode()


def rfc6962_root(lines):
    """The Merkle tree hash of the records (each without its line break)."""
    def mth(leaves):
        if not leaves:
            return hashlib.sha256(b"").digest()
        if len(leaves) == 1:
            return hashlib.sha256(b"\x00" + leaves[0]).digest()
        k = 1
        while k * 2 < len(leaves):
            k *= 2
        return hashlib.sha256(b"\x01" + mth(leaves[:k]) + mth(leaves[k:])).digest()
    return mth(lines)


def records_of(log):
    return (log / "records").read_bytes().splitlines()


def signing_log(*args, env=None, cwd=None):
    cmd = [program("signing_log"), *map(str, args)]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd, stdin=subprocess.DEVNULL)
    check_output(cmd, r.stdout)
    return r


def make_log(folder, origin=ORIGIN):
    r = signing_log("init", folder, "--origin", origin)
    assert r.returncode == 0, r.stderr.decode()
    return folder


def sign_args(key, binary, output, log, *extra):
    """image_signer's arguments for a version 1 image of key, logged in log."""
    return ["-bin", binary, "-prvk", key.prv, "-pwd", PASSWORD, "-pubk", key.pub, "-o", output,
            "-iv", "1", "-la", "0x2ffc2500", "-ep", "0x2ffc2500", "-t", "ssbl", "-s", "--log", log, *extra]
