"""What the bench scripts share: the openssl command line, one timed run of a
program, and the fields of a small header version 1 image."""
import subprocess
import time

PASSWORD = "bench-pass"
FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1", "-s"]


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def timed(cmd, cwd):
    """Seconds one run of cmd takes; a failed run ends the bench with its error."""
    start = time.perf_counter()
    proc = subprocess.run([str(c) for c in cmd], cwd=str(cwd), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, cmd))} failed ({proc.returncode}): {proc.stderr.decode()}")
    return elapsed
