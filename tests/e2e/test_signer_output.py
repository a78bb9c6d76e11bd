"""Where image_signer writes: default names, the replacement question, the
folder question, silent mode and file modes."""
import os
import stat

import pytest

from conftest import msg
from signer_util import PASSWORD, errors, keysets, openssl_verifies, payload  # noqa: F401

OLD = b"old contents"


def unsigned(runner, binary="fw.bin", *extra, input=b""):
    return runner.signer("-bin", binary, "-of", "1", *extra, input=input)


def is_image_of(path, body):
    data = path.read_bytes()
    return data[:4] == b"VELK" and data[256:] == body


@pytest.mark.parametrize("binary,expected", [
    ("fw.bin", "fw_Signed.bin"),
    ("FW.BIN", "FW_Signed.BIN"),
    ("fw.velka", "fw_Signed.velka"),
    ("fw.VELKA", "fw_Signed.VELKA"),
    ("sub/a.b.bin", "sub/a.b_Signed.bin"),
])
def test_default_output_name(runner, binary, expected):
    body = payload(50)
    (runner.cwd / "sub").mkdir()
    (runner.cwd / binary).write_bytes(body)
    r = unsigned(runner, binary)
    assert r.rc == 0, r
    assert r.out.endswith(msg("info", expected + "\n"))
    assert is_image_of(runner.cwd / expected, body)
    assert (runner.cwd / binary).read_bytes() == body


def question(path):
    return msg("question", f"Do you want to replace this file: {path} ? (y/n)\n")


REPLACE_CASES = [
    # (files already there, answers, file that receives the image, times the question is asked)
    (["out.bin"], b"y\n", "out.bin", 1),
    (["out.bin"], b"Y\n", "out.bin", 1),
    (["out.bin"], b"yes\n\nY\n", "out.bin", 3),
    (["out.bin"], b"n\n", "out(2).bin", 1),
    (["out.bin", "out(2).bin"], b"N\n", "out(3).bin", 1),
    (["out.bin", "out(3).bin"], b"n\n", "out(2).bin", 1),
]


@pytest.mark.parametrize("existing,answers,target,asked", REPLACE_CASES)
def test_replacement_question(runner, existing, answers, target, asked):
    body = payload(80)
    (runner.cwd / "fw.bin").write_bytes(body)
    for name in existing:
        (runner.cwd / name).write_bytes(OLD)
    r = unsigned(runner, "fw.bin", "-o", "out.bin", input=answers)
    assert r.rc == 0, r
    assert r.out.count(question("out.bin")) == asked
    assert r.out.endswith(msg("info", target + "\n"))
    assert is_image_of(runner.cwd / target, body)
    for name in existing:
        if name != target:
            assert (runner.cwd / name).read_bytes() == OLD


def test_no_free_name_left_is_an_error(runner):
    (runner.cwd / "fw.bin").write_bytes(payload(80))
    taken = ["out.bin"] + [f"out({k}).bin" for k in range(2, 50)]
    for name in taken:
        (runner.cwd / name).write_bytes(OLD)
    r = unsigned(runner, "fw.bin", "-o", "out.bin", input=b"n\n")
    assert r.rc == 1, r
    assert r.out.endswith(question("out.bin")
                          + errors("Error: no free output file name: out(2).bin to out(49).bin all exist\n"))
    assert all((runner.cwd / name).read_bytes() == OLD for name in taken)
    assert len(list(runner.cwd.iterdir())) == len(taken) + 1


def test_silent_mode_replaces_read_only_file_without_asking(runner):
    body = payload(90)
    (runner.cwd / "fw.bin").write_bytes(body)
    out = runner.cwd / "out.bin"
    out.write_bytes(OLD)
    os.chmod(out, 0o444)
    r = unsigned(runner, "fw.bin", "-o", "out.bin", "-s")
    assert r.rc == 0, r
    assert "Do you want to replace" not in r.out
    assert is_image_of(out, body)
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o444
    assert sorted(p.name for p in runner.cwd.iterdir()) == ["fw.bin", "out.bin"]


def test_replacement_question_at_end_of_input(runner):
    (runner.cwd / "fw.bin").write_bytes(payload(10))
    (runner.cwd / "out.bin").write_bytes(OLD)
    r = unsigned(runner, "fw.bin", "-o", "out.bin", input=b"")
    assert r.rc == 1, r
    assert r.out.endswith(question("out.bin") + errors("\nError: standard input ended before an answer was given\n"))
    assert (runner.cwd / "out.bin").read_bytes() == OLD


FOLDER_QUESTION = msg("question", "File path does not exist. Do you want to create it?\n(y/n)")


@pytest.mark.parametrize("answers,created,repeats,tail", [
    (b"y\n", True, 0, None),
    (b"maybe Y\n", True, 1, None),
    (b"what\nn\n", False, 1, msg("question", "(y/n)") + msg("info", "\n") + errors("Error: enable to create output file path\n")),
    (b"", False, 0, errors("\nError: standard input ended before an answer was given\n")),
])
def test_missing_output_folder_is_asked_for_even_in_silent_mode(runner, answers, created, repeats, tail):
    body = payload(70)
    (runner.cwd / "fw.bin").write_bytes(body)
    r = unsigned(runner, "fw.bin", "-o", "new/deeper/x.bin", "-s", input=answers)
    assert msg("info", "new/deeper\n") + FOLDER_QUESTION in r.out
    assert r.out.count(msg("question", "(y/n)")) == repeats
    if created:
        assert r.rc == 0, r
        assert is_image_of(runner.cwd / "new/deeper/x.bin", body)
    else:
        assert r.rc == 1, r
        assert r.out.endswith(tail)
        assert not (runner.cwd / "new").exists()


@pytest.mark.parametrize("umask", [0o000, 0o077])
def test_created_output_folders_are_0755_whatever_the_umask(runner, umask):
    (runner.cwd / "fw.bin").write_bytes(payload(40))
    saved = os.umask(umask)   # inherited by the program
    try:
        r = unsigned(runner, "fw.bin", "-o", "made/deeper/x.bin", input=b"y\n")
    finally:
        os.umask(saved)
    assert r.rc == 0, r
    for folder in ("made", "made/deeper"):
        assert stat.S_IMODE(os.stat(runner.cwd / folder).st_mode) == 0o755, folder


def test_output_is_read_only_even_under_a_permissive_umask(runner):
    body = payload(60)
    (runner.cwd / "fw.bin").write_bytes(body)
    old = os.umask(0)
    try:
        r = unsigned(runner, "fw.bin", "-o", "sub/o.bin", "-s", input=b"y\n")
    finally:
        os.umask(old)
    assert r.rc == 0, r
    assert stat.S_IMODE(os.stat(runner.cwd / "sub/o.bin").st_mode) == 0o444
    assert stat.S_IMODE(os.stat(runner.cwd / "sub").st_mode) & 0o022 == 0
    assert is_image_of(runner.cwd / "sub/o.bin", body)


FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1"]
SIGN_COMMAND = 'openssl pkeyutl -sign -inkey {prv} -passin pass:{pw} -in "$IMAGE_SIGNER_DIGEST_FILE"'

# Runs that reach the questions by each path: the key-file and unsigned runs
# through the driver, the signing command through the external signing run.
YES_RUNS = {
    "unsigned": lambda key: ["-of", "1"],
    "key file": lambda key: ["-pubk", key.pub, "-prvk", key.prv, "-pwd", PASSWORD, *FIELDS],
    "signing command": lambda key: ["-pubk", key.pub, "-sc", SIGN_COMMAND.format(prv=key.prv, pw=PASSWORD),
                                    *FIELDS],
}


@pytest.mark.parametrize("yes", ["-y", "--YES"])
@pytest.mark.parametrize("run", sorted(YES_RUNS))
@pytest.mark.parametrize("output, existing", [
    ("new/deeper/out.bin", None),     # the folder question
    ("out.bin", "out.bin"),           # the replacement question, of a read-only file
    (None, "fw_Signed.bin"),          # the default name taken by an earlier run
], ids=["missing folder", "existing output", "existing default name"])
def test_yes_answers_the_folder_and_replacement_questions(runner, keysets, tmp_path, yes, run, output,
                                                          existing):
    key = keysets["prime256v1"][0]
    body = payload(96)
    (runner.cwd / "fw.bin").write_bytes(body)
    if existing:
        (runner.cwd / existing).write_bytes(OLD)
        os.chmod(runner.cwd / existing, 0o444)
    args = ["-bin", "fw.bin", *YES_RUNS[run](key), *(["-o", output] if output else []), yes]
    r = runner.signer(*args, input=b"")   # standard input at its end: a question would fail the run
    assert r.rc == 0, r
    assert "Do you want" not in r.out
    target = runner.cwd / (output or "fw_Signed.bin")
    assert is_image_of(target, body)
    assert sorted(str(p.relative_to(runner.cwd)) for p in runner.cwd.rglob("*") if p.is_file()) == \
        sorted(["fw.bin", str(target.relative_to(runner.cwd))])
    if run != "unsigned":
        assert openssl_verifies(key.pub, target.read_bytes(), tmp_path)
