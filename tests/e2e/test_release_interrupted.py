"""image_release interrupted: SIGINT, SIGTERM or SIGHUP during the renames
takes effect only once every output is in place, so a release is written
whole or not at all; with --json an interrupted run still prints one JSON
object.

The run is held at a known point by a gate on two pipes (it reports through
one and waits on the other), and the signal is sent while it waits: right
after its first rename into the output folder by an LD_PRELOAD shim
(tests/tools/rename_gate.cpp), or in the middle of an image by its signing
command.
"""
import json
import os
import signal
import subprocess

import pytest

from conftest import program
from gate_util import Gate, interrupt_after_rename, interrupt_at_gate
from release_util import KEYSETS, image, key_material, release_dir, run_release  # noqa: F401  (fixtures)

INTERRUPTS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
NAMES = ["i0", "i1", "i2", "i3", "i4"]


def manifest():
    return 'output_dir = "out"\n' + "".join(
        image(name, keyset=None, option_flags="1", input=f'"{name}.bin"') for name in NAMES)


def payload(name, generation):
    return bytes((i * 31 + ord(name[1]) * 7 + generation * 101) & 0xFF for i in range(2048 + 64 * int(name[1])))


def release_twice(tmp_path):
    """A release of five images over the outputs of an earlier one; returns
    its folder and the earlier images."""
    root = tmp_path / "rel"
    root.mkdir()
    (root / "release.toml").write_text(manifest())
    for name in NAMES:
        (root / f"{name}.bin").write_bytes(payload(name, 1))
    first = subprocess.run([program("image_release"), "-f", root / "release.toml"], cwd=root, stdout=subprocess.PIPE)
    assert first.returncode == 0, first.stdout.decode()
    old = {name: (root / "out" / f"{name}_Signed.bin").read_bytes() for name in NAMES}
    for name in NAMES:
        (root / f"{name}.bin").write_bytes(payload(name, 2))
    return root, old


def assert_new_release(out, old):
    for name in NAMES:
        written = (out / f"{name}_Signed.bin").read_bytes()
        assert written != old[name] and written.endswith(payload(name, 2)), name
    assert sorted(os.listdir(out)) == sorted(f"{name}_Signed.bin" for name in NAMES)


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
def test_a_signal_during_the_renames_waits_for_the_whole_release(tmp_path, sig):
    root, old = release_twice(tmp_path)
    proc, stdout, stderr = interrupt_after_rename([program("image_release"), "-f", root / "release.toml"],
                                                  root / "out", 1, sig, os.environ, cwd=root)
    # Every image is in place: the run says so, and is not ended by the signal.
    assert proc.returncode == 0, (proc.returncode, stdout.decode(), stderr.decode())
    assert b"5 image(s) written" in stdout and b"interrupted" not in stdout
    assert_new_release(root / "out", old)


@pytest.mark.parametrize("after", range(1, len(NAMES) + 1))
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_a_json_run_signalled_at_any_rename_reports_the_whole_release(tmp_path, sig, after):
    root, old = release_twice(tmp_path)
    proc, stdout, stderr = interrupt_after_rename([program("image_release"), "-f", root / "release.toml", "--json"],
                                                  root / "out", after, sig, os.environ, cwd=root)
    assert proc.returncode == 0, (proc.returncode, stdout.decode(), stderr.decode())
    report = json.loads(stdout)
    assert report["ok"] is True and not report.get("error"), report
    assert [image["name"] for image in report["images"]] == NAMES
    assert_new_release(root / "out", old)


def test_json_run_interrupted_while_signing_prints_one_json_object(runner, release_dir):
    # The signing command gets no descriptor but its standard streams: the gate is two FIFOs.
    gate = Gate(release_dir)
    text = KEYSETS.replace('sign_command = "true"', f"sign_command = {json.dumps(gate.command())}") + image()
    (release_dir / "release.toml").write_text(text)
    env = dict(runner.env, ROM_PW="unused")
    proc, stdout, stderr = interrupt_at_gate(gate, [program("image_release"), "-f", release_dir / "release.toml",
                                                    "--json"], signal.SIGTERM, cwd=release_dir, env=env)
    assert proc.returncode == 1, (stdout, stderr)
    report = json.loads(stdout)
    assert report["ok"] is False and report["images"] == []
    assert report["manifest"] == str(release_dir / "release.toml")
    assert report["error"] == ("interrupted by SIGTERM while writing the output files; the unfinished files were "
                               "removed, the earlier files are unchanged")
    assert not list(release_dir.glob("ssbl_Signed*")) and not list(release_dir.glob(".*tmp*"))
