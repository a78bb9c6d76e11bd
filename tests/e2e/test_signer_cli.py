"""image_signer command line: banner, help, version, refusals and file checks.

Every expectation is the whole standard output, byte for byte, and the exit
status; no refusal may leave an output file behind.
"""
import os

import pytest

from conftest import msg, program
from nobody_util import shared_tmp  # noqa: F401  (a fixture)
from signer_util import BANNER, HELP, PASSWORD, errors, keysets, payload, run_as_nobody  # noqa: F401


@pytest.fixture
def ws(runner, keysets):
    """A 1000-byte binary, an image that already carries a header, and one key pair."""
    k = keysets["prime256v1"][0]
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    (runner.cwd / "hdr.bin").write_bytes(b"VELK" + bytes(600))
    ns = dict(bin="fw.bin", hdr="hdr.bin", pub=str(k.pub), prv=str(k.prv), pwd=PASSWORD)
    return runner, ns


def signing_args(ns, **drop):
    """A complete key-file command line for a fresh binary, minus the options named."""
    opts = [("-bin", ns["bin"]), ("-pubk", ns["pub"]), ("-prvk", ns["prv"]), ("-pwd", ns["pwd"]),
            ("-t", "ssbl"), ("-la", "0x2FFC0000"), ("-ep", "0x2FFC0100"), ("-iv", "1")]
    args = []
    for name, value in opts:
        if name.lstrip("-") not in drop:
            args += [name, value]
    return args


def files_in(folder):
    return sorted(p.name for p in folder.iterdir())


def test_help_and_version_bytes(ws):
    runner, ns = ws
    for args in (["-?"], ["-h"], ["--HELP"], ["-bin", "fw.bin", "-?"], ["-s", "--help", "-v"]):
        r = runner.signer(*args)
        assert (r.rc, r.out) == (0, BANNER + HELP), args
    for args in (["-v"], ["--Version", "-h"]):
        r = runner.signer(*args)
        assert (r.rc, r.out) == (0, BANNER + msg("info", "Version: v2.10.0\n")), args
    assert files_in(runner.cwd) == ["fw.bin", "hdr.bin"]


NINE = ["k.pem"] * 9

# (command line, expected output after the banner, whether the help follows)
PARSE_REFUSALS = [
    (["fw.bin", "-bin", "fw.bin"], errors("Argument error. Use -? for help"), True),
    (["-bin"] + ["a"] * 26, errors("Argument error. Use -? for help"), True),
    (["-bin", "fw.bin", "-x"], errors("Error: Invalid command ") + msg("info", "'-x'\n\n"), True),
    (["-v", "--versions"], errors("Error: Invalid command ") + msg("info", "'--versions'\n\n"), True),
    (["-s"] * 22, errors("Error: too many options, at most 21 are accepted\n"), True),
    (["-y"] * 11 + ["-s"] * 11, errors("Error: too many options, at most 21 are accepted\n"), True),
    (["-a", "3"], errors("Error: invalid value for algorithm\n"), True),
    (["-a", "zz"], errors("Error: invalid value for algorithm\n"), True),
    (["-pubk"] + NINE, errors("Error: invalid -pubk command. Try to use at most 8 keys.\n"), False),
    (["-pubk"] + NINE[:5] + ["-pubk"] + NINE[:4],
     errors("Error: invalid -pubk command. Try to use at most 8 keys.\n"), False),
    (["-prvk", "a.pem", "-prvk", "b.pem"],
     errors("Error: --private-key or -prvk command is used multiple times !\n"), False),
    # One password would be checked and another used.
    (["-pwd", "x", "--password", "s3cret-pass"],
     errors("Error: --password or -pwd command is used multiple times !\n"), False),
    (["-iv", "1.5"], errors("Error: invalid entry. Version must be a 32bit value"), False),
    (["-ep", "0X10"], errors("Error: invalid entry. Entry point must be a 32bit value"), False),
    (["-la", "4294967296"], errors("Error: invalid entry. Load address must be a 32bit value"), False),
    (["-of"], errors("Error: invalid entry. Option flags must be a 32bit value"), False),
    (["-encdc", "0xg"], errors("Error: invalid entry. Derivation constant must be a 32bit value"), False),
    (["-ki", "1", "2"], errors("Error: invalid key index command. Try to use 1/8 keys.\n"), False),
    (["-ki", "0x1q"], errors("Error: Invalid key index value"), False),
    (["-si", "one"], errors("Error: Invalid slot index value"), False),
    (["-aki", ""], errors("Error: Invalid active key index value"), False),
    (["-hv", "3"], errors("Error: invalid header version, use 1 or 2\n"), True),
    (["-hv"], errors("Error: invalid header version, use 1 or 2\n"), True),
    (["-dump", "missing.bin"], errors("Error: binary file does not exist: ", "missing.bin"), True),
    (["-dump", "fw.txt"], errors("Error: binary file is not .bin or .velka extension\n"), True),
    (["-enck", "secret.txt"], errors("Error: binary file is not .bin or .velka extension\n"), True),
    (["-enck", "short.bin"], errors("Error: encryption key file must hold at least 16 bytes: short.bin\n"), False),
]


@pytest.mark.parametrize("args,expected,help", PARSE_REFUSALS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_parse_refusals(ws, args, expected, help):
    runner, _ = ws
    (runner.cwd / "fw.txt").write_bytes(b"x")
    (runner.cwd / "secret.txt").write_bytes(bytes(16))
    (runner.cwd / "short.bin").write_bytes(bytes(15))
    before = files_in(runner.cwd)
    r = runner.signer(*args)
    assert (r.rc, r.out) == (1, BANNER + expected + (HELP if help else ""))
    assert files_in(runner.cwd) == before


KEYFILE_MISSING = ["Image file path is mandatory\n", "Public key file path input is mandatory\n",
                   "Private key file path input is mandatory\n", "Password is mandatory\n",
                   "Type is mandatory\n", "Load Address is mandatory\n", "Entry point is mandatory\n"]


def mandatory_cases(ns):
    first = "Error: missing paramater(s)...\n"
    return [
        # key-file run, fresh binary: every missing option has its line, in table order
        (["-s"], [first] + KEYFILE_MISSING),
        (["-s"] * 21, [first] + KEYFILE_MISSING),  # 21 options are still accepted
        (signing_args(ns, t=1), [first, "Type is mandatory\n"]),
        (signing_args(ns, t=1, la=1, pwd=1), [first, "Password is mandatory\n", "Type is mandatory\n",
                                              "Load Address is mandatory\n"]),
        # a -dump next to another option is not a dump-only run
        (["-dump", "fw.bin", "-s"], [first] + KEYFILE_MISSING),
        # an unknown type name surfaces as a missing type
        (signing_args(ns, t=1) + ["-t", "FSBL"], [first, "Type is mandatory\n"]),
        # input that carries a header: type, load address and entry point are not needed
        (["-bin", ns["hdr"], "-prvk", ns["prv"]],
         [first, "Public key file path input is mandatory\n", "Password is mandatory\n"]),
        # token runs: no first line; key files are refused
        (["-m", "lib.so", "-ki", "1", "-pubk", ns["pub"], "-bin", ns["bin"]],
         ["Public key file input is not useful for PKCS#11 interface.\n",
          "Password option is mandatory for PKCS#11 interface login.\n", "Type is mandatory\n",
          "Load Address is mandatory\n", "Entry point is mandatory\n"]),
        (["-ki", "1", "-prvk", ns["prv"], "-bin", ns["hdr"], "-pwd", "x"],
         ["Private key file input is not useful for PKCS#11 interface\n",
          "Module option is mandatory for PKCS#11 interface login.\n"]),
        (["-m", "lib.so"], ["Image file path is mandatory\n",
                            "Password option is mandatory for PKCS#11 interface login.\n", "Type is mandatory\n",
                            "Load Address is mandatory\n", "Entry point is mandatory\n",
                            "Key Index option is mandatory for PKCS#11 interface.\n"]),
    ]


def test_incomplete_options_print_every_missing_one_and_fail(ws):
    runner, ns = ws
    for args, lines in mandatory_cases(ns):
        r = runner.signer(*args)
        assert (r.rc, r.out) == (1, BANNER + errors(*lines) + HELP), args
    assert files_in(runner.cwd) == ["fw.bin", "hdr.bin"]


def file_check_cases(ns):
    pub, prv = ns["pub"], ns["prv"]
    return [
        # (replacements in the complete command line, expected messages)
        ({"bin": "nothere.bin"}, errors("Error: binary file does not exist: ", "nothere.bin")),
        ({"bin": "img.Bin"}, errors("Error: binary file is not .bin or .velka extension\n")),
        ({"bin": "img.txt"}, errors("Error: binary file is not .bin or .velka extension\n")),
        ({"bin": "empty.bin"}, errors("Error: binary file is empty\n")),
        ({"bin": "folder.bin"}, errors("Error opening binary file\n")),
        ({"pub": "nothere.pem"}, errors("Error: key file does not exist: ", "nothere.pem", "\n")),
        ({"pub": "key.der"}, errors("Error: key file is not key extension\n")),
        ({"pub": "empty.pem"}, errors("Error: key file is empty\n")),
        ({"prv": "nothere.pem"}, errors("Error: key file does not exist: ", "nothere.pem", "\n")),
        ({"prv": "key.Pem"}, errors("Error: key file is not key extension\n")),
    ]


def test_input_file_checks(ws):
    runner, ns = ws
    for name in ("img.Bin", "img.txt", "key.der", "key.Pem"):
        (runner.cwd / name).write_bytes(b"data")
    (runner.cwd / "empty.bin").write_bytes(b"")
    (runner.cwd / "empty.pem").write_bytes(b"")
    (runner.cwd / "folder.bin").mkdir()
    before = files_in(runner.cwd)
    for change, expected in file_check_cases(ns):
        r = runner.signer(*signing_args(dict(ns, **change)))
        assert (r.rc, r.out) == (1, BANNER + expected + HELP), change
    assert files_in(runner.cwd) == before


def test_unreadable_inputs_are_refused(ws, shared_tmp):
    runner, ns = ws
    shared = shared_tmp
    (shared / "fw.bin").write_bytes(payload(64))
    os.chmod(shared / "fw.bin", 0o600)
    pub = shared / "pub.pem"
    pub.write_bytes(open(ns["pub"], "rb").read())
    os.chmod(pub, 0o644)
    locked_key = shared / "prv.pem"
    locked_key.write_bytes(open(ns["prv"], "rb").read())
    os.chmod(locked_key, 0o600)
    readable_bin = shared / "open.bin"
    readable_bin.write_bytes(payload(64))
    os.chmod(readable_bin, 0o644)
    os.chmod(shared, 0o777)
    signer = program("image_signer")
    base = dict(ns, pub=str(pub))
    for change, expected in (({"bin": "fw.bin", "prv": str(pub)}, errors("Error opening binary file\n")),
                             ({"bin": "open.bin", "prv": str(locked_key)}, errors("Error opening key file"))):
        r = run_as_nobody([signer, *signing_args(dict(base, **change))], shared, runner.env)
        assert r.returncode == 1, r
        assert r.stdout.decode() == BANNER + expected + HELP
