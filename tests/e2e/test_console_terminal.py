"""Password entry on a real terminal: the erase key edits the password instead
of becoming part of it, and a run interrupted during the entry gives the
terminal its echo back."""
import signal
import termios

import pexpect

from conftest import openssl, program


def echo_and_lines(fd):
    lflag = termios.tcgetattr(fd)[3]
    return bool(lflag & termios.ECHO), bool(lflag & termios.ICANON)


def start_keygen(runner, keys):
    child = pexpect.spawn(program("key_generator"), cwd=str(runner.cwd), env=runner.env, timeout=60)
    child.expect_exact(b"Please enter Path for output files ")
    child.sendline(str(keys))
    child.expect_exact(b"Please enter Password")
    return child


def test_erase_key_edits_the_typed_password(runner, tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir()
    child = start_keygen(runner, keys)
    # "secrex", erase, "t-pass": the password is "secret-pass".
    child.send(b"secrex\x7ft-pass\r")
    child.expect_exact(b"Please re-enter your Password")
    child.send(b"secret-pass\r")
    child.expect_exact(b"(1/2)?")
    child.sendline("1")
    child.expect_exact(b"(1/2)?")
    child.sendline("1")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    proc = openssl("pkey", "-in", keys / "privateKey.pem", "-passin", "pass:secret-pass", "-noout")
    assert proc.returncode == 0


def test_interrupt_during_password_entry_restores_echo(runner, tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir()
    child = start_keygen(runner, keys)
    assert echo_and_lines(child.child_fd) == (False, False)
    child.kill(signal.SIGINT)
    # Not ended by the signal itself: the run says it was interrupted.
    child.expect_exact(b"Error: interrupted by SIGINT; nothing was written")
    child.expect(pexpect.EOF)
    assert echo_and_lines(child.child_fd) == (True, True)
    child.close()
    assert child.exitstatus == 1 and child.signalstatus is None
