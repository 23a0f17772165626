"""The stop under full load, and a soak of mixed traffic in which memory and descriptors
must stay flat."""

import http.client
import itertools
import signal
import socket
import threading
import time

from conftest import (MiB, SHORT, close_all, connect_many, fd_count, figure, forward_head, health_head, roomy_service,
                      scaled, status_of, wait_for_fds, wait_until)
from e2e.servers import CLOSE, Origin, reply
from e2e.service import http_request, memory_bytes, read_until_close, sanitizer_build

STOP_LINES = [
    "Received shutdown signal: terminated",
    "Shutdown triggered - performing immediate shutdown, disconnecting all active connections...",
    "Proxy forwarder service stopped",
]


class Traffic:
    """Worker threads sending requests of many kinds until stopped; `check(kind, raw)` must
    hold for every reply. Counts the requests done and keeps the failures."""

    def __init__(self, port, kinds, workers):
        self.port, self.kinds = port, kinds
        self.done, self.failures = 0, []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(w,), daemon=True) for w in range(workers)]
        for t in self._threads:
            t.start()

    def _run(self, worker):
        for i in itertools.count(worker):
            if self._stop.is_set():
                return
            kind = self.kinds[i % len(self.kinds)]
            try:
                failure = kind(self.port, i)
            except (OSError, http.client.HTTPException) as e:  # after a stop, say
                failure = f"{kind.__name__}: {e!r}"
            with self._lock:
                self.done += 1
                if failure:
                    self.failures.append(failure)

    def stop(self, timeout=30):
        self._stop.set()
        for t in self._threads:
            t.join(timeout)
            assert not t.is_alive(), "a traffic worker did not finish"


def expect(raw, status, what):
    return None if status_of(raw) == status else f"{what}: {raw[:200]!r}"


def fetch(port, path, host, method="GET", conn=None):
    """One forwarded request (http.client undoes the framing); returns (status, body)."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, headers={"Host": host, "X-Forwarded-Proto": "http"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        if own:
            conn.close()


def mixed_kinds(origin_port, refused_port):
    origin, gone = f"127.0.0.1:{origin_port}", f"127.0.0.1:{refused_port}"

    def forwarded(path, status, body, method="GET"):
        def kind(port, i):
            got = fetch(port, f"{path}/{i}", origin, method)
            return None if got == (status, body) else f"{method} {path}: {got[0]} {got[1][:100]!r}"
        kind.__name__ = path.strip("/")
        return kind

    def health(port, i):
        return expect(http_request(port, health_head(close=True)), 200, "health")

    def big_keep_alive(port, i):
        # Three requests on one keep-alive connection.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            for n in range(3):
                got = fetch(port, f"/big/{i}/{n}", origin, conn=conn)
                if got != (200, BIG):
                    return f"big: {got[0]} {len(got[1])}"
        finally:
            conn.close()
        return None

    def unreachable(port, i):
        status, body = fetch(port, f"/gone/{i}", gone)
        return None if status == 502 and body.startswith(b"connection failed: ") else f"refused: {status} {body!r}"

    def refused_method(port, i):
        return expect(http_request(port, b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                      405, "POST")

    def abandoned_head(port, i):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ")
        return None

    def gone_mid_reply(port, i):
        # The caller leaves as soon as the reply starts: the relay's writes then fail.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(forward_head(origin_port, f"/big/{i}"))
            with s.makefile("rb") as f:
                return expect(f.readline(), 200, "gone mid-reply")

    return [health, forwarded("/small", 200, SMALL), forwarded("/chunked", 200, CHUNKED),
            forwarded("/close", 200, CLOSE_DELIMITED), big_keep_alive, forwarded("/missing", 404, b"no such thing"),
            forwarded("/small", 200, b"", "HEAD"), refused_method, unreachable, abandoned_head, gone_mid_reply]


SMALL, CHUNKED, CLOSE_DELIMITED, BIG = b"s" * 100, b"k" * 4410, b"c" * 3000, b"b" * (64 * 1024)


def mixed_origin():
    chunked_body = b"".join(b"%x\r\n%s\r\n" % (n, b"k" * n) for n in (10, 400, 4000)) + b"0\r\n\r\n"

    def respond(request, conn):
        path = request.target
        if path.startswith("/small/"):
            return reply(200, SMALL, [("Content-Type", "text/plain")])
        if path.startswith("/chunked/"):
            return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: x/y\r\n\r\n" + chunked_body
        if path.startswith("/close/"):
            return CLOSE + b"HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n" + CLOSE_DELIMITED
        if path.startswith("/big/"):
            return reply(200, BIG, [("Content-Type", "application/octet-stream")])
        return reply(404, b"no such thing")

    return Origin(respond)


def test_sigterm_under_full_load_stops_promptly(start_service):
    n = scaled(5_000, 500)
    in_flight = scaled(100, 20)
    svc = roomy_service(start_service, n + 2048)
    release = threading.Event()
    stalled = Origin(lambda request, conn: reply(200, b"late") if release.wait(60) else None)
    origin = mixed_origin()
    held, waiting, partial = [], [], []
    traffic = None
    try:
        held, _ = connect_many(svc.port, n, health_head())
        waiting, _ = connect_many(svc.port, in_flight, forward_head(stalled.port, "/stalled"), reply=False)
        wait_until(lambda: len(stalled.requests) == in_flight, 30, "the stalled requests to reach the origin")
        partial, _ = connect_many(svc.port, scaled(500, 100), b"GET / HTTP/1.1\r\nHost: x\r\nX-Partial: ", reply=False)
        traffic = Traffic(svc.port, mixed_kinds(origin.port, origin.port)[:5], workers=4)
        wait_until(lambda: traffic.done >= 50, 30, "traffic to be flowing")

        started = time.monotonic()
        svc.signal(signal.SIGTERM)
        assert svc.wait_exit(timeout=15) == 0
        took = time.monotonic() - started
        lines = svc.lines
        # Handlers still running may write between the stop lines, never the stop lines twice.
        assert [l for l in lines if l in STOP_LINES] == STOP_LINES
        assert not [l for l in lines if l.startswith(("Server failed", "PANIC"))]
        # The callers of the stalled requests saw their connections end without a reply.
        for s in waiting:
            s.setblocking(True)
            s.settimeout(10)
            assert read_until_close(s, timeout=10) == b""
        traffic.stop()
        figure(f"SIGTERM with {n} keep-alive connections, {in_flight} requests in flight, "
               f"{len(partial)} partial heads and 4 request loops: exit 0 after {took:.2f} s")
    finally:
        release.set()
        if traffic:
            traffic.stop()
        close_all(held + waiting + partial)
        stalled.close()
        origin.close()


def test_soak_of_mixed_traffic_keeps_memory_and_descriptors_flat(start_service):
    duration = scaled(120, 20)
    svc = roomy_service(start_service, 4096)
    origin = mixed_origin()
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))  # bound, never listening: connections to it are refused
    base_fds = fd_count(svc.pid)
    samples = []  # (seconds since start, RSS, descriptors)
    traffic = Traffic(svc.port, mixed_kinds(origin.port, refused.getsockname()[1]), workers=4)
    try:
        started = time.monotonic()
        while (elapsed := time.monotonic() - started) < duration:
            samples.append((elapsed, memory_bytes(svc.pid), fd_count(svc.pid)))
            time.sleep(0.25)  # sampling interval
        traffic.stop()
        assert not traffic.failures, traffic.failures[:10]
        after = wait_for_fds(svc.pid, base_fds + 2)  # the upstream pool may keep two idle connections
    finally:
        traffic.stop()
        origin.close()
        refused.close()
    assert svc.proc.poll() is None
    assert not [l for l in svc.lines if l.startswith(("PANIC", "http: "))]

    # Warm-up is the first fifth; the rest is split in halves.
    steady = [s for s in samples if s[0] >= duration / 5]
    first, second = steady[: len(steady) // 2], steady[len(steady) // 2:]
    rss1, rss2 = max(s[1] for s in first), max(s[1] for s in second)
    fds1, fds2 = max(s[2] for s in first), max(s[2] for s in second)
    figure(f"soak {duration} s ({'short' if SHORT else 'full'}): {traffic.done} requests "
           f"({traffic.done / duration:.0f}/s, 11 kinds); RSS peak {rss1 / MiB:.1f} MiB in the first half, "
           f"{rss2 / MiB:.1f} MiB in the second; descriptors peak {fds1} / {fds2}, {after} after (base {base_fds})")
    assert sanitizer_build() or rss2 <= rss1 + max(8 * MiB, rss1 // 4), "RSS kept growing"
    assert fds2 <= fds1 + 32, "descriptors kept growing"
