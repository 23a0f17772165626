"""What large heads cost the service while they are held: requests whose upstream has not
answered yet, and replies whose upstream has sent the head but not the body. Each head is
made of many short fields, the shape that costs the most per byte; the service's resident
memory must grow by no more than a few times the bytes of the heads it holds."""

import re
import threading
import time

import pytest

from e2e.servers import Origin, reply
from e2e.service import memory_bytes, read_until_close, sanitizer_build

FIELD = b"a: b\r\n"  # the parser turns the name into "A"
HELD = 30  # seconds an origin holds its answer at most; the test releases it sooner
# Memory the service may gain besides the heads: thread arenas, buffers of the connections.
ALLOWANCE = 12 << 20
SANITIZED = sanitizer_build()


def wait_until(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)  # polling interval of a bounded wait


def padding(size):
    """Short fields adding up to about `size` bytes."""
    return FIELD * (size // len(FIELD))


def warm_up(service, origin):
    """One small exchange first, so that what a first request sets up once is not counted."""
    raw = (f"GET {origin.url('/warm')} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").encode()
    with service.connect() as s:
        s.sendall(raw)
        assert read_until_close(s).startswith(b"HTTP/1.1 200 OK")


class Held:
    """The origin of a test, the callers' sockets, and the event that lets the origin answer;
    everything released and closed at teardown."""

    def __init__(self):
        self.release = threading.Event()
        self.origin = None
        self.sockets = []

    def start(self, service, respond):
        self.origin = Origin(respond)
        warm_up(service, self.origin)
        return memory_bytes(service.pid)

    def send(self, service, raws):
        for raw in raws:
            s = service.connect()
            self.sockets.append(s)
            s.sendall(raw)

    def close(self):
        self.release.set()
        for s in self.sockets:
            s.close()
        if self.origin:
            self.origin.close()


@pytest.fixture
def held():
    h = Held()
    yield h
    h.close()


def assert_growth_within_bound(service, before, held_bytes):
    if SANITIZED:
        return  # freed memory waits in the sanitizer's quarantine: no bound holds there
    grown = memory_bytes(service.pid) - before
    assert grown <= 4 * held_bytes + ALLOWANCE, f"RSS grew by {grown} bytes holding {held_bytes} bytes of heads"


def test_held_requests_with_large_heads_cost_a_few_times_their_size(service, held):
    count, size = 5, 900 * 1024
    pad = padding(size)

    def respond(req, conn):
        if req.target != "/warm":
            held.release.wait(HELD)
        return reply(200, b"done")

    before = held.start(service, respond)
    origin = held.origin
    held.send(service, [f"GET {origin.url(f'/held/{i}')} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        .encode() + pad + b"\r\n" for i in range(count)])
    wait_until(lambda: len(origin.requests) == count + 1, "every request upstream")
    assert_growth_within_bound(service, before, count * len(pad))

    # Every field went upstream, and the replies still come back once the origin answers.
    for req in origin.requests[1:]:
        assert sum(1 for name, _ in req.headers if name == "A") == len(pad) // len(FIELD)
    held.release.set()
    for s in held.sockets:
        got = read_until_close(s)
        assert got.startswith(b"HTTP/1.1 200 OK") and got.endswith(b"\r\n\r\ndone"), got[:200]


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_held_replies_with_large_heads_cost_a_few_times_their_size(service, held, framing):
    count, size = 3, 1536 * 1024
    pad = padding(size)
    framed = b"Content-Length: 4\r\n" if framing == "length" else b"Transfer-Encoding: chunked\r\n"
    body = b"tail" if framing == "length" else b"4\r\ntail\r\n0\r\n\r\n"

    def respond(req, conn):
        if req.target == "/warm":
            return reply(200, b"warm")
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + framed + pad + b"\r\n")
        held.release.wait(HELD)  # the body only once the test has measured
        conn.sendall(body)
        return None

    before = held.start(service, respond)
    held.send(service, [f"GET {held.origin.url(f'/held/{i}')} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: close\r\n\r\n".encode() for i in range(count)])
    success = re.compile(r"^SUCCESS: Received response status=200 for GET http://127\.0\.0\.1:\d+/held/")
    wait_until(lambda: sum(1 for l in service.lines if success.match(l)) == count, "every reply head")
    assert_growth_within_bound(service, before, count * len(pad))

    # Every field reaches the caller, and so does the body once the origin sends it.
    held.release.set()
    for s in held.sockets:
        head, _, rest = read_until_close(s, timeout=30).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK")
        assert head.count(b"\r\nA: b") == len(pad) // len(FIELD)
        assert rest == b"tail"
