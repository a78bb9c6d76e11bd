"""What a signing command (image_signer -sc, image_release's sign_command) can
and cannot do to a run: an image it changes is refused, it has a time limit
and ends with everything it started, an interrupt ends it and removes what
the run made, no secret or open file of the caller reaches it, and a
release's command runs in the manifest's folder.

Each wait on a command is a gate the test holds: a FIFO that nobody writes
(the command blocks reading it), a FIFO the command writes once it has
reached its blocking point, and a FIFO the command and what it starts hold
open, whose hang-up tells that all of them have ended.
"""
import os
import re
import select
import shlex
import signal
import subprocess
import threading
import time

import pexpect
import pytest

from conftest import program
from release_util import KEYSETS, PASSWORD as ROM_PASSWORD, image, key_material, plain, release_dir  # noqa: F401
from signer_util import PASSWORD, job, keysets, openssl_verifies, payload  # noqa: F401

FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1"]
SIGN = 'openssl pkeyutl -sign -inkey "{prv}" -passin pass:' + PASSWORD + ' -in "$IMAGE_SIGNER_DIGEST_FILE"'
RELEASE_SIGN = 'openssl pkeyutl -sign -inkey keys/prvsingle.pem -in "$IMAGE_SIGNER_DIGEST_FILE"'
GUARD = 60  # seconds: only a broken run waits this long


class Gates:
    """FIFOs of one test: gate (never written), ready (written by the
    command), alive (held open by the command and what it starts)."""

    def __init__(self, folder):
        self.gate, self.ready, self.alive = (folder / n for n in ("gate", "ready", "alive"))
        for path in (self.gate, self.ready, self.alive):
            os.mkfifo(path)
        self._alive = os.open(self.alive, os.O_RDONLY | os.O_NONBLOCK)
        self._ready = os.open(self.ready, os.O_RDONLY | os.O_NONBLOCK)

    def close(self):
        os.close(self._alive)
        os.close(self._ready)

    def wait_ready(self):
        """The line the command wrote to ready once it got there."""
        text = b""
        while not text.endswith(b"\n"):
            r, _, _ = select.select([self._ready], [], [], GUARD)
            assert r, "the command did not reach its gate"
            chunk = os.read(self._ready, 4096)
            assert chunk, "the command closed ready without a line"
            text += chunk
        return text.decode().strip()

    def all_ended(self, wait=GUARD):
        """True once every process that opened alive has gone (hang-up)."""
        poller = select.poll()
        poller.register(self._alive, select.POLLHUP)
        return bool(poller.poll(wait * 1000))

    def ended_already(self):
        """True when every process that opened alive has gone by now."""
        return self.all_ended(0)


@pytest.fixture
def gates(tmp_path):
    g = Gates(tmp_path)
    yield g
    g.close()


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def sign_args(keys, layout):
    if layout == "fsbl":
        return ["-pubk", *[k.pub for k in keys], "-of", "3", "-aki", "0", "-encdc", "0x12345678", "-enck", "oem.bin"]
    return ["-pubk", keys[0].pub]


def write_manifest(root, sign_command, extra=""):
    text = KEYSETS.replace('sign_command = "true"', f"sign_command = '{sign_command}'\n{extra}")
    text = 'output_dir = "out/sub"\n' + text + image()
    (root / "release.toml").write_text(text)
    return root / "release.toml"


# The image the command is given ---------------------------------------------

TAMPERING = {
    "payload bytes": 'printf XXXX | dd of="$IMAGE_SIGNER_IMAGE_FILE" bs=1 seek=1000 conv=notrunc',
    # The load address field (0x58) rewritten.
    "header field": "printf '\\336\\255\\276\\357' | dd of=\"$IMAGE_SIGNER_IMAGE_FILE\" bs=1 seek=88 conv=notrunc",
    "bytes appended": 'printf X >> "$IMAGE_SIGNER_IMAGE_FILE"',
    "cut short": 'truncate -s 2000 "$IMAGE_SIGNER_IMAGE_FILE"',
    "made writable first": 'chmod 644 "$IMAGE_SIGNER_IMAGE_FILE" && printf X | dd of="$IMAGE_SIGNER_IMAGE_FILE" conv=notrunc',
}


@pytest.mark.parametrize("layout", ["v1", "fsbl"])
@pytest.mark.parametrize("change", sorted(TAMPERING))
def test_the_signing_command_cannot_change_the_image_it_is_given(runner, keysets, job, tmp_path, layout, change):
    # Root runs the tests: the copy refuses every change by its seals, not
    # by its mode. The command keeps what it read, then signs.
    keys = keysets["prime256v1"]
    seen, note = tmp_path / "seen", tmp_path / "note"
    command = (f'cat "$IMAGE_SIGNER_IMAGE_FILE" > "{seen}"; ({TAMPERING[change]}) 2>/dev/null && echo changed > "{note}" '
               f'|| echo refused > "{note}"; ' + SIGN.format(prv=keys[0].prv))
    r = runner.signer("-bin", "fw.bin", *sign_args(keys, layout), *FIELDS, "-o", "t.bin", "-s", "-sc", command)
    assert r.rc == 0, r
    assert note.read_text() == "refused\n"
    out = (runner.cwd / "t.bin").read_bytes()
    # What the command read is the image with a zero signature field.
    assert seen.read_bytes() == out[:4] + bytes(64) + out[68:]
    assert openssl_verifies(keys[0].pub, out, tmp_path)
    if layout == "v1":
        assert out[256:] == (runner.cwd / "fw.bin").read_bytes()
    assert tree(job) == []


def test_a_release_sign_command_cannot_change_the_image_it_is_given(runner, release_dir, tmp_path):
    write_manifest(release_dir, TAMPERING["payload bytes"] + " 2>/dev/null; " + RELEASE_SIGN)
    r = runner.run("image_release", "-f", release_dir / "release.toml", cwd=release_dir, env={"ROM_PW": ROM_PASSWORD})
    assert r.rc == 0, r
    out = (release_dir / "out/sub/ssbl_Signed.bin").read_bytes()
    assert out[256:] == (release_dir / "ssbl.bin").read_bytes()
    assert openssl_verifies(release_dir / "keys/single.pem", out, tmp_path)


# What leaves the command's process group and session -------------------------

ESCAPING = {
    # A child in a session of its own opens the image file for writing and
    # writes once the gate opens, which no one does: were it left running, a
    # later write would reach the file it holds.
    # (No single quote: a manifest holds the command as a literal string.)
    "writes the image later": 'setsid sh -c "exec 3<>\\"\\$0\\"; cat \\"{gate}\\"; printf Z | dd of=/proc/self/fd/3 bs=1 '
                              'seek=2000 conv=notrunc" "$IMAGE_SIGNER_IMAGE_FILE" >/dev/null 2>&1 </dev/null & ',
    # It holds the command's standard error, the caller's pipe.
    "holds standard error": "setsid sleep 300 & ",
}


@pytest.mark.parametrize("tool", ["image_signer", "image_release"])
@pytest.mark.parametrize("escape", sorted(ESCAPING))
def test_what_left_the_commands_group_has_ended_before_the_run_goes_on(runner, keysets, release_dir, job, gates,
                                                                       tmp_path, tool, escape):
    prefix = f'exec 4>"{gates.alive}"; ' + ESCAPING[escape].format(gate=gates.gate)
    if tool == "image_signer":
        keys = keysets["prime256v1"]
        cwd, output, pub = runner.cwd, runner.cwd / "t.bin", keys[0].pub
        command = [program("image_signer"), "-bin", "fw.bin", "-pubk", pub, *FIELDS, "-o", output, "-s",
                   "-sc", prefix + SIGN.format(prv=keys[0].prv)]
    else:
        cwd, output, pub = release_dir, release_dir / "out/sub/ssbl_Signed.bin", release_dir / "keys/single.pem"
        command = [program("image_release"), "-f", write_manifest(release_dir, prefix + RELEASE_SIGN)]
    env = dict(runner.env, ROM_PW=ROM_PASSWORD)
    with subprocess.Popen([str(c) for c in command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        # Both pipes end (nothing holds them) once the program has.
        out, err = proc.communicate(timeout=GUARD)
        assert proc.returncode == 0, (out, err)
        # Already gone when the program ended, not ended by its end.
        assert gates.ended_already(), "a process the signing command started outlived the run"
    image = output.read_bytes()
    assert openssl_verifies(pub, image, tmp_path)
    assert len(image) == 256 + (3001 if tool == "image_signer" else 3000)


# A signal the command sends -------------------------------------------------

OWN_SIGNALS = [
    ("to its parent", "kill -TERM $PPID; ",
     "Error: the signing command sent signal 15 (Terminated) to its parent and was ended: no signature\n"),
    ("to its group", "kill -TERM 0; ",
     "Error: the signing command sent signal 15 (Terminated) to its parent and was ended: no signature\n"),
    ("to itself", "kill -TERM $$; ", "Error: the signing command was killed by signal 15 (Terminated)\n"),
]


@pytest.mark.parametrize("tool", ["image_signer", "image_release"])
@pytest.mark.parametrize("command, message", [c[1:] for c in OWN_SIGNALS], ids=[c[0] for c in OWN_SIGNALS])
def test_a_signal_the_command_sends_is_its_own_end(runner, keysets, release_dir, job, tool, command, message):
    # It prints a good signature after the signal: the run fails all the same.
    if tool == "image_signer":
        keys = keysets["prime256v1"]
        before = tree(runner.cwd)
        r = runner.signer("-bin", "fw.bin", "-pubk", keys[0].pub, *FIELDS, "-o", "t.bin", "-s",
                          "-sc", command + SIGN.format(prv=keys[0].prv))
        assert tree(runner.cwd) == before
    else:
        write_manifest(release_dir, command + RELEASE_SIGN)
        before = tree(release_dir)
        r = runner.run("image_release", "-f", release_dir / "release.toml", cwd=release_dir,
                       env={"ROM_PW": ROM_PASSWORD})
        assert tree(release_dir) == before
    assert r.rc == 1, r
    # image_release gives the reason after the image's name.
    assert message.removeprefix("Error: ") in plain(r.out), r
    assert "while writing the output files" not in r.out, r
    assert tree(job) == []


# The time limit, and what the command leaves running ------------------------

LEFT_RUNNING = [
    # id, time limit option, command, expected error (None: the run succeeds)
    ("time limit", ["-st", "1"], 'sleep 1000 & cat "{gate}" >/dev/null',
     "Error: the signing command did not finish within 1 s\n"),
    ("too much output, then not drained", [], 'head -c 10000 /dev/zero; cat "{gate}"',
     "Error: the signing command printed more than "),
    ("a child holds standard output", [], "(sleep 1000 &); " + SIGN, None),
]


@pytest.mark.parametrize("limit, command, error", [c[1:] for c in LEFT_RUNNING], ids=[c[0] for c in LEFT_RUNNING])
def test_a_command_ends_with_everything_it_started(runner, keysets, job, gates, limit, command, error):
    keys = keysets["prime256v1"]
    command = f'exec 3>"{gates.alive}"; ' + command.format(gate=gates.gate, prv=keys[0].prv)
    r = runner.signer("-bin", "fw.bin", "-pubk", keys[0].pub, *FIELDS, "-o", "t.bin", "-s", *limit, "-sc", command,
                      timeout=120)
    if error is None:
        assert r.rc == 0, r
        assert runner.verifier("-in", runner.cwd / "t.bin", "-pubk", keys[0].pub).rc == 0
    else:
        assert r.rc == 1, r
        assert error in r.out, r
        assert not (runner.cwd / "t.bin").exists()
    assert gates.all_ended(), "a process of the signing command outlived the run"
    assert tree(job) == []


def test_a_release_command_has_its_key_sets_time_limit(runner, release_dir, gates):
    write_manifest(release_dir, f'exec 3>"{gates.alive}"; cat "{gates.gate}"', "sign_timeout = 1")
    r = runner.run("image_release", "-f", release_dir / "release.toml", cwd=release_dir, env={"ROM_PW": ROM_PASSWORD},
                   timeout=120)
    assert r.rc == 1, r
    assert "the signing command did not finish within 1 s" in r.out, r
    assert not (release_dir / "out").exists()
    assert gates.all_ended()


# Interrupts -----------------------------------------------------------------

@pytest.mark.parametrize("tool", ["image_signer", "image_release"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_an_interrupt_ends_the_command_and_removes_what_the_run_made(runner, keysets, release_dir, job, gates,
                                                                    tool, sig):
    # The command tells where the digest file is, then blocks on the gate:
    # the staged image is complete and open, the output folder made.
    blocking = (f'exec 3>"{gates.alive}"; printf "%s\\n" "$IMAGE_SIGNER_DIGEST_FILE" > "{gates.ready}"; '
                f'cat "{gates.gate}"')
    if tool == "image_signer":
        keys = keysets["prime256v1"]
        cwd = runner.cwd
        command = [program("image_signer"), "-bin", "fw.bin", "-pubk", keys[0].pub, *FIELDS, "-o", "out/sub/t.bin",
                   "-s", "-sc", blocking]
    else:
        cwd = release_dir
        command = [program("image_release"), "-f", write_manifest(release_dir, blocking)]
    before = tree(cwd)
    env = dict(runner.env, ROM_PW=ROM_PASSWORD)
    # The signal's default restored in the child: a test run started in the
    # background of a shell would otherwise pass on an ignored SIGINT, which
    # the program keeps ignoring.
    with subprocess.Popen([str(c) for c in command], cwd=cwd, env=env, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL)) as proc:
        proc.stdin.write(b"y\n")  # yes, create out/sub
        proc.stdin.close()
        digest_file = gates.wait_ready()
        assert os.path.exists(digest_file)
        assert (cwd / "out").is_dir()
        proc.send_signal(sig)
        proc.wait(timeout=GUARD)
        # Before the output is read: a command left running holds its end.
        assert gates.all_ended(), "the signing command outlived the interrupt"
        out, err = proc.stdout.read(), proc.stderr.read()
    assert proc.returncode == 1, (out, err)
    assert f"Error: interrupted by {sig.name}" in out.decode(), (out, err)
    assert not os.path.exists(digest_file)
    assert tree(job) == []
    assert tree(cwd) == before


def test_a_program_killed_outright_leaves_nothing_of_its_command_running(runner, keysets, job, gates):
    # SIGKILL runs no handler: the keeper sees its caller's end and ends the
    # command and its child in a session of its own.
    keys = keysets["prime256v1"]
    command = f'exec 3>"{gates.alive}"; setsid sleep 300 & echo started > "{gates.ready}"; cat "{gates.gate}"'
    with subprocess.Popen([program("image_signer"), *signer_args(keys, command)], cwd=runner.cwd, env=runner.env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as proc:
        gates.wait_ready()
        proc.kill()
        proc.wait(timeout=GUARD)
    assert gates.all_ended(), "the signing command outlived the program"


# The terminal --------------------------------------------------------------
#
# The program runs in a pseudo-terminal whose foreground it holds, so that the
# command's group gets the terminal for its run; Ctrl-C is typed on it.

def signer_args(keys, command):
    return ["-bin", "fw.bin", "-pubk", str(keys[0].pub), *FIELDS, "-o", "t.bin", "-s", "-sc", command]


def on_terminal(runner, args, env=None):
    return pexpect.spawn(program("image_signer"), args, cwd=str(runner.cwd), env=env or runner.env, timeout=GUARD)


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def ended_interrupted(child, runner):
    child.expect(pexpect.EOF)
    child.close()
    out = plain(child.before.decode())
    assert child.exitstatus == 1, out
    # Whether the image's staged file was begun when the interrupt came
    # decides which of the two the run says; either way nothing is left.
    assert re.search(r"Error: interrupted by SIGINT( while writing the output files|; nothing was written)", out), out
    assert not (runner.cwd / "t.bin").exists()


def test_ctrl_c_ends_the_run_even_when_the_command_ignores_it(runner, keysets, job, gates):
    # Typed while the command (which ignores it) holds the terminal: the run
    # is interrupted all the same, as it would be without the hand-over.
    command = f'trap "" INT; exec 3>"{gates.alive}"; echo started > "{gates.ready}"; cat "{gates.gate}"'
    child = on_terminal(runner, signer_args(keysets["prime256v1"], command))
    gates.wait_ready()
    child.sendintr()
    ended_interrupted(child, runner)
    assert gates.all_ended()
    assert tree(job) == []


def test_ctrl_c_as_the_program_takes_the_terminal_back_is_not_lost(runner, keysets, job, tmp_path):
    # The program waits at its test gate: the command has signed and ended,
    # the terminal is still its group's. The open of the gate returns once
    # the program has opened it.
    handback = tmp_path / "handback"
    os.mkfifo(handback)
    keys = keysets["prime256v1"]
    child = on_terminal(runner, signer_args(keys, SIGN.format(prv=keys[0].prv)),
                        env=dict(runner.env, IMAGE_SIGNER_TEST_HANDBACK_GATE=str(handback)))
    opened = []
    opener = threading.Thread(target=lambda: opened.append(os.open(handback, os.O_WRONLY)), daemon=True)
    opener.start()
    opener.join(GUARD)
    assert opened, "the program did not reach the gate"
    (keeper,) = children(child.pid)
    child.sendintr()
    # The terminal's SIGINT has reached the command's group (pending in the
    # process that leads it) before the gate opens; it stays pending until then.
    deadline = time.monotonic() + GUARD
    while not pending(keeper) & (1 << (signal.SIGINT - 1)):
        assert time.monotonic() < deadline, "the interrupt did not reach the command's group"
        time.sleep(0.005)
    os.close(opened[0])
    ended_interrupted(child, runner)
    assert tree(job) == []


def pending(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return int(line.split()[1], 16)
    return 0


def test_an_interrupted_run_gives_the_terminal_back(runner, keysets, job, gates, tmp_path):
    # A shell holds the terminal and runs the program; the program is ended
    # by SIGTERM while the command holds the terminal. A child in a session
    # of its own holds alive: it is ended after the terminal went back.
    keys = keysets["prime256v1"]
    command = f'exec 3>"{gates.alive}"; setsid sleep 300 & echo started > "{gates.ready}"; cat "{gates.gate}"'
    wait = tmp_path / "wait"
    os.mkfifo(wait)
    script = (" ".join(shlex.quote(a) for a in [program("image_signer"), *signer_args(keys, command)]) +
              f'; echo "rc=$?"; cat {shlex.quote(str(wait))}')
    shell = pexpect.spawn("/bin/sh", ["-c", script], cwd=str(runner.cwd), env=runner.env, timeout=GUARD)
    try:
        gates.wait_ready()
        (signer,) = children(shell.pid)
        os.kill(signer, signal.SIGTERM)
        shell.expect_exact("rc=1")
        assert gates.all_ended()
        assert os.tcgetpgrp(shell.child_fd) == shell.pid
    finally:
        shell.terminate(force=True)
    assert tree(job) == []


# Secrets, open files and the command's folder --------------------------------

def test_no_password_variable_or_open_file_reaches_a_signing_command(runner, keysets, job, tmp_path):
    keys = keysets["prime256v1"]
    # A descriptor image_signer inherited without close-on-exec, as a
    # library's open file would be.
    inherited = os.open(tmp_path / "held", os.O_RDWR | os.O_CREAT)
    os.set_inheritable(inherited, True)
    report = tmp_path / "seen"
    command = (f'for fd in 1 2 {inherited}; do [ -e /proc/$$/fd/$fd ] && printf "$fd:open " || printf "$fd:closed "; '
               f'done > "{report}"; ' + SIGN.format(prv=keys[0].prv))
    try:
        proc = subprocess.run([program("image_signer"), "-bin", "fw.bin", "-pubk", str(keys[0].pub), *FIELDS,
                               "-o", "t.bin", "-s", "-sc", command], cwd=runner.cwd, env=runner.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(inherited,), timeout=120)
    finally:
        os.close(inherited)
    assert proc.returncode == 0, proc.stdout.decode()
    assert report.read_text() == f"1:open 2:open {inherited}:closed "


def test_a_release_command_runs_in_the_manifests_folder_without_its_secrets(runner, release_dir):
    # Run from another folder: the key and the report are relative to the manifest.
    manifest = write_manifest(release_dir, 'printf "%s|%s|%s" "$PWD" "${ROM_PW-withheld}" "${FST_VISIBLE-missing}" '
                                           '> seen.txt; ' + RELEASE_SIGN)
    r = runner.run("image_release", "-f", manifest, cwd=runner.cwd,
                   env={"ROM_PW": ROM_PASSWORD, "FST_VISIBLE": "visible"})
    assert r.rc == 0, r
    assert (release_dir / "seen.txt").read_text() == f"{os.path.realpath(release_dir)}|withheld|visible"
    assert (release_dir / "out/sub/ssbl_Signed.bin").is_file()
