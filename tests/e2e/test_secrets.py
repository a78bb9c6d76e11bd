"""Secrets never leave the programs: no password, PIN, FSBL secret or derived
FSBL key in anything they print or in any file they write, no password or
PIN in the process's command line once the options are parsed, and no echo
of a password typed on a terminal.

Each run is first checked to have really used its secret (a private key opens
with the password, a token run signs, an FSBL image decrypts), so that a clean
scan means something.
"""
import os
import select
import subprocess
import time
from pathlib import Path

import pexpect
import pytest

from conftest import msg, openssl, program
from gate_util import REACH_LIMIT, run_held_after_rename, wait_until_sleeping_in
from signer_util import PASSWORD as KEYSET_PASSWORD
from signer_util import fsbl_key, keysets, payload  # noqa: F401  (keysets is a fixture)
from token_util import SOFTHSM_MODULE, Token

PASSWORD = "Zq7-UNIQUE-pw-2718"
SET_PASSWORDS = [f"Zq7-UNIQUE-pw{i}-2718" for i in range(8)]
PIN = "Zq7-UNIQUE-pin-3141"
SECRET = bytes.fromhex("5a71e3c09b2d48f6a1b07c3e9d5f2a84")
DERIVATION_CONSTANT = 0x1234ABCD
ENCRYPTED_KEY = b"-----BEGIN ENCRYPTED PRIVATE KEY-----"


def text_needles(*texts):
    found = {}
    for t in texts:
        found[f"{t!r} in UTF-8"] = t.encode("utf-8")
        found[f"{t!r} in UTF-16LE"] = t.encode("utf-16-le")
    return found


def byte_needles(label, secret):
    return {f"{label}": secret, f"{label} in hex": secret.hex().encode(),
            f"{label} in upper-case hex": secret.hex().upper().encode()}


def files_below(*roots):
    found = {}
    for root in roots:
        for dirpath, _, names in os.walk(root):
            for name in names:
                path = Path(dirpath) / name
                if path.is_file():
                    found[path] = path.read_bytes()
    return found


class Scan:
    """Everything a run printed and every file it wrote or changed below the
    given folders, encrypted private keys excepted."""

    def __init__(self, *roots):
        self.roots = roots
        self.before = files_below(*roots)
        self.blobs = {}

    def add_output(self, label, data):
        self.blobs[label] = data if isinstance(data, bytes) else data.encode()

    def collect_files(self):
        written = 0
        for path, data in files_below(*self.roots).items():
            if self.before.get(path) == data or data.startswith(ENCRYPTED_KEY):
                continue
            self.blobs[str(path)] = data
            written += 1
        return written

    def leaks(self, needles):
        return [(where, what) for where, blob in self.blobs.items()
                for what, needle in needles.items() if needle in blob]


def run(cmd, cwd, env, stdin=b""):
    return subprocess.run([str(c) for c in cmd], cwd=str(cwd), env=env, input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)


def read_until_prompt(proc, prompt):
    """Reads proc's standard output until it has printed prompt and returns
    all it printed; fails the test when it ends first (or hangs)."""
    seen = b""
    deadline = time.monotonic() + REACH_LIMIT   # only a hung program meets it
    while prompt not in seen:
        ready, _, _ = select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(proc.stdout.fileno(), 65536) if ready else b""
        if not chunk:
            pytest.fail(f"no prompt {prompt!r}; printed so far:\n{seen.decode(errors='replace')}")
        seen += chunk
    return seen


def run_through_prompt(cmd, cwd, env, prompt, answer):
    """Starts cmd, waits until it prints the prompt and blocks on standard
    input, reads its /proc/<pid>/cmdline, then answers. Returns the finished
    process, everything it printed and the command line seen at the prompt."""
    proc = subprocess.Popen([str(c) for c in cmd], cwd=str(cwd), env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = read_until_prompt(proc, prompt)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    cmdline = Path(f"/proc/{proc.pid}/cmdline").read_bytes()
    rest, err = proc.communicate(answer, timeout=180)
    return proc, seen + rest, err, cmdline


def assert_blanked(cmdline, secrets, kept):
    args = cmdline.split(b"\0")
    for secret in secrets:
        assert secret.encode() not in cmdline, f"{secret!r} still in /proc/<pid>/cmdline"
    for arg in kept:  # the rest of the command line is untouched
        assert str(arg).encode() in args, (arg, args)


def test_key_generator_keeps_its_passwords(runner):
    keys = runner.cwd / "keys"
    scan = Scan(runner.cwd, runner.home)
    # The set goes to a folder that does not exist yet, so the run stops at the
    # folder question with its options parsed.
    proc, out, err, cmdline = run_through_prompt(
        [program("key_generator"), "-abs", keys, "-prvk", "new/", "--PASSWORD", *SET_PASSWORDS, "-n", "8"],
        runner.cwd, runner.env, b"Do you want to create it?\n(y/n)", b"y\n")
    assert proc.returncode == 0, out.decode()
    assert_blanked(cmdline, SET_PASSWORDS, kept=["--PASSWORD", "-n", "8", keys])
    single = run([program("key_generator"), "-abs", runner.cwd / "one", "-pwd", PASSWORD], runner.cwd, runner.env)
    assert single.returncode == 0, single.stdout.decode()

    for i, password in enumerate(SET_PASSWORDS):
        openssl("pkey", "-in", keys / "new" / f"privateKey{i:02d}.pem", "-passin", f"pass:{password}", "-noout")
    openssl("pkey", "-in", runner.cwd / "one" / "privateKey.pem", "-passin", f"pass:{PASSWORD}", "-noout")
    for label, data in (("set stdout", out), ("set stderr", err), ("stdout", single.stdout),
                        ("stderr", single.stderr)):
        scan.add_output(label, data)
    assert scan.collect_files() == 8 * 2 + 1 + 2   # public keys, hash files, table hash
    assert scan.leaks(text_needles(PASSWORD, *SET_PASSWORDS)) == []


@pytest.fixture
def fsbl_job(runner, keysets):
    ks = keysets["prime256v1"]
    for i, k in enumerate(ks):
        # The keysets use the suite's common password; these keys use ours.
        openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", k.prv, "-passin", f"pass:{KEYSET_PASSWORD}",
                "-passout", f"pass:{PASSWORD}", "-out", runner.cwd / f"prv{i}.pem")
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    (runner.cwd / "oem_secret.bin").write_bytes(SECRET)
    return [k.pub for k in ks]


def test_image_signer_and_image_verifier_keep_the_password_and_the_fsbl_secret(runner, fsbl_job):
    out = runner.cwd / "signed" / "fsbl.bin"
    out.parent.mkdir()
    args = [program("image_signer"), "-bin", "fw.bin", "-pubk", *fsbl_job, "-prvk", "prv5.pem", "-pwd", PASSWORD,
            "-t", "fsbl", "-la", "0x2ffc2400", "-ep", "0x2ffc2500", "-iv", "1", "-of", "3",
            "-encdc", hex(DERIVATION_CONSTANT), "-enck", "oem_secret.bin", "-o", out]
    scan = Scan(runner.cwd, runner.home)
    first = run([*args, "-s", "-dump", out], runner.cwd, runner.env)
    assert first.returncode == 0, first.stdout.decode()
    # Again over the existing image: the run stops at the replacement question.
    proc, again, err, cmdline = run_through_prompt(args, runner.cwd, runner.env,
                                                   b"Do you want to replace this file: ", b"y\n")
    assert proc.returncode == 0, again.decode()
    assert_blanked(cmdline, [PASSWORD], kept=["-pwd", "prv5.pem", "oem_secret.bin"])

    plain = runner.cwd / "plain.bin"
    verified = [run([program("image_verifier"), "-in", out, "-enck", "oem_secret.bin", *extra], runner.cwd,
                    runner.env) for extra in (["-o", plain], ["--json"])]
    for v in verified:
        assert v.returncode == 0, v.stdout.decode()
    assert plain.read_bytes() == payload(1000) + bytes(8)   # the secret was used

    for label, data in (("signer", first.stdout + first.stderr), ("signer at the prompt", again + err),
                        *((f"verifier {i}", v.stdout + v.stderr) for i, v in enumerate(verified))):
        scan.add_output(label, data)
    assert scan.collect_files() == 2   # the image and the decrypted payload
    needles = {**text_needles(PASSWORD), **byte_needles("FSBL secret", SECRET),
               **byte_needles("derived FSBL key", fsbl_key(SECRET, DERIVATION_CONSTANT))}
    assert scan.leaks(needles) == []


def test_image_signer_keeps_the_token_pin(runner, tmp_path):
    token = Token(tmp_path / "token", pin=PIN)
    token.add_keys("prime256v1", ["01"])
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    env = dict(runner.env, **token.env)
    out = runner.cwd / "fw_token.bin"
    args = [program("image_signer"), "-bin", "fw.bin", "-m", SOFTHSM_MODULE, "-ki", "1", "--Password", PIN,
            "-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-o", out]
    scan = Scan(runner.cwd, runner.home)
    first = run([*args, "-s"], runner.cwd, env)
    assert first.returncode == 0, first.stdout.decode()
    proc, again, err, cmdline = run_through_prompt(args, runner.cwd, env, b"Do you want to replace this file: ",
                                                   b"y\n")
    assert proc.returncode == 0, again.decode()
    assert msg("success", "The Signed image file generated successfully: ").encode() in again
    assert_blanked(cmdline, [PIN], kept=["--Password", SOFTHSM_MODULE, "fw.bin"])

    scan.add_output("first run", first.stdout + first.stderr)
    scan.add_output("run at the prompt", again + err)
    assert scan.collect_files() == 3   # the image and the two export files
    assert scan.leaks(text_needles(PIN)) == []


# An answer the programs refuse and never print themselves: its echo shows
# that the transcript holds what the terminal displayed.
WRONG_CHOICE = "3x9q"


def interactive_signer(runner, child):
    steps = [(b"Please enter the binary image file Path", "fw.bin"), (b"(1/2)?", WRONG_CHOICE), (b"(1/2)?", "1"),
             (b"Please enter the public key file Path", "pub.pem"),
             (b"Please enter the private key file Path", "prv0.pem"),
             (b"Please enter Password", PASSWORD), (b"Please re-enter your Password", PASSWORD),
             (b"Please enter the version of the image", "1"), (b"(1/2)?", "1"),
             (b"Please enter the entry point of the image", "0x100"),
             (b"Please enter the load address of the image", "0x100"),
             (b"Please enter the option flags value", "0"), (b"Please enter output file path ", "typed.bin")]
    for prompt, answer in steps:
        child.expect_exact(prompt)
        child.sendline(answer)
    return runner.cwd / "typed.bin"


def interactive_keygen(runner, child):
    steps = [(b"Please enter Path for output files ", str(runner.cwd / "typed")),
             (b"Please enter Password", PASSWORD), (b"Please re-enter your Password", PASSWORD),
             (b"(1/2)?", WRONG_CHOICE), (b"(1/2)?", "1"), (b"(1/2)?", "1")]
    for prompt, answer in steps:
        child.expect_exact(prompt)
        child.sendline(answer)
    return runner.cwd / "typed" / "privateKey.pem"


@pytest.mark.parametrize("name,dialogue", [("image_signer", interactive_signer),
                                           ("key_generator", interactive_keygen)])
def test_a_typed_password_is_not_echoed(runner, fsbl_job, name, dialogue):
    (runner.cwd / "pub.pem").write_bytes(Path(fsbl_job[0]).read_bytes())
    child = pexpect.spawn(program(name), cwd=str(runner.cwd), env=runner.env, timeout=60)
    transcript = []
    child.logfile_read = type("Sink", (), {"write": lambda self, b: transcript.append(b),
                                           "flush": lambda self: None})()
    written = dialogue(runner, child)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, b"".join(transcript).decode(errors="replace")
    assert written.exists()
    if name == "key_generator":
        openssl("pkey", "-in", written, "-passin", f"pass:{PASSWORD}", "-noout")
    shown = b"".join(transcript)
    assert PASSWORD.encode() not in shown
    assert WRONG_CHOICE.encode() in shown   # answers other than the password are echoed


# Copies left in memory --------------------------------------------------------
#
# A run stopped at a prompt still holds the secrets it needs, but nothing it
# has let go of: no refused password, and no read buffer that took in more
# than the answer or the 16 secret bytes (stdio's buffer of standard input, a
# buffered file read of the -enck file).

class Memory:
    """The bytes of every readable private mapping of a (blocked) process,
    read-only file mappings (program text and constants) left out. Mappings
    above 1 GiB are left out too: they are a sanitizer's shadow memory,
    terabytes reserved for its bookkeeping, never the run's data."""

    def __init__(self, pid):
        self.blobs = []
        with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
            for line in maps:
                fields = line.split()
                start, end = (int(x, 16) for x in fields[0].split("-"))
                perms, name = fields[1], fields[5] if len(fields) > 5 else ""
                if not perms.startswith("r") or perms[3] != "p" or name in ("[vvar]", "[vsyscall]"):
                    continue
                if (name.startswith("/") and "w" not in perms) or end - start > 1 << 30:
                    continue
                try:
                    mem.seek(start)
                    self.blobs.append(mem.read(end - start))
                except OSError:
                    continue

    def __contains__(self, needle):
        return any(needle in blob for blob in self.blobs)


def memory_at_prompt(cmd, cwd, env, stdin, prompt):
    """Runs cmd with everything in stdin sent in one write, waits until it has
    printed prompt and blocks there, and returns its memory and its output."""
    proc = subprocess.Popen([str(c) for c in cmd], cwd=str(cwd), env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if stdin:
            os.write(proc.stdin.fileno(), stdin)
        seen = read_until_prompt(proc, prompt)
        # Blocked in a read of standard input: every answer has been taken in
        # and dealt with.
        wait_until_sleeping_in(proc, "pipe_read")
        return Memory(proc.pid), seen
    finally:
        proc.kill()
        proc.communicate()


REFUSED_FIRST = "Zq7-MISMATCH-first-4471"
REFUSED_AGAIN = "Zq7-MISMATCH-again-8093"
TOO_LONG = "Zq7-TOOLONG-" + "x" * 1020


def signer_answers(runner, fsbl_job):
    (runner.cwd / "pub.pem").write_bytes(Path(fsbl_job[0]).read_bytes())
    return (["fw.bin", "1", "pub.pem", "prv0.pem"],
            b"Please enter the version of the image")


def keygen_answers(runner, fsbl_job):
    return [str(runner.cwd / "typed")], b"(1/2)?"


@pytest.mark.parametrize("name,dialogue", [("image_signer", signer_answers), ("key_generator", keygen_answers)])
def test_refused_passwords_leave_no_copy_in_memory(runner, fsbl_job, name, dialogue):
    before, next_prompt = dialogue(runner, fsbl_job)
    # Too long, then a pair that does not match, then the password taken.
    answers = before + [TOO_LONG, REFUSED_FIRST, REFUSED_AGAIN, PASSWORD, PASSWORD]
    env = dict(runner.env, LC_ALL="C.UTF-8")
    memory, out = memory_at_prompt([program(name)], runner.cwd, env, "".join(a + "\n" for a in answers).encode(),
                                   next_prompt)
    assert b"password doesn't match" in out and b"less than 1024" in out, out.decode(errors="replace")
    found = {what for what, needle in text_needles(PASSWORD, REFUSED_FIRST, REFUSED_AGAIN, TOO_LONG).items()
             if needle in memory}
    # The password in use is still held (so the scan does see the heap) ...
    assert any(what.startswith(repr(PASSWORD)) for what in found), found
    # ... the refused ones are not, in any encoding.
    assert {w for w in found if not w.startswith(repr(PASSWORD))} == set()


def test_the_fsbl_secret_file_is_read_no_further_than_the_secret(runner, fsbl_job):
    # The file goes on after its 16 bytes; a read buffer would take that in too.
    trailer = b"Zq7-AFTER-THE-SECRET-5517" * 40
    (runner.cwd / "oem_secret.bin").write_bytes(SECRET + trailer)
    out = runner.cwd / "fsbl.bin"
    out.write_bytes(b"old image")
    args = [program("image_signer"), "-bin", "fw.bin", "-pubk", *fsbl_job, "-prvk", "prv5.pem", "-pwd", PASSWORD,
            "-t", "fsbl", "-la", "0x2ffc2400", "-ep", "0x2ffc2500", "-iv", "1", "-of", "3",
            "-encdc", hex(DERIVATION_CONSTANT), "-enck", "oem_secret.bin", "-o", out]
    # The replacement question comes after the options are read and before the image is made.
    memory, _ = memory_at_prompt(args, runner.cwd, runner.env, b"", b"Do you want to replace this file: ")
    assert SECRET in memory            # held for the encryption to come
    assert trailer[:25] not in memory


# At the commit point ------------------------------------------------------------
#
# Once the key is unlocked or the token logged in, no copy of the password or
# PIN is left anywhere in the process: the run is held by the rename gate
# (tests/tools/rename_gate.cpp) right after it has put its output in place,
# its memory is read there, and then it goes on to end as usual.

HELD_NAME = "Zq7-HELD-fw-6180.bin"   # a file name the run holds in a QString: proof the scan sees its heap


def memory_at_commit(cmd, cwd, env, folder):
    """Runs cmd until its first rename into folder, reads its memory there,
    lets it finish (it must end with status 0: the secret was used) and
    returns the memory."""
    held = []
    proc, out, err = run_held_after_rename(cmd, folder, 1, env, lambda p: held.append(Memory(p.pid)), cwd=str(cwd))
    assert proc.returncode == 0, out.decode(errors="replace") + err.decode(errors="replace")
    return held[0]


def signer_run(runner, fsbl_job, tmp_path, how):
    """image_signer's command line and environment for one way of giving the secret."""
    out = runner.cwd / "signed"
    out.mkdir()
    (runner.cwd / HELD_NAME).write_bytes(payload(700))
    header = ["-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-o", out / "fw.bin", "-s"]
    env = dict(runner.env)
    if how.startswith("token") or how == "uri pin-source":
        token = Token(tmp_path / "token", pin=PIN)
        token.add_keys("prime256v1", ["01"])
        env.update(token.env)
        if how == "uri pin-source":
            (runner.cwd / "token.pin").write_text(PIN + "\n")
            os.chmod(runner.cwd / "token.pin", 0o600)
            uri = (f"pkcs11:token={token.label.replace(' ', '%20')};object=key-01?module-path={SOFTHSM_MODULE}"
                   "&pin-source=file:token.pin")
            return [program("image_signer"), "-bin", HELD_NAME, "-pubk", token.public_pem("01"), "-prvk", uri,
                    *header], env, out, [PIN]
        return [program("image_signer"), "-bin", HELD_NAME, "-m", SOFTHSM_MODULE, "-ki", "1", "-pwd", PIN,
                *header], env, out, [PIN]
    key = ["-bin", HELD_NAME, "-pubk", fsbl_job[0], "-prvk", runner.cwd / "prv0.pem"]
    if how == "-pwd":
        return [program("image_signer"), *key, "-pwd", PASSWORD, *header], env, out, [PASSWORD]
    if how == "-pwd, unsigned":   # no key is unlocked: the password is not kept either
        return [program("image_signer"), *key, "-pwd", PASSWORD, *header, "-of", "1"], env, out, [PASSWORD]
    if how == "--password-file":
        (runner.cwd / "pw.txt").write_text(PASSWORD + "\n")
        os.chmod(runner.cwd / "pw.txt", 0o600)
        return [program("image_signer"), *key, "--password-file", "pw.txt", *header], env, out, [PASSWORD]
    env["FST_HELD_PASSWORD"] = PASSWORD
    return [program("image_signer"), *key, "--password-env", "FST_HELD_PASSWORD", *header], env, out, [PASSWORD]


def skip_environment_secret_when_sanitized(binary):
    """A sanitizer runtime reads the whole environment block
    (/proc/self/environ) into a buffer of its own when the program starts,
    for its options: a secret given in the environment stays there whatever
    the program does, so only an uninstrumented build can show that the
    program keeps no copy."""
    ldd = subprocess.run(["ldd", str(binary)], stdout=subprocess.PIPE, check=True).stdout.decode()
    if any(f"lib{s}san" in ldd for s in ("a", "t", "ub")):
        pytest.skip("the sanitizer runtime keeps its own copy of the environment")


@pytest.mark.parametrize("how", ["-pwd", "-pwd, unsigned", "--password-file", "--password-env", "token -pwd",
                                 "uri pin-source"])
def test_image_signer_holds_no_secret_once_the_key_is_unlocked(runner, fsbl_job, tmp_path, how):
    if how == "--password-env":
        skip_environment_secret_when_sanitized(program("image_signer"))
    cmd, env, out, secrets = signer_run(runner, fsbl_job, tmp_path, how)
    memory = memory_at_commit(cmd, runner.cwd, env, out)
    assert HELD_NAME.encode("utf-16-le") in memory
    assert [what for what, needle in text_needles(*secrets).items() if needle in memory] == []
    assert (out / "fw.bin").exists()


@pytest.mark.parametrize("how", ["-pwd", "-pwd beyond the key pair", "--password-file", "--password-env"])
def test_key_generator_holds_no_password_once_the_keys_are_encrypted(runner, how):
    keys = runner.cwd / "keys"
    env = dict(runner.env)
    if how == "--password-env":
        skip_environment_secret_when_sanitized(program("key_generator"))
    if how.startswith("-pwd"):
        source = ["-pwd", *SET_PASSWORDS]
    elif how == "--password-file":
        (runner.cwd / "pw.txt").write_text("".join(p + "\n" for p in SET_PASSWORDS))
        os.chmod(runner.cwd / "pw.txt", 0o600)
        source = ["--password-file", "pw.txt"]
    else:
        env["FST_HELD_PASSWORD"] = PASSWORD
        source = ["--password-env", "FST_HELD_PASSWORD"]
    # Eight passwords and one key pair: seven are ignored, and must go too.
    count = [] if how in ("--password-env", "-pwd beyond the key pair") else ["-n", "8"]
    memory = memory_at_commit([program("key_generator"), "-abs", keys, *source, *count], runner.cwd, env, keys)
    assert str(keys).encode("utf-16-le") in memory
    secrets = [PASSWORD] if how == "--password-env" else SET_PASSWORDS
    assert [what for what, needle in text_needles(*secrets).items() if needle in memory] == []


@pytest.mark.parametrize("kind", ["uri pin_file", "token pin_file", "key file password_env"])
def test_image_release_holds_no_secret_once_its_keys_are_open(runner, fsbl_job, tmp_path, kind):
    if kind == "key file password_env":
        skip_environment_secret_when_sanitized(program("image_release"))
    (runner.cwd / HELD_NAME).write_bytes(payload(700))
    env = dict(runner.env, FST_HELD_PASSWORD=PASSWORD)
    secret = PIN
    if kind == "key file password_env":
        key = (f'public_key = ["{fsbl_job[0]}"]\nprivate_key = "{runner.cwd / "prv0.pem"}"\n'
               'password_env = "FST_HELD_PASSWORD"')
        secret = PASSWORD
    else:
        token = Token(tmp_path / "token", pin=PIN)
        token.add_keys("prime256v1", ["01"])
        env.update(token.env)
        (runner.cwd / "boot.pin").write_text(PIN + "\n")
        os.chmod(runner.cwd / "boot.pin", 0o600)
        if kind == "uri pin_file":
            key = (f'public_key = ["{token.public_pem("01")}"]\n'
                   f'private_key = "pkcs11:token={token.label.replace(" ", "%20")};object=key-01'
                   f'?module-path={SOFTHSM_MODULE}"')
        else:
            key = f'module = "{SOFTHSM_MODULE}"\nkey_index = [1]'
        key += '\npin_file = "boot.pin"'
    (runner.cwd / "release.toml").write_text(f"""output_dir = "out"

[keyset.boot]
{key}

[[image]]
name = "ssbl"
input = "{HELD_NAME}"
keyset = "boot"
type = "ssbl"
load_address = 0xC0000000
entry_point = 0xC0000100
image_version = 1
""")
    (runner.cwd / "out").mkdir()
    memory = memory_at_commit([program("image_release"), "-f", runner.cwd / "release.toml"], runner.cwd, env,
                              runner.cwd / "out")
    assert HELD_NAME.encode("utf-16-le") in memory
    assert [what for what, needle in text_needles(secret).items() if needle in memory] == []
