"""key_generator's command line: help, version, refusals, output paths and folders."""
import os
import stat

import pytest

from conftest import msg, openssl
from keygen_util import BANNER, HELP, PASSWORDS, all_files, key_files_block

PWD = ["-pwd", "good-pass"]
WRONG_COUNT = msg("error", "Wrong parameter with command --password/-pwd, permitted password number "
                           "must be respected.\n")


@pytest.mark.parametrize("args, expected", [
    (["-h"], HELP),
    (["-?"], HELP),
    (["--HELP"], HELP),
    (["-v"], msg("info", "Version: v2.10.0\n")),
    (["--Version"], msg("info", "Version: v2.10.0\n")),
    # The first of help and version is served, before any other option takes effect.
    (["-pwd", "ab", "-ecc", "9", "-V", "-h"], msg("info", "Version: v2.10.0\n")),
    (["-n", "4", "-?", "-v"], HELP),
])
def test_help_and_version(runner, args, expected):
    r = runner.keygen(*args)
    assert (r.rc, r.out, r.err) == (0, BANNER + expected, "")
    assert all_files(runner.home, runner.cwd) == []


def invalid(name):
    return msg("error", "Error: Invalid command ") + msg("info", f"'{name}'\n\n") + HELP


REFUSALS = {
    "not an option": (["key.pem", "-pwd", "good-pass"],
                      msg("error", "Error: Argument error.Use -? for help.\n")),
    "unknown option": (PWD + ["-out", "x"], invalid("-out")),
    "unknown beats help": (["-h", "--bogus"], invalid("--bogus")),
    "too many options": (["-pe", "aes128"] * 21,
                         msg("error", "Error: too many options, at most 20 are accepted\n") + HELP),
    "too many options, -y among them": (PWD + ["-y"] * 20,
                                        msg("error", "Error: too many options, at most 20 are accepted\n") + HELP),
    "cipher": (PWD + ["-pe", "aes192"], msg("error", "Error: wrong parameter with command -pe.\n") + HELP),
    "cipher before curve": (PWD + ["-ecc", "3", "-pe", "des"],
                            msg("error", "Error: wrong parameter with command -pe.\n") + HELP),
    "curve": (PWD + ["--ecc-algo", "3"], msg("error", "Error: wrong parameter with command -ecc.\n") + HELP),
    "key number": (PWD + ["-n", "4"],
                   msg("error", "Wrong parameter with command --number-key/-n, permitted number value must "
                                "be respected {1 or 8}.\n") + HELP),
    "key number not a number": (PWD + ["--number-key", "eight"],
                                msg("error", "Wrong parameter with command --number-key/-n, permitted number "
                                             "value must be respected {1 or 8}.\n") + HELP),
    "8 keys before 8 passwords": (["-n", "8", "-pwd", *PASSWORDS],
                                  WRONG_COUNT + msg("error", "You are trying to generate 8 keypairs, you need to "
                                                             "mention consecutive 8 passwords.\n") + HELP),
    "8 keys, 2 passwords": (["-pwd", "first-pass", "second-pass", "-n", "8"],
                            WRONG_COUNT + msg("error", "You are trying to generate 8 keypairs, you need to "
                                                       "mention consecutive 8 passwords.\n") + HELP),
    "1 key, 8 passwords": (["-pwd", *PASSWORDS, "-n", "1"],
                           WRONG_COUNT + msg("error", "You are trying to generate 1 keypair, you need to mention "
                                                      "just 1 password.\n") + HELP),
    "2 passwords, no key number": (["-pwd", "first-pass", "second-pass"], WRONG_COUNT + HELP),
    "password option without value": (["-pwd", "-ecc", "1"], WRONG_COUNT + HELP),
    "no password": (["-ecc", "1"],
                    msg("error", "Error: missing -pwd (--password) parametre : password is mandatory\n") + HELP),
    # A set of one key pair encrypts it with the first password: none given
    # would leave the key under an empty one.
    "set of one, no password": (["-n", "1", "-ecc", "1"],
                                msg("error", "Error: missing -pwd (--password) parametre : password is mandatory\n")
                                + HELP),
    "3 characters": (["-pwd", "Qx7"], msg("error", "Error: password must be more than 3 caracters\n") + HELP),
    "1024 characters": (["-pwd", "L" * 1024],
                        msg("error", "Error: password must be less than 1024 caracters\n") + HELP),
    "short password in a set": (["-pwd", *PASSWORDS[:5], "Qx7", *PASSWORDS[6:], "-n", "8"],
                                msg("error", "Error: password must be more than 3 caracters\n") + HELP),
    "absolute public key under -abs": (
        ["-abs", "out", "-pubk", "/etc/k.pem", *PWD],
        msg("error", "Error: Absolute path for public Key is not accepted when command '-abs' is used\t")
        + msg("info", "/etc/\n")),
    "absolute private key under -abs": (
        ["--absolute-path", "out", "-prvk", "/srv/keys/p.pem", *PWD],
        msg("error", "Error: Absolute path for private Key is not accepted when command '-abs' is used\t")
        + msg("info", "/srv/keys/\n")),
    "absolute hash under -abs": (
        ["-abs", "out/", "-hash", "/h/", *PWD],
        msg("error", "Error: Absolute path for public Key Hash is not accepted when command '-abs' is used\t")
        + msg("info", "/h/\n")),
}


@pytest.mark.parametrize("args, expected", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals(runner, args, expected):
    r = runner.keygen(*args)
    assert (r.rc, r.out, r.err) == (1, BANNER + expected, "")
    assert all_files(runner.home, runner.cwd) == []


@pytest.mark.parametrize("password", ["abcd", "P" * 1023, "päss wörd"])
def test_accepted_password_lengths(runner, password):
    r = runner.keygen("-abs", "out", "-pwd", password)
    assert r.rc == 0, r
    assert password not in r.out + r.err
    # The encrypted key opens with the password as typed (UTF-8 bytes).
    openssl("pkey", "-in", runner.cwd / "out/privateKey.pem", "-passin", "pass:" + password, "-noout")


PATHS = {
    "public folder": (["-pubk", "keys/"], "keys/publicKey.pem", "keys/privateKey.pem", "keys/publicKeyhash.bin"),
    "private file": (["-prvk", "a/p.pem"], "a/publicKey.pem", "a/p.pem", "a/publicKeyhash.bin"),
    "private and hash, no folder": (["-prvk", "p.pem", "-hash", "h.bin"], "publicKey.pem", "p.pem", "h.bin"),
    "public and hash": (["--public-key", "k/pub.pem", "-hash", "h.bin"], "k/pub.pem", "k/privateKey.pem", "h.bin"),
    "hash folder, long name": (["--public-key-hash", "hh/"], "hh/publicKey.pem", "hh/privateKey.pem",
                               "hh/publicKeyhash.bin"),
    "all three unchanged": (["-pubk", "x/k.pem", "-prvk", "y/q.pem", "-hash", "z.bin"], "x/k.pem", "y/q.pem", "z.bin"),
    "under -abs": (["-abs", "out", "-pubk", "sub/k.pem"], "out/sub/k.pem", "out/privateKey.pem",
                   "out/publicKeyhash.bin"),
    "under -abs, folder": (["-abs", "out/", "-prvk", "p/", "--public-key-hash", "h.bin"], "out/publicKey.pem",
                           "out/p/privateKey.pem", "out/h.bin"),
}


@pytest.mark.parametrize("args, public, private, hash_path", PATHS.values(), ids=PATHS.keys())
def test_output_paths(runner, args, public, private, hash_path):
    # Every missing folder is asked about; "y" creates it.
    r = runner.keygen(*args, *PWD, input="y\n" * 3)
    assert r.rc == 0, r
    assert r.out.endswith(msg("success", "Keys generated successfully.\n")
                          + key_files_block(public, private, hash_path)), r
    assert all_files(runner.cwd) == sorted([public, private, hash_path])
    assert all_files(runner.home) == []


def test_default_folder_in_home(runner):
    r = runner.keygen(*PWD)
    assert r.rc == 0, r
    folder = f"{runner.home}/Velkor_KeyGen/"
    assert r.out.endswith(key_files_block(folder + "publicKey.pem", folder + "privateKey.pem",
                                          folder + "publicKeyhash.bin"))
    assert all_files(runner.home) == ["Velkor_KeyGen/privateKey.pem", "Velkor_KeyGen/publicKey.pem",
                                      "Velkor_KeyGen/publicKeyhash.bin"]


def question(parent):
    return (msg("info", parent + "\n")
            + msg("question", "Warning: File path does not exist. Do you want to create it?\n(y/n)"))


def test_missing_folder_created_on_yes_after_a_wrong_answer(runner):
    r = runner.keygen("-pubk", "deep/er/k.pem", *PWD, input="maybe\nY\n")
    assert r.rc == 0, r
    assert BANNER + question("deep/er") + msg("question", "(y/n)") in r.out
    assert r.out.count("Do you want to create it?") == 1
    assert (runner.cwd / "deep/er/k.pem").is_file()


@pytest.mark.parametrize("yes", ["-y", "--Yes"])
@pytest.mark.parametrize("args, created", [
    (["-pubk", "deep/er/k.pem"], ["deep/er/k.pem", "deep/er/privateKey.pem", "deep/er/publicKeyhash.bin"]),
    (["-pubk", "k.pem", "-prvk", "deep/p.pem", "-hash", "d/e/h.bin"], ["d/e/h.bin", "deep/p.pem", "k.pem"]),
])
def test_yes_creates_missing_folders_without_asking(runner, yes, args, created):
    r = runner.keygen(yes, *args, *PWD, input="")   # a question would meet the end of standard input
    assert (r.rc, r.err) == (0, ""), r
    assert "Do you want to create it?" not in r.out
    assert all_files(runner.cwd) == sorted(created)


@pytest.mark.parametrize("args, path, failure, advice", [
    (["-pubk", "deep/er/k.pem"], "deep/er/k.pem", "Error: Creating file path has failed\n",
     "Please make sure you have entered the correct path.\n"),
    (["-pubk", "k.pem", "-prvk", "deep/p.pem"], "deep/p.pem", "Error: Creating file path has failed\n",
     "Please make sure you have entered the correct path.\n"),
    (["-pubk", "k.pem", "-prvk", "p.pem", "-hash", "d/e/h.bin"], "d/e/h.bin",
     "Error: creating file path has failed\n", "please make sure you have entered the correct path.\n"),
])
def test_missing_folder_refused_on_no(runner, args, path, failure, advice):
    parent = path.rsplit("/", 1)[0]
    r = runner.keygen(*args, *PWD, input="n\n")
    assert (r.rc, r.err) == (1, "")
    assert r.out == (BANNER + question(parent) + msg("error", failure) + msg("info", path + "\n")
                     + msg("error", advice))
    assert all_files(runner.cwd) == []


@pytest.mark.parametrize("args", [
    ["-pwd", "x", "-pwd", "goodpass", "-n", "1", "-abs", "kp"],   # the short one would encrypt the key
    ["-pwd", "goodpass", "--PASSWORD", "x"],
    ["-pwd", *PASSWORDS, "-pwd", *PASSWORDS, "-n", "8"],
], ids=["short first", "short last", "two full sets"])
def test_a_repeated_password_option_is_refused(runner, args):
    r = runner.keygen(*args)
    assert (r.rc, r.out, r.err) == (1, BANNER + msg("error", "Error: --password or -pwd command is used multiple "
                                                             "times !\n"), "")
    assert all_files(runner.home, runner.cwd) == []


def test_passwords_beyond_the_key_pairs_written_are_warned_of(runner, tmp_path):
    # The same run with one password, in a second working folder of the same path length.
    single = tmp_path / "once"
    single.mkdir()
    once = runner.keygen("-abs", "out", "-pwd", PASSWORDS[0], cwd=single)
    r = runner.keygen("-abs", "out", "-pwd", *PASSWORDS)
    assert r.rc == once.rc == 0, r
    assert once.err == ""
    assert r.err == ("Warning: 7 of the 8 passwords given were ignored: 1 key pair is written; use -n 8 to make a "
                     "set of eight key pairs\n")
    assert r.out == once.out.replace(str(single), str(runner.cwd))
    openssl("pkey", "-in", runner.cwd / "out/privateKey.pem", "-passin", "pass:" + PASSWORDS[0], "-noout")
    assert runner.keygen("-abs", "set", "-pwd", *PASSWORDS, "-n", "8").err == ""


@pytest.mark.parametrize("umask", [0o000, 0o077])
@pytest.mark.parametrize("args, created", [
    (["-abs", "kum/"], ["kum"]),
    (["-pubk", "a/b/k.pem"], ["a", "a/b"]),   # asked about, then made with its parents
])
def test_created_folders_are_0755_whatever_the_umask(runner, umask, args, created):
    saved = os.umask(umask)   # inherited by the program
    try:
        r = runner.keygen(*args, *PWD, input="y\n" * 3)
    finally:
        os.umask(saved)
    assert r.rc == 0, r
    for folder in created:
        assert stat.S_IMODE(os.stat(runner.cwd / folder).st_mode) == 0o755, folder


@pytest.mark.parametrize("target_exists", [True, False], ids=["link to a folder", "link to a folder still to make"])
def test_two_outputs_that_a_symbolic_link_makes_one_file_are_refused(runner, target_exists):
    if target_exists:
        (runner.cwd / "ka").mkdir()
    os.symlink("ka", runner.cwd / "kb")
    (runner.cwd / "kc").mkdir()
    os.symlink("../kb", runner.cwd / "kc" / "up")   # a chain of links, one of them relative to its folder
    for args, named in ((["-prvk", "ka/key.pem", "-pubk", "kb/key.pem"], "kb/key.pem"),
                        (["-pubk", "kc/up/k.pem", "-hash", "ka/k.pem"], "ka/k.pem")):
        r = runner.keygen(*args, *PWD, input="y\n" * 3)
        assert (r.rc, r.err) == (1, ""), r
        assert r.out == BANNER + msg("error", f"Error: two output files of this run would have the same path: "
                                              f"{named}\n")
        assert [f for f in all_files(runner.cwd) if not os.path.islink(runner.cwd / f)] == []
    # Different names behind the same link are still two files.
    (runner.cwd / "ka").mkdir(exist_ok=True)
    r = runner.keygen("-prvk", "ka/p.pem", "-pubk", "kb/k.pem", *PWD, input="y\n")
    assert r.rc == 0, r
    assert sorted(os.listdir(runner.cwd / "ka")) == ["k.pem", "p.pem", "publicKeyhash.bin"]
    openssl("pkey", "-in", runner.cwd / "ka/p.pem", "-passin", "pass:good-pass", "-noout")
