"""Scripted loopback origins and the fetch driver for the outbound client's tests.

  Origin(handler, tls=None)   the scripted origin of servers.py, on a free loopback port. For
                              every request head it calls handler(exchange) and sends what it
                              returns (bytes), or sends nothing when it returns None.
                              Returning CLOSE (or bytes starting with it) closes the
                              connection after.
      .port, .url(path), .connections (accepted), .exchanges (every exchange), .close()
      .wait_exchanges(n, timeout), .wait_closed(n, timeout)  until n request heads arrived,
                                until n connections were ended by the peer
  exchange: a servers.Request: .conn (index of the connection), .index (request number on
            it), .head (bytes), .method, .target, .headers [(name, value)], .header(name),
            .sock, .read_body() -> the request body (Content-Length or chunked)
  fetch(method, url, *options, stdin=b"") -> Fetched(.responses, .logs, .returncode)
  FetchProcess(method, url, *options)       interactive: .wait_for(pred), .write(b),
                                            .finish() -> Fetched
  gzip_bytes(data)                          (CLOSE and reply(...) come from servers.py)
  origin                                    fixture: origin(handler, tls=None) -> Origin, closed at teardown
  server_tls(ca, names)                     an ssl.SSLContext serving a certificate of `ca` for `names`
"""

import gzip
import json
import os
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from e2e import servers
from e2e.service import REPO, message

FETCH = Path(os.environ.get("PF_FETCH", REPO / "build" / "tests" / "tools" / "fetch" / "fetch"))


def gzip_bytes(data):
    return gzip.compress(data, mtime=0)


class Origin(servers.Origin):
    """The scripted origin with one-argument handlers: handler(exchange) -> bytes or None.
    After None the connection stays open for the next request head."""

    timeout = 20
    ends_on_none = False

    def answer(self, exchange):
        return self.respond(exchange)

    @property
    def exchanges(self):
        return self.requests

    def wait_exchanges(self, n, timeout=10):
        """Until `n` request heads have arrived."""
        self.wait_requests(n, timeout)


@pytest.fixture
def origin():
    yield from servers.closing(Origin)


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
