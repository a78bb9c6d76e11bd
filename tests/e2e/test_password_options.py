"""--password-file and --password-env of image_signer and key_generator: the
password (a set's eight, one a line) comes from the user's own closed file or
from the environment, never from the command line; every other way to give
it beside them is a conflict, and the file's rule is the one of every secret
file."""
import os

import pytest

from conftest import openssl
from keygen_util import PASSWORDS
from signer_util import PASSWORD, errors, openssl_verifies, payload
from signer_util import keysets  # noqa: F401  (a fixture)

HEADER = ["-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1"]


def secret_file(path, text, mode=0o600):
    path.write_text(text)
    os.chmod(path, mode)
    return path


@pytest.fixture
def job(runner, keysets):
    (runner.cwd / "fw.bin").write_bytes(payload(900))
    key = keysets["prime256v1"][2]
    return runner, key


@pytest.mark.parametrize("how", ["file", "file with CRLF", "environment"])
def test_image_signer_signs_with_the_password_from_a_file_or_the_environment(job, tmp_path, how):
    runner, key = job
    env = None
    if how == "environment":
        source, env = ["--password-env", "FST_SIGNING_PW"], {"FST_SIGNING_PW": PASSWORD}
    else:
        ending = "\r\n" if "CRLF" in how else "\n"
        source = ["--password-file", secret_file(runner.cwd / "pw.txt", PASSWORD + ending)]
    r = runner.signer("-bin", "fw.bin", "-pubk", key.pub, "-prvk", key.prv, *source, *HEADER, "-o", "out.bin", "-s",
                      env=dict(runner.env, **(env or {})))
    assert r.rc == 0, r
    assert openssl_verifies(key.pub, (runner.cwd / "out.bin").read_bytes(), tmp_path)


# The refusals of image_signer: (case, options besides the key, preparation, the error's end)
SIGNER_REFUSALS = [
    ("-pwd beside a file", ["--password-file", "pw.txt", "-pwd", PASSWORD], None,
     "Error: --password-file and -pwd both give the password: give one of them\n"),
    ("a file beside the environment", ["--password-env", "PW", "--password-file", "pw.txt"], None,
     "Error: --password-env and --password-file both give the password: give one of them\n"),
    ("a file twice", ["--password-file", "pw.txt", "--password-file", "pw.txt"], None,
     "Error: --password-file is given twice: give one password\n"),
    ("a file others may read", ["--password-file", "pw.txt"], 0o640,
     "Error: --password-file pw.txt: pw.txt is readable by others: chmod 600 pw.txt\n"),
    ("a file the group may write", ["--password-file", "pw.txt"], 0o620,
     "Error: --password-file pw.txt: pw.txt has mode 0620, open to others: chmod 600 pw.txt\n"),
    ("no such file", ["--password-file", "nothing.txt"], None,
     "Error: --password-file nothing.txt: cannot read nothing.txt: No such file or directory\n"),
    ("two lines", ["--password-file", "two.txt"], None,
     "Error: --password-file two.txt holds 2 lines: one password is signed with\n"),
    ("too short", ["--password-file", "short.txt"], None,
     "Error: --password-file short.txt: password must be more than 3 caracters\n"),
    ("an unset variable", ["--password-env", "FST_NO_SUCH_VARIABLE"], None,
     "Error: --password-env FST_NO_SUCH_VARIABLE: the environment variable FST_NO_SUCH_VARIABLE is not set\n"),
    ("the output over the file", ["--password-file", "pw.txt", "-o", "pw.txt"], None,
     "Error: the output image pw.txt would replace the password file pw.txt: choose another output path\n"),
]


@pytest.mark.parametrize("options,mode,tail", [c[1:] for c in SIGNER_REFUSALS], ids=[c[0] for c in SIGNER_REFUSALS])
def test_image_signer_refuses_a_bad_password_source_and_writes_nothing(job, options, mode, tail):
    runner, key = job
    secret_file(runner.cwd / "pw.txt", PASSWORD + "\n", mode or 0o600)
    secret_file(runner.cwd / "two.txt", PASSWORD + "\n" + PASSWORD + "\n")
    secret_file(runner.cwd / "short.txt", "abc\n")
    before = sorted(os.listdir(runner.cwd))
    out = [] if "-o" in options else ["-o", "out.bin"]
    r = runner.signer("-bin", "fw.bin", "-pubk", key.pub, "-prvk", key.prv, *HEADER, *options, *out, "-s",
                      env=dict(runner.env, PW=PASSWORD))
    assert r.rc == 1, r
    assert r.out.endswith(errors(tail)), r
    assert sorted(os.listdir(runner.cwd)) == before
    assert (runner.cwd / "pw.txt").read_text() == PASSWORD + "\n"


def test_a_password_file_of_another_user_is_refused(job):
    assert os.geteuid() == 0, "this test gives a file to another user: run it as root"
    runner, key = job
    pw = secret_file(runner.cwd / "pw.txt", PASSWORD + "\n")
    os.chown(pw, 65534, 65534)
    r = runner.signer("-bin", "fw.bin", "-pubk", key.pub, "-prvk", key.prv, *HEADER, "--password-file", "pw.txt",
                      "-s")
    assert r.rc == 1, r
    assert r.out.endswith(errors("Error: --password-file pw.txt: pw.txt belongs to another user (uid 65534): it "
                                 "must be your own\n")), r


@pytest.mark.parametrize("option", ["--password-file", "--password-env"])
def test_a_signing_command_run_holds_no_password(job, option):
    runner, key = job
    # Not read either: the refusal comes before the file or the variable is looked at.
    r = runner.signer("-bin", "fw.bin", "-pubk", key.pub, "-sc", "true", *HEADER, option, "never-read", "-s")
    assert r.rc == 1, r
    assert r.out.endswith(errors(f"Error: {option} cannot be used with -sc: the signing command makes the "
                                 "signature\n")), r


@pytest.mark.parametrize("name", ["image_signer", "key_generator"])
def test_the_options_are_counted_like_any_other(runner, name):
    limit = {"image_signer": 21, "key_generator": 20}[name]
    secret_file(runner.cwd / "pw.txt", PASSWORD + "\n")
    r = runner.run(name, *(["-y"] * limit), "--password-file", "pw.txt")
    assert r.rc == 1, r
    assert f"too many options, at most {limit} are accepted" in r.out


def test_key_generator_takes_a_set_of_eight_passwords_one_a_line(runner):
    secret_file(runner.cwd / "pw.txt", "".join(p + "\n" for p in PASSWORDS))
    r = runner.keygen("-abs", "set", "--password-file", "pw.txt", "-n", "8")
    assert r.rc == 0, r
    for i, password in enumerate(PASSWORDS):
        openssl("pkey", "-in", runner.cwd / "set" / f"privateKey0{i}.pem", "-passin", f"pass:{password}", "-noout")
        # A neighbour's password does not open it: each key has its own line.
        other = openssl("pkey", "-in", runner.cwd / "set" / f"privateKey0{i}.pem", "-passin",
                        f"pass:{PASSWORDS[(i + 1) % 8]}", "-noout", check=False)
        assert other.returncode != 0


def test_key_generator_takes_one_password_from_the_environment(runner):
    r = runner.keygen("-abs", "one", "--password-env", "FST_KEY_PW", env=dict(runner.env, FST_KEY_PW=PASSWORD))
    assert r.rc == 0, r
    openssl("pkey", "-in", runner.cwd / "one" / "privateKey.pem", "-passin", f"pass:{PASSWORD}", "-noout")


KEYGEN_REFUSALS = [
    ("-pwd beside a file", ["-pwd", PASSWORD, "--password-file", "pw.txt"],
     "Error: -pwd and --password-file both give the passwords: give one of them\n"),
    ("three lines for eight keys", ["--password-file", "three.txt", "-n", "8"],
     "You are trying to generate 8 keypairs, you need to mention consecutive 8 passwords.\n"),
    ("a file the group may write", ["--password-file", "open.txt"],
     "Error: --password-file open.txt: open.txt has mode 0620, open to others: chmod 600 open.txt\n"),
    ("a key over the file", ["--password-file", "pw.txt", "-prvk", "pw.txt"],
     "Error: the output file pw.txt would replace the password file pw.txt: choose another path\n"),
    ("a provider's key", ["--password-env", "PW", "--provider", "tpm2"],
     "Error: --password-env is not used with --provider tpm2: the provider's own wrapping protects the private "
     "key, no password does\n"),
]


@pytest.mark.parametrize("options,line", [c[1:] for c in KEYGEN_REFUSALS], ids=[c[0] for c in KEYGEN_REFUSALS])
def test_key_generator_refuses_a_bad_password_source_and_writes_nothing(runner, options, line):
    secret_file(runner.cwd / "pw.txt", PASSWORD + "\n")
    secret_file(runner.cwd / "three.txt", "".join(p + "\n" for p in PASSWORDS[:3]))
    secret_file(runner.cwd / "open.txt", PASSWORD + "\n", 0o620)
    before = sorted(os.listdir(runner.cwd))
    where = [] if "-prvk" in options else ["-abs", "keys"]
    r = runner.keygen(*where, *options, env=dict(runner.env, PW=PASSWORD))
    assert r.rc == 1, r
    assert errors(line) in r.out, r
    assert sorted(os.listdir(runner.cwd)) == before
    assert (runner.cwd / "pw.txt").read_text() == PASSWORD + "\n"
