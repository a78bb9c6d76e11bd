"""Bad input files, end to end, for every file image_signer and image_verifier
read: each row hands one bad file to one option of an otherwise complete
command line and expects the refusal's message, exit status 1, no new file
anywhere, no password prompt from OpenSSL and no large allocation.

Every row runs as uid 65534 in a work folder that user owns, so unreadable
files are really unreadable (the tests run as root) and a missing output means
the program refused, not that it could not write. Cases that test_signer_cli.py
and test_verifier.py already cover (missing, empty and misnamed -bin, -pubk and
-prvk files, an unreadable -bin and -prvk, a missing, empty, short or
non-image -in file) are not repeated here.
"""
import os
import shutil
import signal
import subprocess
from types import SimpleNamespace

import pexpect
import pytest

from conftest import msg, openssl, program, public_xy_from_pem, sha256
from nobody_util import AS_NOBODY, owned_by_nobody, shared_module_tmp, shared_tmp  # noqa: F401  (fixtures)
from signer_util import PASSWORD, keysets, payload  # noqa: F401  (keysets is a fixture)
from token_util import SOFTHSM_MODULE

HUGE = 5 << 30            # larger than any image: the Size field is 32-bit
LARGE = (1 << 30) + 1     # under Qt's 2 GiB buffer limit, so reading it whole would allocate it
PEAK_LIMIT_KB = 256 * 1024
SECRET = bytes(range(0xA0, 0xB0))
PYTHON = "/usr/bin/python3"
RUN_TIMEOUT = 120         # seconds: far beyond any run, see run_as_nobody

# Runs the rest of argv and records the peak memory of that child (kB) in argv[1].
PEAK_WRAPPER = ("import resource, subprocess, sys\n"
                "rc = subprocess.call(sys.argv[2:])\n"
                "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
                "sys.exit(rc)\n")


def errors(*texts):
    return "".join(msg("error", t) for t in texts)


def key_pair(folder, name, algorithm, *pkeyopts):
    """An encrypted PKCS#8 private key and its public key, made by openssl."""
    plain = folder / f"{name}_plain.pem"
    opts = [a for o in pkeyopts for a in ("-pkeyopt", o)]
    openssl("genpkey", "-algorithm", algorithm, *opts, "-out", plain)
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain,
            "-out", folder / f"{name}_prv.pem")
    openssl("pkey", "-in", plain, "-pubout", "-out", folder / f"{name}_pub.pem")
    plain.unlink()


def sparse(path, size):
    with open(path, "wb") as f:
        os.truncate(f.fileno(), size)


@pytest.fixture(scope="module")
def bench(shared_module_tmp, keysets):
    """Good inputs, signed images and every bad file, readable by uid 65534
    unless the name says locked."""
    d = shared_module_tmp / "inputs"
    d.mkdir()
    p256 = keysets["prime256v1"]
    for i, k in enumerate(p256):
        shutil.copyfile(k.pub, d / f"pub{i}.pem")
    shutil.copyfile(p256[0].prv, d / "prv0.pem")
    shutil.copyfile(keysets["brainpoolP256t1"][0].prv, d / "bp_prv.pem")
    key_pair(d, "rsa", "RSA", "rsa_keygen_bits:2048")
    key_pair(d, "p384", "EC", "ec_paramgen_curve:P-384", "ec_param_enc:named_curve")
    (d / "fw.bin").write_bytes(payload(1000))
    (d / "secret.bin").write_bytes(SECRET)
    (d / "anchor.bin").write_bytes(sha256(public_xy_from_pem(d / "pub0.pem")))  # public key hash of key 0
    signer = program("image_signer")
    common = ["-pwd", PASSWORD, "-la", "0x2ffc2400", "-ep", "0x2ffc2500", "-iv", "1", "-s"]
    for out, extra in (("image.bin", ["-pubk", d / "pub0.pem", "-t", "ssbl"]),
                       ("fsbl.bin", ["-pubk", *[d / f"pub{i}.pem" for i in range(8)], "-t", "fsbl", "-of", "3",
                                     "-encdc", "0x1234", "-enck", d / "secret.bin"])):
        proc = subprocess.run([signer, "-bin", d / "fw.bin", "-prvk", d / "prv0.pem", *common, *extra,
                               "-o", d / out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.returncode == 0, proc.stdout.decode()
    image = (d / "image.bin").read_bytes()

    (d / "empty.pem").write_bytes(b"")
    (d / "empty.bin").write_bytes(b"")
    (d / "folder.pem").mkdir()
    (d / "folder.bin").mkdir()
    # Nothing ever writes to these: a program that opens one without
    # O_NONBLOCK waits in open() until run_as_nobody's timeout.
    os.mkfifo(d / "fifo.pem")
    os.mkfifo(d / "fifo.bin")
    (d / "cut_pub.pem").write_bytes((d / "pub0.pem").read_bytes()[:100])
    (d / "cut_prv.pem").write_bytes((d / "prv0.pem").read_bytes()[:200])
    (d / "cut_header.bin").write_bytes(image[:200])
    (d / "cut_image.bin").write_bytes(image[:700])     # header whole, payload cut
    (d / "cut_secret.bin").write_bytes(SECRET[:15])
    (d / "cut_hash.bin").write_bytes(bytes(31))
    (d / "text.pem").write_bytes(b"this is not a key, only text\n" * 20)
    (d / "text.bin").write_bytes(b"this is not an image, only text\n" * 30)
    sparse(d / "huge.bin", HUGE)
    sparse(d / "huge.so", HUGE)
    sparse(d / "large.pem", LARGE)
    sparse(d / "large.bin", LARGE)
    for name, content in (("locked_pub.pem", d / "pub0.pem"), ("locked_secret.bin", d / "secret.bin"),
                          ("locked_image.bin", d / "image.bin"), ("locked_module.so", SOFTHSM_MODULE)):
        shutil.copyfile(content, d / name)
    (d / "locked_hash.bin").write_bytes(bytes(32))
    for path in d.iterdir():
        os.chmod(path, 0o600 if path.name.startswith("locked") else (0o755 if path.is_dir() else 0o644))
    return d


@pytest.fixture
def work(shared_tmp):
    """An empty work folder owned by uid 65534."""
    return owned_by_nobody(shared_tmp / "work")


def run_as_nobody(work, name, args, env):
    peak = work.parent / "peak"
    cmd = [PYTHON, "-c", PEAK_WRAPPER, peak, *AS_NOBODY, program(name), *args]
    # The timeout is far beyond any run's time: it ends a program that waits
    # on a FIFO row's input instead of refusing it. The program is the
    # wrapper's child and holds the pipes, so its whole session is killed.
    proc = subprocess.Popen([str(c) for c in cmd], cwd=str(work), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"{name} still runs after {RUN_TIMEOUT} s: {args}")
    return SimpleNamespace(rc=proc.returncode, out=out.decode("utf-8", "replace"),
                           err=err.decode("utf-8", "replace"), peak_kb=int(peak.read_text()))


# The complete command line of each option under test, with the bad path in its place.
def signer_v1(slot):
    def build(d, w, bad):
        files = {"-bin": d / "fw.bin", "-pubk": d / "pub0.pem", "-prvk": d / "prv0.pem", slot: bad}
        return ["-bin", files["-bin"], "-pubk", files["-pubk"], "-prvk", files["-prvk"], "-pwd", PASSWORD,
                "-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-o", w / "out.bin", "-s"]
    return build


def signer_fsbl(d, w, bad):
    return ["-bin", d / "fw.bin", "-pubk", *[d / f"pub{i}.pem" for i in range(8)], "-prvk", d / "prv0.pem",
            "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-of", "3",
            "-encdc", "0x1234", "-enck", bad, "-o", w / "out.bin", "-s"]


COMMANDS = {
    ("image_signer", "-bin"): signer_v1("-bin"),
    ("image_signer", "-pubk"): signer_v1("-pubk"),
    ("image_signer", "-prvk"): signer_v1("-prvk"),
    ("image_signer", "-enck"): signer_fsbl,
    ("image_signer", "-dump"): lambda d, w, bad: ["-dump", bad],
    ("image_signer", "-m"): lambda d, w, bad: ["-bin", d / "fw.bin", "-m", bad, "-ki", "1", "-pwd", "1234",
                                               "-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1",
                                               "-o", w / "out.bin", "-s"],
    ("image_verifier", "-in"): lambda d, w, bad: ["-in", bad],
    ("image_verifier", "-pubk"): lambda d, w, bad: ["-in", d / "image.bin", "-pubk", bad],
    ("image_verifier", "-hash"): lambda d, w, bad: ["-in", d / "image.bin", "-hash", bad],
    ("image_verifier", "-enck"): lambda d, w, bad: ["-in", d / "fsbl.bin", "-enck", bad, "-o", w / "plain.bin"],
}

GOOD = {"-bin": "fw.bin", "-pubk": "pub0.pem", "-prvk": "prv0.pem", "-enck": "secret.bin", "-dump": "image.bin",
        "-in": "image.bin", "-hash": "anchor.bin"}

# Every command line but the token one, which needs a token (the token tests run it).
GOOD_RUNS = [key for key in COMMANDS if key[1] in GOOD]

# Expected texts; {p} stands for the bad file's path, {n} for its size.
S_OPEN_KEY = errors("Error opening key file")
S_OPEN_BIN = errors("Error opening binary file\n")
S_PUBLIC = errors("Error: reading public key file fails\n", "Error: reading public key fails \n")
S_PRIVATE = errors("Error: reading encrypted private key file fails\n", "Error: reading private key file fails\n",
                   "Error: cannot decrypt the private key {p}: wrong password or not an encrypted PEM private key\n")
S_NO_MATCH = errors("Error: Private key does not match any public key !\n")
V_NOT_PEM = errors("Error: not a PEM public key: {p}\n")
V_NOT_256 = errors("Error: the public key must be a P-256 or brainpoolP256t1 key: {p}\n")
V_HASH_SIZE = errors("Error: hash file must hold exactly 32 bytes, {name} holds {n}: {p}\n")
V_SHORT_SECRET = errors("Error: encryption key file must hold at least 16 bytes: {p}\n")


def v_missing(what):
    return errors(f"Error: {what} does not exist: {{p}}\n")


def v_folder(what):
    return errors(f"Error: {what} is a folder: {{p}}\n")


def v_locked(what):
    return errors(f"Error: cannot read {what}: {{p}}: Permission denied\n")


def v_fifo(what):
    return errors(f"Error: cannot read {what}: {{p}}: not a regular file (a FIFO)\n")


S_FIFO = errors("Error: cannot read {p}: not a regular file (a FIFO)\n")



# (program, option, bad file, expected texts)
ROWS = [
    ("image_signer", "-bin", "huge.bin", [errors("Error: binary file is too large: {p}\n")]),
    ("image_signer", "-bin", "cut_image.bin",
     [errors("Error: input image {p} is truncated: its Size field announces 0x3e8 payload bytes, the file holds 0x1bc\n")]),
    ("image_signer", "-pubk", "folder.pem", [S_OPEN_KEY]),
    ("image_signer", "-pubk", "locked_pub.pem", [S_OPEN_KEY]),
    ("image_signer", "-pubk", "cut_pub.pem", [S_PUBLIC]),
    ("image_signer", "-pubk", "text.pem", [S_PUBLIC]),
    ("image_signer", "-pubk", "prv0.pem", [S_PUBLIC]),
    ("image_signer", "-pubk", "rsa_pub.pem", [errors("Error: public key is not a 256-bit named-curve EC key\n")]),
    ("image_signer", "-pubk", "large.pem",
     [errors("Error: key file is too large: {p} has {n} bytes, at most 65536 are accepted\n")]),
    ("image_signer", "-prvk", "folder.pem", [S_OPEN_KEY]),
    ("image_signer", "-prvk", "cut_prv.pem", [S_PRIVATE]),
    ("image_signer", "-prvk", "text.pem", [S_PRIVATE]),
    ("image_signer", "-prvk", "pub0.pem", [S_PRIVATE]),
    ("image_signer", "-prvk", "rsa_prv.pem", [S_NO_MATCH]),
    ("image_signer", "-prvk", "p384_prv.pem", [S_NO_MATCH]),
    ("image_signer", "-prvk", "bp_prv.pem", [S_NO_MATCH]),
    ("image_signer", "-prvk", "large.pem",
     [errors("Error: key file is too large: {p} has {n} bytes, at most 65536 are accepted\n")]),
    ("image_signer", "-enck", "missing.bin", [errors("Error: binary file does not exist: ", "{p}")]),
    ("image_signer", "-enck", "empty.bin", [errors("Error: binary file is empty\n")]),
    ("image_signer", "-enck", "folder.bin", [S_OPEN_BIN]),
    ("image_signer", "-enck", "locked_secret.bin", [S_OPEN_BIN]),
    ("image_signer", "-enck", "cut_secret.bin",
     [errors("Error: encryption key file must hold at least 16 bytes: {p}\n")]),
    ("image_signer", "-dump", "missing.bin", [errors("Error: binary file does not exist: ", "{p}")]),
    ("image_signer", "-dump", "empty.bin", [errors("Error: binary file is empty\n")]),
    ("image_signer", "-dump", "folder.bin", [S_OPEN_BIN]),
    ("image_signer", "-dump", "locked_image.bin", [S_OPEN_BIN]),
    ("image_signer", "-dump", "cut_header.bin",
     [errors("Error: truncated image: version 1 header at 0x0 needs 256 bytes, file has 0xc8\n")]),
    ("image_signer", "-dump", "text.bin",
     [errors("Error: padding header at 0x80 has Type 0x74686973, expected 0x5645ffff\n")]),
    ("image_signer", "-dump", "huge.bin",
     [errors("Error: image file is too large: {p} has {n} bytes, at most 4294967807 are accepted\n")]),
    # The other module checks are the token tests' (test_token_errors.py).
    ("image_signer", "-m", "locked_module.so", [errors("Error opening module library file\n")]),
    ("image_signer", "-m", "huge.so", ["Error loading pkcs#11 module : {p}\nError : "]),
    ("image_verifier", "-in", "locked_image.bin", [v_locked("image file")]),
    ("image_verifier", "-in", "cut_image.bin",
     ["size: Size field is 0x3e8, the file holds 0x1bc bytes of payload\n"]),
    ("image_verifier", "-in", "huge.bin",
     [errors("Error: image file is too large: {p} has {n} bytes, at most 2147418112 are accepted\n")]),
    ("image_verifier", "-pubk", "missing.pem", [v_missing("public key file")]),
    ("image_verifier", "-pubk", "folder.pem", [v_folder("public key file")]),
    ("image_verifier", "-pubk", "locked_pub.pem", [v_locked("public key file")]),
    ("image_verifier", "-pubk", "empty.pem", [V_NOT_PEM]),
    ("image_verifier", "-pubk", "cut_pub.pem", [V_NOT_PEM]),
    ("image_verifier", "-pubk", "text.pem", [V_NOT_PEM]),
    ("image_verifier", "-pubk", "prv0.pem", [V_NOT_PEM]),
    ("image_verifier", "-pubk", "rsa_pub.pem", [V_NOT_256]),
    ("image_verifier", "-pubk", "p384_pub.pem", [V_NOT_256]),
    ("image_verifier", "-pubk", "large.pem",
     [errors("Error: public key file is too large: {p} has {n} bytes, at most 65536 are accepted\n")]),
    ("image_verifier", "-hash", "missing.bin", [v_missing("hash file")]),
    ("image_verifier", "-hash", "folder.bin", [v_folder("hash file")]),
    ("image_verifier", "-hash", "locked_hash.bin", [v_locked("hash file")]),
    ("image_verifier", "-hash", "empty.bin", [V_HASH_SIZE]),
    ("image_verifier", "-hash", "cut_hash.bin", [V_HASH_SIZE]),
    ("image_verifier", "-hash", "large.bin", [V_HASH_SIZE]),
    ("image_verifier", "-enck", "missing.bin", [v_missing("encryption key file")]),
    ("image_verifier", "-enck", "folder.bin", [v_folder("encryption key file")]),
    ("image_verifier", "-enck", "locked_secret.bin", [v_locked("encryption key file")]),
    ("image_verifier", "-enck", "empty.bin", [V_SHORT_SECRET]),
    ("image_verifier", "-enck", "cut_secret.bin", [V_SHORT_SECRET]),
    # A FIFO is refused before anything waits on it.
    ("image_signer", "-bin", "fifo.bin", [S_FIFO]),
    ("image_signer", "-pubk", "fifo.pem", [S_FIFO]),
    ("image_signer", "-prvk", "fifo.pem", [S_FIFO]),
    ("image_signer", "-enck", "fifo.bin", [S_FIFO]),
    ("image_signer", "-dump", "fifo.bin", [S_FIFO]),
    ("image_verifier", "-in", "fifo.bin", [v_fifo("image file")]),
    ("image_verifier", "-pubk", "fifo.pem", [v_fifo("public key file")]),
    ("image_verifier", "-hash", "fifo.bin", [v_fifo("hash file")]),
    ("image_verifier", "-enck", "fifo.bin", [v_fifo("encryption key file")]),
]


def row_params():
    for name, option, bad, expected in ROWS:
        yield pytest.param(name, option, bad, expected, id=f"{name}{option}-{bad}")


def snapshot(*folders):
    return {f: sorted(os.listdir(f)) for f in folders}


def expected_status(name, option, bad):
    """image_verifier ends with 1 for a file that is not an acceptable image
    and with 2 for a file of the command line it cannot open or use."""
    if name != "image_verifier" or (option == "-in" and bad in ("cut_image.bin", "huge.bin")):
        return 1
    return 2


@pytest.mark.parametrize("name,option,bad,expected", row_params())
def test_bad_input_is_refused(runner, bench, work, name, option, bad, expected):
    path = bench / bad
    before = snapshot(bench, work)
    r = run_as_nobody(work, name, COMMANDS[(name, option)](bench, work, path), runner.env)
    size = path.stat().st_size if path.is_file() else 0
    for text in expected:
        assert text.format(p=path, n=size, name=path.name) in r.out, r.out
    assert r.rc == expected_status(name, option, bad), r.out
    assert snapshot(bench, work) == before
    assert "pass phrase" not in r.err.lower(), r.err
    assert r.peak_kb < PEAK_LIMIT_KB, f"peak memory {r.peak_kb} kB"


@pytest.mark.parametrize("name,option", GOOD_RUNS, ids=[f"{n}{o}" for n, o in GOOD_RUNS])
def test_the_same_command_lines_succeed_with_good_files(runner, bench, work, name, option):
    """The control of the table above: every refusal comes from the bad file."""
    r = run_as_nobody(work, name, COMMANDS[(name, option)](bench, work, bench / GOOD[option]), runner.env)
    assert r.rc == 0, r.out
    expected = {"image_signer": ["out.bin"], "image_verifier": []}[name]
    if option == "-dump":
        expected = []
    if name == "image_verifier" and option == "-enck":
        expected = ["plain.bin"]
    assert sorted(os.listdir(work)) == expected
    assert r.peak_kb < PEAK_LIMIT_KB


@pytest.mark.parametrize("name,args", [
    pytest.param("image_verifier", ["-in", "image.bin", "-pubk", "prv0.pem"], id="image_verifier"),
    pytest.param("image_signer", ["-bin", "fw.bin", "-pubk", "prv0.pem", "-prvk", "prv0.pem", "-pwd", PASSWORD,
                                  "-t", "ssbl", "-la", "1", "-ep", "2", "-iv", "3", "-s", "-o", "{out}"],
                 id="image_signer"),
])
def test_a_key_that_needs_a_pass_phrase_is_refused_without_a_terminal_prompt(runner, bench, name, args):
    """On a terminal, an encrypted private key given where a public key belongs
    is refused at once instead of OpenSSL asking for its pass phrase."""
    out = runner.cwd / "x.bin"
    # A refusal takes a fraction of a second; only a program that sits waiting
    # for an answer it never prompted for meets the limit, busy machine or not.
    child = pexpect.spawn(program(name), [a.replace("{out}", str(out)) for a in args], cwd=str(bench),
                          env=runner.env, timeout=120)
    seen = child.expect([b"pass phrase", pexpect.EOF, pexpect.TIMEOUT])
    child.close(force=True)
    assert seen != 2, f"{name} waits for an answer: {child.before!r}"
    assert seen == 1, f"{name} asked for a pass phrase"
    assert child.exitstatus == (2 if name == "image_verifier" else 1)
    assert not out.exists()


CLASH = "Error: two output files of this run would have the same path: {}\n"

# (program, arguments, the path named in the refusal); {d} is the inputs folder.
OUTPUT_CLASHES = [
    ("key_generator", ["-prvk", "k.pem", "-pubk", "k.pem"], errors(CLASH.format("k.pem"))),
    ("key_generator", ["-pubk", "keys/k.pem", "-hash", "keys/./k.pem"], errors(CLASH.format("keys/./k.pem"))),
    ("key_generator", ["-prvk", "k.bin", "-hash", "k.bin"], errors(CLASH.format("k.bin"))),
    # In a set every "hash" of the hash path becomes "Hash": publicKeyHash00.pem twice.
    ("key_generator", ["-abs", "set", "-pubk", "publicKeyHash.pem", "-hash", "publicKeyhash.pem", "-n", "1"],
     errors(CLASH.format("set/publicKeyHash00.pem"))),
    ("image_verifier", ["-in", "copy.bin", "-enck", "{d}/secret.bin", "-o", "./copy.bin"],
     errors("Error: -o names an input file of this run: ./copy.bin\n")),
    ("image_verifier", ["-in", "{d}/fsbl.bin", "-enck", "secret.bin", "-o", "secret.bin"],
     errors("Error: -o names an input file of this run: secret.bin\n")),
]


@pytest.mark.parametrize("name,args,expected", OUTPUT_CLASHES,
                         ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_an_output_that_would_overwrite_another_file_of_the_run_is_refused(runner, bench, name, args, expected):
    shutil.copyfile(bench / "fsbl.bin", runner.cwd / "copy.bin")
    shutil.copyfile(bench / "secret.bin", runner.cwd / "secret.bin")
    before = {p: p.read_bytes() for p in runner.cwd.rglob("*") if p.is_file()}
    extra = ["-pwd", PASSWORD] if name == "key_generator" else []
    r = runner.run(name, *[a.replace("{d}", str(bench)) for a in args], *extra)
    assert r.rc == (2 if name == "image_verifier" else 1), r
    assert expected in r.out
    assert {p: p.read_bytes() for p in runner.cwd.rglob("*") if p.is_file()} == before
    assert not (runner.cwd / "set").exists() and not (runner.cwd / "keys").exists()
