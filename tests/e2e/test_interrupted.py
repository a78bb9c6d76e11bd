"""Interrupted runs: SIGINT, SIGTERM or SIGHUP while a program writes its
outputs removes what it had staged, prints "Error: ..." and ends with status
1; SIGKILL ends it at once. Either way the outputs of the earlier run stay
byte for byte as they were and no temporary file is left beside them.

The signal is sent once the program holds a staged file open in the output
folder (seen in /proc/<pid>/fd). image_signer is caught writing a large
image; key_generator is made to wait in the middle of a key set by a
standard output pipe that is full until the test reads it.
"""
import fcntl
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import program
from keygen_util import PASSWORDS
from signer_util import PASSWORD, keysets  # noqa: F401  (keysets is a fixture)
from test_full_disk import state

IMAGE_SIZE = 256 * 1024 * 1024
ESCAPES = re.compile(r"\x1b\[[0-9;]*m")
INTERRUPTS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def staged_files(pid, folder):
    """Files the process holds open in the folder that have no name of their
    own yet, and named temporary files in the folder (where the filesystem
    has no unnamed files)."""
    found = [name for name in os.listdir(folder) if ".tmp-" in name]
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(f"{fd_dir}/{fd}")
        except OSError:
            continue
        if target.startswith(f"{folder}/") and (target.endswith(" (deleted)") or ".tmp-" in target):
            found.append(target)
    return found


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_until_staging(proc, folder, blocked=False, timeout=60):
    """Waits until the process has a staged file open in the folder (and, when
    blocked, sleeps: it waits for its standard output to be read)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, "the run ended before it staged a file"
        if staged_files(proc.pid, folder) and (not blocked or process_state(proc.pid) == "S"):
            return
        time.sleep(0.002)
    pytest.fail("the run never staged a file")


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return b"".join(chunks).decode("utf-8", "replace")
        chunks.append(chunk)


def interrupted_line(sig):
    return (f"Error: interrupted by {sig.name} while writing the output files; the unfinished files were removed, "
            f"the earlier files are unchanged")


def mark_earlier_outputs(folder):
    """Makes each file of the earlier run differ from anything a new run could write."""
    for name, (data, mode) in state(folder).items():
        path = folder / name
        os.chmod(path, 0o600)
        path.write_bytes(data + b"\n(earlier run)\n")
        os.chmod(path, mode)


@pytest.fixture
def signing(runner, keysets):
    """image_signer making a large image over the image of an earlier run."""
    ks = keysets["prime256v1"]
    out = runner.cwd / "out"
    out.mkdir()
    fw = runner.cwd / "fw.bin"
    fw.write_bytes(b"small")

    def command(input_path):
        return [program("image_signer"), "-bin", input_path, "-pubk", ks[0].pub, "-prvk", ks[0].prv,
                "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-o", out / "image.bin",
                "-s"]
    earlier = subprocess.run(command(fw), cwd=runner.cwd, env=runner.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE)
    assert earlier.returncode == 0, earlier.stdout.decode()
    mark_earlier_outputs(out)
    with open(fw, "r+b") as f:
        f.truncate(IMAGE_SIZE)   # sparse: quick to make, long to write out
    proc = subprocess.Popen([str(c) for c in command(fw)], cwd=runner.cwd, env=runner.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    yield proc, out
    if proc.poll() is None:
        proc.kill()
    proc.wait()


@pytest.fixture
def key_set(runner):
    """key_generator making a key set over the set of an earlier run, held in
    the middle of it by a one-page standard output pipe that nobody reads yet."""
    keys = runner.cwd / ("keys-" + "k" * 150)   # long paths: the set prints well over a page
    command = [program("key_generator"), "-abs", keys, "-pwd", *PASSWORDS, "-n", "8"]
    earlier = subprocess.run([str(c) for c in command], cwd=runner.cwd, env=runner.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE)
    assert earlier.returncode == 0, earlier.stdout.decode()
    mark_earlier_outputs(keys)
    read_end, write_end = os.pipe()
    fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([str(c) for c in command], cwd=runner.cwd, env=runner.env, stdin=subprocess.DEVNULL,
                            stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    yield proc, keys, read_end
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    os.close(read_end)


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
def test_image_signer_interrupted_while_writing_the_image(signing, sig):
    proc, out = signing
    before = state(out)
    wait_until_staging(proc, out)
    proc.send_signal(sig)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 1, stdout.decode()
    lines = ESCAPES.sub("", stdout.decode()).splitlines()
    assert lines[-1] == interrupted_line(sig), lines[-3:]
    assert "generated successfully" not in stdout.decode()
    assert state(out) == before   # the earlier image, byte for byte; nothing else


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
def test_key_generator_interrupted_in_the_middle_of_a_set(key_set, sig):
    proc, keys, read_end = key_set
    before = state(keys)
    wait_until_staging(proc, keys, blocked=True)
    assert len(staged_files(proc.pid, keys)) >= 3   # at least one whole pair is staged
    proc.send_signal(sig)
    stdout = read_all(read_end)   # lets the blocked output, then the error line, through
    assert proc.wait(timeout=60) == 1, stdout
    lines = ESCAPES.sub("", stdout).splitlines()
    assert lines[-1].endswith(interrupted_line(sig)), lines[-3:]
    assert "Hash of table" not in stdout
    assert state(keys) == before


# key_set before signing: the key set's earlier run takes long enough for the
# large image to be written whole before the test looks for it.
def test_sigkill_leaves_no_temporary_file(key_set, signing):
    try:
        os.close(os.open(signing[1], os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError as e:   # the named fallback cannot outlive SIGKILL
        pytest.skip(f"this filesystem has no unnamed files: {e}")
    for proc, folder, blocked in ((signing[0], signing[1], False), (key_set[0], key_set[1], True)):
        before = state(folder)
        wait_until_staging(proc, folder, blocked)
        proc.kill()
        assert proc.wait(timeout=60) == -signal.SIGKILL
        assert state(folder) == before


def test_outside_a_write_the_signal_keeps_its_usual_effect(runner):
    """Waiting at a question, nothing is being written: SIGTERM ends the run as it always did."""
    proc = subprocess.Popen([program("key_generator"), "-pubk", "new/k.pem", "-pwd", PASSWORDS[0]], cwd=runner.cwd,
                            env=runner.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    seen = b""
    while b"(y/n)" not in seen:
        chunk = proc.stdout.read1(4096)
        assert chunk, seen
        seen += chunk
    proc.terminate()
    proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGTERM
    assert not (runner.cwd / "new").exists()
