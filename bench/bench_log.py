#!/usr/bin/python3
"""Cost of the signing log at a size that matters: a log of 100 000 image
records (as image_signer writes them), then image_signer signing a 1 MiB
binary with --log against the same run without it, the two runs interleaved,
and `signing_log verify` of the whole log.

The records are written here, the stored hashes left empty: the first
logged run (the warm-up) rebuilds them from the records, as a writer does
whenever they disagree, and signs the checkpoint that covers them all.

The floor is what a durable append cannot do without, timed in this process
in the log's own folder: the record appended and flushed (fsync), the
hashes written and flushed (fdatasync), a checkpoint written, flushed and
renamed, the folder flushed. The extra time of a logged run is printed as
milliseconds and as a ratio to that floor.

Targets: the median extra time of a logged run at most 5 ms; verify of the
whole log under 1 s.

Usage: /usr/bin/python3 bench/bench_log.py [--bin-dir DIR] [--runs N] [--records N] [--check]
With --check the exit status is 1 when a target is missed.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_util import FIELDS, PASSWORD, arguments, interleaved, openssl, program, timed

EXTRA_TARGET = 0.005
VERIFY_TARGET = 1.0


def make_key(work):
    plain, prv, pub = work / "plain.pem", work / "prv.pem", work / "pub.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", plain)
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain, "-out", prv)
    openssl("pkey", "-in", plain, "-pubout", "-out", pub)
    plain.unlink()
    return prv, pub


def fill(log, count):
    """count records of image_signer's form, each naming its own image."""
    template = {
        "anchor": {"hex": "11" * 32, "kind": "public_key_hash", "words_le": [286331153] * 8,
                   "words_le_hex": ["0x11111111"] * 8},
        "entry_point": 3221225728, "event": "image", "header_version": 1, "image_version": 1,
        "key": {"key_index": 0, "public_key_sha256": "11" * 32, "source": "key_file"},
        "load_address": 3221225472, "program": "image_signer", "release": None, "signed": True,
        "size": 1048832, "time": "2027-01-04T00:00:00Z", "type": "ssbl", "version": "v2.10.0",
    }
    with open(log / "records", "w") as f:
        for i in range(count):
            template["output"] = f"out/image{i:06d}.bin"
            template["sha256"] = f"{i:064x}"
            f.write(json.dumps(template, sort_keys=True, separators=(",", ":")) + "\n")


def floor_seconds(folder, rounds):
    """Median seconds of the durable writes an append needs, done directly."""
    times = []
    records = os.open(folder / "floor-records", os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o644)
    hashes = os.open(folder / "floor-hashes", os.O_RDWR | os.O_CREAT, 0o644)
    line = b"x" * 800 + b"\n"
    try:
        for i in range(rounds):
            start = time.perf_counter()
            os.write(records, line)
            os.fsync(records)
            os.pwrite(hashes, b"h" * 64, i * 64)
            os.fdatasync(hashes)
            staged = folder / ".floor-checkpoint.tmp"
            fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, b"c" * 200)
            os.fsync(fd)
            os.close(fd)
            os.rename(staged, folder / "floor-checkpoint")
            dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(dfd)
            os.close(dfd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(records)
        os.close(hashes)
    return statistics.median(times)


def main():
    parser = arguments(31)
    parser.add_argument("--records", type=int, default=100_000)
    args = parser.parse_args()
    signer = program(args, "image_signer")
    signing_log = program(args, "signing_log")

    with tempfile.TemporaryDirectory(prefix="bench-log-", dir=os.environ.get("BENCH_DIR")) as tmp:
        work = Path(tmp)
        prv, pub = make_key(work)
        (work / "fw.bin").write_bytes(os.urandom(1 << 20))
        log = work / "log"
        subprocess.run([signing_log, "init", log, "--origin", "bench.example/log"], check=True,
                       stdout=subprocess.DEVNULL)
        fill(log, args.records)

        base = [signer, "-bin", work / "fw.bin", "-prvk", prv, "-pwd", PASSWORD, "-pubk", pub, *FIELDS]
        runs = {
            "without --log": [*base, "-o", work / "plain.bin"],
            "with --log": [*base, "-o", work / "logged.bin", "--log", log],
        }
        times = interleaved(runs, args.runs, work)
        plain = statistics.median(times["without --log"])
        logged = statistics.median(times["with --log"])
        extra = logged - plain
        floor = floor_seconds(log, args.runs)

        size = sum(1 for _ in open(log / "records", "rb"))
        verify = [timed([signing_log, "verify", log, "--vkey", log / "log.vkey"], work) for _ in range(5)]
        verify_median = statistics.median(verify)

    print(f"log of {size} records, 1 MiB image, {args.runs} interleaved rounds (medians)")
    print(f"  image_signer without --log : {plain * 1000:8.2f} ms")
    print(f"  image_signer with --log    : {logged * 1000:8.2f} ms")
    print(f"  extra for --log            : {extra * 1000:8.2f} ms (target <= {EXTRA_TARGET * 1000:.0f} ms)")
    print(f"  durable-append floor       : {floor * 1000:8.2f} ms; extra / floor = {extra / floor:.2f}")
    print(f"  signing_log verify         : {verify_median * 1000:8.2f} ms (target < {VERIFY_TARGET * 1000:.0f} ms)")
    missed = extra > EXTRA_TARGET or verify_median >= VERIFY_TARGET
    if args.check and missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
