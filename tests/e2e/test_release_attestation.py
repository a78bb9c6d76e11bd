"""image_release attestations: a DSSE envelope holding an in-toto Statement
with SLSA provenance, written with the images or not at all, checked with
json, hashlib and the openssl command line."""
import base64
import hashlib
import json
import re
import shutil

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

from attestation_util import openssl_verifies_envelope, read_envelope
from conftest import public_xy_from_pem
from release_util import plain
from test_release_build import (DC, MANIFEST, OUTPUTS, ROM_PW, SECRET, material, rel, run,  # noqa: F401
                                staged_leftovers, token_xys)

ATTESTED = MANIFEST.replace('output_dir = "out"\n', 'output_dir = "out"\n\n[attestation]\nkeyset = "rom"\n')


def sha256_hex(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_an_attested_release(runner, rel, tmp_path):
    (rel / "release.toml").write_text(ATTESTED)
    r = run(runner, rel, "--json")
    assert r.rc == 0, r
    report = json.loads(r.out)
    path = rel / "out" / "release.intoto.jsonl"
    assert report["attestation"] == {"path": str(path), "sha256": sha256_hex(path)}

    envelope, body = read_envelope(path)
    signing_pub = rel / "rom/publicKey03.pem"
    assert envelope["signatures"][0]["keyid"] == hashlib.sha256(public_xy_from_pem(signing_pub)).hexdigest()
    assert openssl_verifies_envelope(envelope, signing_pub, tmp_path)
    assert not openssl_verifies_envelope(envelope, rel / "rom/publicKey02.pem", tmp_path)

    statement = json.loads(body)
    assert statement["_type"] == "https://in-toto.io/Statement/v1"
    assert statement["predicateType"] == "https://slsa.dev/provenance/v1"
    assert {s["name"]: s["digest"]["sha256"] for s in statement["subject"]} == \
        {out: sha256_hex(rel / out) for out in OUTPUTS.values()}
    build = statement["predicate"]["buildDefinition"]
    assert build["buildType"].startswith("urn:velkor:image_release:build:v")
    assert build["externalParameters"]["manifest"] == {"path": "release.toml",
                                                       "digest": {"sha256": sha256_hex(rel / "release.toml")}}
    fsbl = build["externalParameters"]["images"][0]
    assert (fsbl["name"], fsbl["enc_dc"], fsbl["load_address"]) == ("fsbl", f"{DC:#010x}", "0x2ffc2400")
    dependencies = {(d["name"], d["annotations"]["role"]): d["digest"]["sha256"] for d in build["resolvedDependencies"]}
    expected = {(f"bin/{n}.bin", "input") for n in OUTPUTS} | {("oem.bin", "fsbl_secret")} | \
        {(f"rom/publicKey0{i}.pem", "public_key") for i in range(8)} | \
        {("bp/publicKey00.pem", "public_key"), ("kms/pub.pem", "public_key")}
    assert set(dependencies) == expected
    for (name, _), digest in dependencies.items():
        assert digest == sha256_hex(rel / name)
    keysets = build["internalParameters"]["keysets"]
    assert keysets["rom"] == {"kind": "key_file", "algorithm": 1, "curve": "prime256v1",
                              "anchor": (rel / "rom/publicKeysHashHashes.bin").read_bytes().hex()}
    assert keysets["tee"]["kind"] == "token" and keysets["kms"]["kind"] == "sign_command"
    assert build["internalParameters"]["deterministic"] is False
    run_details = statement["predicate"]["runDetails"]
    assert run_details["builder"]["id"] == "urn:velkor:image_release:" + build["internalParameters"]["tool_version"]
    assert run_details["metadata"]["startedOn"] <= run_details["metadata"]["finishedOn"]

    # No secret's content: the OEM secret, the passwords, the token PIN.
    raw = path.read_bytes() + body
    for secret in (SECRET.hex().encode(), SECRET, ROM_PW.encode(), rel.token.pin.encode(),
                   (rel / "bp.pw").read_text().strip().encode()):
        assert secret not in raw


def test_a_token_signs_the_attestation_of_a_deterministic_release(runner, rel, tmp_path):
    text = "deterministic = true\n" + MANIFEST.replace('pin_env = "TEE_PIN"\n', 'pin_env = "TEE_PIN"\n'
                                                      'deterministic = false\n').replace(
        'sign_command = "test', 'deterministic = false\nsign_command = "test')
    (rel / "release.toml").write_text(text)
    r = run(runner, rel, "--attest", "tee", env={"SOURCE_DATE_EPOCH": "1700000000"})
    assert r.rc == 0, r
    envelope, body = read_envelope(rel / "out/release.intoto.jsonl")
    active = token_xys(rel)[2]
    assert envelope["signatures"][0]["keyid"] == hashlib.sha256(active).hexdigest()
    assert openssl_verifies_envelope(envelope, rel.token.public_pem("03"), tmp_path)
    metadata = json.loads(body)["predicate"]["runDetails"]["metadata"]
    assert metadata == {"startedOn": "2023-11-14T22:13:20Z", "finishedOn": "2023-11-14T22:13:20Z"}


def test_a_deterministic_attestation_is_the_same_from_two_folders(runner, rel, tmp_path):
    # Only key-file sets sign: the images and the attestation are all deterministic.
    text = "deterministic = true\n" + ATTESTED.split("[keyset.tee]")[0] + "\n[[image]]" + \
        ATTESTED.split("[[image]]")[1] + "\n[[image]]" + ATTESTED.split("[[image]]")[2]
    (rel / "release.toml").write_text(text)
    copy = tmp_path / "second" / "rel"
    shutil.copytree(rel.path, copy)
    env = {"ROM_PW": ROM_PW, "SOURCE_DATE_EPOCH": "1700000000"}
    for folder in (rel.path, copy):
        r = runner.run("image_release", "-f", folder / "release.toml", "--check-reproducible", env=env, cwd=folder)
        assert r.rc == 0, r
    first = (rel / "out/release.intoto.jsonl").read_bytes()
    assert first == (copy / "out/release.intoto.jsonl").read_bytes()
    assert sorted(s["name"] for s in json.loads(read_envelope(rel / "out/release.intoto.jsonl")[1])["subject"]) == \
        ["out/fsbl_Signed.bin", "out/ssbl_Signed.bin"]


def test_a_failed_release_writes_no_attestation(runner, rel):
    (rel / "release.toml").write_text(ATTESTED)
    r = run(runner, rel, env={"FAIL_SIGN": "1"})
    assert r.rc == 1, r
    assert not (rel / "out").exists()
    assert staged_leftovers(rel) == []


def test_attest_names_a_key_set_of_the_manifest(runner, rel):
    r = run(runner, rel, "--attest", "nope", "--json")
    assert r.rc == 1
    assert json.loads(r.out)["error"] == '--attest names key set "nope", which the manifest does not define'
    assert not (rel / "out").exists()


def spoil_image(rel, path):
    image = rel / OUTPUTS["teex"]
    data = bytearray(image.read_bytes())
    data[-1] ^= 1
    spoiled = rel / "spoiled.bin"
    spoiled.write_bytes(bytes(data))
    return spoiled, path, {"attestation subject"}


def spoil_payload(rel, path):
    envelope = json.loads(path.read_text())
    body = bytearray(base64.b64decode(envelope["payload"]))
    at = body.index(b"image_release")
    body[at] = ord("I")
    envelope["payload"] = base64.b64encode(bytes(body)).decode()
    spoiled = rel / "spoiled.jsonl"
    spoiled.write_text(json.dumps(envelope) + "\n")
    return rel / OUTPUTS["teex"], spoiled, {"attestation signature"}


def spoil_signature(rel, path):
    envelope = json.loads(path.read_text())
    sig = bytearray(base64.b64decode(envelope["signatures"][0]["sig"]))
    sig[-1] ^= 1
    envelope["signatures"][0]["sig"] = base64.b64encode(bytes(sig)).decode()
    spoiled = rel / "spoiled.jsonl"
    spoiled.write_text(json.dumps(envelope) + "\n")
    return rel / OUTPUTS["teex"], spoiled, {"attestation signature"}


def attested(runner, rel):
    (rel / "release.toml").write_text(ATTESTED)
    r = run(runner, rel)
    assert r.rc == 0, r
    return rel / "out/release.intoto.jsonl"


def attestation_checks(runner, *args):
    r = runner.verifier(*args, "--json")
    report = json.loads(r.out)
    return r.rc, {c["name"]: c["result"] for c in report["checks"] if c["name"].startswith("attestation")
                  or c["name"] == "required anchor"}


def test_image_verifier_checks_the_attestation_of_each_image(runner, rel):
    path = attested(runner, rel)
    table_hash = (rel / "rom/publicKeysHashHashes.bin").read_bytes().hex()
    for name in ("fsbl", "teex"):
        rc, checks = attestation_checks(runner, "-in", rel / OUTPUTS[name], "-hash", table_hash, "--attestation", path,
                                        "--require-anchor")
        assert (rc, checks) == (0, {"attestation signature": "pass", "attestation statement": "pass",
                                    "attestation subject": "pass", "required anchor": "pass"}), name
    r = runner.verifier("-in", rel / OUTPUTS["teex"], "--attestation", path)
    assert r.rc == 0, r
    text = plain(r.out)
    assert re.search(r"attestation subject: +PASS the image is subject \"out/teex_Signed.bin\"", text), text

    # Another set's image: the attestation key is not its signing key unless
    # named, and what an envelope that does not verify says is not judged.
    teed = rel / OUTPUTS["teed"]
    rc, checks = attestation_checks(runner, "-in", teed, "--attestation", path)
    assert (rc, checks["attestation signature"], checks["attestation statement"], checks["attestation subject"]) \
        == (1, "fail", "not applicable", "not applicable")
    rc, checks = attestation_checks(runner, "-in", teed, "--attestation", path,
                                    "--attestation-key", rel / "rom/publicKey03.pem")
    assert (rc, checks["attestation signature"]) == (0, "pass")
    # --require-anchor: the kms anchor trusts the image, not the attestation key.
    kms_hash = hashlib.sha256(public_xy_from_pem(rel / "kms/pub.pem")).hexdigest()
    rc, checks = attestation_checks(runner, "-in", teed, "-pubk", kms_hash, "--attestation", path,
                                    "--attestation-key", rel / "rom/publicKey03.pem", "--require-anchor")
    assert (rc, checks["attestation signature"], checks["required anchor"]) == (1, "pass", "fail")
    # A key named explicitly is anchored through the table of an image whose table hash matched.
    rc, checks = attestation_checks(runner, "-in", rel / OUTPUTS["teex"], "-hash", table_hash, "--attestation", path,
                                    "--attestation-key", rel / "rom/publicKey03.pem", "--require-anchor")
    assert (rc, checks["attestation signature"], checks["required anchor"]) == (0, "pass", "pass")


@pytest.mark.parametrize("spoil", [spoil_image, spoil_payload, spoil_signature])
def test_image_verifier_refuses_a_changed_byte(runner, rel, spoil):
    image, attestation, failing = spoil(rel, attested(runner, rel))
    rc, checks = attestation_checks(runner, "-in", image, "--attestation", attestation)
    assert rc == 1
    assert {name for name, result in checks.items() if result == "fail"} >= failing
    # A statement is judged only once its signature verifies.
    judged = "attestation signature" not in failing
    assert checks["attestation statement"] == ("pass" if judged else "not applicable")
    assert checks["attestation subject"] == ("fail" if judged else "not applicable")


def envelope_by(key_pem, password, payload_type, statement):
    """A DSSE envelope line over statement, signed here with Python's cryptography."""
    key = serialization.load_pem_private_key(key_pem.read_bytes(), password.encode() if password else None)
    body = json.dumps(statement).encode()
    t = payload_type.encode()
    sig = key.sign(b"DSSEv1 %d %s %d %s" % (len(t), t, len(body), body), ec.ECDSA(hashes.SHA256()))
    return json.dumps({"payloadType": payload_type, "payload": base64.b64encode(body).decode(),
                       "signatures": [{"sig": base64.b64encode(sig).decode()}]}) + "\n"


CLEAR_SCREEN = "\x1b[2J\x1b[31mEVILTYPE"
RETITLE = "out/\x1b]0;pwned\x07teex"


def test_image_verifier_shows_what_an_attestation_says_escaped(runner, rel, tmp_path):
    path = attested(runner, rel)
    image = rel / OUTPUTS["teex"]
    statement = json.loads(read_envelope(path)[1])
    for subject in statement["subject"]:
        subject["name"] = RETITLE
    stranger = tmp_path / "stranger.pem"
    stranger.write_bytes(ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    own = rel / "rom/privateKey03.pem"
    cases = {
        # (signing key, its password, payload type): the checks' results and what the text shows
        "forged by another key": ((stranger, None, CLEAR_SCREEN), ("fail", "not applicable", "not applicable"), None),
        "signed, another payload type": ((own, ROM_PW, CLEAR_SCREEN), ("pass", "fail", "not applicable"),
                                         'the payload type is "\\x1b[2J\\x1b[31mEVILTYPE"'),
        "signed, a hostile subject name": ((own, ROM_PW, "application/vnd.in-toto+json"), ("pass", "pass", "pass"),
                                           'the image is subject "out/\\x1b]0;pwned\\x07teex"'),
    }
    for name, ((key, password, payload_type), results, shown) in cases.items():
        attestation = tmp_path / "evil.jsonl"
        attestation.write_text(envelope_by(key, password, payload_type, statement))
        rc, checks = attestation_checks(runner, "-in", image, "--attestation", attestation)
        assert tuple(checks[f"attestation {c}"] for c in ("signature", "statement", "subject")) == results, name
        r = runner.verifier("-in", image, "--attestation", attestation)
        assert r.rc == (0 if results == ("pass",) * 3 else 1), name
        # Only the programs' own colour codes reach the terminal.
        assert re.sub(r"\x1b\[[0-9;]*m", "", r.out).count("\x1b") == 0, name
        if shown:
            assert shown in plain(r.out), name
        else:
            assert "EVILTYPE" not in r.out and "pwned" not in r.out, name
        assert not re.search(r"attestation (statement|subject): +PASS", plain(r.out)) or results[0] == "pass", name


def test_image_verifier_reads_every_line_of_the_attestation(runner, rel):
    path = attested(runner, rel)
    image = rel / OUTPUTS["teex"]
    line = path.read_text()
    for text, failing in [(line + "{{{garbage\n", "line 2: not JSON"),
                          (line + line + "\n", "line 3: an empty line")]:
        bad = rel / "bad.jsonl"
        bad.write_text(text)
        r = runner.verifier("-in", image, "--attestation", bad, "--json")
        assert r.rc == 1, text
        details = {c["name"]: c for c in json.loads(r.out)["checks"]}
        assert details["attestation signature"]["result"] == "fail"
        assert details["attestation signature"]["detail"].startswith(f"not an attestation: {failing}")
    twice = rel / "twice.jsonl"
    twice.write_text(line + line)
    rc, checks = attestation_checks(runner, "-in", image, "--attestation", twice)
    assert (rc, set(checks.values())) == (0, {"pass"})
