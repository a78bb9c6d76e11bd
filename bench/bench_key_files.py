#!/usr/bin/python3
"""Cost of the public keys of a header version 2 run: image_signer with eight
public key files (header version 2, option flags 1) against a header
version 1 run with one, on the same payload and private key file (P-256,
PKCS#8 under PBKDF2), the two runs interleaved.

The private key file is decrypted once per run, so the eight-key run should
cost the one-key run plus the reading of seven more public keys, far less
than decrypting the private key again for each of them. Prints the medians,
the extra time per extra key, and for scale the median time of one
decryption of the same private key file (Python's cryptography, in process).
Target: the extra time per extra key below half a decryption.

Usage: /usr/bin/python3 bench/bench_key_files.py [--bin-dir DIR] [--runs N] [--kib N] [--check]
With --check the exit status is 1 when the target is missed.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cryptography.hazmat.primitives.serialization import load_pem_private_key

from bench_util import FIELDS, PASSWORD, arguments, interleaved, openssl, program


def make_key(work, name):
    plain, prv, pub = work / f"{name}_plain.pem", work / f"{name}_prv.pem", work / f"{name}_pub.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", plain)
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain, "-out", prv)
    openssl("pkey", "-in", plain, "-pubout", "-out", pub)
    plain.unlink()
    return prv, pub


def main():
    parser = arguments(31)
    parser.add_argument("--kib", type=int, default=64, help="payload size; small, so that the keys dominate")
    args = parser.parse_args()
    signer = program(args, "image_signer")

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        work = Path(folder)
        keys = [make_key(work, f"k{i}") for i in range(8)]
        prv = keys[5][0]  # the signing key sits among the others, as in a real key set
        pubs = [pub for _, pub in keys]
        (work / "fw.bin").write_bytes(os.urandom(args.kib * 1024))
        runs = {
            "v1, 1 key": [signer, "-bin", "fw.bin", "-pubk", pubs[5], "-prvk", prv, "-pwd", PASSWORD,
                          "-o", "v1.bin", *FIELDS],
            "v2, 8 keys": [signer, "-bin", "fw.bin", "-pubk", *pubs, "-prvk", prv, "-pwd", PASSWORD,
                           "-hv", "2", "-of", "1", "-o", "v2.bin", *FIELDS],
        }
        times = interleaved(runs, args.runs, work)
        pem = prv.read_bytes()
        decryptions = []
        for _ in range(args.runs):
            start = time.perf_counter()
            load_pem_private_key(pem, PASSWORD.encode())
            decryptions.append(time.perf_counter() - start)

    med = {name: statistics.median(values) for name, values in times.items()}
    decryption = statistics.median(decryptions)
    per_key = (med["v2, 8 keys"] - med["v1, 1 key"]) / 7
    print(f"{args.kib} KiB payload, {args.runs} interleaved rounds (medians): " +
          ", ".join(f"{name} {value * 1000:.2f} ms" for name, value in med.items()))
    print(f"  extra per extra public key: {per_key * 1000:.3f} ms; one decryption of the private key: "
          f"{decryption * 1000:.3f} ms (target: extra per key < half a decryption)")
    if args.check and per_key >= decryption / 2:
        sys.exit(1)


if __name__ == "__main__":
    main()
