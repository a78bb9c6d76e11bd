"""Interrupted runs: SIGINT, SIGTERM or SIGHUP while a program writes its
outputs removes what it had staged, prints "Error: ..." and ends with status
1; SIGKILL ends it at once. Either way the outputs of the earlier run stay
byte for byte as they were and no temporary file is left beside them.

Each run is held, with its files staged, at a point the test controls, and
the signal is sent there: image_signer and image_release wait in a signing
command at a gate (gate_util.py) while the staged image is complete and
open; key_generator waits in the middle of a key set on a standard output
pipe that stays full until the test reads it.
"""
import fcntl
import json
import os
import re
import signal
import subprocess

import pytest

from conftest import program
from gate_util import REACH_LIMIT, Gate, interrupt_after_rename, wait_until_sleeping_in
from keygen_util import PASSWORDS
from release_util import KEYSETS, image, key_material, release_dir  # noqa: F401  (fixtures)
from release_util import PASSWORD as RELEASE_PASSWORD
from signer_util import PASSWORD, keysets  # noqa: F401  (keysets is a fixture)
from test_full_disk import state

ESCAPES = re.compile(r"\x1b\[[0-9;]*m")
INTERRUPTS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
PROGRAMS = ["image_signer", "key_generator", "image_release"]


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


def run_once(command, cwd, env):
    earlier = subprocess.run([str(c) for c in command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert earlier.returncode == 0, earlier.stdout.decode()


class GatedRun:
    """A run held in its signing command at a gate; its outputs go to folder."""

    whole_last_line = True   # the interrupt's line starts a line of its own
    least_staged = 1         # the image

    def __init__(self, command, cwd, env, folder, gate, success):
        self.folder, self.gate, self.success = folder, gate, success
        self.proc = subprocess.Popen([str(c) for c in command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def hold(self):
        self.gate.wait_reached(self.proc)

    def finish(self):
        """Waits for the end of the signalled run and returns what it printed."""
        stdout, _ = self.proc.communicate(timeout=REACH_LIMIT)   # only a hung run meets the limit
        self.gate.open()   # the command outlives the run: let it end
        return stdout.decode("utf-8", "replace")

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.gate.close()
        self.proc.communicate()


class FullPipeRun:
    """key_generator making a key set, held in the middle of it by a one-page
    standard output pipe that nobody reads yet."""

    whole_last_line = False  # the interrupt cuts a line of the set's listing
    least_staged = 3         # at least one whole pair and its hash file

    def __init__(self, command, cwd, env, folder):
        self.folder, self.success = folder, "Hash of table"
        self.read_end, write_end = os.pipe()
        fcntl.fcntl(self.read_end, fcntl.F_SETPIPE_SZ, 4096)
        self.proc = subprocess.Popen([str(c) for c in command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)

    def hold(self):
        wait_until_sleeping_in(self.proc, "pipe_write")

    def finish(self):
        chunks = []
        while chunk := os.read(self.read_end, 65536):   # the held output, then the interrupt's line
            chunks.append(chunk)
        self.proc.wait(timeout=REACH_LIMIT)
        return b"".join(chunks).decode("utf-8", "replace")

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.communicate()
        os.close(self.read_end)


def signer_run(runner, keysets, gate):  # noqa: F811
    """image_signer -sc making an image over the image of an earlier run."""
    ks = keysets["prime256v1"]
    out = runner.cwd / "out"
    out.mkdir()
    (runner.cwd / "fw.bin").write_bytes(bytes(range(256)) * 64)
    fields = [program("image_signer"), "-bin", "fw.bin", "-pubk", ks[0].pub, "-t", "fsbl", "-la", "0x100",
              "-ep", "0x104", "-iv", "1", "-o", out / "image.bin", "-s"]
    run_once([*fields, "-prvk", ks[0].prv, "-pwd", PASSWORD], runner.cwd, runner.env)
    mark_earlier_outputs(out)
    return GatedRun([*fields, "-sc", gate.command()], runner.cwd, runner.env, out, gate, "generated successfully")


def keygen_run(runner):
    keys = runner.cwd / ("keys-" + "k" * 150)   # long paths: the set prints well over a page
    command = [program("key_generator"), "-abs", keys, "-pwd", *PASSWORDS, "-n", "8"]
    run_once(command, runner.cwd, runner.env)
    mark_earlier_outputs(keys)
    return FullPipeRun(command, runner.cwd, runner.env, keys)


def release_manifest(sign_command):
    """Three images: one signed by the command set (one command run at a
    time), one by the key file set, one unsigned."""
    return ('output_dir = "out"\n'
            + KEYSETS.replace('sign_command = "true"', "sign_command = " + json.dumps(sign_command))
            + image("ssbl")
            + image("tee", input='"tee.bin"', keyset='"rom"', type='"teeh"')
            + image("copro", input='"fsbl.bin"', keyset=None, type='"copro"'))


def release_run(runner, root, gate):
    """image_release building a release over the outputs of an earlier one."""
    manifest = root / "release.toml"
    command = [program("image_release"), "-f", manifest]
    env = dict(runner.env, ROM_PW=RELEASE_PASSWORD)
    manifest.write_text(release_manifest('openssl pkeyutl -sign -inkey keys/prvsingle.pem '
                                         '-in "$IMAGE_SIGNER_DIGEST_FILE"'))
    run_once(command, root, env)
    assert len(state(root / "out")) == 3
    mark_earlier_outputs(root / "out")
    manifest.write_text(release_manifest(gate.command()))
    return GatedRun(command, root, env, root / "out", gate, "image(s) written")


@pytest.fixture
def held(request, runner, tmp_path):
    """A run of the named program over the outputs of an earlier run, started
    and about to be held (hold()) with its files staged."""
    name = request.param
    if name == "key_generator":
        run = keygen_run(runner)
    else:
        (tmp_path / "gate").mkdir()
        gate = Gate(tmp_path / "gate")
        if name == "image_signer":
            run = signer_run(runner, request.getfixturevalue("keysets"), gate)
        else:
            run = release_run(runner, request.getfixturevalue("release_dir"), gate)
    yield run
    run.end()


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
@pytest.mark.parametrize("held", PROGRAMS, indirect=True)
def test_an_interrupt_while_files_are_staged_keeps_the_earlier_outputs(held, sig):
    before = state(held.folder)
    held.hold()
    # The signal comes while the run is writing.
    assert len(staged_files(held.proc.pid, held.folder)) >= held.least_staged
    held.proc.send_signal(sig)
    stdout = held.finish()
    assert held.proc.returncode == 1, stdout
    last = ESCAPES.sub("", stdout).splitlines()[-1]
    if held.whole_last_line:
        assert last == interrupted_line(sig)
    else:
        assert last.endswith(interrupted_line(sig)), last
    assert held.success not in stdout
    assert state(held.folder) == before   # the earlier files, byte for byte; nothing else


@pytest.mark.parametrize("held", PROGRAMS, indirect=True)
def test_sigkill_leaves_no_temporary_file(held):
    try:
        os.close(os.open(held.folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError as e:   # the named fallback cannot outlive SIGKILL
        pytest.skip(f"this filesystem has no unnamed files: {e}")
    before = state(held.folder)
    held.hold()
    assert staged_files(held.proc.pid, held.folder)
    held.proc.kill()
    held.finish()
    assert held.proc.returncode == -signal.SIGKILL
    assert state(held.folder) == before


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
def test_outside_a_write_the_signal_ends_the_run_as_interrupted(runner, sig):
    """Waiting at a question, nothing is being written: the run ends with status 1 and says so, never by the
    signal itself."""
    proc = subprocess.Popen([program("key_generator"), "-pubk", "new/k.pem", "-pwd", PASSWORDS[0]], cwd=runner.cwd,
                            env=runner.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    seen = b""
    while b"(y/n)" not in seen:
        chunk = proc.stdout.read1(4096)
        assert chunk, seen
        seen += chunk
    proc.send_signal(sig)
    stdout = proc.stdout.read()   # standard input stays open: the question is still waiting for it
    proc.wait(timeout=REACH_LIMIT)
    proc.stdin.close()
    assert proc.returncode == 1, stdout
    assert ESCAPES.sub("", (seen + stdout).decode()).splitlines()[-1].endswith(
        f"Error: interrupted by {sig.name}; nothing was written")
    assert not (runner.cwd / "new").exists()


def signer_over_earlier(runner, keysets):  # noqa: F811
    """image_signer's command line for out/image.bin over the image of an
    earlier run, and that image."""
    ks = keysets["prime256v1"]
    out = runner.cwd / "out"
    out.mkdir()
    (runner.cwd / "fw.bin").write_bytes(bytes(range(256)) * 64)
    command = [program("image_signer"), "-bin", runner.cwd / "fw.bin", "-pubk", ks[0].pub, "-prvk", ks[0].prv,
               "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-o", out / "image.bin",
               "-s"]
    run_once([*command, "-iv", "7"], runner.cwd, runner.env)
    return command, out, (out / "image.bin").read_bytes()


def keygen_over_earlier(runner):
    keys = runner.cwd / "keys"
    command = [program("key_generator"), "-abs", keys, "-pwd", PASSWORDS[0]]
    run_once(command, runner.cwd, runner.env)
    mark_earlier_outputs(keys)
    return command, keys, state(keys)


# Held right after each rename of the commit: the outputs named before are in
# place, so the run goes on to its own end and reports every output written.
RENAME_POINTS = [("image_signer", 1), ("key_generator", 1), ("key_generator", 2), ("key_generator", 3)]


@pytest.mark.parametrize("json_report", [False, True], ids=["text", "json"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
@pytest.mark.parametrize("name,after", RENAME_POINTS, ids=[f"{n}-{a}" for n, a in RENAME_POINTS])
def test_a_signal_during_the_commit_waits_for_the_run_to_report_every_output(
        runner, request, name, after, sig, json_report):
    if name == "image_signer":
        command, folder, earlier = signer_over_earlier(runner, request.getfixturevalue("keysets"))
        success = b"The Signed image file generated successfully"
    else:
        command, folder, earlier = keygen_over_earlier(runner)
        success = b"Keys generated successfully."
    proc, stdout, stderr = interrupt_after_rename([*command, *(["--json"] if json_report else [])], folder, after,
                                                  sig, runner.env, cwd=runner.cwd)
    assert proc.returncode == 0, (proc.returncode, stdout, stderr)
    text = stderr if json_report else stdout
    assert success in text and b"interrupted" not in text, text
    if json_report:
        report = json.loads(stdout)
        assert report["ok"] is True and not report.get("error"), report
    if name == "image_signer":
        image = (folder / "image.bin").read_bytes()
        assert image != earlier and image.endswith(bytes(range(256)) * 64)
        assert os.listdir(folder) == ["image.bin"]
    else:
        now = state(folder)
        assert sorted(now) == sorted(earlier)
        assert all(now[n][0] != earlier[n][0] for n in now), "every file of the new pair is in place"
