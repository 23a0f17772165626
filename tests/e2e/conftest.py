"""Shared helpers for the end-to-end tests: the built binary, run as an operator would.

Helpers (all waits bounded; every process started here is killed by pid at teardown):

  start_service(env=None, listen_port=<free port>, trust_bundle=<test CA>)  [fixture]
      Starts PF_BINARY (default <repo>/build/proxy-forwarder) with a clean environment:
      PATH, TZ, sanitizer options if set, PLATFORM_TRUST_BUNDLE (a generated CA file),
      OFFLINE_DEPOT_CERTIFICATES_PATH (a path that does not exist), LISTEN_PORT, then
      `env` on top (a value of None removes the variable). listen_port=None leaves
      LISTEN_PORT unset. Returns a Service.
  service                                                                   [fixture]
      A Service started with the defaults, its listening line read and already
      accepting on svc.port.

  Service:
      .port, .pid, .proc
      .lines                     messages written so far, date prefix checked and removed
      .wait_for_line(pattern, timeout=10) -> first message (from the start) matching
                                 `pattern` (a compiled regex, or plain text matched whole)
      .wait_for_port(timeout=10) until 127.0.0.1:port accepts and the listening line is read
      .signal(sig), .wait_exit(timeout=10) -> exit status, .kill()
      .connect() -> a socket connected to the service

  message(line)                  strips and checks "YYYY/MM/DD HH:MM:SS "
  free_port()                    a loopback port that was free a moment ago (bind to 0)
  http_request(port, raw, timeout=10) -> bytes of one exchange (reads until close)
  memory_bytes(pid, field="VmRSS") a /proc/PID/status size in bytes (VmRSS, VmHWM, ...)
  sanitizer_build()              whether PF_BINARY was built with a sanitizer runtime (memory
                                 and descriptor figures of such a build mean little)
  TestCA(directory)              a self-signed CA: .cert_path, .issue(names) -> (cert, key)
"""

import datetime
import functools
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("PF_BINARY", REPO / "build" / "proxy-forwarder"))
PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
PASSED_THROUGH = ("PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
LISTENING = re.compile(r"^Proxy forwarder listening on ")


def message(line):
    """The log message of one output line, after checking its date and time prefix."""
    assert PREFIX.match(line), f"line without date prefix: {line!r}"
    return line[20:]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_bytes(pid, field="VmRSS"):
    """A size line of /proc/PID/status (resident set, its high-water mark ...), in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} line")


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
    def __init__(self, env):
        self.port = int(env["LISTEN_PORT"]) if env.get("LISTEN_PORT", "").isdigit() else None
        self.proc = subprocess.Popen(
            [str(BINARY)], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.raw_lines = []
        self.stderr = b""
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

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
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                assert self.proc.poll() is None, f"service ended: {self.raw_lines!r}"
                assert time.monotonic() < deadline, f"port {self.port} never accepted"
                time.sleep(0.01)  # polling interval of a bounded wait
        # The lines before the listener are in the pipe by now, but the reader thread may not
        # have taken them yet: wait for the last of them so that `lines` holds them all.
        self.wait_for_line(LISTENING, timeout=max(deadline - time.monotonic(), 1))

    def connect(self, timeout=10):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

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


class TestCA:
    """A self-signed CA (EC P-256) that can issue server certificates for loopback peers."""

    __test__ = False  # not a test class

    def __init__(self, directory, name="Proxy Forwarder Test CA"):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        self.cert = (
            self._builder(subject, subject, self.key.public_key())
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                           critical=True)
            .sign(self.key, hashes.SHA256()))
        self.cert_path = self.dir / "ca.pem"
        self.cert_path.write_bytes(self.cert.public_bytes(serialization.Encoding.PEM))

    @staticmethod
    def _builder(subject, issuer, public_key):
        now = datetime.datetime.now(datetime.timezone.utc)
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                .public_key(public_key).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30)))

    def issue(self, names=("localhost", "127.0.0.1"), stem="server"):
        """A server certificate and key (PEM files) for the given DNS names / IP addresses."""
        import ipaddress
        key = ec.generate_private_key(ec.SECP256R1())
        sans = []
        for n in names:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                sans.append(x509.DNSName(n))
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
        cert = (self._builder(subject, self.cert.subject, key.public_key())
                .add_extension(x509.SubjectAlternativeName(sans), critical=False)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                               critical=False)
                .sign(self.key, hashes.SHA256()))
        cert_path, key_path = self.dir / f"{stem}.pem", self.dir / f"{stem}.key"
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        return cert_path, key_path


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    return TestCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def start_service(tmp_path, test_ca):
    started = []
    default_port = object()

    def start(env=None, listen_port=default_port, trust_bundle=None):
        full = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
        full["PLATFORM_TRUST_BUNDLE"] = str(trust_bundle or test_ca.cert_path)
        full["OFFLINE_DEPOT_CERTIFICATES_PATH"] = str(tmp_path / "no-such-depot.pem")
        if listen_port is default_port:
            listen_port = free_port()
        if listen_port is not None:
            full["LISTEN_PORT"] = str(listen_port)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        svc = Service(full)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.kill()


@pytest.fixture
def service(start_service):
    svc = start_service()
    svc.wait_for_line(re.compile(r"^Proxy forwarder listening on :"))
    svc.wait_for_port()
    return svc
