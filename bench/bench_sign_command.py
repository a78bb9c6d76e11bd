#!/usr/bin/python3
"""Cost of signing through a command: image_signer -sc with `openssl pkeyutl`
against the key-file run, on the same 64 MiB payload and key (header
version 1, P-256), the two runs interleaved. Prints the median time of each
and their ratio; the signing-command path should add nothing beyond the
command itself (target: ratio <= 1.1).

Usage: /usr/bin/python3 bench/bench_sign_command.py [--bin-dir DIR] [--runs N] [--mib N] [--check]
With --check the exit status is 1 when the ratio is above 1.1.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_util import FIELDS, PASSWORD, arguments, interleaved, openssl, program


def main():
    parser = arguments(11)
    parser.add_argument("--mib", type=int, default=64)
    args = parser.parse_args()
    signer = program(args, "image_signer")

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        work = Path(folder)
        plain, prv, pub = work / "plain.pem", work / "prv.pem", work / "pub.pem"
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", plain)
        openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain, "-out", prv)
        openssl("pkey", "-in", plain, "-pubout", "-out", pub)
        plain.unlink()
        (work / "fw.bin").write_bytes(os.urandom(args.mib * 1024 * 1024))
        command = f'openssl pkeyutl -sign -inkey {prv} -passin pass:{PASSWORD} -in "$IMAGE_SIGNER_DIGEST_FILE"'
        runs = {
            "key file": [signer, "-bin", "fw.bin", "-pubk", pub, "-prvk", prv, "-pwd", PASSWORD, "-o", "a.bin",
                         *FIELDS],
            "-sc openssl pkeyutl": [signer, "-bin", "fw.bin", "-pubk", pub, "-sc", command, "-o", "b.bin", *FIELDS],
        }
        times = interleaved(runs, args.runs, work)

    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:22s} {args.mib:5d} MiB  median {median * 1000:8.1f} ms over {args.runs} runs")
    ratio = medians["-sc openssl pkeyutl"] / medians["key file"]
    print(f"ratio -sc / key file: {ratio:.3f} (target <= 1.1)")
    if args.check and ratio > 1.1:
        sys.exit(1)


if __name__ == "__main__":
    main()
