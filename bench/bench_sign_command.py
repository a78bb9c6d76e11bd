#!/usr/bin/python3
"""Cost of signing through a command: image_signer -sc with `openssl pkeyutl`
against the key-file run, on the same 64 MiB payload and key (header
version 1, P-256), the two runs interleaved. Prints the median time of each
and their ratio; the signing-command path should add nothing beyond the
command itself (target: ratio <= 1.1).

A third run has the command read the image it is given (a copy of the
staged image) and hash it itself. With --baseline-bin-dir the -sc run of
another build (an earlier commit) takes its turn too, for what a change costs.

Usage: /usr/bin/python3 bench/bench_sign_command.py [--bin-dir DIR] [--runs N] [--mib N]
                                                     [--baseline-bin-dir DIR] [--check]
With --check the exit status is 1 when the ratio is above 1.1.
"""
import argparse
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
    parser.add_argument("--baseline-bin-dir", help="another build whose -sc run takes its turn too")
    args = parser.parse_args()
    signer = program(args, "image_signer")
    baseline = program(argparse.Namespace(bin_dir=args.baseline_bin_dir), "image_signer") if args.baseline_bin_dir \
        else None

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        work = Path(folder)
        plain, prv, pub = work / "plain.pem", work / "prv.pem", work / "pub.pem"
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", plain)
        openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain, "-out", prv)
        openssl("pkey", "-in", plain, "-pubout", "-out", pub)
        plain.unlink()
        (work / "fw.bin").write_bytes(os.urandom(args.mib * 1024 * 1024))
        command = f'openssl pkeyutl -sign -inkey {prv} -passin pass:{PASSWORD} -in "$IMAGE_SIGNER_DIGEST_FILE"'
        reader = f'tail -c +73 "$IMAGE_SIGNER_IMAGE_FILE" | openssl dgst -sha256 -sign {prv} -passin pass:{PASSWORD}'
        runs = {
            "key file": [signer, "-bin", "fw.bin", "-pubk", pub, "-prvk", prv, "-pwd", PASSWORD, "-o", "a.bin",
                         *FIELDS],
            "-sc openssl pkeyutl": [signer, "-bin", "fw.bin", "-pubk", pub, "-sc", command, "-o", "b.bin", *FIELDS],
            "-sc reads the image": [signer, "-bin", "fw.bin", "-pubk", pub, "-sc", reader, "-o", "c.bin", *FIELDS],
        }
        if baseline:
            runs["-sc pkeyutl, baseline"] = [baseline, "-bin", "fw.bin", "-pubk", pub, "-sc", command, "-o", "d.bin",
                                             *FIELDS]
        times = interleaved(runs, args.runs, work)

    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:22s} {args.mib:5d} MiB  median {median * 1000:8.1f} ms over {args.runs} runs")
    for name, median in medians.items():
        if name != "key file":
            print(f"ratio {name} / key file: {median / medians['key file']:.3f}")
    ratio = medians["-sc openssl pkeyutl"] / medians["key file"]
    print(f"ratio -sc / key file: {ratio:.3f} (target <= 1.1)")
    if args.check and ratio > 1.1:
        sys.exit(1)


if __name__ == "__main__":
    main()
