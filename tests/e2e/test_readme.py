"""Every command recipe of README.md runs as written.

The fenced sh blocks are taken from the README (not copied here) and run in
README order by one bash, as a reader would paste them into one shell, in a
scratch HOME and working folder, with the built programs on PATH, standard
input closed and no controlling terminal, as in CI: a recipe that stops at a
question, asks for a passphrase or names a file no earlier recipe made
fails. A block marked "<!-- not run by the README test: why -->" is left
out (it installs or builds); a block marked "<!-- file: NAME -->" is not a
command but the file NAME that the following recipes read, written where it
stands in the README.

The working folder holds what a reader brings: the binaries and the OEM
secret the recipes name, a SoftHSM2 token with P-256 key IDs 01 to 08
and user PIN 1234 (the how-to later makes its own and switches to it), and
a TPM: a simulated one of the test's own, which OpenSSL's tpm2 provider and
tpm2-tools reach through the TCTI variables.
"""
import os
import re
import subprocess

from conftest import BIN_DIR, SOURCE_DIR
from signer_util import payload
from token_util import Token
from tpm_util import tpm  # noqa: F401  (a fixture)

README = SOURCE_DIR / "README.md"
FENCE = re.compile(r"^(?:<!-- (?P<note>[^\n]*?) -->\n)?```(?P<info>[^\n]*)\n(?P<body>.*?)^```$", re.S | re.M)
MARKER = "@@ README.md line "


def readme_steps():
    """(line, kind, body) of each block the test runs or writes, in order:
    kind is "sh" or the file name of a marked block."""
    text = README.read_text()
    steps = []
    for m in FENCE.finditer(text):
        note = m.group("note") or ""
        line = text.count("\n", 0, m.start("body"))
        if note.startswith("file: "):
            steps.append((line, note[len("file: "):].strip(), m.group("body")))
        elif m.group("info").strip() == "sh" and not note.startswith("not run by the README test:"):
            steps.append((line, "sh", m.group("body")))
    return steps


def script_of(steps):
    """One bash script: each recipe after a marker line naming where it
    starts, each marked file written by a quoted here-document."""
    parts = ["exec 0<&-\n"]
    for number, (line, kind, body) in enumerate(steps):
        # On a line of its own: a program's last line may end in colour codes.
        parts.append(f"printf '\\n{MARKER}{line}\\n'\n")
        if kind == "sh":
            parts.append(body)
        else:
            parts.append(f"cat > '{kind}' <<'README_FILE_{number}'\n{body}README_FILE_{number}\n")
    return "".join(parts)


def test_the_readme_has_recipes_of_every_program():
    bodies = "".join(body for _, kind, body in readme_steps() if kind == "sh")
    for name in ("key_generator", "image_signer", "image_verifier", "image_release"):
        assert re.search(rf"(?m)^{name} ", bodies), name
    assert any(kind == "release.toml" for _, kind, _ in readme_steps())


def test_every_recipe_runs_as_written_without_a_terminal(runner, tmp_path, tpm):
    cwd = runner.cwd
    for name, size in (("ssbl.bin", 4099), ("fsbl.bin", 3001), ("build/fsbl.bin", 2050)):
        (cwd / name).parent.mkdir(exist_ok=True)
        (cwd / name).write_bytes(payload(size, seed=size))
    for name in ("oem_secret.bin", "secrets/oem_secret.bin"):
        (cwd / name).parent.mkdir(exist_ok=True)
        (cwd / name).write_bytes(bytes(range(0x40, 0x50)))
    token = Token(tmp_path / "token", pin="1234")
    token.add_keys("prime256v1", [f"0{i}" for i in range(1, 9)])

    steps = readme_steps()
    script = tmp_path / "readme.sh"
    script.write_text(script_of(steps))
    env = dict(runner.env, PATH=f"{BIN_DIR}:{os.environ['PATH']}", **token.env, **tpm.env)
    proc = subprocess.run(["bash", "-euo", "pipefail", str(script)], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          start_new_session=True, timeout=900)
    out = proc.stdout.decode(errors="replace")
    ran = [int(n) for n in re.findall(rf"(?m)^{re.escape(MARKER)}(\d+)$", out)]
    failed = next((body for line, _, body in steps if ran and line == ran[-1]), "")
    assert proc.returncode == 0, f"the recipe at README.md line {ran[-1] if ran else '?'} failed:\n" \
                                 f"{failed}\n--- output ---\n{out[-6000:]}"
    assert ran == [line for line, _, _ in steps]
    assert "(y/n)" not in out
    assert tpm.transient_handles() == []
