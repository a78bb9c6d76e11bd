#!/usr/bin/python3
"""Time and peak memory of image_signer and image_verifier against the floor
for the same work.

Table: for 1, 64, 256 and 1024 MiB random payloads, the time and peak
resident memory of signing (header version 1, P-256 key file), signing the
result again, FSBL encryption (header version 2, 8 keys) and image_verifier,
so that linear time and flat memory can be seen.

Peaks are the maximum resident set size /usr/bin/time reports for each run.

Ratios in one interleaved run (each round runs every command once, in an
order that alternates between rounds, so that drift of the machine hits them
all alike), medians:
- 64 MiB signing / durable floor: `openssl dgst -sha256 -sign`, `cp` of the
  payload and `sync` of the copy;
- 64 MiB signing / plain floor: the same without `sync`;
- 64 MiB image_verifier / `openssl dgst -sha256 -verify` on the same bytes;
- FSBL encryption of a 1 GiB payload (--fsbl-mib) / the larger of its two
  floors: the CPU floor, `openssl dgst -sha256` and then `openssl enc
  -aes-128-cbc -out /dev/null` of the payload (the two passes that cannot
  overlap: the IV is the plain payload's hash), and the durable floor,
  `openssl dgst -sha256 -sign`, `cp` and `sync` of the payload.
Then image_release of six 16 MiB images (--release-mib) against the six
image_signer runs, interleaved as bench_release.py does.

Usage: /usr/bin/python3 bench/bench.py [--bin-dir DIR] [--runs N] [--sizes 1,64,...] [--fsbl-mib N]
       [--release-mib N] [--check]
With --check the exit status is 1 when a target is missed: signing <= 1.0 x
the durable floor and <= 1.3 x the plain floor, image_verifier <= 1.1 x
openssl, FSBL <= 1.2 x the larger of its floors, image_release <= 0.5 x the
image_signer runs, every peak <= 24 MiB, an unsigned v2 image of 4 KiB under
50 ms.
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

import bench_release
from bench_util import openssl

PASSWORD = "bench-pass"
MiB = 1024 * 1024
PEAK_LIMIT = 24 * MiB


def run_measured(cmd, cwd):
    """Wall time (s) and peak RSS (bytes) of one child process, the peak as
    /usr/bin/time reports it for the command itself."""
    with tempfile.NamedTemporaryFile(prefix="bench-time-", mode="r") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *map(str, cmd)], cwd=str(cwd),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(map(str, cmd))} failed ({proc.returncode}): {proc.stderr.decode()}")
        peak_kib = int(report.read().split()[-1])
    return elapsed, peak_kib * 1024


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
        write_random(binary, mib)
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


def write_random(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(MiB))


def ratios(cmds, work, runs, fsbl_mib, missed):
    binary = work / "payload.bin"
    write_random(binary, 64)
    out, copy, sig = work / "out.bin", work / "copy.bin", work / "floor.sig"
    image = work / "image.bin"
    run_measured(cmds.sign(binary, image), work)
    # The bytes image_verifier checks the signature over, and their DER signature.
    region = work / "region.bin"
    region.write_bytes(image.read_bytes()[0x48:])
    region_sig = work / "region.sig"
    openssl("dgst", "-sha256", "-sign", cmds.plain, "-out", region_sig, region)
    verify_floor = ["openssl", "dgst", "-sha256", "-verify", cmds.pub, "-signature", region_sig, region]
    big = work / "fsbl_payload.bin"
    if fsbl_mib:
        write_random(big, fsbl_mib)

    def sign_floor(payload):
        return ["openssl", "dgst", "-sha256", "-sign", cmds.prv, "-passin", f"pass:{PASSWORD}", "-out", sig, payload]

    def cpu_floor(payload):
        # Any key and IV: only the cipher's speed counts.
        encrypt = ["openssl", "enc", "-aes-128-cbc", "-K", "00" * 16, "-iv", "00" * 16, "-in", payload,
                   "-out", "/dev/null"]
        return (run_measured(["openssl", "dgst", "-sha256", "-out", "/dev/null", payload], work)[0] +
                run_measured(encrypt, work)[0])

    def floor(payload, durable):
        t = run_measured(sign_floor(payload), work)[0] + run_measured(["cp", payload, copy], work)[0]
        if durable:
            t += run_measured(["sync", copy], work)[0]
        copy.unlink()
        return t

    def signed(command):
        t = run_measured(command, work)[0]
        out.unlink()
        return t

    # One step per measured command; each round runs them all, in an order
    # that alternates between rounds.
    steps = [("sign", lambda: signed(cmds.sign(binary, out))),
             ("durable", lambda: floor(binary, True)),
             ("plain", lambda: floor(binary, False)),
             ("verify", lambda: run_measured(cmds.verify(image), work)[0]),
             ("openssl verify", lambda: run_measured(verify_floor, work)[0])]
    if fsbl_mib:
        steps += [("fsbl", lambda: signed(cmds.fsbl(big, out))),
                  ("fsbl durable floor", lambda: floor(big, True)),
                  ("fsbl cpu floor", lambda: cpu_floor(big))]
    times = {name: [] for name, _ in steps}
    for r in range(runs):
        for name, step in (steps if r % 2 == 0 else reversed(steps)):
            times[name].append(step())
    med = {name: statistics.median(values) for name, values in times.items()}
    print(f"\n{runs} interleaved rounds (medians, s; payloads 64 MiB" +
          (f", FSBL {fsbl_mib} MiB" if fsbl_mib else "") + "): " +
          ", ".join(f"{name} {value:.3f}" for name, value in med.items()))
    targets = [("64 MiB signing / durable floor (dgst -sign + cp + sync)", "sign", "durable", 1.0),
               ("64 MiB signing / plain floor (dgst -sign + cp)", "sign", "plain", 1.3),
               ("64 MiB image_verifier / openssl dgst -verify", "verify", "openssl verify", 1.1)]
    if fsbl_mib:
        med["fsbl floor"] = max(med["fsbl durable floor"], med["fsbl cpu floor"])
        targets.append((f"{fsbl_mib} MiB FSBL / the larger floor (dgst -sign + cp + sync: "
                        f"{med['fsbl durable floor']:.3f} s, dgst + enc: {med['fsbl cpu floor']:.3f} s)",
                        "fsbl", "fsbl floor", 1.2))
    for text, num, den, target in targets:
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
    ap.add_argument("--fsbl-mib", type=int, default=1024, help="FSBL payload of the ratio run (0: none)")
    ap.add_argument("--release-mib", type=int, default=16, help="image size of the release run (0: none)")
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
        ratios(cmds, work, opts.runs, opts.fsbl_mib, missed)
        if opts.release_mib:
            release_t, signer_t, floor_t = bench_release.measure(bin_dir, opts.runs, opts.release_mib)
            ratio = release_t / signer_t
            text = (f"image_release of {bench_release.IMAGES} x {opts.release_mib} MiB / as many image_signer runs")
            print(f"{opts.runs} interleaved rounds (medians): image_release {release_t:.3f} s, "
                  f"image_signer runs {signer_t:.3f} s, cp + sync of the payloads {floor_t:.3f} s\n"
                  f"  {text}: {ratio:.2f} (target <= {bench_release.TARGET})")
            if ratio > bench_release.TARGET:
                missed.append(f"{text}: {ratio:.2f} > {bench_release.TARGET}")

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
