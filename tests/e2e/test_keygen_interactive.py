"""key_generator's dialogue when started without arguments, on a terminal and on a pipe."""
import io
import os
import signal
import termios

import pexpect
import pytest

from conftest import msg, program
from keygen_util import BANNER, all_files, check_key_pair, pkcs8_cipher

GREETING = msg("info", "Velkan Key Generator [Version v2.10.0] <'-? for help>\n"
                       "Copyright (C) Quorvane. All rights reserved.\n")
END_OF_INPUT = msg("error", "\nError: standard input ended before an answer was given\n")


def on_tty(text):
    """Bytes of a text as read from the terminal, which turns each line break into CR LF."""
    return text.encode().replace(b"\n", b"\r\n")


def terminal_modes(child):
    """(echo, canonical line input) of the child's terminal."""
    lflag = termios.tcgetattr(child.child_fd)[3]
    return bool(lflag & termios.ECHO), bool(lflag & termios.ICANON)


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        mask = int(next(line for line in f if line.startswith("SigIgn:")).split()[1], 16)
    return {s for s in signal.Signals if mask >> (s - 1) & 1}


def folder_prompt(folder):
    return (msg("prompt", "Please enter Path for output files ") + msg("info", "<") + msg("info", folder)
            + msg("info", ">\n"))


def curve_question(kind):
    return (msg(kind, "Please select algorithm: ") + msg("info", "1. prime256v1   2. brainpoolP256t1 ")
            + msg(kind, "(1/2)?\n"))


def cipher_question(kind):
    return (msg(kind, "Please select encrypting algorithm: ") + msg("info", "1. aes256   2. aes128 ")
            + msg(kind, "(1/2)?\n"))


def test_terminal_dialogue(runner, tmp_path):
    secret = "tty-Secret-4711"
    keys = tmp_path / "new" / "keys"
    session = io.BytesIO()
    child = pexpect.spawn(program("key_generator"), cwd=str(runner.cwd), env=runner.env, timeout=60)
    child.logfile_read = session
    try:
        child.expect_exact(b"Please enter Path for output files ")
        assert terminal_modes(child) == (True, True)
        child.sendline(str(keys))
        # The folder above the typed one is missing: asked once, created on "y".
        child.expect_exact(on_tty("Do you want to create it?\n(y/n)"))
        child.sendline("y")

        child.expect_exact(on_tty("Please enter Password\n"))
        assert terminal_modes(child) == (False, False)
        child.sendline(secret)
        child.expect_exact(on_tty("Please re-enter your Password\n"))
        assert terminal_modes(child) == (False, False)
        child.sendline(secret)

        # Echo and line input are back for the questions that follow.
        child.expect_exact(b"Please select algorithm: ")
        assert terminal_modes(child) == (True, True)
        child.sendline("2")
        child.expect_exact(b"Please select encrypting algorithm: ")
        child.sendline("2")
        child.expect(pexpect.EOF)
    finally:
        child.close()
    shown = session.getvalue()
    assert child.exitstatus == 0, shown
    assert secret.encode() not in shown
    # What was typed at the other prompts was echoed as usual.
    assert str(keys).encode() + b"\r\n" in shown
    assert on_tty(msg("success", "Keys generated successfully.\n")) in shown
    assert all_files(keys) == ["privateKey.pem", "publicKey.pem", "publicKeyhash.bin"]
    check_key_pair(keys / "privateKey.pem", keys / "publicKey.pem", keys / "publicKeyhash.bin", secret,
                   "brainpoolP256t1")
    assert pkcs8_cipher(keys / "privateKey.pem") == "aes-128-cbc"


def test_pipe_dialogue_with_retries(runner):
    # Default folder; a short password, a mismatch, then a confirmed one; a wrong curve answer.
    answers = "\nabc\nfirst-pass\nother-pass\npipe-Secret-42\npipe-Secret-42\n3\n1\n1\n"
    r = runner.keygen(input=answers)
    assert (r.rc, r.err) == (0, ""), r
    folder = f"{runner.home}/Velkan_KeyGen/"
    dialogue = (BANNER + GREETING + folder_prompt(folder)
                + msg("prompt", "Please enter Password\n")
                + msg("error", "Error: password must be more than 3 caracters\n")
                + msg("prompt", "Please enter your Password\n")
                + msg("prompt", "Please re-enter your Password\n")
                + msg("error", "Error: password doesn't match\n")
                + msg("prompt", "Please enter Password\n")
                + msg("prompt", "Please re-enter your Password\n")
                + curve_question("prompt") + curve_question("question")
                + cipher_question("prompt"))
    assert r.out.startswith(dialogue), r
    for typed in ("abc", "first-pass", "other-pass", "pipe-Secret-42"):
        assert typed not in r.out
    home = runner.home / "Velkan_KeyGen"
    assert all_files(runner.home) == ["Velkan_KeyGen/privateKey.pem", "Velkan_KeyGen/publicKey.pem",
                                      "Velkan_KeyGen/publicKeyhash.bin"]
    check_key_pair(home / "privateKey.pem", home / "publicKey.pem", home / "publicKeyhash.bin", "pipe-Secret-42",
                   "prime256v1")
    assert pkcs8_cipher(home / "privateKey.pem") == "aes-256-cbc"


@pytest.mark.parametrize("answers, last_prompt", [
    ("", folder_prompt("{home}/Velkan_KeyGen/")),
    ("\n", msg("prompt", "Please enter Password\n")),
    ("\nsecret-1\n", msg("prompt", "Please re-enter your Password\n")),
    ("\nsecret-1\nsecret-1\n", curve_question("prompt")),
    ("\nsecret-1\nsecret-1\n1\n", cipher_question("prompt")),
    ("\nsecret-1\nsecret-1\n9", curve_question("question")),
    ("keys/a/b\n", msg("question", "Warning: File path does not exist. Do you want to create it?\n(y/n)")),
])
def test_end_of_input_ends_with_status_1(runner, answers, last_prompt):
    r = runner.keygen(input=answers)
    expected_end = last_prompt.replace("{home}", str(runner.home)) + END_OF_INPUT
    assert (r.rc, r.err) == (1, "")
    assert r.out.endswith(expected_end), r
    assert all_files(runner.home, runner.cwd) == []


def test_folder_that_cannot_be_created(runner):
    r = runner.keygen(input="keys/a/b\nn\n")
    assert r.rc == 1
    assert r.out == (BANNER + GREETING + folder_prompt(f"{runner.home}/Velkan_KeyGen/")
                     + msg("info", "keys/a/\n")
                     + msg("question", "Warning: File path does not exist. Do you want to create it?\n(y/n)")
                     + msg("error", "Error: Can not create path."))
    assert all_files(runner.home, runner.cwd) == []


def test_end_of_input_on_a_terminal(runner):
    child = pexpect.spawn(program("key_generator"), cwd=str(runner.cwd), env=runner.env, timeout=60)
    try:
        child.expect_exact(b"Please enter Path for output files ")
        child.sendeof()
        child.expect(pexpect.EOF)
    finally:
        child.close()
    assert child.exitstatus == 1
    assert on_tty(END_OF_INPUT) in child.before


def test_an_ignored_hangup_stays_ignored_after_a_password_prompt(runner, tmp_path):
    """Under nohup, the echo-less entry must put back the ignored SIGHUP, not the default."""
    keys = tmp_path / "nohup"
    child = pexpect.spawn("/bin/sh", ["-c", f"trap '' HUP; exec {program('key_generator')}"], cwd=str(runner.cwd),
                          env=runner.env, timeout=60)
    try:
        child.expect_exact(b"Please enter Path for output files ")
        child.sendline(str(keys))
        for prompt in (b"Please enter Password", b"Please re-enter your Password"):
            child.expect_exact(prompt)
            child.sendline("nohup-Secret-1")
        child.expect_exact(b"Please select algorithm: ")
        assert signal.SIGHUP in ignored_signals(child.pid)
        # Had it been put back to its default, this would end the run before the next answer is read.
        os.kill(child.pid, signal.SIGHUP)
        child.sendline("1")
        child.expect_exact(b"Please select encrypting algorithm: ")
        child.sendline("1")
        child.expect(pexpect.EOF)
    finally:
        child.close()
    assert child.exitstatus == 0
    assert all_files(keys) == ["privateKey.pem", "publicKey.pem", "publicKeyhash.bin"]
