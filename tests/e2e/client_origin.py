"""Scripted loopback origins and the fetch driver for the outbound client's tests.

  Origin(handler, tls=None)   a threaded server on a free loopback port. For every request
                              head it calls handler(exchange) and sends what it returns
                              (bytes), or sends nothing when it returns None. Returning
                              CLOSE (or bytes starting with it) closes the connection after.
      .port, .url(path), .connections (accepted), .exchanges (every Exchange), .close()
      .wait_exchanges(n, timeout), .wait_closed(n, timeout)  until n request heads arrived,
                                until n connections were ended by the peer
  Exchange: .conn (index of the connection), .index (request number on it), .head (bytes),
            .method, .target, .headers [(name, value)], .header(name), .sock,
            .read_body() -> the request body (Content-Length or chunked)
  fetch(method, url, *options, stdin=b"") -> Fetched(.responses, .logs, .returncode)
  FetchProcess(method, url, *options)       interactive: .wait_for(pred), .write(b),
                                            .finish() -> Fetched
  gzip_bytes(data), reply(status, body, headers, reason)
  origin                                    fixture: origin(handler, tls=None) -> Origin, closed at teardown
  server_tls(ca, names)                     an ssl.SSLContext serving a certificate of `ca` for `names`
"""

import gzip
import json
import os
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from e2e.service import REPO, message

FETCH = Path(os.environ.get("PF_FETCH", REPO / "build" / "tests" / "tools" / "fetch" / "fetch"))
CLOSE = b"\x00close\x00"


def reply(status=200, body=b"", headers=(), reason="OK", length=True):
    head = f"HTTP/1.1 {status} {reason}\r\n"
    if length:
        head += f"Content-Length: {len(body)}\r\n"
    head += "".join(f"{n}: {v}\r\n" for n, v in headers)
    return head.encode("latin-1") + b"\r\n" + body


def gzip_bytes(data):
    return gzip.compress(data, mtime=0)


class Exchange:
    def __init__(self, origin, conn, index, head, sock, rest):
        self.origin, self.conn, self.index, self.head, self.sock = origin, conn, index, head, sock
        self._rest = rest
        lines = head.decode("latin-1").split("\r\n")
        self.method, self.target, _ = lines[0].split(" ", 2)
        self.headers = [(n, v.strip()) for n, _, v in (l.partition(":") for l in lines[1:] if l)]

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def _read(self, n):
        while len(self._rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("peer closed within the body")
            self._rest += chunk
        data, self._rest = self._rest[:n], self._rest[n:]
        return data

    def _line(self):
        while b"\r\n" not in self._rest:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("peer closed within the body")
            self._rest += chunk
        line, self._rest = self._rest.split(b"\r\n", 1)
        return line

    def read_body(self):
        if self.header("Content-Length"):
            return self._read(int(self.header("Content-Length")))
        if (self.header("Transfer-Encoding") or "").lower() != "chunked":
            return b""
        body = b""
        while True:
            size = int(self._line().split(b";")[0], 16)
            if size == 0:
                while self._line():
                    pass
                return body
            body += self._read(size)
            self._read(2)


class Origin:
    def __init__(self, handler, tls=None):
        self.handler, self.tls = handler, tls
        self.before_handshake = None  # called with a connection's index before its TLS handshake
        self.connections = 0
        self.exchanges = []
        self.peer_closed = 0
        self._cond = threading.Condition()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path="/", host="127.0.0.1"):
        return f"{'https' if self.tls else 'http'}://{host}:{self.port}{path}"

    def _accept(self):
        while True:
            try:
                sock, _ = self._sock.accept()
            except OSError:
                return
            with self._cond:
                index = self.connections
                self.connections += 1
                self._open.append(sock)
            threading.Thread(target=self._serve, args=(sock, index), daemon=True).start()

    def _serve(self, sock, conn):
        try:
            sock.settimeout(20)
            if self.tls:
                if self.before_handshake:
                    self.before_handshake(conn)
                sock = self.tls.wrap_socket(sock, server_side=True)
                with self._cond:
                    self._open.append(sock)
            buf, index = b"", 0
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = sock.recv(65536)
                    if not chunk:
                        with self._cond:
                            self.peer_closed += 1
                            self._cond.notify_all()
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                ex = Exchange(self, conn, index, head, sock, buf)
                with self._cond:
                    self.exchanges.append(ex)
                    self._cond.notify_all()
                out = self.handler(ex)
                buf, index = ex._rest, index + 1
                if out is None:
                    continue
                close = out.startswith(CLOSE)
                sock.sendall(out[len(CLOSE):] if close else out)
                if close:
                    return
        except (OSError, ssl.SSLError, EOFError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def wait_exchanges(self, n, timeout=10):
        """Until `n` request heads have arrived."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.exchanges) < n:
                left = deadline - time.monotonic()
                assert left > 0, f"only {len(self.exchanges)} of {n} requests arrived"
                self._cond.wait(left)

    def wait_closed(self, n, timeout=10):
        """Until the peer has ended `n` connections (it closed or half-closed them)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.peer_closed < n:
                left = deadline - time.monotonic()
                assert left > 0, f"only {self.peer_closed} of {n} connections ended by the client"
                self._cond.wait(left)

    def close(self):
        self._sock.close()
        with self._cond:
            for s in self._open:
                try:
                    s.close()
                except OSError:
                    pass


@pytest.fixture
def origin():
    started = []

    def start(handler, tls=None):
        o = Origin(handler, tls)
        started.append(o)
        return o

    yield start
    for o in started:
        o.close()


def server_tls(ca, names=("127.0.0.1",)):
    cert, key = ca.issue(list(names))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class Fetched:
    def __init__(self, lines, returncode):
        self.returncode = returncode
        self.responses = [json.loads(l) for l in lines if l.startswith("{") and l != '{"done":true}']
        self.logs = [message(l) for l in lines if l and not l.startswith("{")]

    @property
    def one(self):
        assert len(self.responses) == 1, self.responses
        return self.responses[0]


def _command(method, url, options):
    assert FETCH.exists(), f"build the fetch driver first: {FETCH}"
    return [str(FETCH), *map(str, options), method, url]


def fetch(method, url, *options, stdin=b"", timeout=30):
    done = subprocess.run(_command(method, url, options), input=stdin, capture_output=True, timeout=timeout)
    lines = done.stdout.decode("latin-1").splitlines()
    assert done.returncode == 0, (done.returncode, lines, done.stderr)
    return Fetched(lines, done.returncode)


class FetchProcess:
    """The driver with its standard input kept open (for --hold and --body-stdin)."""

    def __init__(self, method, url, *options):
        self.proc = subprocess.Popen(_command(method, url, options), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("latin-1").rstrip("\n"))
                self._cond.notify_all()

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(predicate(l) for l in self.lines):
                left = deadline - time.monotonic()
                assert left > 0, f"no such line; output so far: {self.lines!r}"
                self._cond.wait(left)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def finish(self, timeout=20):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
        with self._cond:
            return Fetched(list(self.lines), self.proc.returncode)
