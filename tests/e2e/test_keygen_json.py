"""key_generator --json: one JSON object on standard output, the text on
standard error, the exit status of the text run.

Each key is checked with the openssl command line (its public key, that the
private key opens with its password), each hash with hashlib, and the
anchor against image_verifier's for an image signed with the keys.
"""
import fcntl
import json
import os
import signal
import struct
import subprocess

import pytest

from conftest import PREFIX, RESET, openssl, program, public_xy_from_pem, sha256
from keygen_util import PASSWORDS, all_files, check_key_pair, expected_table_hash
from gate_util import wait_until_sleeping_in
from json_schema_util import validated
from test_interrupted import interrupted_line, staged_files

CURVES = {"prime256v1": 1, "brainpoolP256t1": 2}
FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1"]


def report_of(result, rc=0):
    assert result.rc == rc, result
    report = json.loads(result.out)
    assert isinstance(report, dict), result.out
    assert report["ok"] is (rc == 0) and (report["error"] is None) is (rc == 0), report
    return report


def verifier_anchor(runner, image):
    report = json.loads(runner.verifier("-in", image, "--json").out)
    assert report["ok"], report
    return report["anchor"]


@pytest.mark.parametrize("curve", sorted(CURVES))
@pytest.mark.parametrize("count", [1, 8], ids=["one pair", "eight pairs"])
def test_generated_keys_are_reported(runner, curve, count):
    passwords = PASSWORDS[:count]
    numbered = ["-n", "8"] if count == 8 else []
    r = runner.keygen("-abs", "keys", "-pwd", *passwords, *numbered, "-ecc", CURVES[curve], "--json")
    report = report_of(r)
    assert "generated successfully" in r.err
    assert report["algorithm"] == curve and report["warnings"] == []
    keys = report["keys"]
    assert [k["key_index"] for k in keys] == list(range(count))

    xys = []
    for key, password in zip(keys, passwords):
        xy = check_key_pair(runner.cwd / key["private_key"], runner.cwd / key["public_key_file"],
                            runner.cwd / key["public_key_hash_file"], password, curve)
        assert key["public_key"] == xy.hex()
        assert key["public_key_sha256"] == sha256(xy).hex()
        xys.append(xy)

    anchor = sha256(xys[0]) if count == 1 else expected_table_hash(CURVES[curve], xys)
    assert report["anchor"]["hex"] == anchor.hex()
    assert report["anchor"]["words_le"] == list(struct.unpack("<8I", anchor))
    assert report["anchor"]["kind"] == ("public_key_hash" if count == 1 else "table_hash")
    if count == 8:
        assert report["table_hash_file"] == "keys/publicKeysHashHashes.bin"
        assert (runner.cwd / report["table_hash_file"]).read_bytes() == anchor
    else:
        assert report["table_hash_file"] is None
        assert [k["private_key"] for k in keys] == ["keys/privateKey.pem"]

    # The device value image_verifier prints for an image signed with these keys.
    signing = 2 if count == 8 else 0
    (runner.cwd / "fw.bin").write_bytes(bytes(range(256)) * 4)
    extra = ["-of", "1", "-aki", str(signing)] if count == 8 else []
    signed = runner.signer("-bin", "fw.bin", "-pubk", *[runner.cwd / k["public_key_file"] for k in keys],
                           "-prvk", runner.cwd / keys[signing]["private_key"], "-pwd", passwords[signing],
                           "-a", CURVES[curve], *FIELDS, *extra, "-o", "fw.img")
    assert signed.rc == 0, signed
    verified = verifier_anchor(runner, runner.cwd / "fw.img")
    assert {k: verified[k] for k in ("hex", "words_le", "words_le_hex")} == \
        {k: report["anchor"][k] for k in ("hex", "words_le", "words_le_hex")}


REFUSALS = {
    "folder question": (["-pwd", "secret-pass", "-prvk", "new/dir/k.pem", "-pubk", "p.pem", "-hash", "h.bin"],
                        "the output folder new/dir does not exist and --json asks no questions: give -y to create it"),
    "short password": (["-abs", "keys", "-pwd", "abc"], "password must be more than 3 caracters"),
    "same path twice": (["-pwd", "secret-pass", "-prvk", "k.pem", "-pubk", "k.pem", "-hash", "h.bin"],
                        "two output files of this run would have the same path: k.pem"),
}


@pytest.mark.parametrize("name", sorted(REFUSALS))
def test_refused_run_prints_one_json_object(runner, name):
    args, error = REFUSALS[name]
    r = runner.keygen(*args, "--json")
    report = report_of(r, rc=1)
    assert report["error"] == error
    assert "Error: " + error in r.err
    assert (report["keys"], report["anchor"], report["table_hash_file"]) == ([], None, None)
    assert all_files(runner.cwd) == []


@pytest.mark.parametrize("cipher", ["aes128", "aes256"])
def test_the_cipher_reported_is_the_one_the_key_file_names(runner, cipher):
    r = runner.keygen("-abs", "keys", "-pwd", "secret-pass", "-pe", cipher, "--json")
    report = report_of(r)
    name = f"aes-{cipher[3:]}-cbc"
    assert report["cipher"] == name
    # The PKCS#8 envelope names its cipher by OID: openssl's parse shows it.
    parsed = openssl("asn1parse", "-in", runner.cwd / report["keys"][0]["private_key"]).stdout.decode()
    assert f":{name}" in parsed and parsed.count("-cbc") == 1, parsed


def printed(err):
    """The warnings and the error lines the run printed on standard error:
    each warning without "Warning: ", each line of an error message without
    its "Error: "."""
    warnings = [line[len("Warning: "):] for line in err.replace(RESET, "\n").splitlines()
                if line.startswith("Warning: ")]
    errors = []
    for part in err.split(RESET):
        if part.startswith(PREFIX["error"]):
            for line in part[len(PREFIX["error"]):].splitlines():
                line = " ".join(line.removeprefix("Error: ").split())
                if line:
                    errors.append(line)
    return warnings, errors


SAID = {
    "passwords beyond the key pair": (["-abs", "keys", "-pwd", *PASSWORDS], 0),
    "a message of two lines": (["-abs", "keys", "-pwd", *PASSWORDS[:2], "-n", "8"], 1),
    "two messages": (["-abs", "keys", "-pwd", *PASSWORDS[:3], "-n", "1"], 1),
    "a message ended by a tab": (["-abs", "keys", "-pubk", "/etc/k.pem", "-pwd", "secret-pass"], 1),
    "the log's key without the log": (["-abs", "keys", "-pwd", "secret-pass", "--log-key", "k.pem"], 1),
    "a library failure": (["-abs", "keys", "--provider", "no-such-provider"], 1),
}


@pytest.mark.parametrize("args, rc", SAID.values(), ids=SAID.keys())
def test_warnings_and_error_are_the_printed_lines(runner, args, rc):
    r = runner.keygen(*args, "--json")
    report = report_of(r, rc)
    warnings, errors = printed(r.err)
    assert report["warnings"] == warnings
    assert (report["error"] or "") == "\n".join(errors)
    assert warnings or errors


def test_json_takes_a_folder_created_with_yes(runner):
    r = runner.keygen("-pwd", "secret-pass", "-prvk", "new/dir/k.pem", "-pubk", "p.pem", "-hash", "h.bin", "-y",
                      "--json")
    report = report_of(r)
    assert report["keys"][0]["private_key"] == "new/dir/k.pem"
    assert report["keys"][0]["public_key"] == public_xy_from_pem(runner.cwd / "p.pem").hex()


def test_signal_in_the_middle_of_a_set_prints_the_json_report(runner):
    """The text goes to standard error with --json: a one-page standard
    error pipe that nobody reads yet holds the run in the middle of the set."""
    keys = runner.cwd / ("keys-" + "k" * 150)   # long paths: the set prints well over a page
    keys.mkdir()
    read_end, write_end = os.pipe()
    fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([program("key_generator"), "-abs", str(keys), "-pwd", *PASSWORDS, "-n", "8",
                             "--json"], cwd=runner.cwd, env=runner.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=write_end)
    os.close(write_end)
    try:
        wait_until_sleeping_in(proc, "pipe_write")
        assert staged_files(proc.pid, keys)
        proc.send_signal(signal.SIGTERM)
        chunks = []
        while chunk := os.read(read_end, 65536):   # the held text, then the interrupt's line
            chunks.append(chunk)
        text = b"".join(chunks).decode("utf-8", "replace")
        stdout, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(read_end)
    assert proc.returncode == 1, text
    report = validated("key_generator", stdout)
    assert report["ok"] is False and report["keys"] == [] and report["anchor"] is None
    assert report["error"] == interrupted_line(signal.SIGTERM)[len("Error: "):]
    assert "Keys packet 0 generated successfully" in text
    assert all_files(keys) == []
