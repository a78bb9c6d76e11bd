#!/usr/bin/python3
"""Cost of naming a token key by a PKCS#11 URI: image_signer signing a small
header version 1 image with one P-256 key of a SoftHSM2 token, once named by
module and key index (-m, -ki, -pwd) and once by a pkcs11: URI (token label,
key ID, module-path and pin-source in the URI, the public key with -pubk),
the two runs interleaved on the same token.

Both runs load the same module, log in once and sign once in the token; the
URI run also searches the token list and matches the key's public half
against -pubk. Prints the medians and their difference; for scale, the median
of pkcs11-tool signing the same digest with the same key (the device's own
cost with a module load and a login). Target: the URI run within 10 % of the
-m/-ki run.

Usage: /usr/bin/python3 bench/bench_key_names.py [--bin-dir DIR] [--runs N] [--check]
With --check the exit status is 1 when the target is missed.
"""
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_util import FIELDS, arguments, interleaved, program

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "1234"
LABEL = "bench"


def run(*cmd, env):
    subprocess.run([str(c) for c in cmd], check=True, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def main():
    parser = arguments(21)
    args = parser.parse_args()
    signer = program(args, "image_signer")

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        work = Path(folder)
        (work / "tokens").mkdir()
        conf = work / "softhsm2.conf"
        conf.write_text(f"directories.tokendir = {work / 'tokens'}\nobjectstore.backend = file\nlog.level = ERROR\n")
        env = dict(os.environ, SOFTHSM2_CONF=str(conf))
        run("softhsm2-util", "--init-token", "--free", "--label", LABEL, "--pin", PIN, "--so-pin", "12345678", env=env)
        run("pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN, "--keypairgen", "--key-type", "EC:prime256v1",
            "--id", "01", "--label", "k01", "--usage-sign", "--usage-decrypt", "--usage-wrap", env=env)
        run("pkcs11-tool", "--module", MODULE, "--read-object", "--type", "pubkey", "--id", "01",
            "--output-file", work / "pub.der", env=env)
        run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", work / "pub.der", "-out", work / "pub.pem", env=env)
        pin_file = work / "pin"
        pin_file.write_text(PIN)
        pin_file.chmod(0o600)
        (work / "fw.bin").write_bytes(os.urandom(64 * 1024))
        (work / "fw.dgst").write_bytes(os.urandom(32))
        uri = f"pkcs11:token={LABEL};id=%01?module-path={MODULE}&pin-source=file:{pin_file}"
        runs = {
            "-m/-ki": [signer, "-bin", "fw.bin", "-m", MODULE, "-ki", "0x01", "-pwd", PIN, "-o", "ki.bin", *FIELDS],
            "pkcs11: URI": [signer, "-bin", "fw.bin", "-prvk", uri, "-pubk", "pub.pem", "-o", "uri.bin", *FIELDS],
            "pkcs11-tool": ["pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN, "--sign", "--id", "01",
                            "-m", "ECDSA", "--input-file", "fw.dgst", "--output-file", "sig.bin"],
        }
        times = interleaved(runs, args.runs, work, env)

    med = {name: statistics.median(values) for name, values in times.items()}
    ratio = med["pkcs11: URI"] / med["-m/-ki"]
    print(f"{args.runs} interleaved rounds (medians): " +
          ", ".join(f"{name} {value * 1000:.2f} ms" for name, value in med.items()))
    print(f"  URI / -m,-ki: {ratio:.3f} (target <= 1.10); difference "
          f"{(med['pkcs11: URI'] - med['-m/-ki']) * 1000:.2f} ms")
    if args.check and ratio > 1.10:
        sys.exit(1)


if __name__ == "__main__":
    main()
