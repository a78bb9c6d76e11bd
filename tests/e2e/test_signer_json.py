"""image_signer --json: one JSON object on standard output whatever the run
does, the text on standard error, the exit status of the text run.

Every value is checked against the files: the image's SHA-256 and size with
hashlib, its signature with the openssl command line, its trust anchor
computed here from the keys and compared with image_verifier's.
"""
import hashlib
import json
import os
import re
import signal
import struct
import subprocess

import pytest

from conftest import program, sha256
from gate_util import Gate, interrupt_at_gate
from signer_util import (CURVES, PASSWORD, hash_table, keysets, openssl_verifies,  # noqa: F401
                         payload)
from token_util import ALGORITHM, SOFTHSM_MODULE, make_job

FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "3"]
ACTIVE = 3
ESCAPES = re.compile(r"\x1b\[[0-9;]*m")
DIGEST_SIGN = 'openssl pkeyutl -sign -inkey {prv} -passin pass:{pw} -in "$IMAGE_SIGNER_DIGEST_FILE"'


@pytest.fixture
def fw(runner):
    path = runner.cwd / "fw.bin"
    path.write_bytes(payload(2001))
    return path


def report_of(result, rc=0):
    """The JSON object of a run: standard output holds it and nothing else."""
    assert result.rc == rc, result
    report = json.loads(result.out)
    assert isinstance(report, dict), result.out
    assert result.out.rstrip("\n").endswith("}") and result.out.lstrip().startswith("{")
    assert report["ok"] is (rc == 0), report
    assert (report["error"] is None) is (rc == 0), report
    return report


def words_le(digest):
    return list(struct.unpack("<8I", digest))


def check_written(runner, report, path):
    """sha256 and size of the written file; the anchor as image_verifier reports it."""
    data = path.read_bytes()
    assert report["sha256"] == hashlib.sha256(data).hexdigest()
    assert report["size"] == len(data)
    verified = json.loads(runner.verifier("-in", path, "--json").out)
    anchor = verified.get("anchor")
    if anchor is None:
        assert report["anchor"] is None
    else:
        assert {k: report["anchor"][k] for k in ("hex", "words_le", "words_le_hex")} == \
            {k: anchor[k] for k in ("hex", "words_le", "words_le_hex")}
    return data


@pytest.mark.parametrize("curve", sorted(CURVES))
@pytest.mark.parametrize("keys", [1, 8], ids=["v1 one key", "v2 eight keys"])
def test_key_file_run(runner, keysets, fw, curve, keys):
    ks = keysets[curve]
    signing = ks[ACTIVE] if keys == 8 else ks[0]
    extra = ["-of", "1", "-aki", str(ACTIVE)] if keys == 8 else []
    r = runner.signer("-bin", "fw.bin", "-pubk", *[k.pub for k in ks[:keys]], "-prvk", signing.prv,
                      "-pwd", PASSWORD, "-a", CURVES[curve][1], *FIELDS, *extra, "-o", "out/fw.img", "-y",
                      "--json")
    report = report_of(r)
    assert "generated successfully" in r.err   # the text run's lines, on standard error
    image = check_written(runner, report, runner.cwd / "out" / "fw.img")
    assert openssl_verifies(signing.pub, image, runner.cwd)

    xys = [k.xy for k in ks[:keys]]
    expected_anchor = sha256(xys[0]) if keys == 1 else sha256(b"".join(hash_table(CURVES[curve][1], xys)))
    assert report["anchor"] == {
        "kind": "public_key_hash" if keys == 1 else "table_hash",
        "hex": expected_anchor.hex(),
        "words_le": words_le(expected_anchor),
        "words_le_hex": [f"0x{w:08x}" for w in words_le(expected_anchor)],
    }
    assert {k: report[k] for k in ("mode", "input", "output", "header_version", "signed", "backend", "key_index",
                                   "algorithm", "warnings")} == {
        "mode": "sign", "input": "fw.bin", "output": "out/fw.img", "header_version": 1 if keys == 1 else 2,
        "signed": True, "backend": "key_file", "key_index": 0 if keys == 1 else ACTIVE, "algorithm": curve,
        "warnings": []}
    assert "digest" not in report


def test_token_run(runner, tmp_path):
    job = make_job(runner, tmp_path)
    job.token.add_keys("prime256v1", ["1a"])
    out = job.outdir / "fw_token.bin"
    r = runner.signer("-bin", job.binary, "-m", SOFTHSM_MODULE, "-ki", "0x1a", "-pwd", job.token.pin,
                      "-a", ALGORITHM["prime256v1"], *FIELDS, "-o", out, "-s", "--json", env=job.token.env)
    report = report_of(r)
    image = check_written(runner, report, out)
    xy = job.token.public_xy("1a", "prime256v1")
    assert report["anchor"]["hex"] == sha256(xy).hex()
    assert (job.outdir / "pkcsHashPublicKey0x1a.bin").read_bytes().hex() == report["anchor"]["hex"]
    assert openssl_verifies(job.token.public_pem("1a"), image, tmp_path)
    assert (report["backend"], report["mode"], report["signed"], report["key_index"], report["output"]) == \
        ("token", "sign", True, 0, str(out))


def test_sign_command_run(runner, keysets, fw):
    ks = keysets["prime256v1"]
    command = DIGEST_SIGN.format(prv=ks[ACTIVE].prv, pw=PASSWORD)
    r = runner.signer("-bin", "fw.bin", "-pubk", *[k.pub for k in ks], "-of", "1", "-aki", str(ACTIVE),
                      *FIELDS, "-sc", command, "-o", "signed.bin", "--json")
    report = report_of(r)
    image = check_written(runner, report, runner.cwd / "signed.bin")
    assert openssl_verifies(ks[ACTIVE].pub, image, runner.cwd)
    assert (report["backend"], report["signed"], report["key_index"], report["header_version"]) == \
        ("command", True, ACTIVE, 2)


def test_prepare_then_complete(runner, keysets, fw):
    ks = keysets["brainpoolP256t1"]
    r = runner.signer("-bin", "fw.bin", "-pubk", ks[0].pub, "-a", "2", *FIELDS, "-dgst", "fw.digest", "--json")
    prepared = report_of(r)
    image = check_written(runner, prepared, runner.cwd / "fw_Prepared.bin")
    digest = (runner.cwd / "fw.digest").read_bytes()
    assert prepared["digest"] == digest.hex() == hashlib.sha256(image[0x48:]).hexdigest()
    assert (prepared["mode"], prepared["output"], prepared["signed"], prepared["backend"]) == \
        ("prepare", "fw_Prepared.bin", False, None)
    assert prepared["anchor"]["hex"] == sha256(ks[0].xy).hex()

    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", ks[0].prv, "-passin", f"pass:{PASSWORD}",
                                "-in", runner.cwd / "fw.digest"], stdout=subprocess.PIPE, check=True).stdout
    (runner.cwd / "fw.sig").write_bytes(signature)
    r = runner.signer("-bin", "fw_Prepared.bin", "-sig", "fw.sig", "--json")
    completed = report_of(r)
    signed = check_written(runner, completed, runner.cwd / "fw_Signed.bin")
    assert openssl_verifies(ks[0].pub, signed, runner.cwd)
    assert (completed["mode"], completed["input"], completed["output"], completed["signed"], completed["backend"],
            completed["algorithm"]) == ("complete", "fw_Prepared.bin", "fw_Signed.bin", True, "signature_file",
                                        "brainpoolP256t1")


def test_unsigned_run_reports_its_warning(runner, keysets, fw):
    ks = keysets["prime256v1"]
    r = runner.signer("-bin", "fw.bin", "-pubk", ks[0].pub, "-prvk", ks[0].prv, "-pwd", PASSWORD, *FIELDS,
                      "-of", "1", "-o", "plain.bin", "--json")
    report = report_of(r)
    check_written(runner, report, runner.cwd / "plain.bin")
    assert {k: report[k] for k in ("mode", "signed", "backend", "key_index", "algorithm", "anchor")} == {
        "mode": "unsigned", "signed": False, "backend": None, "key_index": None, "algorithm": None, "anchor": None}
    assert len(report["warnings"]) == 1
    assert report["warnings"][0].startswith("the image is written unsigned, so the key material given (-prvk, -pwd)")


# Whether a refused run was to make an unsigned image follows the rule of its
# header version, whatever order -hv and -of come in: -of 1 signs a version 2
# image, -of 0 leaves it unsigned. The refusals themselves are those of the
# text run.
@pytest.mark.parametrize("args, mode, error", [
    (["-of", "1", "-hv", "2"], "sign", "Authentication keys number error: 8 public keys should be inserted for header v2 !"),
    (["-hv", "2", "-of", "0"], "unsigned", "missing paramater(s)...\nPublic key file path input is mandatory\n"),
    (["-of", "1"], "unsigned", None),
], ids=["v2 signed by -of 1", "v2 unsigned by -of 0", "v1 unsigned by -of 1"])
def test_a_run_is_unsigned_by_the_rule_of_its_header_version(runner, fw, args, mode, error):
    r = runner.signer("-bin", "fw.bin", "-t", "ssbl", *args, "-o", "out.bin", "-s", "--json")
    report = report_of(r, 0 if error is None else 1)
    assert report["mode"] == mode
    if error is not None:
        assert report["error"].startswith(error)


def test_dump_reports_the_header_fields_by_name(runner, keysets, fw):
    ks = keysets["prime256v1"]
    made = runner.signer("-bin", "fw.bin", "-pubk", *[k.pub for k in ks], "-prvk", ks[1].prv, "-pwd", PASSWORD,
                         *FIELDS, "-of", "1", "-aki", "1", "-o", "v2.bin")
    assert made.rc == 0, made
    r = runner.signer("-dump", "v2.bin", "--json")
    report = report_of(r)
    assert "    Magic: 0x" in r.err   # the text dump, on standard error
    assert (report["mode"], report["input"]) == ("dump", "v2.bin")
    image = (runner.cwd / "v2.bin").read_bytes()
    header = report["header"]
    assert header["magic"] == image[0:4].hex()
    assert header["signature"] == image[4:68].hex()
    assert header["authentication"]["key_index"] == 1
    assert header["authentication"]["public_key"] == ks[1].xy.hex()
    assert header == json.loads(runner.verifier("-in", "v2.bin", "--json").out)["header"]


REFUSALS = {
    "missing entry point": (["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", PASSWORD, "-t", "ssbl",
                             "-la", "0x0", "-iv", "1"],
                            "missing paramater(s)...\nEntry point is mandatory"),
    "invalid command": (["-bin", "fw.bin", "-frobnicate"], "Invalid command '-frobnicate'"),
    "too many options with --json": (["-s"] * 21, "too many options, at most 21 are accepted"),
    "wrong password": (["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", "wrong-pass", *FIELDS],
                       "reading encrypted private key file fails\nreading private key file fails\n"
                       "cannot decrypt the private key {prv}: wrong password or not an encrypted PEM private key"),
    "existing output, no -s": (["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", PASSWORD, *FIELDS,
                                "-o", "taken.bin"],
                               "the output file taken.bin exists and --json asks no questions: give -y or -s to "
                               "replace it"),
    "missing folder, no -s": (["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", PASSWORD, *FIELDS,
                               "-o", "new/out.bin"],
                              "the output folder new does not exist and --json asks no questions: give -y to "
                              "create it"),
    # -s does not answer the folder question: only -y does.
    "missing folder with -s": (["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", PASSWORD,
                                *FIELDS, "-o", "new/out.bin", "-s"],
                               "the output folder new does not exist and --json asks no questions: give -y to "
                               "create it"),
}


@pytest.mark.parametrize("name", sorted(REFUSALS))
def test_refused_run_prints_one_json_object(runner, keysets, fw, name):
    ks = keysets["prime256v1"]
    args, error = REFUSALS[name]
    (runner.cwd / "taken.bin").write_bytes(b"earlier")
    args = [a.format(pub=ks[0].pub, prv=ks[0].prv) for a in args]
    error = error.format(prv=ks[0].prv)
    # An answer waiting on standard input must not be taken either.
    r = runner.signer(*args, "--json", input="y\n")
    report = report_of(r, rc=1)
    assert report["error"] == error
    # The same lines as the text run prints, there on standard error.
    text = ESCAPES.sub("", r.err)
    assert "Error: " + error.split("\n")[0] in text.replace("  ", " ")
    assert report["sha256"] is None and report["size"] is None and report["signed"] is False
    assert (runner.cwd / "taken.bin").read_bytes() == b"earlier"
    assert not (runner.cwd / "new").exists()
    assert sorted(p.name for p in runner.cwd.iterdir()) == ["fw.bin", "taken.bin"]


def test_signal_while_signing_prints_the_json_report(runner, keysets, fw, tmp_path):
    """The signing command tells the test it runs, then waits at a gate the
    test holds: the signal comes while the image is being made."""
    ks = keysets["prime256v1"]
    gate = Gate(tmp_path)
    command = gate.command(then=DIGEST_SIGN.format(prv=ks[0].prv, pw=PASSWORD))
    proc, stdout, stderr = interrupt_at_gate(
        gate, [program("image_signer"), "-bin", "fw.bin", "-pubk", str(ks[0].pub), *FIELDS, "-sc", command, "-o",
               "out.bin", "--json"], signal.SIGTERM, cwd=runner.cwd, env=runner.env, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1, (stdout, stderr)
    report = json.loads(stdout)
    assert report["ok"] is False
    assert report["error"] == ("interrupted by SIGTERM while writing the output files; the unfinished files were "
                               "removed, the earlier files are unchanged")
    assert (report["mode"], report["output"], report["backend"], report["sha256"]) == \
        ("sign", "out.bin", "command", None)
    assert sorted(p.name for p in runner.cwd.iterdir()) == ["fw.bin"]


ERROR_MESSAGE = re.compile(r"\x1b\[00;31m (.*?)\x1b\[0m\x1b\[39;49m", re.S)


def printed_error_lines(err):
    """The error messages the text run printed, as a report gives them: line
    by line, without their "Error: " and without blank lines."""
    lines = []
    for line in "".join(ERROR_MESSAGE.findall(err)).split("\n"):
        line = " ".join(line.split())
        if line.startswith("Error:"):
            line = line[len("Error:"):].strip()
        if line:
            lines.append(line)
    return "\n".join(lines)


# Refusals of every form a line is said in: one line, a line left open, a
# heading and its lines, a sentence and a path as two messages, a library
# failure after the lines its backend printed, a policy's verdicts.
SAID = {
    "one line": ["-bin", "fw.bin", "-hv", "3"],
    "open line": ["-bin", "fw.bin", "-iv", "nine"],
    "heading and lines": ["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", PASSWORD, "-t", "ssbl"],
    "sentence and path": ["-bin", "missing.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", PASSWORD, *FIELDS],
    "library failure": ["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", "wrong-pass", *FIELDS],
    "policy verdicts": ["-bin", "fw.bin", "-pubk", "{pub}", "-prvk", "{prv}", "-pwd", PASSWORD, *FIELDS,
                        "--policy", "policy.toml"],
}


@pytest.mark.parametrize("name", sorted(SAID))
def test_error_is_the_printed_lines(runner, keysets, fw, name):
    ks = keysets["prime256v1"]
    (runner.cwd / "policy.toml").write_text("[defaults]\nallow_other_types = true\nmin_image_version = 9\n"
                                            "header_version = 2\n")
    args = [a.format(pub=ks[0].pub, prv=ks[0].prv) for a in SAID[name]]
    r = runner.signer(*args, "-o", "out.bin", "-y", "--json")
    report = report_of(r, rc=1)
    assert report["error"] and report["error"] == printed_error_lines(r.err), (report["error"], r.err)
    assert not (runner.cwd / "out.bin").exists()


def test_warnings_are_the_printed_warning_lines(runner, keysets, fw):
    ks = keysets["prime256v1"]
    # A staging file a killed run left behind is warned about too.
    (runner.cwd / (".plain.bin.tmp-" + "0" * 16)).write_bytes(b"x")
    r = runner.signer("-bin", "fw.bin", "-pubk", ks[0].pub, "-prvk", ks[0].prv, "-pwd", PASSWORD, *FIELDS,
                      "-of", "1", "-o", "plain.bin", "--json")
    report = report_of(r)
    printed = [line[len("Warning: "):] for line in ESCAPES.sub("", r.err).splitlines()
               if line.startswith("Warning: ")]
    assert report["warnings"] and report["warnings"] == printed, (report["warnings"], r.err)
