"""image_release and the signing log: every image of a release recorded
under one lock with the manifest's hash and the image's name, each proof put
beside its image, all or nothing; two-phase releases log when the signatures
come back; release runs appending beside signing runs."""
import hashlib
import json
import subprocess

from conftest import program
from log_util import logcheck, make_log, records_of, rfc6962_root, signing_log  # noqa: F401
from release_util import KEYSETS, PASSWORD, image, key_material, release_dir, run_release  # noqa: F401
from signer_util import keysets  # noqa: F401


def manifest(log_table=True, images=("ssbl", "tee")):
    text = KEYSETS
    if log_table:
        text = '[log]\ndir = "log"\n' + text
    for name in images:
        text += image(name, keyset='"rom"', output=f'"out/{name}_Signed.bin"', input=f'"{"tee" if name == "tee" else "ssbl"}.bin"')
    return text


def test_a_release_records_every_image_in_the_manifests_log(runner, release_dir, logcheck):
    log = make_log(release_dir / "log")
    text = manifest()
    r = run_release(runner, release_dir, text)
    assert r.rc == 0, r
    lines = records_of(log)
    assert len(lines) == 2
    manifest_sha256 = hashlib.sha256((release_dir / "release.toml").read_bytes()).hexdigest()
    for line, name in zip(lines, ("ssbl", "tee")):
        record = json.loads(line)
        out = release_dir / "out" / f"{name}_Signed.bin"
        assert record["release"] == {"manifest_sha256": manifest_sha256, "name": name}
        assert record["program"] == "image_release" and record["sha256"] == hashlib.sha256(out.read_bytes()).hexdigest()
        assert record["header_version"] == 2 and record["key"]["key_index"] == 3
        ok, why = logcheck.proof_ok(log / "log.vkey", f"{out}.logproof")
        assert ok, why
        v = runner.verifier("-in", out, "--log-vkey", log / "log.vkey")
        assert v.rc == 0 and "log inclusion" in v.out, v
    assert logcheck.checkpoint(log / "log.vkey", log / "checkpoint") == (2, rfc6962_root(lines))


def test_log_on_the_command_line_wins_and_a_broken_log_writes_nothing(runner, release_dir):
    log = make_log(release_dir / "other-log")
    r = run_release(runner, release_dir, manifest(), "--log", log)
    assert r.rc == 0, r
    assert len(records_of(log)) == 2 and not (release_dir / "log").exists()
    # A log whose key is gone: the release fails, no image, no proof, no record.
    (log / "log.key").unlink()
    for name in ("ssbl", "tee"):
        (release_dir / "out" / f"{name}_Signed.bin").unlink()
        (release_dir / "out" / f"{name}_Signed.bin.logproof").unlink()
    r = run_release(runner, release_dir, manifest(), "--log", log)
    assert r.rc == 1 and "the signing log" in r.out and "nothing was written" in r.out, r
    assert len(records_of(log)) == 2 and list((release_dir / "out").iterdir()) == []


def test_the_log_table_is_read_with_the_manifests_rigour(runner, release_dir):
    r = run_release(runner, release_dir, '[log]\ndir = "log"\nkeys = "x"\n' + KEYSETS + image(keyset='"rom"'))
    assert r.rc == 1 and "keys" in r.out, r
    r = run_release(runner, release_dir, '[log]\nkey = "k.pem"\n' + KEYSETS + image(keyset='"rom"'))
    assert r.rc == 1 and "the log table has no dir" in r.out, r


def test_two_phase_releases_log_when_the_signatures_come_back(runner, release_dir, logcheck):
    log = make_log(release_dir / "log")
    text = manifest(images=("ssbl",)).replace('password_env = "ROM_PW"', 'password_env = "ROM_PW"\nactive_keyindex = 3')
    exported = run_release(runner, release_dir, text, "--export-digests", release_dir / "dg")
    assert exported.rc == 0, exported
    assert records_of(log) == []
    digest = (release_dir / "dg" / "ssbl.digest").read_bytes()
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", release_dir / "keys" / "prv3.pem", "-passin",
                          f"pass:{PASSWORD}"], input=digest, stdout=subprocess.PIPE, check=True).stdout
    (release_dir / "dg" / "ssbl.sig").write_bytes(sig)
    imported = run_release(runner, release_dir, text, "--import-signatures", release_dir / "dg")
    assert imported.rc == 0, imported
    assert len(records_of(log)) == 1
    assert logcheck.proof_ok(log / "log.vkey", release_dir / "out" / "ssbl_Signed.bin.logproof")[0]


def test_release_and_signing_runs_append_at_once(runner, release_dir, keysets, logcheck):
    from signer_util import payload
    from log_util import sign_args
    log = make_log(release_dir / "log")
    (release_dir / "fw.bin").write_bytes(payload(2000))
    for i in range(2):
        (release_dir / f"r{i}").mkdir()
        (release_dir / f"r{i}" / "release.toml").write_text(
            manifest(log_table=False).replace('"ssbl.bin"', '"../ssbl.bin"').replace('"tee.bin"', '"../tee.bin"')
            .replace('"keys/', '"../keys/'))
    env = dict(runner.env, ROM_PW=PASSWORD)
    procs = [subprocess.Popen([program("image_release"), "-f", release_dir / f"r{i}" / "release.toml", "--log", log],
                              cwd=release_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for i in range(2)]
    key = keysets["prime256v1"][0]
    procs += [subprocess.Popen([program("image_signer"), *map(str, sign_args(key, release_dir / "fw.bin",
                                                                              release_dir / f"s{i}.bin", log))],
                               cwd=release_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
              for i in range(8)]
    for p in procs:
        out, err = p.communicate(timeout=180)
        assert p.returncode == 0, (out, err)
    # A release's records name its outputs as its manifest gives them.
    outputs = sorted(json.loads(line)["output"] for line in records_of(log))
    assert outputs == sorted([str(release_dir / f"s{i}.bin") for i in range(8)] +
                             [f"out/{n}_Signed.bin" for _ in range(2) for n in ("ssbl", "tee")])
    written = [release_dir / f"s{i}.bin" for i in range(8)]
    written += [release_dir / f"r{i}" / "out" / f"{n}_Signed.bin" for i in range(2) for n in ("ssbl", "tee")]
    for path in written:
        ok, why = logcheck.proof_ok(log / "log.vkey", f"{path}.logproof")
        assert ok, (path, why)
    r = signing_log("verify", log, "--vkey", log / "log.vkey")
    assert r.returncode == 0, r.stderr


def test_a_repair_of_the_log_is_a_warning_of_the_release_report(runner, release_dir):
    log = make_log(release_dir / "log")
    with open(log / "records", "ab") as f:
        f.write(b'{"torn')
    r = run_release(runner, release_dir, manifest(), "--json")
    assert r.rc == 0, r
    report = json.loads(r.out)
    assert any("the log's last record was torn (no line break): cut back" in w for w in report["warnings"]), report
    assert b'{"torn' not in (log / "records").read_bytes() and len(records_of(log)) == 2
