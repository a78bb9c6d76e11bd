#!/usr/bin/python3
"""Cost of signing with a key in a TPM: image_signer with a persistent TPM
key (-prvk handle:0x81000001 --provider tpm2) against openssl's own
`pkeyutl -sign` with the same key on a 32-byte digest, and the key-file run
for scale, on a simulated TPM (swtpm) started here and stopped by its PID.
The runs are interleaved; prints the median time of each and the difference
between image_signer and openssl, which is what the toolkit adds around the
TPM's signature (reading the image, laying out the header, checking the
signature, writing the file). Target: the TPM run takes no longer than the
key-file run and openssl's TPM signature together.

Usage: /usr/bin/python3 bench/bench_tpm.py [--bin-dir DIR] [--runs N] [--kib N] [--check]
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_util import FIELDS, PASSWORD, arguments, interleaved, openssl, program

HANDLE = "0x81000001"


def free_port_pair():
    for _ in range(20):
        with socket.socket() as first, socket.socket() as second:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            try:
                second.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return port
    raise SystemExit("no free loopback port pair")


def start_swtpm(state):
    port = free_port_pair()
    subprocess.run(["swtpm", "socket", "--tpm2", "--server", f"type=tcp,port={port},bindaddr=127.0.0.1",
                    "--ctrl", f"type=tcp,port={port + 1},bindaddr=127.0.0.1",
                    "--flags", "not-need-init,startup-clear", "--tpmstate", f"dir={state}",
                    "--pid", f"file={state}/pid", "--daemon"], check=True)
    return int((state / "pid").read_text()), f"swtpm:host=127.0.0.1,port={port}"


def main():
    parser = arguments(21)
    parser.add_argument("--kib", type=int, default=64)
    args = parser.parse_args()
    signer = program(args, "image_signer")

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        work = Path(folder)
        state = work / "tpm"
        state.mkdir()
        pid, tcti = start_swtpm(state)
        os.environ.update(TPM2OPENSSL_TCTI=tcti, TPM2TOOLS_TCTI=tcti)
        try:
            for step in (["tpm2_createprimary", "-C", "o", "-c", "p.ctx"],
                         ["tpm2_create", "-C", "p.ctx", "-G", "ecc256", "-u", "k.pub", "-r", "k.priv"],
                         ["tpm2_load", "-C", "p.ctx", "-u", "k.pub", "-r", "k.priv", "-c", "k.ctx"],
                         ["tpm2_evictcontrol", "-C", "o", "-c", "k.ctx", HANDLE]):
                subprocess.run(step, cwd=work, check=True, stdout=subprocess.DEVNULL)
                subprocess.run(["tpm2_flushcontext", "-t"], check=True)
            openssl("pkey", "-provider", "tpm2", "-provider", "default", "-in", f"handle:{HANDLE}", "-pubout",
                    "-out", work / "tpm_pub.pem")
            plain, prv, pub = work / "plain.pem", work / "prv.pem", work / "pub.pem"
            openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", plain)
            openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", f"pass:{PASSWORD}", "-in", plain,
                    "-out", prv)
            openssl("pkey", "-in", plain, "-pubout", "-out", pub)
            (work / "fw.bin").write_bytes(os.urandom(args.kib * 1024))
            (work / "digest.bin").write_bytes(os.urandom(32))
            runs = {
                "image_signer TPM key": [signer, "-bin", "fw.bin", "-pubk", "tpm_pub.pem", "-prvk", f"handle:{HANDLE}",
                                         "--provider", "tpm2", "-o", "a.bin", *FIELDS],
                "openssl pkeyutl TPM key": ["openssl", "pkeyutl", "-sign", "-provider", "tpm2", "-provider",
                                            "default", "-inkey", f"handle:{HANDLE}", "-in", "digest.bin",
                                            "-out", "sig.der"],
                "image_signer key file": [signer, "-bin", "fw.bin", "-pubk", pub, "-prvk", prv, "-pwd", PASSWORD,
                                          "-o", "b.bin", *FIELDS],
            }
            times = interleaved(runs, args.runs, work)
        finally:
            os.kill(pid, signal.SIGTERM)

    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:24s} median {median * 1000:8.1f} ms over {args.runs} runs ({args.kib} KiB image)")
    added = medians["image_signer TPM key"] - medians["openssl pkeyutl TPM key"]
    print(f"image_signer adds {added * 1000:.1f} ms to openssl's TPM signature "
          f"(ratio {medians['image_signer TPM key'] / medians['openssl pkeyutl TPM key']:.2f})")
    budget = medians["image_signer key file"] + medians["openssl pkeyutl TPM key"]
    print(f"target: TPM run <= key-file run + openssl's TPM signature = {budget * 1000:.1f} ms")
    if args.check and medians["image_signer TPM key"] > budget:
        sys.exit(1)


if __name__ == "__main__":
    main()
