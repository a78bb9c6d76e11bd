"""Failed writes: with the file size capped below what a run must write (as on
a full disk), every program leaves the output of the earlier run byte for byte
as it was, leaves no temporary file, says which file it could not write and
exits with status 1. A read-only output of an earlier run is replaced on a
normal run and keeps its read-only mode.

SoftHSM rewrites its own token files during every session, so a file size cap
would stop the token itself; token runs are made to fail instead by running
them as uid 65534 against an output folder that user cannot write.
"""
import os
import resource
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import openssl, program
from nobody_util import AS_NOBODY, NOBODY, owned_by_nobody, shared_tmp  # noqa: F401  (shared_tmp is a fixture)
from signer_util import PASSWORD, keysets, payload  # noqa: F401  (keysets is a fixture)
from token_util import SOFTHSM_MODULE, Token

SECRET = bytes(range(0x40, 0x50))
SET_PASSWORDS = [f"pw{i}-full-disk" for i in range(8)]


def limited(max_bytes):
    def apply():
        # Past the limit write() fails with EFBIG instead of the signal ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (max_bytes, max_bytes))
    return apply


def run(cmd, cwd, env, max_bytes=None, as_nobody=False):
    if as_nobody:
        cmd = [*AS_NOBODY, *cmd]
    return subprocess.run([str(c) for c in cmd], cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180,
                          preexec_fn=limited(max_bytes) if max_bytes is not None else None)


def state(folder):
    """Name, bytes and mode of every file below the folder."""
    found = {}
    for dirpath, _, names in os.walk(folder):
        for name in names:
            path = Path(dirpath) / name
            found[str(path.relative_to(folder))] = (path.read_bytes(), stat.S_IMODE(path.stat().st_mode))
    return found


class Case:
    """One program's run: the command line, the folder its outputs go to, the
    file size cap at which it must fail (None: it fails as uid 65534), and the
    file it cannot write then."""

    def __init__(self, command, outputs, cap, failing, env=None, cwd=None):
        self.command, self.outputs, self.cap, self.failing = command, outputs, cap, failing
        self.env, self.cwd = env, cwd
        self.reason = "File too large" if cap is not None else "Permission denied"

    def fail(self, env):
        return run(self.command, self.cwd, env, max_bytes=self.cap, as_nobody=self.cap is None)


def keygen_single(runner, shared, keysets):
    keys = runner.cwd / "keys"
    return Case([program("key_generator"), "-abs", keys, "-pwd", PASSWORD], keys, 100, keys / "privateKey.pem")


def keygen_set(runner, shared, keysets):
    keys = runner.cwd / "keys"
    return Case([program("key_generator"), "-abs", keys, "-pwd", *SET_PASSWORDS, "-n", "8"], keys, 100,
                keys / "privateKey00.pem")


def signer_run(extra, keys_used):
    def make(runner, shared, keysets):
        ks = keysets["prime256v1"]
        out = runner.cwd / "out" / "image.bin"
        out.parent.mkdir()
        (runner.cwd / "fw.bin").write_bytes(payload(1000))
        (runner.cwd / "secret.bin").write_bytes(SECRET)
        cmd = [program("image_signer"), "-bin", "fw.bin", "-pubk", *[k.pub for k in ks[:keys_used]],
               "-prvk", ks[0].prv, "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1",
               *extra, "-o", out, "-s"]
        return Case(cmd, out.parent, 1000, out)
    return make


def verifier_output(runner, shared, keysets):
    ks = keysets["prime256v1"]
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    (runner.cwd / "secret.bin").write_bytes(SECRET)
    image = runner.cwd / "fsbl.bin"
    signed = run([program("image_signer"), "-bin", "fw.bin", "-pubk", *[k.pub for k in ks], "-prvk", ks[0].prv,
                  "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-of", "3",
                  "-encdc", "7", "-enck", "secret.bin", "-o", image, "-s"], runner.cwd, runner.env)
    assert signed.returncode == 0, signed.stdout.decode()
    out = runner.cwd / "plain" / "fw.bin"
    out.parent.mkdir()
    return Case([program("image_verifier"), "-in", image, "-enck", "secret.bin", "-o", out], out.parent, 500, out)


def token_run(indexes, failing_name):
    def make(runner, shared, keysets):
        token = Token(shared / "token")
        token.add_keys("prime256v1", [f"{i:02x}" for i in indexes])
        owned_by_nobody(shared / "token")
        (shared / "fw.bin").write_bytes(payload(1000))
        out = shared / "out" / "image.bin"
        out.parent.mkdir()   # root's, not writable by uid 65534
        extra = ["-aki", "0", "-of", "1"] if len(indexes) == 8 else []
        cmd = [program("image_signer"), "-bin", "fw.bin", "-m", SOFTHSM_MODULE, "-ki", *map(str, indexes),
               "-pwd", token.pin, "-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", *extra, "-o", out, "-s"]
        return Case(cmd, out.parent, None, out.parent / failing_name, env=token.env, cwd=shared)
    return make


CASES = {
    "key_generator key pair": keygen_single,
    "key_generator key set": keygen_set,
    "image_signer v1": signer_run([], 1),
    "image_signer v2": signer_run(["-of", "1"], 8),
    "image_signer v2 fsbl": signer_run(["-of", "3", "-encdc", "7", "-enck", "secret.bin"], 8),
    # A token run stages its export files only once the image is staged and
    # checked, so the image is the first file that cannot be written.
    "image_signer token v1 export": token_run([1], "image.bin"),
    "image_signer token v2 table hash": token_run(list(range(1, 9)), "image.bin"),
    "image_verifier -o": verifier_output,
}


@pytest.fixture
def case(request, runner, shared_tmp, keysets):
    made = CASES[request.param](runner, shared_tmp, keysets)
    made.cwd = made.cwd or runner.cwd
    env = dict(runner.env, **(made.env or {}))
    earlier = run(made.command, made.cwd, env)
    assert earlier.returncode == 0, earlier.stdout.decode()
    # Mark each earlier output, so that even a rewrite with the same bytes
    # (an export file, a decrypted payload) would show.
    for name, (data, mode) in state(made.outputs).items():
        path = made.outputs / name
        os.chmod(path, 0o600)
        path.write_bytes(data + b"\n(earlier run)\n")
        os.chmod(path, mode)
    return made, env


@pytest.mark.parametrize("case", CASES, indirect=True)
def test_a_failed_write_keeps_the_earlier_output(runner, case):
    made, env = case
    before = state(made.outputs)
    r = made.fail(env)
    assert r.returncode == 1, r.stdout.decode()
    assert "Error" in r.stdout.decode()
    assert state(made.outputs) == before   # same files, bytes and modes: no temporary file left


@pytest.mark.parametrize("case", CASES, indirect=True)
def test_a_failed_write_names_the_file(runner, case):
    made, env = case
    r = made.fail(env)
    lines = [line for line in r.stdout.decode().splitlines() if "Error" in line and str(made.failing) in line]
    assert lines, r.stdout.decode()
    assert made.reason in lines[0]


def earlier_file(path, mode):
    path.write_bytes(b"output of an earlier run\n")
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, mode)


def test_read_only_outputs_of_an_earlier_run_are_replaced(runner, keysets, shared_tmp):
    """Run as uid 65534, to whom a read-only file is really read-only."""
    work = owned_by_nobody(shared_tmp / "work")
    ks = keysets["prime256v1"]
    inputs = {"fw.bin": payload(1000), "secret.bin": SECRET, "pub.pem": Path(ks[0].pub).read_bytes(),
              "prv.pem": Path(ks[0].prv).read_bytes()}
    for name, data in inputs.items():
        (work / name).write_bytes(data)
        os.chmod(work / name, 0o644)
    keys = owned_by_nobody(work / "keys")
    for i in range(8):
        earlier_file(keys / f"privateKey{i:02d}.pem", 0o400)
        earlier_file(keys / f"publicKey{i:02d}.pem", 0o444)
        earlier_file(keys / f"publicKeyHash{i:02d}.bin", 0o444)
    earlier_file(keys / "publicKeysHashHashes.bin", 0o444)
    for name in ("image.bin", "plain.bin"):
        earlier_file(work / name, 0o444)

    runs = [
        [program("key_generator"), "-abs", keys, "-pwd", *SET_PASSWORDS, "-n", "8"],
        [program("image_signer"), "-bin", "fw.bin", "-pubk", "pub.pem", "-prvk", "prv.pem", "-pwd", PASSWORD,
         "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-o", "image.bin", "-s"],
    ]
    for cmd in runs:
        r = run(cmd, work, runner.env, as_nobody=True)
        assert r.returncode == 0, r.stdout.decode()
    # The verifier's plain output needs an FSBL image; it is made here by root.
    fsbl = shared_tmp / "fsbl.bin"
    made = run([program("image_signer"), "-bin", work / "fw.bin", "-pubk", *[k.pub for k in ks], "-prvk", ks[0].prv,
                "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-of", "3",
                "-encdc", "7", "-enck", work / "secret.bin", "-o", fsbl, "-s"], shared_tmp, runner.env)
    assert made.returncode == 0, made.stdout.decode()
    os.chmod(fsbl, 0o444)
    r = run([program("image_verifier"), "-in", fsbl, "-enck", "secret.bin", "-o", "plain.bin"], work, runner.env,
            as_nobody=True)
    assert r.returncode == 0, r.stdout.decode()

    for i, password in enumerate(SET_PASSWORDS):
        openssl("pkey", "-in", keys / f"privateKey{i:02d}.pem", "-passin", f"pass:{password}", "-noout")
    assert run([program("image_verifier"), "-in", work / "image.bin", "-pubk", "pub.pem"], work,
               runner.env).returncode == 0
    assert (work / "plain.bin").read_bytes() == payload(1000) + bytes(8)
    for path, data_mode in state(work).items():
        if path in inputs:
            continue
        data, mode = data_mode
        assert data != b"output of an earlier run\n", path
        assert mode == (0o400 if "privateKey" in path else 0o444), path
        assert os.stat(work / path).st_uid == NOBODY, path


@pytest.mark.parametrize("failing", ["publicKeyHash", "publicKeysHashHashes"],
                         ids=["first pair's hash file", "table hash, after every pair"])
def test_a_key_set_is_replaced_whole_or_not_at_all(runner, shared_tmp, failing):
    """Each file of the set goes to its own folder ("hash" in the hash path
    becomes "Hash" for the pairs' files, "publicKeysHashHashes" for the table
    hash); the one folder uid 65534 cannot write fails the run late."""
    keys = owned_by_nobody(shared_tmp / "keys")
    for folder in ("publicKeyhash", "publicKeyHash", "publicKeysHashHashes"):
        owned_by_nobody(keys / folder)
    cmd = [program("key_generator"), "-abs", keys, "-hash", "publicKeyhash/h.bin", "-pwd", *SET_PASSWORDS, "-n", "8"]
    earlier = run(cmd, shared_tmp, runner.env, as_nobody=True)
    assert earlier.returncode == 0, earlier.stdout.decode()
    assert len(state(keys)) == 25
    for name, (data, mode) in state(keys).items():
        os.chmod(keys / name, 0o600)
        (keys / name).write_bytes(data + b"\n(earlier run)\n")
        os.chmod(keys / name, mode)
    os.chown(keys / failing, 0, 0)
    before = state(keys)

    r = run(cmd, shared_tmp, runner.env, as_nobody=True)
    assert r.returncode == 1, r.stdout.decode()
    assert f"Error: cannot write {keys}/{failing}/" in r.stdout.decode()
    assert state(keys) == before   # no new pair beside old ones, no temporary file
