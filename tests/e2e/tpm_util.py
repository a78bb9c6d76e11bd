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
import threading
import time
from pathlib import Path

import pytest

from gate_util import REACH_LIMIT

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


def local_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port_pair():
    """A port P whose P+1 is free too, both bound and released here: swtpm
    takes P for commands and P+1 for its control channel. The ports are
    taken below the kernel's range for outgoing connections: every TPM
    command is a connection of its own, and the thousands of them a test
    run makes (each waiting out TIME_WAIT on a port of that range) would
    otherwise take the neighbour of nearly any port the kernel hands out."""
    low, _ = local_port_range()
    top = low - 2 if low > 2048 else 65533
    for _ in range(PORT_TRIES):
        port = random.randrange(1024, top)
        try:
            for candidate in (port, port + 1):
                with socket.socket() as probe:
                    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    probe.bind(("127.0.0.1", candidate))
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


class CommandGate:
    """A relay between a program and the simulated TPM that holds one TPM
    command until the test opens the gate: the command numbered `nth` (from
    1) whose command code is one of `codes`. The program then waits inside
    that TPM call for as long as the test wants, with its keys loaded. The
    relay listens on a port pair of its own and forwards both of swtpm's
    channels: commands (framed by their header: tag, size, code) and control.
    With no codes it only records the command codes it forwards (`seen`).
    """

    HEADER = 10

    def __init__(self, tpm, codes=(), nth=1):
        self.tpm, self.codes, self.nth = tpm, set(codes), nth
        self.seen = []
        self.reached = threading.Event()
        self.released = threading.Event()
        self.dropped = False
        self.failures = []
        for _ in range(PORT_TRIES):
            self.port = free_port_pair()
            self._listeners = []
            try:
                for offset in (0, 1):
                    listener = socket.socket()
                    self._listeners.append(listener)
                    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    listener.bind(("127.0.0.1", self.port + offset))
                    listener.listen(4)
                break
            except OSError:   # taken by another test meanwhile
                for listener in self._listeners:
                    listener.close()
        else:
            pytest.fail(f"the TPM relay found no free loopback port pair in {PORT_TRIES} tries")
        for offset, relay in ((0, self._relay_commands), (1, self._relay_control)):
            threading.Thread(target=self._accept, args=(self._listeners[offset], self.tpm.port + offset, relay),
                             daemon=True).start()
        tcti = f"swtpm:host=127.0.0.1,port={self.port}"
        self.env = {"TPM2OPENSSL_TCTI": tcti, "TPM2TOOLS_TCTI": tcti}

    def _accept(self, listener, target, relay):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:   # closed: the gate has ended
                return
            try:
                server = socket.create_connection(("127.0.0.1", target))
            except OSError as e:
                # The program's call fails at once instead of waiting for an
                # answer that cannot come, and the test names the reason.
                self.failures.append(f"the relay could not reach swtpm on port {target}: {e}")
                client.close()
                continue
            threading.Thread(target=relay, args=(client, server), daemon=True).start()

    @staticmethod
    def _read(sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _frame(self, sock):
        header = self._read(sock, self.HEADER)
        size = int.from_bytes(header[2:6], "big")
        return header + self._read(sock, size - self.HEADER)

    def _relay_commands(self, client, server):
        try:
            while True:
                command = self._frame(client)
                code = int.from_bytes(command[6:10], "big")
                self.seen.append(code)
                if code in self.codes and sum(1 for c in self.seen if c in self.codes) == self.nth:
                    self.reached.set()
                    self.released.wait()
                    if self.dropped:
                        return
                server.sendall(command)
                client.sendall(self._frame(server))
        except (EOFError, OSError):
            pass
        finally:
            self._end(client, server)

    @staticmethod
    def _end(*socks):
        """shutdown() as well as close(): it also ends a recv() another thread waits in."""
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def _relay_control(self, client, server):
        def pump(src, dst):
            try:
                while chunk := src.recv(65536):
                    dst.sendall(chunk)
            except OSError:
                pass
            finally:
                # Ends the other direction's recv() too. The sockets are
                # closed once both directions have ended: closed before, one
                # could be given to a new connection while the other thread
                # is about to read it.
                for sock in (src, dst):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        back = threading.Thread(target=pump, args=(server, client), daemon=True)
        back.start()
        pump(client, server)
        back.join()
        client.close()
        server.close()

    def wait_reached(self, proc):
        """Returns once the program waits in the held command; fails when it ends first."""
        deadline = time.monotonic() + REACH_LIMIT   # only a run that hangs before the command meets it
        while not self.reached.wait(0.05):
            assert not self.failures, self.failures
            assert proc.poll() is None, f"the run ended before the held TPM command (seen: {self.seen})"
            assert time.monotonic() < deadline, \
                f"the run did not reach the held TPM command within {REACH_LIMIT} s (seen: {self.seen})"

    def open(self):
        self.released.set()

    def drop(self):
        """Ends the held command's connection without passing the command on."""
        self.dropped = True
        self.released.set()

    def close(self):
        self.open()
        for listener in self._listeners:
            # shutdown() first: it ends the accept() of the gate's thread.
            # close() alone would leave the socket listening, held by that
            # accept(), though the port counts as free: a later relay or swtpm
            # that binds it would have its first connection taken here and
            # sent on to a TPM that is gone.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
