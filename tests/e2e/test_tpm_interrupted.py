"""Interrupted TPM runs give back every key they loaded: a key loaded into the
simulated TPM (which has no resource manager) stays there as a transient
object until it is freed, and two such leaks make every later TSS2 run fail.

The run is held inside a TPM command by a relay between it and swtpm
(tpm_util.CommandGate) while its keys are loaded, and signalled there. Once
the cleanup has taken the signal in, the relay lets the command through: the
cleanup waits for the call in progress, frees the keys and ends the run with
status 1. A TPM that never answers (the relay keeps the command) does not
keep the run from ending with its report.
"""
import json
import re
import os
import signal
import subprocess
import time

import pytest

from conftest import program
from gate_util import REACH_LIMIT
from release_util import image
from test_full_disk import state
from tpm_util import CommandGate, tpm  # noqa: F401  (tpm is a fixture)

ESCAPES = re.compile(r"\x1b\[[0-9;]*m")
INTERRUPTS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
TPM2_CC_CREATE_PRIMARY = 0x131
TPM2_CC_CREATE = 0x153
TPM2_CC_SIGN = 0x15D
HANDLE = "0x81000001"


def make_keys(tpm, folder):
    r = subprocess.run([program("key_generator"), "--provider", "tpm2", "-n", "8", "-abs", folder, "-y"],
                       env={**os.environ, **tpm.env}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    assert r.returncode == 0, r.stdout.decode()


def signer_case(tpm, root):
    """image_signer with a TSS2 key file, held in its TPM2_Sign."""
    make_keys(tpm, root / "keys")
    (root / "out").mkdir()
    (root / "fw.bin").write_bytes(bytes((i * 13 + 5) & 0xFF for i in range(5000)))
    command = [program("image_signer"), "-bin", root / "fw.bin", "-pubk", root / "keys/publicKey03.pem",
               "-prvk", root / "keys/privateKey03.pem", "--provider", "tpm2", "-t", "ssbl", "-la", "0x100",
               "-ep", "0x104", "-iv", "1", "-s", "-o", root / "out/image.bin"]
    return command, root / "out", (TPM2_CC_SIGN,), 1


def keygen_case(tpm, root):
    """key_generator --provider tpm2 -n 8 over an earlier set, held while the
    TPM creates the third key (two pairs staged, a primary key loaded)."""
    make_keys(tpm, root / "keys")
    command = [program("key_generator"), "--provider", "tpm2", "-n", "8", "-abs", root / "keys"]
    return command, root / "keys", (TPM2_CC_CREATE,), 3


def release_case(tpm, root):
    """image_release with a TSS2 key set and a persistent key set, held in
    its first TPM2_Sign."""
    make_keys(tpm, root / "keys")
    tpm.persistent_key(root / "handle", HANDLE)
    (root / "ssbl.bin").write_bytes(bytes((i * 7 + 3) & 0xFF for i in range(3000)))
    keys = ", ".join(f'"keys/publicKey0{i}.pem"' for i in range(8))
    (root / "release.toml").write_text(
        f'[keyset.rom]\npublic_key = [{keys}]\nproviders = ["tpm2"]\nprivate_key = "keys/privateKey06.pem"\n\n'
        f'[keyset.boot]\npublic_key = ["handle/handle_{HANDLE}.pem"]\nproviders = ["tpm2"]\n'
        f'private_key = "handle:{HANDLE}"\n'
        + image("rom-image", keyset='"rom"', option_flags="1", output='"out/rom.bin"')
        + image("boot-image", keyset='"boot"', output='"out/boot.bin"'))
    command = [program("image_release"), "-f", root / "release.toml"]
    return command, root / "out", (TPM2_CC_SIGN,), 1


CASES = {"image_signer": signer_case, "key_generator": keygen_case, "image_release": release_case}


def start_held(tpm, root, name, *extra, held=None):
    command, folder, codes, nth = CASES[name](tpm, root)
    codes, nth = held or (codes, nth)
    before = state(folder) if folder.exists() else {}
    gate = CommandGate(tpm, codes, nth)
    proc = subprocess.Popen([str(c) for c in [*command, *extra]], cwd=root, env={**os.environ, **gate.env},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc, gate, folder, before


def waits_for_a_signal(pid):
    """Whether a thread of the process sleeps reading a signalfd: the
    interrupt cleanup's thread, waiting for the next signal."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as f:
                if f.read().startswith("signalfd"):
                    return True
        except OSError:
            continue
    return False


def wait_until_signal_taken(proc):
    """Returns once the interrupt cleanup's thread has read the signal: it
    no longer waits for one (and does not go back to waiting while the run
    is held), or the run has ended."""
    deadline = time.monotonic() + REACH_LIMIT   # only a hung run meets it
    while proc.poll() is None and waits_for_a_signal(proc.pid):
        assert time.monotonic() < deadline, f"the run did not take the signal within {REACH_LIMIT} s"
        time.sleep(0.005)


def signal_held(proc, gate, sig, answer):
    """Sends sig while the run waits in the held TPM command; with answer,
    the command then goes through once the cleanup has the signal, otherwise
    the TPM never answers it. Returns the ended run's output."""
    try:
        gate.wait_reached(proc)
        proc.send_signal(sig)
        if answer:
            wait_until_signal_taken(proc)
            gate.open()   # the call in progress ends; the cleanup frees the keys after it
        return proc.communicate(timeout=REACH_LIMIT)   # only a hung run meets the limit
    finally:
        if not answer:
            gate.drop()
        gate.close()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@pytest.fixture
def root(tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
@pytest.mark.parametrize("name", CASES)
def test_a_run_signalled_in_a_tpm_call_frees_every_key_it_loaded(tpm, root, name, sig):
    proc, gate, folder, before = start_held(tpm, root, name)
    stdout, stderr = signal_held(proc, gate, sig, answer=True)
    assert proc.returncode == 1, (stdout, stderr)
    last = ESCAPES.sub("", stdout.decode()).splitlines()[-1]
    assert last.startswith(f"Error: interrupted by {sig.name}"), stdout
    assert (state(folder) if folder.exists() else {}) == before
    assert tpm.transient_handles() == []


@pytest.mark.parametrize("name", ["key_generator", "image_release"])
def test_a_json_run_signalled_while_the_tpm_does_not_answer_still_reports(tpm, root, name):
    """Held in the run's first TPM command that makes a key, before anything is staged."""
    proc, gate, folder, before = start_held(tpm, root, name, "--json", held=((TPM2_CC_CREATE_PRIMARY,), 1))
    stdout, stderr = signal_held(proc, gate, signal.SIGTERM, answer=False)
    assert proc.returncode == 1, (stdout, stderr)
    report = json.loads(stdout)
    assert report["ok"] is False and report["error"].startswith("interrupted by SIGTERM"), report
    assert (state(folder) if folder.exists() else {}) == before
