"""Hidden files of the staged-file pattern (".NAME.tmp-" and 16 hex digits)
in a folder a program writes into: a run killed outright between naming its
finished file and renaming it leaves one, and another run may be committing
one at that very moment. Every program that writes there names each one on
standard error and removes none of them."""
import json
import shutil

import pytest

from release_util import KEYSETS, image, key_material, release_dir, run_release  # noqa: F401  (fixtures)
from signer_util import PASSWORD, keysets, payload  # noqa: F401  (keysets is a fixture)

LEFTOVERS = [".image.bin.tmp-0123456789abcdef", ".other.pem.tmp-fedcba9876543210"]
# Near misses: never named.
NOT_LEFTOVERS = [".image.bin.tmp-0123456789ABCDEF", ".image.bin.tmp-0123", "image.bin.tmp-0123456789abcdef",
                 ".tmp-0123456789abcdef"]


def plant(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name in LEFTOVERS + NOT_LEFTOVERS:
        (folder / name).write_bytes(b"left over")


def warnings(err):
    return [line for line in err.splitlines() if line.startswith("Warning: ")]


def expected_warnings(out):
    return [f"Warning: {out / n} is a file an interrupted run was putting in place, or one another run is putting "
            f"in place now; remove it once no run writes into {out}" for n in sorted(LEFTOVERS)]


def keygen(runner, out, *extra):
    return runner.keygen("-prvk", out / "prv.pem", "-pubk", out / "pub.pem", "-hash", out / "hash.bin",
                         "-pwd", PASSWORD, *extra)


def signer(runner, out, *extra):
    keys = runner.keys
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    return runner.signer("-bin", runner.cwd / "fw.bin", "-pubk", keys[0].pub, "-prvk", keys[0].prv, "-pwd", PASSWORD,
                         "-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-o", out / "signed.bin", "-s",
                         *extra)


def verifier(runner, out, *extra):
    keys = runner.keys
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    (runner.cwd / "oem.bin").write_bytes(bytes(range(16)))
    made = runner.signer("-bin", runner.cwd / "fw.bin", "-pubk", *[k.pub for k in keys], "-prvk", keys[0].prv,
                         "-pwd", PASSWORD, "-t", "fsbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-of", "3",
                         "-encdc", "0x1234", "-enck", runner.cwd / "oem.bin", "-o", runner.cwd / "fsbl.bin", "-s")
    assert made.rc == 0, made
    return runner.verifier("-in", runner.cwd / "fsbl.bin", "-enck", runner.cwd / "oem.bin", "-o", out / "plain.bin",
                           *extra)


@pytest.mark.parametrize("run", [keygen, signer, verifier])
def test_leftovers_in_the_output_folder_are_named_and_kept(runner, keysets, tmp_path, run):
    runner.keys = keysets["prime256v1"]
    out = tmp_path / "out"
    plant(out)
    r = run(runner, out)
    assert r.rc == 0, r
    assert warnings(r.err) == expected_warnings(out)
    for name in LEFTOVERS + NOT_LEFTOVERS:
        assert (out / name).read_bytes() == b"left over"


@pytest.mark.parametrize("run", [keygen, signer, verifier])
def test_the_json_report_carries_the_warnings_printed(runner, keysets, tmp_path, run):
    runner.keys = keysets["prime256v1"]
    out = tmp_path / "out"
    plant(out)
    r = run(runner, out, "--json")
    assert r.rc == 0, r
    assert warnings(r.err) == expected_warnings(out)
    assert json.loads(r.out)["warnings"] == [w[len("Warning: "):] for w in expected_warnings(out)]


@pytest.mark.parametrize("json_report", [False, True], ids=["text", "json"])
def test_image_release_names_the_leftovers_of_its_output_folder(runner, release_dir, json_report):
    plant(release_dir / "out")
    text = 'output_dir = "out"\n' + KEYSETS + image(keyset='"rom"')
    r = run_release(runner, release_dir, text, *(["--json"] if json_report else []))
    assert r.rc == 0, r
    assert warnings(r.err) == expected_warnings(release_dir / "out")
    if json_report:
        # The leftovers first, as printed, then the manifest's own warnings.
        leftovers = [w[len("Warning: "):] for w in expected_warnings(release_dir / "out")]
        assert json.loads(r.out)["warnings"][:len(leftovers)] == leftovers
    for name in LEFTOVERS + NOT_LEFTOVERS:
        assert (release_dir / "out" / name).read_bytes() == b"left over"


def test_no_warning_without_leftovers(runner, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    r = keygen(runner, out)
    assert r.rc == 0, r
    assert "Warning" not in r.err
    assert sorted(p.name for p in out.iterdir()) == ["hash.bin", "prv.pem", "pub.pem"]
