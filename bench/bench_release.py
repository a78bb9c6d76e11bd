#!/usr/bin/python3
"""image_release against the same release made by image_signer runs.

A release of six 16 MiB images (header version 1, one P-256 key-file key
set) built by one image_release run, against the six equivalent image_signer
runs back to back. One interleaved run: each round times both, in alternating
order, so that drift of the machine hits them alike; the medians and their
ratio are printed, with the disk's share for reference: `cp` of the six
payloads and `sync` of the copies. The outputs of both are checked with image_verifier once.

Usage: /usr/bin/python3 bench/bench_release.py [--bin-dir DIR] [--runs N] [--mib N] [--check]
With --check the exit status is 1 when the ratio is above 0.5.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from bench_util import openssl

PASSWORD = "bench-pass"
MiB = 1024 * 1024
IMAGES = 6
TARGET = 0.5


def timed(cmds, cwd, env):
    start = time.perf_counter()
    for cmd in cmds:
        proc = subprocess.run([str(c) for c in cmd], cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(map(str, cmd))} failed ({proc.returncode}): {proc.stderr.decode()}")
    return time.perf_counter() - start


def measure(bin_dir, runs, mib):
    """Median seconds of one image_release run and of the equivalent image_signer runs, interleaved."""
    signer, release, verifier = (bin_dir / n for n in ("image_signer", "image_release", "image_verifier"))
    with tempfile.TemporaryDirectory(prefix="bench-release-", dir="/var/tmp") as tmp:
        work = Path(tmp)
        plain, prv, pub = work / "plain.pem", work / "prv.pem", work / "pub.pem"
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-pkeyopt", "ec_param_enc:named_curve", "-out", plain)
        openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain, "-out", prv)
        openssl("pkey", "-in", plain, "-pubout", "-out", pub)
        images = []
        for i in range(IMAGES):
            binary = work / f"img{i}.bin"
            with open(binary, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(MiB))
            images.append(binary)
        (work / "sig").mkdir()
        manifest = work / "release.toml"
        text = ['output_dir = "rel"\n\n[keyset.rom]\npublic_key = ["pub.pem"]\nprivate_key = "prv.pem"\n'
                'password_env = "BENCH_PW"\n']
        for i in range(IMAGES):
            text.append(f'\n[[image]]\nname = "img{i}"\ninput = "img{i}.bin"\ntype = "ssbl"\n'
                        f'load_address = 0x2FFC0000\nentry_point = 0x2FFC0100\nimage_version = 1\n')
        manifest.write_text("".join(text))
        env = dict(os.environ, BENCH_PW=PASSWORD)
        release_cmd = [[release, "-f", manifest]]
        signer_cmds = [[signer, "-bin", b, "-pubk", pub, "-prvk", prv, "-pwd", PASSWORD, "-t", "ssbl",
                        "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "1", "-o", work / "sig" / b.name, "-s"]
                       for b in images]

        # The disk's share: the six payloads copied and flushed, nothing else.
        (work / "floor").mkdir()
        copies = [work / "floor" / b.name for b in images]
        floor_cmds = [["cp", *images, work / "floor"], ["sync", *copies]]

        times = {"release": [], "signer": [], "floor": []}
        for r in range(runs):
            order = [("release", release_cmd), ("signer", signer_cmds), ("floor", floor_cmds)]
            if r % 2:
                order.reverse()
            for name, cmds in order:
                times[name].append(timed(cmds, work, env))
            for copy in copies:
                copy.unlink()

        for i in range(IMAGES):
            for out in (work / "rel" / f"img{i}_Signed.bin", work / "sig" / f"img{i}.bin"):
                check = subprocess.run([str(verifier), "-in", str(out)], stdout=subprocess.DEVNULL)
                if check.returncode != 0:
                    raise SystemExit(f"{out} does not verify")
    return tuple(statistics.median(times[name]) for name in ("release", "signer", "floor"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", type=Path, default=Path(__file__).resolve().parents[1] / "build" / "bin")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--mib", type=int, default=16)
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    release_t, signer_t, floor_t = measure(a.bin_dir.resolve(), a.runs, a.mib)
    ratio = release_t / signer_t
    print(f"{IMAGES} images of {a.mib} MiB, {a.runs} interleaved rounds, medians, {os.cpu_count()} cores")
    print(f"  image_release (one run)          : {release_t:.3f} s")
    print(f"  image_signer  ({IMAGES} runs back to back) : {signer_t:.3f} s")
    print(f"  cp + sync of the payloads        : {floor_t:.3f} s (image_release / that: {release_t / floor_t:.2f})")
    print(f"  ratio                            : {ratio:.2f} (asked: <= {TARGET})")
    if a.check and ratio > TARGET:
        sys.exit(1)


if __name__ == "__main__":
    main()
