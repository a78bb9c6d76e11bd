"""What the bench scripts share: their common options, the openssl command
line, one timed run of a program, interleaved rounds of several, and the fields of a small header version 1
image."""
import argparse
import subprocess
import time
from pathlib import Path

PASSWORD = "bench-pass"
FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "1", "-s"]


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def timed(cmd, cwd, env=None):
    """Seconds one run of cmd takes; a failed run ends the bench with its error."""
    start = time.perf_counter()
    proc = subprocess.run([str(c) for c in cmd], cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, cmd))} failed ({proc.returncode}): {proc.stderr.decode()}")
    return elapsed


def interleaved(runs, rounds, cwd, env=None):
    """The seconds of each named command over rounds, the commands taking
    turns in every round (after one warm-up run each), so that drift of the
    machine hits them alike: {name: [seconds, ...]}."""
    times = {name: [] for name in runs}
    for cmd in runs.values():
        timed(cmd, cwd, env)
    for _ in range(rounds):
        for name, cmd in runs.items():
            times[name].append(timed(cmd, cwd, env))
    return times


def arguments(runs):
    """A parser with the options every bench takes: --bin-dir, --runs, --check."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", default=str(Path(__file__).resolve().parents[1] / "build" / "bin"))
    parser.add_argument("--runs", type=int, default=runs)
    parser.add_argument("--check", action="store_true", help="exit status 1 when the target is missed")
    return parser


def program(args, name):
    """The built program name of --bin-dir; the bench ends when it is not built."""
    path = Path(args.bin_dir).resolve() / name
    if not path.exists():
        raise SystemExit(f"{path} is not built")
    return path
