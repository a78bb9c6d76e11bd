"""Gates that hold a program at a known point for as long as a test wants.

The gate is a signing command (image_signer -sc, image_release's
sign_command): it runs while the staged image is complete and open, tells
the test through one FIFO that it has started, then waits on a second FIFO
until the test opens the gate. Nothing here depends on how fast the program
runs: the test waits for the command's word, not for a size or a moment.

The test holds the second FIFO open for writing from the start, so the
command's open of it returns at once and its read waits until the test
closes it (end of file). The command opens it before it reports, so that the
gate can be opened at any time afterwards without leaving the command
blocked in open(). One command at a time: a second one could come to that
open() after the gate has opened and wait there for good.

The command never prints: it needs neither its standard output read nor the
program's standard error, which it does not hold (so a killed program's
pipes end with the program).
"""
import os
import select
import shlex
import signal
import subprocess
import time

from pathlib import Path

from conftest import BIN_DIR
from json_schema_util import check_output

# Only a program that hangs before the gate meets this: reaching the gate
# takes well under a second; the figure is there to name the fault instead
# of leaving it to the test runner's own limit.
REACH_LIMIT = 300


class Gate:
    def __init__(self, folder):
        self._reached_path = os.path.join(folder, "gate-reached")
        self._release_path = os.path.join(folder, "gate-release")
        self.log = os.path.join(folder, "gate-stderr")   # the command's standard error
        os.mkfifo(self._reached_path, 0o600)
        os.mkfifo(self._release_path, 0o600)
        # Neither open waits: a read end without a writer, and a read-write end.
        self._reached = os.open(self._reached_path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        self._release = os.open(self._release_path, os.O_RDWR | os.O_CLOEXEC)

    def command(self, then="exit 1"):
        """The shell command that waits at the gate, then runs `then`."""
        release, reached, log = (shlex.quote(p) for p in (self._release_path, self._reached_path, self.log))
        return f"exec 2>> {log} 3< {release}; echo reached > {reached}; read -r _ <&3; exec 3<&-; {then}"

    def wait_reached(self, proc):
        """Returns once the command has started; fails when proc ends first."""
        pidfd = os.pidfd_open(proc.pid)
        try:
            poller = select.poll()
            poller.register(self._reached, select.POLLIN)
            poller.register(pidfd, select.POLLIN)
            events = dict(poller.poll(REACH_LIMIT * 1000))
        finally:
            os.close(pidfd)
        if self._reached in events:
            word = os.read(self._reached, 64)
            assert word == b"reached\n", f"more than one command at the gate: {word!r}"
            return
        raise AssertionError("the run ended before it reached the gate" if events else
                             f"the run did not reach the gate within {REACH_LIMIT} s")

    def open(self):
        """Lets every command waiting at the gate go on (and ends the gate)."""
        if self._release >= 0:
            os.close(self._release)
            self._release = -1

    def close(self):
        self.open()
        if self._reached >= 0:
            os.close(self._reached)
            self._reached = -1


def interrupt_at_gate(gate, args, sig, **popen):
    """Runs args until its signing command waits at the gate, sends sig (its
    default action restored in the child), and returns the ended process
    with its standard output and error."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL), **popen)
    try:
        gate.wait_reached(proc)
        proc.send_signal(sig)
        stdout, stderr = proc.communicate(timeout=REACH_LIMIT)   # only a hung run meets the limit
    finally:
        gate.close()
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    check_output(args, stdout)
    return proc, stdout, stderr


def sleeps_in(pid, call):
    """Whether a thread of the process sleeps in the kernel's pipe_read or
    pipe_write (named anon_pipe_* by newer kernels, pipe_wait by older ones)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as f:
                where = f.read()
        except OSError:
            continue
        if where.endswith(call) or where == "pipe_wait":
            return True
    return False


def wait_until_sleeping_in(proc, call):
    """Returns once proc waits in a read of an empty pipe (call "pipe_read")
    or a write to a full one ("pipe_write") that only the test can end: the
    test holds the other end and has not acted yet. The state is checked again
    and again, but no moment can be missed: it lasts until the test acts."""
    deadline = time.monotonic() + REACH_LIMIT   # only a hung program meets it
    while not sleeps_in(proc.pid, call):
        assert proc.poll() is None, f"the run ended before it waited in {call}"
        assert time.monotonic() < deadline, f"the run did not wait in {call} within {REACH_LIMIT} s"
        time.sleep(0.005)


def rename_gate_preload(binary):
    """LD_PRELOAD for the rename gate (tests/tools/rename_gate.cpp), after the
    sanitizer runtimes the program is linked with (a sanitizer wants its
    runtime first)."""
    ldd = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, check=True).stdout.decode()
    runtimes = [line.split("=>")[1].split()[0] for line in ldd.splitlines()
                if "=>" in line and any(f"lib{s}san" in line for s in ("a", "t", "ub"))]
    gate = BIN_DIR.parent / "lib" / "librename_gate.so"
    assert gate.exists(), f"{gate} is not built"
    return ":".join(runtimes + [str(gate)])


def held_after_rename(args, folder, while_held, env, after=1, **popen):
    """Runs args, holds it right after its `after`-th rename into folder (an
    absolute path, as the program names it), calls while_held(proc) there,
    lets it go on and returns the ended process, its standard output and
    error, and what while_held returned."""
    reached_read, reached_write = os.pipe()
    release_read, release_write = os.pipe()
    env = dict(env, LD_PRELOAD=rename_gate_preload(args[0]), FST_GATE_DIR=str(folder), FST_GATE_AFTER=str(after),
               FST_GATE_REACHED_FD=str(reached_write), FST_GATE_RELEASE_FD=str(release_read))
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    proc = subprocess.Popen([str(a) for a in args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, pass_fds=(reached_write, release_read), **popen)
    os.close(reached_write)
    os.close(release_read)
    try:
        # One byte once the rename is done; end of file if the run ended first.
        assert os.read(reached_read, 1) == b"r", f"the run ended before rename {after} into {folder}"
        held = while_held(proc)
        os.write(release_write, b"g")
    finally:
        os.close(release_write)
        os.close(reached_read)
    stdout, stderr = proc.communicate(timeout=REACH_LIMIT)   # only a hung run meets the limit
    check_output(args, stdout)
    return proc, stdout, stderr, held


def interrupt_after_rename(args, folder, after, sig, env, **popen):
    """Runs args, holds it right after its `after`-th rename into folder, sends
    sig there, lets it go on and returns the ended process with its standard
    output and error."""
    proc, stdout, stderr, _ = held_after_rename(args, folder, lambda proc: proc.send_signal(sig), env, after=after,
                                                preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL), **popen)
    return proc, stdout, stderr