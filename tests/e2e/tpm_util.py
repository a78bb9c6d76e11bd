"""A simulated TPM for the end-to-end tests: each test that needs one starts
its own swtpm on a free loopback port pair, with its own state folder, and
stops it by its PID. swtpm --daemon returns once its sockets listen, so no
wait is needed; a TPM that still does not answer fails the test with the
reason. A missing tool fails the test with its name: nothing is skipped.

Without a resource manager every transient object stays in the simulated
TPM until it is flushed, so each tpm2-tools step is followed by a flush and
the tests check that the programs left none behind.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

TOOLS = ["swtpm", "tpm2_createprimary", "tpm2_create", "tpm2_load", "tpm2_evictcontrol",
         "tpm2_flushcontext", "tpm2_getcap", "openssl"]
PROVIDER_MODULE = "tpm2.so"
PORT_TRIES = 20


def require_tools():
    for tool in TOOLS:
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    modules = subprocess.run(["openssl", "version", "-m"], stdout=subprocess.PIPE, text=True).stdout
    folder = modules.split('"')[1] if '"' in modules else ""
    if not (Path(folder) / PROVIDER_MODULE).exists():
        pytest.fail(f"the OpenSSL provider tpm2-openssl ({folder}/{PROVIDER_MODULE}) is not installed")


def free_port_pair():
    """A port P whose P+1 is free too, both bound and released here: swtpm
    takes P for commands and P+1 for its control channel. The ports are
    drawn below the kernel's ephemeral range: there the local ends of
    outgoing connections (and their TIME-WAIT remains, by the ten thousand
    on a busy test machine) never sit."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    for _ in range(PORT_TRIES):
        port = random.randrange(max(1024, low - 12000), low - 1)
        try:
            with socket.socket() as first, socket.socket() as second:
                first.bind(("127.0.0.1", port))
                second.bind(("127.0.0.1", port + 1))
        except OSError:
            continue
        return port
    pytest.fail(f"no free loopback port pair in {PORT_TRIES} tries")


class SimTpm:
    """One swtpm process and the environment that points OpenSSL's tpm2
    provider and tpm2-tools at it."""

    def __init__(self, folder):
        require_tools()
        self.state = Path(folder).resolve()
        self.state.mkdir(parents=True, exist_ok=True)
        self.pid = None
        self.port = None
        self.env = {}

    def start(self):
        last = ""
        for _ in range(PORT_TRIES):
            port = free_port_pair()
            pid_file = self.state / "swtpm.pid"
            proc = subprocess.run(
                ["swtpm", "socket", "--tpm2",
                 "--server", f"type=tcp,port={port},bindaddr=127.0.0.1",
                 "--ctrl", f"type=tcp,port={port + 1},bindaddr=127.0.0.1",
                 "--flags", "not-need-init,startup-clear",
                 "--tpmstate", f"dir={self.state}",
                 "--pid", f"file={pid_file}", "--daemon"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            if proc.returncode == 0:
                self.pid = int(pid_file.read_text().strip())
                self.port = port
                break
            last = proc.stdout.decode(errors="replace")  # most likely the port was taken meanwhile
        else:
            pytest.fail(f"swtpm did not start: {last}")
        tcti = f"swtpm:host=127.0.0.1,port={self.port}"
        self.env = {"TPM2OPENSSL_TCTI": tcti, "TPM2TOOLS_TCTI": tcti}
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=10).close()
        except OSError as e:
            self.stop()
            pytest.fail(f"swtpm (pid {self.pid}) does not accept connections on port {self.port}: {e}")
        return self

    def stop(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.pid = None

    def run(self, *args, check=True):
        """A tpm2-tools or openssl command against this TPM."""
        proc = subprocess.run([*map(str, args)], env={**os.environ, **self.env}, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(f"{' '.join(map(str, args))} failed: {proc.stderr.decode(errors='replace')}")
        return proc

    def flush(self):
        self.run("tpm2_flushcontext", "-t")

    def transient_handles(self):
        out = self.run("tpm2_getcap", "handles-transient").stdout.decode()
        return [line.strip("- ").strip() for line in out.splitlines() if line.strip()]

    def persistent_key(self, folder, handle="0x81000001"):
        """A P-256 key made in the TPM with tpm2-tools and made persistent at
        handle; returns the path of its public key PEM, written by openssl."""
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        primary, pub, priv, ctx = (folder / n for n in ("primary.ctx", "key.pub", "key.priv", "key.ctx"))
        self.run("tpm2_createprimary", "-C", "o", "-c", primary)
        self.flush()
        self.run("tpm2_create", "-C", primary, "-G", "ecc256", "-u", pub, "-r", priv)
        self.flush()
        self.run("tpm2_load", "-C", primary, "-u", pub, "-r", priv, "-c", ctx)
        self.flush()
        self.run("tpm2_evictcontrol", "-C", "o", "-c", ctx, handle)
        self.flush()
        pem = folder / f"handle_{handle}.pem"
        self.run("openssl", "pkey", "-provider", "tpm2", "-provider", "default", "-in", f"handle:{handle}",
                 "-pubout", "-out", pem)
        return pem


@pytest.fixture
def tpm(tmp_path):
    sim = SimTpm(tmp_path / "tpm").start()
    yield sim
    try:
        sim.flush()
    finally:
        sim.stop()
