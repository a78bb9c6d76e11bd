"""The signing log: images recorded as they are signed, every checkpoint and
proof checked by Go's sumdb packages and the root recomputed with hashlib,
tampering refused, and a log that survives concurrent writers, SIGKILL at
the gates around the append, and folders it cannot write."""
import base64
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import openssl, program
from gate_util import Gate, rename_gate_preload
from log_util import ORIGIN, logcheck, make_log, records_of, rfc6962_root, sign_args, signing_log  # noqa: F401
from nobody_util import AS_NOBODY, owned_by_nobody, shared_tmp  # noqa: F401
from signer_util import PASSWORD, keysets, payload  # noqa: F401


@pytest.fixture
def work(tmp_path):
    (tmp_path / "fw.bin").write_bytes(payload(3001))
    return tmp_path


def sign(runner, key, work, name, log, *extra, env=None):
    r = runner.signer(*sign_args(key, work / "fw.bin", work / name, log, *extra), env=env)
    return r


def signed_log(runner, keysets, work, count):
    """A log with count images signed into it, and the checkpoint after each."""
    log = make_log(work / "log")
    key = keysets["prime256v1"][0]
    checkpoints = [(work / "log" / "checkpoint").read_bytes()]
    for i in range(count):
        r = sign(runner, key, work, f"img{i}.bin", log, "-iv", str(i + 1))
        assert r.rc == 0, r
        checkpoints.append((log / "checkpoint").read_bytes())
    return log, checkpoints


def verify(log, *extra):
    r = signing_log("verify", log, "--vkey", log / "log.vkey", *extra)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_every_checkpoint_and_proof_checks_out_with_go_and_hashlib(runner, keysets, work, logcheck):
    log = make_log(work / "log")
    vkey = log / "log.vkey"
    eight = keysets["prime256v1"]
    runs = [
        ["-prvk", eight[0].prv, "-pwd", PASSWORD, "-pubk", eight[0].pub, "-t", "ssbl"],
        ["-prvk", eight[3].prv, "-pwd", PASSWORD, "-pubk", *[k.pub for k in eight], "-aki", "3", "-of", "1", "-t", "teed"],
        ["-prvk", eight[0].prv, "-pwd", PASSWORD, "-pubk", eight[0].pub, "-of", "0", "-hv", "2", "-t", "copro"],
        ["-prvk", eight[1].prv, "-pwd", PASSWORD, "-pubk", eight[1].pub, "-t", "fsbl", "-iv", "7"],
        ["-prvk", eight[2].prv, "-pwd", PASSWORD, "-pubk", eight[2].pub, "-t", "ssbl"],
    ]
    saved = []
    for i, args in enumerate(runs):
        shutil.copy(log / "checkpoint", work / f"cp{i}")
        saved.append(work / f"cp{i}")
        r = runner.signer("-bin", work / "fw.bin", "-o", work / f"img{i}.bin", "-la", "0x2ffc2500",
                          "-ep", "0x2ffc2500", "-s", "--log", log, *(["-iv", "1"] if "-iv" not in args else []), *args,
                          env={"SOURCE_DATE_EPOCH": "1700000000"})
        assert r.rc == 0, r
    shutil.copy(log / "checkpoint", work / "cp-last")
    saved.append(work / "cp-last")

    lines = records_of(log)
    assert len(lines) == len(runs)
    for i, line in enumerate(lines):
        record = json.loads(line)
        image = (work / f"img{i}.bin").read_bytes()
        # Canonical: sorted keys, no blanks, UTF-8.
        assert line == json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
        assert record["sha256"] == hashlib.sha256(image).hexdigest() and record["size"] == len(image)
        assert record["event"] == "image" and record["program"] == "image_signer"
        assert record["time"] == "2023-11-14T22:13:20Z" and record["output"] == str(work / f"img{i}.bin")
        assert record["release"] is None
        bundle = json.loads((work / f"img{i}.bin.logproof").read_text())
        assert bundle["index"] == i and bundle["record"].encode() == line and bundle["origin"] == ORIGIN
        ok, why = logcheck.proof_ok(vkey, work / f"img{i}.bin.logproof")
        assert ok, why
    by_index = [json.loads(line) for line in lines]
    assert [r["type"] for r in by_index] == ["ssbl", "teed", "copro", "fsbl", "ssbl"]
    assert [r["header_version"] for r in by_index] == [1, 2, 2, 1, 1]
    assert by_index[1]["key"]["key_index"] == 3 and by_index[1]["anchor"]["kind"] == "table_hash"
    assert by_index[2]["signed"] is False and by_index[2]["key"] is None and by_index[2]["anchor"] is None
    assert by_index[3]["image_version"] == 7 and by_index[0]["load_address"] == 0x2FFC2500
    assert by_index[0]["key"] == {"source": "key_file", "key_index": 0,
                                  "public_key_sha256": hashlib.sha256(eight[0].xy).hexdigest()}
    assert by_index[0]["anchor"]["hex"] == hashlib.sha256(eight[0].xy).hexdigest()

    sizes = [logcheck.checkpoint(vkey, c) for c in saved]
    assert [s for s, _ in sizes] == list(range(len(runs) + 1))
    assert sizes[-1][1] == rfc6962_root(lines)
    assert sizes[0][1] == hashlib.sha256(b"").digest()
    for old in saved[1:-1]:   # Go proves consistency from a tree of one record on
        ok, why = logcheck.tree_ok(vkey, log / "records", old, saved[-1])
        assert ok, why
    assert verify(log, "--since", saved[1])[0] == 0

    # The verifier checks the proof beside the image, and a proof made later.
    r = runner.verifier("-in", work / "img1.bin", "--log-vkey", vkey, "--json")
    checks = {c["name"]: c["result"] for c in json.loads(r.out)["checks"]}
    assert r.rc == 0 and [checks[n] for n in ("log record", "log inclusion", "log checkpoint")] == ["pass"] * 3
    proved = signing_log("prove", log, "--sha256", hashlib.sha256((work / "img0.bin").read_bytes()).hexdigest(),
                         "-o", work / "later.logproof")
    assert proved.returncode == 0, proved.stderr
    assert json.loads((work / "later.logproof").read_text())["checkpoint"] == (saved[-1]).read_text()
    assert logcheck.proof_ok(vkey, work / "later.logproof")[0]
    r = runner.verifier("-in", work / "img0.bin", "--log-vkey", vkey, "--log-proof", work / "later.logproof")
    assert r.rc == 0 and "log inclusion" in r.out, r
    (work / "img0.bin.logproof").unlink()
    r = runner.verifier("-in", work / "img0.bin", "--log-vkey", vkey)
    # A file it cannot open, a command line it cannot use: status 2.
    assert r.rc == 2 and f"log proof bundle does not exist: {work / 'img0.bin.logproof'}" in r.out, r
    r = runner.verifier("-in", work / "img0.bin", "--log-proof", work / "later.logproof")
    assert r.rc == 2 and "--log-proof is checked with the log's verifier key" in r.out, r

    report = json.loads(signing_log("verify", log, "--vkey", vkey, "--since", saved[2], "--json").stdout)
    assert report["ok"] is True and report["error"] is None and report["warnings"] == []
    assert (report["records"], report["tree_size"], report["since_tree_size"]) == (len(runs), len(runs), 2)
    assert report["root"] == rfc6962_root(lines).hex() and report["origin"] == ORIGIN


def signed_note(work, body, log):
    """The checkpoint body signed with log's key under ORIGIN, by OpenSSL."""
    (work / "body").write_bytes(body)
    sig = openssl("pkeyutl", "-sign", "-rawin", "-inkey", log / "log.key", "-in", work / "body").stdout
    key = base64.b64decode((log / "log.vkey").read_text().strip().split("+", 2)[2])
    key_hash = hashlib.sha256(ORIGIN.encode() + b"\n" + key).digest()[:4]
    return body + b"\n\xe2\x80\x94 " + ORIGIN.encode() + b" " + base64.b64encode(key_hash + sig) + b"\n"


def other_key_signature(work, body):
    """The checkpoint body signed by a fresh Ed25519 key under the same name."""
    return signed_note(work, body, make_log(work / "other"))


def changed_byte(log, work):
    lines = records_of(log)
    lines[1] = lines[1].replace(b'"image_version":2', b'"image_version":9')
    (log / "records").write_bytes(b"".join(line + b"\n" for line in lines))


def deleted(log, work):
    lines = records_of(log)
    del lines[1]
    (log / "records").write_bytes(b"".join(line + b"\n" for line in lines))


def swapped(log, work):
    lines = records_of(log)
    lines[1], lines[2] = lines[2], lines[1]
    (log / "records").write_bytes(b"".join(line + b"\n" for line in lines))


def resigned(log, work):
    text = (log / "checkpoint").read_bytes()
    (log / "checkpoint").write_bytes(other_key_signature(work, text[:text.rindex(b"\n\n") + 1]))


@pytest.mark.parametrize("tamper, named", [
    (changed_byte, "record 1 (line 2) is not the record that was appended there"),
    (deleted, "the checkpoint covers 4 records, the log holds 3; record 1 (line 2)"),
    (swapped, "record 1 (line 2) is not the record"),
    (resigned, "the checkpoint has no signature by the key " + ORIGIN),
], ids=["changed byte", "deleted record", "swapped records", "re-signed with another key"])
def test_tampering_is_refused_naming_the_first_bad_record(runner, keysets, work, tamper, named):
    log, _ = signed_log(runner, keysets, work, 4)
    assert verify(log)[0] == 0
    tamper(log, work)
    rc, out, err = verify(log)
    assert rc == 1 and err.startswith("Warning: no --vkey") is False and named in err, (out, err)


def test_a_log_rewritten_and_resigned_with_its_own_key_is_caught_by_since(runner, keysets, work):
    log, checkpoints = signed_log(runner, keysets, work, 4)
    (work / "old").write_bytes(checkpoints[-1])
    # Keep two records, sign a checkpoint of them with the log's own key, then
    # log three others in place of the two dropped.
    kept = records_of(log)[:2]
    (log / "records").write_bytes(b"".join(line + b"\n" for line in kept))
    (log / "hashes").write_bytes(b"")
    body = f"{ORIGIN}\n2\n{base64.b64encode(rfc6962_root(kept)).decode()}\n".encode()
    (log / "checkpoint").write_bytes(signed_note(work, body, log))
    for i in range(3):
        assert sign(runner, keysets["prime256v1"][1], work, f"new{i}.bin", log, "-iv", "5").rc == 0
    assert verify(log)[0] == 0
    rc, _, err = verify(log, "--since", work / "old")
    assert rc == 1 and "not an extension of the old checkpoint" in err, err
    # The old checkpoint of the same log, before the rewrite, is a prefix.
    (work / "older").write_bytes(checkpoints[2])
    assert verify(log, "--since", work / "older")[0] == 0


def test_a_writer_does_not_sign_over_a_changed_record(runner, keysets, work):
    log, _ = signed_log(runner, keysets, work, 3)
    lines = records_of(log)
    lines[-1] = lines[-1].replace(b'"image_version":3', b'"image_version":9')
    (log / "records").write_bytes(b"".join(line + b"\n" for line in lines))
    before = (log / "checkpoint").read_bytes()
    r = sign(runner, keysets["prime256v1"][0], work, "after.bin", log)
    assert r.rc == 1 and "the log's records are not the ones its checkpoint signed" in r.out, r
    assert (log / "checkpoint").read_bytes() == before and len(records_of(log)) == 3
    assert not (work / "after.bin").exists()
    rc, _, err = verify(log)
    assert rc == 1 and "record 2 (line 3) is not the record that was appended there" in err


def bundle_of(work, name):
    return json.loads((work / f"{name}.logproof").read_text())


def another_image(work, bundle):
    bundle.update(bundle_of(work, "img0.bin"))


def record_edited(work, bundle):
    bundle["record"] = bundle["record"].replace('"image_version":3', '"image_version":4')


def checkpoint_resigned(work, bundle):
    text = bundle["checkpoint"].encode()
    bundle["checkpoint"] = other_key_signature(work, text[:text.rindex(b"\n\n") + 1]).decode()


def proof_shortened(work, bundle):
    bundle["inclusion_proof"] = bundle["inclusion_proof"][:-1]


@pytest.mark.parametrize("tamper, failing", [
    (another_image, "log record"),
    (record_edited, "log inclusion"),
    (proof_shortened, "log inclusion"),
    (checkpoint_resigned, "log checkpoint"),
], ids=["names another image", "record edited", "proof cut short", "checkpoint re-signed"])
def test_the_verifier_refuses_a_proof_that_does_not_hold(runner, keysets, work, logcheck, tamper, failing):
    log, _ = signed_log(runner, keysets, work, 3)
    bundle = bundle_of(work, "img2.bin")
    tamper(work, bundle)
    (work / "bad.logproof").write_text(json.dumps(bundle))
    r = runner.verifier("-in", work / "img2.bin", "--log-vkey", log / "log.vkey", "--log-proof", work / "bad.logproof",
                        "--json")
    report = json.loads(r.out)
    results = {c["name"]: c["result"] for c in report["checks"] if c["name"].startswith("log ")}
    assert r.rc == 1 and results[failing] == "fail", r
    assert [n for n, v in results.items() if v == "fail"] == [failing]
    if failing != "log record":
        assert not logcheck.proof_ok(log / "log.vkey", work / "bad.logproof")[0]


def policy_with_log(work, keys):
    """A policy that accepts any ssbl image recorded in a log of keys (texts
    or files, as the policy writes them)."""
    path = work / "policy" / "policy.toml"
    path.parent.mkdir(exist_ok=True)
    path.write_text("[defaults]\nrequire_log = true\nlog_vkeys = %s\n[type.ssbl]\n" % json.dumps(keys))
    return path


def policy_log_verdict(runner, image, policy, *extra):
    r = runner.verifier("-in", image, "--policy", policy, "--json", *extra)
    report = json.loads(r.out)
    return r.rc, {c["name"]: c["result"] for c in report["checks"] if "log" in c["name"]}


def test_a_policy_that_requires_the_log_checks_the_proof_with_its_own_keys(runner, keysets, work):
    log, _ = signed_log(runner, keysets, work, 2)
    other = make_log(work / "other", origin="other.example/log")
    (work / "policy").mkdir()
    shutil.copy(log / "log.vkey", work / "policy" / "boot.vkey")
    vkey_text = (log / "log.vkey").read_text().strip()
    other_text = (other / "log.vkey").read_text().strip()
    image = work / "img1.bin"
    passing = {"log record": "pass", "log inclusion": "pass", "log checkpoint": "pass", "policy log": "pass"}
    # The key as a file beside the policy, or as its text; a second key that
    # is not the log's does not stand in the way.
    assert policy_log_verdict(runner, image, policy_with_log(work, ["boot.vkey"])) == (0, passing)
    assert policy_log_verdict(runner, image, policy_with_log(work, [other_text, vkey_text])) == (0, passing)
    # Only another log's key: the checkpoint is not the policy's log.
    rc, results = policy_log_verdict(runner, image, policy_with_log(work, [other_text]))
    assert rc == 1 and results["log checkpoint"] == "fail" and results["policy log"] == "fail"
    # A proof bundle that belongs to another image of the same log.
    shutil.copy(work / "img0.bin.logproof", work / "swapped.logproof")
    rc, results = policy_log_verdict(runner, image, policy_with_log(work, [vkey_text]),
                                     "--log-proof", work / "swapped.logproof")
    assert rc == 1 and results["log record"] == "fail" and results["policy log"] == "fail"
    # No proof bundle beside the image: the policy refuses it.
    (work / "img1.bin.logproof").unlink()
    rc, results = policy_log_verdict(runner, image, policy_with_log(work, [vkey_text]))
    assert rc == 1 and results == {"policy log": "fail"}


def test_eight_concurrent_signing_runs_each_add_one_record(runner, keysets, work, logcheck):
    log = make_log(work / "log")
    key = keysets["prime256v1"][0]
    procs = [subprocess.Popen([program("image_signer"), *map(str, sign_args(key, work / "fw.bin", work / f"c{i}.bin",
                                                                              log, "-iv", str(i)))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=runner.env, cwd=work)
             for i in range(8)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, (out, err)
    outputs = sorted(json.loads(line)["output"] for line in records_of(log))
    assert outputs == sorted(str(work / f"c{i}.bin") for i in range(8))
    for i in range(8):
        ok, why = logcheck.proof_ok(log / "log.vkey", work / f"c{i}.bin.logproof")
        assert ok, why
    assert verify(log)[0] == 0
    assert logcheck.checkpoint(log / "log.vkey", log / "checkpoint")[1] == rfc6962_root(records_of(log))


def test_sigkill_before_the_record_leaves_no_image_and_a_good_log(runner, keysets, work):
    log, _ = signed_log(runner, keysets, work, 2)
    before = (log / "records").read_bytes()
    key = keysets["prime256v1"][0]
    gate = Gate(work)
    sign_with = f"openssl pkeyutl -sign -inkey {key.prv} -passin pass:{PASSWORD}"
    args = ["-bin", work / "fw.bin", "-pubk", key.pub, "-sc", gate.command(then=sign_with), "-o", work / "held.bin",
            "-iv", "1", "-la", "0", "-ep", "0", "-t", "ssbl", "-s", "--log", log]
    proc = subprocess.Popen([program("image_signer"), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=runner.env, cwd=work)
    try:
        gate.wait_reached(proc)   # signing: the image is staged, the log not yet touched
        proc.kill()
        proc.communicate(timeout=120)
    finally:
        gate.close()
    assert proc.returncode == -signal.SIGKILL
    assert (log / "records").read_bytes() == before
    assert not (work / "held.bin").exists() and not (work / "held.bin.logproof").exists()
    assert verify(log)[0] == 0


def test_sigkill_after_the_record_leaves_the_record_without_an_image(runner, keysets, work, logcheck):
    log, _ = signed_log(runner, keysets, work, 2)
    reached_read, reached_write = os.pipe()
    release_read, release_write = os.pipe()
    env = dict(runner.env, LD_PRELOAD=rename_gate_preload(program("image_signer")), FST_GATE_DIR=str(log),
               FST_GATE_AFTER="1", FST_GATE_REACHED_FD=str(reached_write), FST_GATE_RELEASE_FD=str(release_read))
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    args = sign_args(keysets["prime256v1"][0], work / "fw.bin", work / "held.bin", log)
    proc = subprocess.Popen([program("image_signer"), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=work, pass_fds=(reached_write, release_read))
    os.close(reached_write)
    os.close(release_read)
    try:
        # Held once the new checkpoint is renamed into the log: the record is in, the image not yet committed.
        assert os.read(reached_read, 1) == b"r", "the run ended before the checkpoint's rename"
        proc.kill()
        proc.communicate(timeout=120)
    finally:
        os.close(release_write)
        os.close(reached_read)
    assert proc.returncode == -signal.SIGKILL
    lines = records_of(log)
    assert len(lines) == 3 and json.loads(lines[-1])["output"] == str(work / "held.bin")
    assert not (work / "held.bin").exists()
    assert verify(log)[0] == 0
    # The next run appends after it and its proof holds.
    assert sign(runner, keysets["prime256v1"][0], work, "next.bin", log).rc == 0
    assert logcheck.proof_ok(log / "log.vkey", work / "next.bin.logproof")[0]


def test_a_torn_last_record_is_cut_back_by_the_next_writer(runner, keysets, work, logcheck):
    log, _ = signed_log(runner, keysets, work, 2)
    whole = (log / "records").read_bytes()
    with open(log / "records", "ab") as f:
        f.write(b'{"event":"ima')
    rc, _, err = verify(log)
    assert rc == 0 and "Warning: the last record is torn" in err
    r = sign(runner, keysets["prime256v1"][0], work, "after.bin", log)
    assert r.rc == 0 and "Warning: the log's last record was torn (no line break): cut back" in r.err, r
    data = (log / "records").read_bytes()
    assert data.startswith(whole) and b'{"event":"ima' not in data and len(data.splitlines()) == 3
    assert logcheck.proof_ok(log / "log.vkey", work / "after.bin.logproof")[0]
    rc, _, err = verify(log)
    assert rc == 0 and "Warning" not in err.replace("Warning: no --vkey", "")


def test_records_the_checkpoint_does_not_cover_are_a_warning_then_covered(runner, keysets, work, logcheck):
    log, _ = signed_log(runner, keysets, work, 2)
    # A run that ended between its record and its checkpoint.
    extra = json.dumps({"event": "image", "sha256": "00" * 32}, sort_keys=True, separators=(",", ":")).encode()
    with open(log / "records", "ab") as f:
        f.write(extra + b"\n")
    rc, _, err = verify(log)
    assert rc == 0 and "1 record(s) after the checkpoint's 2 are not yet covered" in err, err
    assert sign(runner, keysets["prime256v1"][0], work, "after.bin", log).rc == 0
    assert logcheck.checkpoint(log / "log.vkey", log / "checkpoint")[0] == 4
    assert records_of(log)[2] == extra
    rc, _, err = verify(log)
    assert rc == 0 and "not yet covered" not in err


def test_records_left_without_hashes_are_found_even_when_they_repeat_the_last(runner, keysets, work, logcheck):
    # Reproducible runs write the same record twice; two runs that ended
    # after their records and before their hashes left two more copies.
    log, _ = signed_log(runner, keysets, work, 2)
    last = records_of(log)[-1]
    with open(log / "records", "ab") as f:
        f.write(last + b"\n" + last + b"\n")
    r = sign(runner, keysets["prime256v1"][0], work, "after.bin", log)
    assert r.rc == 0 and "Warning" not in r.err, r
    bundle = json.loads((work / "after.bin.logproof").read_text())
    assert bundle["index"] == 4 and len(records_of(log)) == 5
    assert logcheck.proof_ok(log / "log.vkey", work / "after.bin.logproof")[0]
    assert logcheck.checkpoint(log / "log.vkey", log / "checkpoint") == (5, rfc6962_root(records_of(log)))
    assert verify(log)[0] == 0


@pytest.mark.parametrize("lose", ["emptied", "bent"])
def test_lost_stored_hashes_are_rebuilt_from_the_records(runner, keysets, work, logcheck, lose):
    log, _ = signed_log(runner, keysets, work, 3)
    if lose == "emptied":
        (log / "hashes").write_bytes(b"")
        (log / "offsets").unlink()
    else:
        hashes = bytearray((log / "hashes").read_bytes())
        hashes[0] ^= 1    # the first record's leaf hash: the tree no longer hashes to the checkpoint
        (log / "hashes").write_bytes(bytes(hashes))
    r = sign(runner, keysets["prime256v1"][0], work, "after.bin", log)
    assert r.rc == 0, r
    assert json.loads((work / "after.bin.logproof").read_text())["index"] == 3
    assert logcheck.proof_ok(log / "log.vkey", work / "after.bin.logproof")[0]
    assert verify(log)[0] == 0


def state(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


def nobody_log(shared_tmp, keysets):
    """A log, a key pair and an input that uid 65534 can read, in a folder it owns."""
    log = make_log(shared_tmp / "log")
    key = keysets["prime256v1"][0]
    shutil.copy(key.prv, shared_tmp / "prv.pem")
    shutil.copy(key.pub, shared_tmp / "pub.pem")
    (shared_tmp / "fw.bin").write_bytes(payload(3001))
    owned_by_nobody(shared_tmp)
    return log


def nobody_sign(shared_tmp, log):
    args = ["-bin", shared_tmp / "fw.bin", "-prvk", shared_tmp / "prv.pem", "-pwd", PASSWORD, "-pubk",
            shared_tmp / "pub.pem", "-o", shared_tmp / "out.bin", "-iv", "1", "-la", "0", "-ep", "0", "-t", "ssbl", "-s", "--log", log]
    return subprocess.run([*AS_NOBODY, program("image_signer"), *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=shared_tmp, stdin=subprocess.DEVNULL)


def read_only_folder(log):
    os.chmod(log, 0o555)


def unreadable_key(log):
    os.chown(log / "log.key", 0, 0)


def key_open_to_others(log):
    os.chmod(log / "log.key", 0o444)


@pytest.mark.parametrize("break_log, said", [
    (read_only_folder, "cannot write"),
    (unreadable_key, "cannot read"),
    (key_open_to_others, "has mode 0444: the log key must be closed to group and others"),
], ids=["read-only folder", "unreadable key", "key open to others"])
def test_a_log_that_cannot_be_written_fails_the_run_with_nothing_written(shared_tmp, keysets, break_log, said):
    log = nobody_log(shared_tmp, keysets)
    assert nobody_sign(shared_tmp, log).returncode == 0
    os.remove(shared_tmp / "out.bin")
    os.remove(shared_tmp / "out.bin.logproof")
    before = state(log)
    break_log(log)
    r = nobody_sign(shared_tmp, log)
    assert r.returncode == 1 and said in r.stdout.decode() and "nothing was written" in r.stdout.decode(), r
    assert state(log) == before
    assert not (shared_tmp / "out.bin").exists() and not (shared_tmp / "out.bin.logproof").exists()
    assert verify(log)[0] == 0


@pytest.fixture
def small_tmpfs(tmp_path):
    mount = tmp_path / "full"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)], stderr=subprocess.PIPE)
    assert r.returncode == 0, f"a small tmpfs could not be mounted: {r.stderr.decode()}"
    yield mount
    subprocess.run(["umount", str(mount)], check=True)


def test_a_full_log_folder_fails_the_run_with_nothing_written(runner, keysets, work, small_tmpfs):
    log = make_log(small_tmpfs / "log")
    assert sign(runner, keysets["prime256v1"][0], work, "first.bin", log).rc == 0
    # Fill the filesystem to the last block.
    fd = os.open(small_tmpfs / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 512)
    except OSError:
        pass
    finally:
        os.close(fd)
    before = state(log)
    r = sign(runner, keysets["prime256v1"][0], work, "out.bin", log)
    assert r.rc == 1 and "nothing was written" in r.out, r
    assert state(log) == before
    assert not (work / "out.bin").exists() and not (work / "out.bin.logproof").exists()
    os.remove(small_tmpfs / "filler")
    assert verify(log)[0] == 0


def test_a_record_that_cannot_be_written_whole_is_taken_back(runner, keysets, work):
    log, _ = signed_log(runner, keysets, work, 5)
    size = (log / "records").stat().st_size
    # The image and its proof bundle fit under the cap; the records with one more do not.
    assert (work / "img0.bin").stat().st_size < size and (work / "img0.bin.logproof").stat().st_size < size
    before = state(log)
    args = sign_args(keysets["prime256v1"][0], work / "fw.bin", work / "out.bin", log)

    def cap():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 100, size + 100))
    r = subprocess.run([program("image_signer"), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=runner.env, cwd=work, preexec_fn=cap)
    assert r.returncode == 1 and b"cannot append to" in r.stdout and b"nothing was written" in r.stdout, r
    assert state(log) == before
    assert not (work / "out.bin").exists() and not (work / "out.bin.logproof").exists()
    assert verify(log)[0] == 0


def test_signing_log_commands_and_their_refusals(work):
    log = make_log(work / "log")
    r = signing_log("init", log, "--origin", ORIGIN)
    assert r.returncode == 2 and b"holds a log already" in r.stderr
    assert oct((log / "log.key").stat().st_mode & 0o777) == "0o400"
    vkey = (log / "log.vkey").read_text().strip()
    name, key_hash, key = vkey.split("+", 2)
    raw = base64.b64decode(key)
    assert name == ORIGIN and raw[0] == 1 and len(raw) == 33
    assert key_hash == hashlib.sha256(ORIGIN.encode() + b"\n" + raw).hexdigest()[:8]
    # The private key is the verifier key's, by OpenSSL.
    der = openssl("pkey", "-in", log / "log.key", "-pubout", "-outform", "DER").stdout
    assert der[-32:] == raw[1:]

    shown = json.loads(signing_log("show", log, "--json").stdout)
    assert shown["ok"] is True and shown["tree_size"] == 0 and shown["verifier_key"] == vkey
    assert shown["root"] == hashlib.sha256(b"").hexdigest() and shown["program"] == "signing_log"
    r = signing_log("verify", log)
    assert r.returncode == 0 and f"no --vkey given: checked with {log / 'log.vkey'}".encode() in r.stderr
    made = signing_log("init", work / "own", "--origin", "o2", "--log-key", work / "own.key")
    assert made.returncode == 0 and (work / "own.key").exists() and not (work / "own" / "log.key").exists()

    for args in [[], ["frobnicate", log], ["verify"], ["verify", log, "--origin", "x"], ["init", work / "n"],
                 ["init", work / "n", "--origin", "has blank"], ["prove", log, "--sha256", "12"],
                 ["verify", work / "missing"], ["verify", log, "--vkey", work / "missing"],
                 ["verify", log, "--since", work]]:
        r = signing_log(*args)
        assert r.returncode == 2 and b"Error: " in r.stderr, (args, r)
    r = signing_log("prove", log, "--sha256", "ab" * 32, "--json")
    assert r.returncode == 1 and json.loads(r.stdout)["error"].startswith("no record covered by the checkpoint")


def test_key_generator_records_the_key_set_before_its_files(runner, work, logcheck):
    log = make_log(work / "log")
    passwords = [f"pass-{i}-word" for i in range(8)]
    r = runner.keygen("-abs", work / "keys", "-pwd", *passwords, "-n", "8", "-y", "--log", log)
    assert r.rc == 0, r
    (line,) = records_of(log)
    record = json.loads(line)
    keys = work / "keys"
    assert record["event"] == "key_set" and record["program"] == "key_generator"
    assert record["algorithm"] == "prime256v1"
    assert record["keys"] == [(keys / f"publicKeyHash0{i}.bin").read_bytes().hex() for i in range(8)]
    assert record["anchor"]["kind"] == "table_hash"
    assert record["anchor"]["hex"] == (keys / "publicKeysHashHashes.bin").read_bytes().hex()
    assert b"PRIVATE" not in line and b"pass-" not in line
    assert logcheck.checkpoint(log / "log.vkey", log / "checkpoint") == (1, rfc6962_root([line]))
    # A log that cannot be written: no key file either.
    (log / "log.key").unlink()
    r = runner.keygen("-abs", work / "more", "-pwd", passwords[0], "-y", "--log", log)
    assert r.rc == 1 and "nothing was written" in r.out, r
    assert not (work / "more").exists() or list((work / "more").iterdir()) == []


def test_a_two_phase_signing_is_logged_when_it_completes(runner, keysets, work, logcheck):
    log = make_log(work / "log")
    key = keysets["prime256v1"][0]
    fields = ["-t", "ssbl", "-la", "0", "-ep", "0", "-iv", "1", "-s"]
    r = runner.signer("-bin", work / "fw.bin", "-pubk", key.pub, "-dgst", work / "fw.dgst", *fields,
                      "-o", work / "fw_Prepared.bin", "--log", log)
    assert r.rc == 1 and "Error: --log records a finished image" in r.out, r
    r = runner.signer("-bin", work / "fw.bin", "-pubk", key.pub, "-dgst", work / "fw.dgst", *fields,
                      "-o", work / "fw_Prepared.bin")
    assert r.rc == 0, r
    assert records_of(log) == []
    sig = openssl("pkeyutl", "-sign", "-inkey", key.prv, "-passin", f"pass:{PASSWORD}", "-in", work / "fw.dgst").stdout
    (work / "fw.sig").write_bytes(sig)
    r = runner.signer("-bin", work / "fw_Prepared.bin", "-sig", work / "fw.sig", "-pubk", key.pub, "-s", "--log", log)
    assert r.rc == 0, r
    (line,) = records_of(log)
    record = json.loads(line)
    signed = work / "fw_Signed.bin"
    assert record["key"]["source"] == "signature_file"
    assert record["sha256"] == hashlib.sha256(signed.read_bytes()).hexdigest()
    assert logcheck.proof_ok(log / "log.vkey", f"{signed}.logproof")[0]


def test_a_log_key_kept_outside_the_folder_is_named_by_each_writer(runner, keysets, work, logcheck):
    r = signing_log("init", work / "log", "--origin", ORIGIN, "--log-key", work / "held.key")
    assert r.returncode == 0 and not (work / "log" / "log.key").exists(), r.stderr
    log = work / "log"
    r = sign(runner, keysets["prime256v1"][0], work, "a.bin", log)
    assert r.rc == 1 and "cannot read" in r.out and "log.key" in r.out, r
    assert sign(runner, keysets["prime256v1"][0], work, "a.bin", log, "--log-key", work / "held.key").rc == 0
    r = runner.keygen("-abs", work / "keys", "-pwd", "pass-0-word", "-y", "--log", log, "--log-key", work / "held.key")
    assert r.rc == 0, r
    assert [json.loads(line)["event"] for line in records_of(log)] == ["image", "key_set"]
    assert logcheck.proof_ok(log / "log.vkey", work / "a.bin.logproof")[0]


def test_every_command_reports_in_the_shared_vocabulary(runner, keysets, work):
    # Every report below is checked against the program's schema by the
    # helper that runs it.
    log, _ = signed_log(runner, keysets, work, 2)
    lines = records_of(log)
    root = rfc6962_root(lines).hex()

    verified = json.loads(signing_log("verify", log, "--json").stdout)
    assert verified["ok"] is True and verified["error"] is None
    assert (verified["records"], verified["tree_size"], verified["root"]) == (2, 2, root)
    assert verified["warnings"] == [f"no --vkey given: checked with {log}/log.vkey, which anyone who can rewrite "
                                    "the log can replace"]
    shown = json.loads(signing_log("show", log, "--json").stdout)
    assert (shown["tree_size"], shown["root"]) == (2, root)

    image = hashlib.sha256((work / "img1.bin").read_bytes()).hexdigest()
    proved = json.loads(signing_log("prove", log, "--sha256", image, "--json").stdout)
    assert (proved["index"], proved["sha256"], proved["output"]) == (1, image, None)
    assert proved["bundle"]["record"].encode() == lines[1]
    written = json.loads(signing_log("prove", log, "--sha256", image, "-o", work / "p.logproof", "--json").stdout)
    assert written["output"] == str(work / "p.logproof")
    assert json.loads((work / "p.logproof").read_text()) == proved["bundle"]

    (log / "records").write_bytes((log / "records").read_bytes().replace(b'"image_version":1', b'"image_version":9'))
    bad = signing_log("verify", log, "--vkey", log / "log.vkey", "--json")
    report = json.loads(bad.stdout)
    assert bad.returncode == 1 and report["ok"] is False and "record 0" in report["error"]
    refused = signing_log("frobnicate", log, "--json")
    assert refused.returncode == 2 and json.loads(refused.stdout)["error"].startswith("unknown command")
