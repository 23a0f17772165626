"""The relay as a stream: bytes that arrived reach the caller while the upstream pauses,
and a switched protocol ends the caller's HTTP connection."""

import socket
import threading

import pytest

from e2e.servers import Origin, server_tls_context
from e2e.service import read_until_close

PAUSE_LIMIT = 10  # seconds the origin holds its pause at most


def paused_origin(head, first, rest, tls=None):
    """An origin that sends `head` and `first`, then waits until released to send `rest`."""
    release = threading.Event()

    def respond(req, conn):
        conn.sendall(head + first)
        release.wait(PAUSE_LIMIT)
        conn.sendall(rest)
        return None  # the connection closes after the reply

    origin = Origin(respond, tls=tls)
    origin.release = release
    return origin


def get(svc, origin, path="/stream"):
    sock = svc.connect()
    scheme = "https" if origin.tls else "http"
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                 f"X-Forwarded-Proto: {scheme}\r\n\r\n".encode())
    return sock


def body_bytes_seen(sock, char, count, timeout=5, data=b""):
    """Reads until the reply's body holds `count` bytes of `char`; fails after `timeout`."""
    sock.settimeout(timeout)
    while b"\r\n\r\n" not in data or data.split(b"\r\n\r\n", 1)[1].count(char) < count:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            pytest.fail(f"held back: only {data!r} arrived while the upstream paused")
        assert chunk, f"closed early: {data!r}"
        data += chunk
    return data


FIRST = b"x" * 1000
REST = b"y" * 1000


@pytest.mark.parametrize("head,first,rest", [
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 2000\r\n\r\n",
     FIRST, REST),
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"3e8\r\n" + FIRST + b"\r\n", b"3e8\r\n" + REST + b"\r\n0\r\n\r\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n",
     FIRST, REST),
], ids=["content-length", "chunked", "until-close"])
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_bytes_received_reach_the_caller_while_the_upstream_pauses(service, test_ca, head, first, rest, scheme):
    tls = server_tls_context(*test_ca.issue()) if scheme == "https" else None
    origin = paused_origin(head, first, rest, tls)
    try:
        with get(service, origin) as sock:
            seen = body_bytes_seen(sock, b"x", len(FIRST))
            assert seen.startswith(b"HTTP/1.1 200 OK\r\n")
            origin.release.set()
            body = body_bytes_seen(sock, b"y", len(REST), 10, seen).split(b"\r\n\r\n", 1)[1]
            assert body.count(b"x") == len(FIRST) and body.count(b"y") == len(REST)
    finally:
        origin.release.set()
        origin.close()


def test_a_short_reply_that_arrives_whole_keeps_its_computed_length(service):
    origin = Origin(lambda req, conn: b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    try:
        with get(service, origin) as sock:
            reply = body_bytes_seen(sock, b"o", 1)
            assert b"Content-Length: 5\r\n" in reply and b"Transfer-Encoding" not in reply
    finally:
        origin.close()


def test_a_switched_protocol_ends_the_callers_connection(service):
    switched = (b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                b"Upgrade: websocket\r\n\r\n")
    origin = Origin(lambda req, conn: switched)
    try:
        with get(service, origin, "/ws") as sock:
            reply = body_bytes_seen(sock, b"", 0)
            assert reply.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
            # Bytes of the new protocol that happen to read as a request are never served.
            sock.sendall(f"GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                         "X-Forwarded-Proto: http\r\n\r\n".encode())
            rest = read_until_close(sock, timeout=10)
            assert b"HTTP/1.1" not in rest
        # The upstream connection that switched is not used again.
        with get(service, origin, "/again") as sock:
            assert body_bytes_seen(sock, b"", 0).startswith(b"HTTP/1.1 101")
        assert [r.target for r in origin.requests] == ["/ws", "/again"]
        assert origin.connections == 2
    finally:
        origin.close()
