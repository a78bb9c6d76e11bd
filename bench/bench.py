#!/usr/bin/python3
"""Timing and memory of image_signer against the floor for the same work.

For 1 MiB and 64 MiB random payloads, header versions 1 and 2 (P-256, key
file), each run signs the payload with image_signer and, interleaved with it,
does the floor work on the same payload: `openssl dgst -sha256 -sign` with the
same encrypted key, then copying the payload to a new file. Prints the median
ratio image_signer / floor, the peak resident memory of image_signer, and the
time of an unsigned version-2 image of a 4 KiB payload.

Usage: /usr/bin/python3 bench/bench.py [--bin-dir DIR] [--runs N] [--check]
With --check the exit status is 1 when a target is missed:
  64 MiB: ratio <= 1.5; peak memory <= 3 x payload + 32 MiB;
  unsigned v2 of 4 KiB: median under 50 ms.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PASSWORD = "bench-pass"
MiB = 1024 * 1024


def run_measured(cmd, cwd):
    """Wall time (s) and peak RSS (bytes) of one child process."""
    start = time.perf_counter()
    proc = subprocess.Popen([str(c) for c in cmd], cwd=str(cwd), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read()
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, cmd))} failed ({proc.returncode}): {err.decode()}")
    return elapsed, usage.ru_maxrss * 1024


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def make_key(folder, name):
    plain = folder / f"{name}_plain.pem"
    prv = folder / f"{name}_prv.pem"
    pub = folder / f"{name}_pub.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-pkeyopt", "ec_param_enc:named_curve", "-out", plain)
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain, "-out", prv)
    openssl("pkey", "-in", plain, "-pubout", "-out", pub)
    plain.unlink()
    return prv, pub


def signer_cmd(signer, binary, out, version, prv, pubs):
    keys = pubs[:1] if version == 1 else pubs
    cmd = [signer, "-bin", binary, "-pubk", *keys, "-prvk", prv, "-pwd", PASSWORD, "-t", "ssbl",
           "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "1", "-o", out, "-s"]
    if version == 2:
        cmd += ["-of", "1"]
    return cmd


def floor_work(binary, prv, work):
    """Sign the payload and copy it: the least any signing tool has to do."""
    sig = work / "floor.sig"
    copy = work / "floor_copy.bin"
    t1, m1 = run_measured(["openssl", "dgst", "-sha256", "-sign", prv, "-passin", f"pass:{PASSWORD}",
                           "-out", sig, binary], work)
    t2, _ = run_measured(["cp", binary, copy], work)
    copy.unlink()
    return t1 + t2


def main():
    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.environ.get("FST_BIN_DIR", here.parent / "build" / "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--check", action="store_true")
    opts = ap.parse_args()
    signer = Path(opts.bin_dir).resolve() / "image_signer"
    if not signer.exists():
        raise SystemExit(f"{signer} is not built")

    work = Path(tempfile.mkdtemp(prefix="signer-bench-"))
    missed = []
    try:
        keys = [make_key(work, f"k{i}") for i in range(8)]
        prv = keys[0][0]
        pubs = [pub for _, pub in keys]
        print(f"{'payload':>8} {'hv':>2} {'signer s':>9} {'floor s':>8} {'ratio':>6} {'peak MiB':>9} {'limit MiB':>9}")
        for size in (1 * MiB, 64 * MiB):
            binary = work / f"payload_{size // MiB}M.bin"
            binary.write_bytes(os.urandom(size))
            for version in (1, 2):
                ratios, times, floors, peaks = [], [], [], []
                for i in range(opts.runs):
                    out = work / f"signed_{i}.bin"
                    t, peak = run_measured(signer_cmd(signer, binary, out, version, prv, pubs), work)
                    out.unlink()
                    f = floor_work(binary, prv, work)
                    times.append(t)
                    floors.append(f)
                    peaks.append(peak)
                    ratios.append(t / f)
                ratio = statistics.median(ratios)
                peak = max(peaks)
                limit = 3 * size + 32 * MiB
                print(f"{size // MiB:>6}Mi {version:>2} {statistics.median(times):>9.3f} "
                      f"{statistics.median(floors):>8.3f} {ratio:>6.2f} {peak / MiB:>9.1f} {limit / MiB:>9.1f}")
                if size == 64 * MiB and ratio > 1.5:
                    missed.append(f"64 MiB v{version}: ratio {ratio:.2f} > 1.5")
                if peak > limit:
                    missed.append(f"{size // MiB} MiB v{version}: peak {peak / MiB:.1f} MiB > {limit / MiB:.1f} MiB")
            binary.unlink()

        small = work / "small.bin"
        small.write_bytes(os.urandom(4096))
        unsigned = [signer, "-bin", small, "-pubk", pubs[0], "-prvk", prv, "-pwd", PASSWORD, "-t", "ssbl",
                    "-la", "1", "-ep", "1", "-iv", "1", "-hv", "2", "-of", "0", "-o", work / "small_out.bin", "-s"]
        times = [run_measured(unsigned, work)[0] for _ in range(max(opts.runs, 5))]
        median_ms = statistics.median(times) * 1000
        print(f"unsigned v2 image of 4 KiB: median {median_ms:.1f} ms (target < 50 ms)")
        if median_ms >= 50:
            missed.append(f"unsigned v2 of 4 KiB: {median_ms:.1f} ms >= 50 ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for line in missed:
        print("MISSED:", line)
    if opts.check and missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
