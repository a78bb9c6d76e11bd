"""Every command recipe of README.md runs as written, as a new user runs it.

The fenced sh blocks are taken from the README (not copied here) and run in
README order by one bash, as a reader would paste them into one shell, in an
empty working folder and a scratch HOME, with the built programs on PATH and
nothing else prepared: whatever a recipe needs (the binaries, the OEM
secret, the SoftHSM2 token, the simulated TPM) an earlier recipe makes. The
environment holds only PATH, HOME, the locale and TPM_PORT, the port the
README lets its reader choose for the simulated TPM (the test picks a free
one).

The first pass runs without a terminal and with standard input closed, as
in CI: a recipe that stops at a question, asks for a passphrase or names a
file no earlier recipe made fails. The second pass runs every recipe again,
in a fresh folder, in a pseudo-terminal, and answers the questions of the
recipes that are run at a terminal.

Markers before a block:
- "<!-- not run by the README test: why -->": left out (it installs or builds);
- "<!-- file: NAME -->": not a command but the file NAME that the following
  recipes read, written where it stands in the README;
- "<!-- at a terminal, answered: ... -->": a recipe that asks; each line
  "PROMPT => ANSWER" is a question it asks, in order, and what is typed.
  It runs in the second pass only.
"""
import os
import re
import signal
import subprocess
from pathlib import Path

import pexpect
import pytest

from conftest import BIN_DIR, SOURCE_DIR
from tpm_util import free_port_pair, require_tools

README = SOURCE_DIR / "README.md"
FENCE = re.compile(r"^(?:<!-- (?P<note>(?:(?!-->).)*?)\s*-->\n)?```(?P<info>[^\n]*)\n(?P<body>.*?)^```$",
                   re.S | re.M)
MARKER = "@@ README.md line "
TERMINAL_NOTE = "at a terminal, answered:"
STEP_TIMEOUT = 300  # seconds for one recipe in the terminal pass: a hang, not a slow step


class Step:
    def __init__(self, line, kind, body, answers=None):
        self.line = line          # of the block's first line in README.md
        self.kind = kind          # "sh", or the file name of a marked block
        self.body = body
        self.answers = answers    # [(prompt, answer)] of a recipe run at a terminal, else None


def readme_steps():
    """Each block the test runs or writes, in README order."""
    text = README.read_text()
    steps = []
    for m in FENCE.finditer(text):
        note = m.group("note") or ""
        line = text.count("\n", 0, m.start("body"))
        if note.startswith("file: "):
            steps.append(Step(line, note[len("file: "):].strip(), m.group("body")))
        elif m.group("info").strip() == "sh" and not note.startswith("not run by the README test:"):
            answers = None
            if note.startswith(TERMINAL_NOTE):
                answers = [tuple(part.strip() for part in row.split(" => ", 1))
                           for row in note[len(TERMINAL_NOTE):].strip().splitlines()]
                assert answers and all(len(a) == 2 for a in answers), f"README.md line {line}: {note}"
            steps.append(Step(line, "sh", m.group("body"), answers))
    return steps


def script_of(steps):
    """One bash script: each recipe after a marker line naming where it
    starts, each marked file written by a quoted here-document."""
    parts = []
    for number, step in enumerate(steps):
        # On a line of its own: a program's last line may end in colour codes.
        parts.append(f"printf '\\n{MARKER}{step.line}\\n'\n")
        if step.kind == "sh":
            parts.append(step.body)
        else:
            parts.append(f"cat > '{step.kind}' <<'README_FILE_{number}'\n{step.body}README_FILE_{number}\n")
    return "".join(parts)


def reader_env(home):
    """What a reader's shell has: the installed programs on PATH and a home."""
    return {"PATH": f"{BIN_DIR}:/usr/local/bin:/usr/bin:/bin", "HOME": str(home), "LC_ALL": "C.UTF-8",
            "TPM_PORT": str(free_port_pair())}


def output_of(out, step, steps):
    """What the recipe of step printed: from its marker to the next one."""
    start = out.index(f"{MARKER}{step.line}\n") + len(f"{MARKER}{step.line}\n")
    later = [s.line for s in steps if s.line > step.line]
    end = out.find(f"{MARKER}{later[0]}\n", start) if later else len(out)
    return out[start:end if end >= 0 else len(out)]


def stop_leftover_tpm(home):
    """A run that failed before the README stops its simulated TPM leaves it
    running: it is ended here by the PID it wrote, when that PID is still
    this run's swtpm (its state folder in this home), not a process that
    took the number since."""
    pid_file = home / "fst-tpm" / "swtpm.pid"
    try:
        pid = int(pid_file.read_text().strip())
        command = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except (OSError, ValueError):
        return
    if command and command[0].endswith(b"swtpm") and any(str(home).encode() in arg for arg in command):
        os.kill(pid, signal.SIGTERM)


def failure(out, steps):
    ran = [int(n) for n in re.findall(rf"(?m)^{re.escape(MARKER)}(\d+)\r?$", out)]
    body = next((s.body for s in steps if ran and s.line == ran[-1]), "")
    return f"the recipe at README.md line {ran[-1] if ran else '?'} failed:\n{body}\n--- output ---\n{out[-6000:]}"


def check_the_tpm_was_left_empty(out, steps):
    stop = next(s for s in steps if "tpm2_getcap handles-transient" in s.body)
    assert re.search(r"0x80[0-9a-f]{6}", output_of(out, stop, steps)) is None, output_of(out, stop, steps)


@pytest.fixture
def reader(tmp_path):
    """An empty folder and home of the reader's own."""
    require_tools()  # swtpm and tpm2-tools: a missing one fails with its name
    folders = []

    def make(name):
        cwd, home = tmp_path / name / "work", tmp_path / name / "home"
        cwd.mkdir(parents=True)
        home.mkdir()
        folders.append(home)
        return cwd, home

    yield make
    for home in folders:
        stop_leftover_tpm(home)


def test_the_readme_has_recipes_of_every_program():
    steps = readme_steps()
    bodies = "".join(s.body for s in steps if s.kind == "sh")
    for name in ("key_generator", "image_signer", "image_verifier", "image_release"):
        assert re.search(rf"(?m)^{name} ", bodies), name
    assert any(s.kind == "release.toml" for s in steps)
    assert any(s.answers for s in steps), "no recipe is run at a terminal"


def test_every_recipe_runs_as_written_without_a_terminal(reader, tmp_path):
    cwd, home = reader("plain")
    steps = [s for s in readme_steps() if s.answers is None]
    script = tmp_path / "readme.sh"
    script.write_text("exec 0<&-\n" + script_of(steps))
    proc = subprocess.run(["bash", "-euo", "pipefail", str(script)], cwd=cwd, env=reader_env(home),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          start_new_session=True, timeout=900)
    out = proc.stdout.decode(errors="replace")
    assert proc.returncode == 0, failure(out, steps)
    assert re.findall(rf"(?m)^{re.escape(MARKER)}(\d+)$", out) == [str(s.line) for s in steps]
    assert "(y/n)" not in out
    check_the_tpm_was_left_empty(out, steps)


def test_every_recipe_runs_as_written_at_a_terminal(reader, tmp_path):
    cwd, home = reader("tty")
    steps = readme_steps()
    script = tmp_path / "readme-tty.sh"
    script.write_text(script_of(steps))
    env = dict(reader_env(home), TERM="xterm")
    child = pexpect.spawn("bash", ["-euo", "pipefail", str(script)], cwd=str(cwd), env=env,
                          encoding="utf-8", codec_errors="replace", timeout=STEP_TIMEOUT,
                          dimensions=(50, 200))
    out = []
    try:
        for step in steps:
            seen = child.expect([rf"{re.escape(MARKER)}{step.line}\r\n", pexpect.EOF, pexpect.TIMEOUT])
            out.append(child.before + (child.after if seen == 0 else ""))
            assert seen == 0, failure("".join(out).replace("\r\n", "\n"), steps)
            for prompt, answer in step.answers or []:
                seen = child.expect_exact([prompt, pexpect.EOF, pexpect.TIMEOUT])
                out.append(child.before + (child.after if seen == 0 else ""))
                assert seen == 0, f"README.md line {step.line} did not ask {prompt!r}:\n" + \
                    "".join(out)[-6000:]
                child.sendline(answer)
        child.expect(pexpect.EOF)
        out.append(child.before)
    finally:
        child.close(force=True)
    text = "".join(out).replace("\r\n", "\n")
    assert child.exitstatus == 0, failure(text, steps)
    check_the_tpm_was_left_empty(text, steps)
    # What the recipes run at a terminal made is there.
    assert (cwd / "tty-keys" / "privateKey.pem").read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----")
