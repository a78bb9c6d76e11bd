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
from gate_util import Gate, interrupt_at_gate, preload
from release_util import KEYSETS, image, key_material, release_dir, run_release  # noqa: F401  (fixtures)

INTERRUPTS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
NAMES = ["i0", "i1", "i2", "i3", "i4"]


def manifest():
    return 'output_dir = "out"\n' + "".join(
        image(name, keyset=None, option_flags="1", input=f'"{name}.bin"') for name in NAMES)


def payload(name, generation):
    return bytes((i * 31 + ord(name[1]) * 7 + generation * 101) & 0xFF for i in range(2048 + 64 * int(name[1])))


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
def test_a_signal_during_the_renames_waits_for_the_whole_release(tmp_path, sig):
    root = tmp_path / "rel"
    root.mkdir()
    (root / "release.toml").write_text(manifest())
    binary = program("image_release")
    for name in NAMES:
        (root / f"{name}.bin").write_bytes(payload(name, 1))
    first = subprocess.run([binary, "-f", root / "release.toml"], cwd=root, stdout=subprocess.PIPE)
    assert first.returncode == 0, first.stdout.decode()
    out = root / "out"
    old = {name: (out / f"{name}_Signed.bin").read_bytes() for name in NAMES}
    for name in NAMES:
        (root / f"{name}.bin").write_bytes(payload(name, 2))

    reached_read, reached_write = os.pipe()
    release_read, release_write = os.pipe()
    env = dict(os.environ, LD_PRELOAD=preload(binary), FST_GATE_DIR=str(out),
               FST_GATE_REACHED_FD=str(reached_write), FST_GATE_RELEASE_FD=str(release_read))
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    proc = subprocess.Popen([binary, "-f", root / "release.toml"], cwd=root, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, pass_fds=(reached_write, release_read),
                            preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in INTERRUPTS])
    os.close(reached_write)
    os.close(release_read)
    try:
        # One byte once the first output is renamed; end of file if the run ended first.
        assert os.read(reached_read, 1) == b"r", "the run ended before its first rename"
        proc.send_signal(sig)
        os.write(release_write, b"g")
    finally:
        os.close(release_write)
        os.close(reached_read)
    stdout, stderr = proc.communicate(timeout=120)

    assert proc.returncode == -sig, (proc.returncode, stdout.decode(), stderr.decode())
    assert b"earlier files are unchanged" not in stdout
    for name in NAMES:
        written = (out / f"{name}_Signed.bin").read_bytes()
        assert written != old[name] and written.endswith(payload(name, 2)), name
    assert sorted(os.listdir(out)) == sorted(f"{name}_Signed.bin" for name in NAMES)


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
