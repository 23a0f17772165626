"""The service under test: its binary run as an operator would run it, and the ways the
tests talk to it. Every wait is bounded.

  BINARY                         PF_BINARY (default <repo>/build/proxy-forwarder)
  PASSED_THROUGH                 the variables of this environment the service inherits
                                 (PATH, TZ, sanitizer options)
  PROVIDER_CONF                  PF_OPENSSL_CONF: an OpenSSL configuration that activates a
                                 FIPS provider (scripts/fips-provider writes one), or None
  provider_environment() -> dict {"OPENSSL_CONF": PROVIDER_CONF}, or {} without one
  service_environment(trust_bundle, depot, listen_port=None, env=None) -> dict
                                 a clean environment: PASSED_THROUGH, provider_environment(),
                                 PLATFORM_TRUST_BUNDLE, OFFLINE_DEPOT_CERTIFICATES_PATH,
                                 LISTEN_PORT (unless None), then `env` on top (a value of
                                 None removes the variable)
  Service(env, binary=BINARY)    starts the binary with exactly `env`
      .port, .pid, .proc
      .lines                     messages written so far, date prefix checked and removed
      .wait_for_line(pattern, timeout=10) -> first message (from the start) matching
                                 `pattern` (a compiled regex, or plain text matched whole)
      .wait_for_port(timeout=10) until 127.0.0.1:port accepts and the listening line is read
      .signal(sig), .wait_exit(timeout=10) -> exit status, .kill()
      .wait_for_stderr(timeout=10) -> all of standard error, once the process has closed it
      .connect() -> a socket connected to the service
      .idle_connection() -> a keep-alive connection served one health request, now idle

  message(line)                  strips and checks "YYYY/MM/DD HH:MM:SS "
  http_request(port, raw, timeout=10) -> bytes of one exchange (reads until close)
  read_until_close(sock, timeout=10) -> bytes read until the peer closes
  memory_bytes(pid, field="VmRSS") a /proc/PID/status size in bytes (VmRSS, VmHWM, ...)
  sanitizer_build()              whether BINARY was built with a sanitizer runtime (memory
                                 and descriptor figures of such a build mean little)
"""

import functools
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

from e2e.ports import wait_for_listener
from e2e.procfs import status_bytes

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("PF_BINARY", REPO / "build" / "proxy-forwarder"))
PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
PASSED_THROUGH = ("PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
LISTENING = re.compile(r"^Proxy forwarder listening on ")
PROVIDER_CONF = os.environ.get("PF_OPENSSL_CONF") or None


def provider_environment():
    """What makes a process run on the FIPS provider of PF_OPENSSL_CONF, if one is given."""
    return {"OPENSSL_CONF": PROVIDER_CONF} if PROVIDER_CONF else {}


def service_environment(trust_bundle, depot, listen_port=None, env=None):
    """The service's whole environment: what it inherits from here, its certificate paths and
    its port, then `env` on top (a value of None removes that variable)."""
    full = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
    full.update(provider_environment())
    full["PLATFORM_TRUST_BUNDLE"] = str(trust_bundle)
    full["OFFLINE_DEPOT_CERTIFICATES_PATH"] = str(depot)
    if listen_port is not None:
        full["LISTEN_PORT"] = str(listen_port)
    for k, v in (env or {}).items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = v
    return full


def message(line):
    """The log message of one output line, after checking its date and time prefix."""
    assert PREFIX.match(line), f"line without date prefix: {line!r}"
    return line[20:]


def memory_bytes(pid, field="VmRSS"):
    """A size line of /proc/PID/status (resident set, its high-water mark ...), in bytes."""
    return status_bytes(pid, field)


@functools.cache
def sanitizer_build():
    if not BINARY.exists():
        return False
    data = BINARY.read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def http_request(port, raw, timeout=10):
    """Sends raw bytes, half-closes nothing, and reads until the service closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        return read_until_close(s, timeout)


def read_until_close(sock, timeout=10):
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


class Service:
    def __init__(self, env, binary=None):
        self.port = int(env["LISTEN_PORT"]) if env.get("LISTEN_PORT", "").isdigit() else None
        self.proc = subprocess.Popen(
            [str(binary or BINARY)], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.raw_lines = []
        self.stderr = b""
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.raw_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    @property
    def lines(self):
        with self._cond:
            return [message(l) for l in self.raw_lines]

    def wait_for_line(self, pattern, timeout=10):
        match = pattern.search if hasattr(pattern, "search") else (lambda m: m == pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for l in self.raw_lines:
                    if match(message(l)):
                        return message(l)
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError(f"no line {pattern!r}; output: {self.raw_lines!r}")
                self._cond.wait(left)

    def wait_for_lines(self, pattern, count, timeout=10):
        """Until `count` messages match `pattern` (a compiled expression); returns them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [message(l) for l in self.raw_lines if pattern.search(message(l))]
                left = deadline - time.monotonic()
                if len(found) >= count or self._eof or left <= 0:
                    assert len(found) >= count, f"{len(found)} of {count} lines {pattern!r}; output: {self.raw_lines!r}"
                    return found
                self._cond.wait(left)

    def wait_for_eof(self, timeout=10):
        """Until standard output is closed (the process has ended); returns the messages."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._eof:
                left = deadline - time.monotonic()
                assert left > 0, f"output still open; so far: {self.raw_lines!r}"
                self._cond.wait(left)
        return self.lines

    def wait_for_port(self, timeout=10):
        deadline = time.monotonic() + timeout
        wait_for_listener(self.port, self.proc, timeout, lambda: repr(self.raw_lines))
        # The lines before the listener are in the pipe by now, but the reader thread may not
        # have taken them yet: wait for the last of them so that `lines` holds them all.
        self.wait_for_line(LISTENING, timeout=max(deadline - time.monotonic(), 1))

    def wait_for_stderr(self, timeout=10):
        self._stderr_reader.join(timeout)
        assert not self._stderr_reader.is_alive(), "standard error still open"
        return self.stderr

    def connect(self, timeout=10):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def idle_connection(self, timeout=10):
        """A keep-alive connection that has been served one health request and waits."""
        sock = self.connect(timeout)
        sock.sendall(b"GET /internal/api/proxy-forwarder/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while b"}\n" not in got:
            chunk = sock.recv(4096)
            assert chunk, f"health reply cut short: {got!r}"
            got += chunk
        return sock

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=10):
        status = self.proc.wait(timeout=timeout)
        self.wait_for_eof(timeout)
        return status

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
