#!/usr/bin/python3
"""Time and peak memory of image_signer and image_verifier against the floor
for the same work.

Table: for 1, 64, 256 and 1024 MiB random payloads, the time and peak
resident memory of signing (header version 1, P-256 key file), signing the
result again, FSBL encryption (header version 2, 8 keys) and image_verifier,
so that linear time and flat memory can be seen.

Ratios, 64 MiB, in one interleaved run (each round runs every command once,
so that drift of the machine hits them all alike), medians:
- signing / durable floor: `openssl dgst -sha256 -sign`, `cp` of the payload
  and `sync` of the copy;
- signing / plain floor: the same without `sync`;
- image_verifier / `openssl dgst -sha256 -verify` on the same bytes.

Usage: /usr/bin/python3 bench/bench.py [--bin-dir DIR] [--runs N] [--sizes 1,64,...] [--check]
With --check the exit status is 1 when a target is missed: signing <= 1.0 x
the durable floor and <= 1.3 x the plain floor, image_verifier <= 1.1 x
openssl, every peak <= 24 MiB, an unsigned v2 image of 4 KiB under 50 ms.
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
PEAK_LIMIT = 24 * MiB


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
    return plain, prv, pub


class Commands:
    def __init__(self, bin_dir, keys, secret):
        self.signer = bin_dir / "image_signer"
        self.verifier = bin_dir / "image_verifier"
        self.plain, self.prv, self.pub = keys[0]
        self.pubs = [pub for _, _, pub in keys]
        self.secret = secret

    def sign(self, binary, out):
        return [self.signer, "-bin", binary, "-pubk", self.pub, "-prvk", self.prv, "-pwd", PASSWORD, "-t", "ssbl",
                "-la", "0x2FFC0000", "-ep", "0x2FFC0100", "-iv", "1", "-o", out, "-s"]

    def resign(self, image, out):
        return [self.signer, "-bin", image, "-pubk", self.pub, "-prvk", self.prv, "-pwd", PASSWORD, "-o", out, "-s"]

    def fsbl(self, binary, out):
        return [self.signer, "-bin", binary, "-pubk", *self.pubs, "-prvk", self.prv, "-pwd", PASSWORD, "-t", "fsbl",
                "-la", "0x2FFC2400", "-ep", "0x2FFC2400", "-iv", "1", "-of", "3", "-encdc", "0x12345678",
                "-enck", self.secret, "-o", out, "-s"]

    def verify(self, image):
        return [self.verifier, "-in", image]


def table(cmds, work, sizes, runs, missed):
    print(f"{'payload':>9} | {'sign v1':>16} | {'re-sign':>16} | {'FSBL':>16} | {'image_verifier':>16}")
    print(f"{'':>9} | {'s':>7} {'MiB':>8} | {'s':>7} {'MiB':>8} | {'s':>7} {'MiB':>8} | {'s':>7} {'MiB':>8}")
    for mib in sizes:
        binary = work / "payload.bin"
        with open(binary, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(MiB))
        signed, resigned, fsbl = work / "signed.bin", work / "resigned.bin", work / "fsbl.bin"
        rows = {name: [] for name in ("sign", "resign", "fsbl", "verify")}
        for _ in range(runs):
            for path in (signed, resigned, fsbl):
                if path.exists():
                    path.unlink()
            rows["sign"].append(run_measured(cmds.sign(binary, signed), work))
            rows["resign"].append(run_measured(cmds.resign(signed, resigned), work))
            rows["fsbl"].append(run_measured(cmds.fsbl(binary, fsbl), work))
            rows["verify"].append(run_measured(cmds.verify(signed), work))
        cells = []
        for name, measured in rows.items():
            t = statistics.median(m[0] for m in measured)
            peak = max(m[1] for m in measured)
            cells.append(f"{t:>7.3f} {peak / MiB:>8.1f}")
            if peak > PEAK_LIMIT:
                missed.append(f"{mib} MiB {name}: peak {peak / MiB:.1f} MiB > 24 MiB")
        print(f"{mib:>6} Mi | " + " | ".join(cells))
        for path in (binary, signed, resigned, fsbl):
            path.unlink()


def ratios(cmds, work, runs, missed):
    binary = work / "payload.bin"
    binary.write_bytes(os.urandom(64 * MiB))
    out, copy, sig = work / "out.bin", work / "copy.bin", work / "floor.sig"
    image = work / "image.bin"
    run_measured(cmds.sign(binary, image), work)
    # The bytes image_verifier checks the signature over, and their DER signature.
    region = work / "region.bin"
    region.write_bytes(image.read_bytes()[0x48:])
    region_sig = work / "region.sig"
    openssl("dgst", "-sha256", "-sign", cmds.plain, "-out", region_sig, region)
    sign_floor = ["openssl", "dgst", "-sha256", "-sign", cmds.prv, "-passin", f"pass:{PASSWORD}", "-out", sig, binary]
    verify_floor = ["openssl", "dgst", "-sha256", "-verify", cmds.pub, "-signature", region_sig, region]

    times = {name: [] for name in ("sign", "durable", "plain", "verify", "openssl verify")}
    for _ in range(runs):
        times["sign"].append(run_measured(cmds.sign(binary, out), work)[0])
        out.unlink()
        t = run_measured(sign_floor, work)[0] + run_measured(["cp", binary, copy], work)[0]
        t += run_measured(["sync", copy], work)[0]
        times["durable"].append(t)
        copy.unlink()
        t = run_measured(sign_floor, work)[0] + run_measured(["cp", binary, copy], work)[0]
        times["plain"].append(t)
        copy.unlink()
        times["verify"].append(run_measured(cmds.verify(image), work)[0])
        times["openssl verify"].append(run_measured(verify_floor, work)[0])
    med = {name: statistics.median(values) for name, values in times.items()}
    print(f"\n64 MiB, {runs} interleaved rounds (medians, s): " +
          ", ".join(f"{name} {value:.3f}" for name, value in med.items()))
    for text, num, den, target in (("signing / durable floor (dgst -sign + cp + sync)", "sign", "durable", 1.0),
                                   ("signing / plain floor (dgst -sign + cp)", "sign", "plain", 1.3),
                                   ("image_verifier / openssl dgst -verify", "verify", "openssl verify", 1.1)):
        ratio = med[num] / med[den]
        print(f"  {text}: {ratio:.2f} (target <= {target})")
        if ratio > target:
            missed.append(f"{text}: {ratio:.2f} > {target}")


def main():
    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.environ.get("FST_BIN_DIR", here.parent / "build" / "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="1,64,256,1024")
    ap.add_argument("--check", action="store_true")
    opts = ap.parse_args()
    bin_dir = Path(opts.bin_dir).resolve()
    for name in ("image_signer", "image_verifier"):
        if not (bin_dir / name).exists():
            raise SystemExit(f"{bin_dir / name} is not built")

    # Under /var/tmp, a disk-backed folder on most machines: the durable floor
    # means something there.
    work = Path(tempfile.mkdtemp(prefix="signer-bench-", dir="/var/tmp"))
    missed = []
    try:
        keys = [make_key(work, f"k{i}") for i in range(8)]
        secret = work / "oem_secret.bin"
        secret.write_bytes(os.urandom(16))
        cmds = Commands(bin_dir, keys, secret)
        table(cmds, work, [int(s) for s in opts.sizes.split(",")], opts.runs, missed)
        ratios(cmds, work, opts.runs, missed)

        small = work / "small.bin"
        small.write_bytes(os.urandom(4096))
        unsigned = [cmds.signer, "-bin", small, "-pubk", cmds.pub, "-prvk", cmds.prv, "-pwd", PASSWORD, "-t", "ssbl",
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
