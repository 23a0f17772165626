"""The upstream failing at each stage of an exchange, repeated: every repetition gets the
reply and the log lines its stage calls for, no descriptor stays behind, and the resident
set does not grow with the repetitions."""

import re
import socket

import pytest

from conftest import MiB, fd_count, forward_head, status_of, wait_for_fds, wait_until
from e2e.ports import free_port
from e2e.servers import Origin
from e2e.service import http_request, memory_bytes, sanitizer_build

WARM_UP = 20
REPEATS = 200
RESET = b"\x01\x00\x00\x00\x00\x00\x00\x00"  # SO_LINGER on, zero seconds: close sends RST


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    conn.close()


def reset_after(data):
    def respond(request, conn):
        conn.sendall(data)
        reset(conn)
        return None
    return respond


class ResetOnAccept(Origin):
    """Accepts, then resets the connection before reading a byte."""

    def handle(self, sock, index):
        reset(sock)


BODY = b"a" * 5000
PEERS = r"127\.0\.0\.1:\d+->127\.0\.0\.1:\d+"
READ_RESET = rf"read tcp {PEERS}: read: connection reset by peer"
CASES = {
    # name: (origin factory or None for a closed port, kind, cause of the failure)
    "refused": (None, "call", r"dial tcp 127\.0\.0\.1:\d+: connect: connection refused"),
    "reset-on-accept": (lambda: ResetOnAccept(None), "call",
                        rf"({READ_RESET}|write tcp {PEERS}: write: (broken pipe|connection reset by peer)|EOF"
                        r"|dial tcp 127\.0\.0\.1:\d+: connect: connection reset by peer)"),
    "reset-in-head": (lambda: Origin(reset_after(b"HTTP/1.1 200 OK\r\nContent-Le")), "call",
                      READ_RESET),
    "garbage-head": (lambda: Origin(lambda request, conn: b"garbage\r\n\r\n"), "call",
                     r'malformed HTTP response "garbage"'),
    "reset-in-length-body": (lambda: Origin(reset_after(
        b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: x/y\r\n\r\n" + BODY)), "body",
        READ_RESET),
    "reset-in-chunked-body": (lambda: Origin(reset_after(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: x/y\r\n\r\n1388\r\n" + BODY + b"\r\n")),
        "body", READ_RESET),
    "reset-in-close-delimited-body": (lambda: Origin(reset_after(
        b"HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n" + BODY)), "body", READ_RESET),
}


def expected_lines(kind, url, host, cause):
    """Patterns of the lines one repetition writes, in order."""
    path = url[url.index("/", len("http://")):]
    common = [re.escape(f"Received request: GET {path}"),
              re.escape(f"Forwarding request to: {url} (X-Forwarded-For: )")]
    if kind == "call":
        error = re.escape(f'Get "{url}": ') + cause
        return common + [re.escape(f"Request failed on attempt 1 for GET {url}: ") + error,
                         re.escape(f"ERROR: Direct connection failed for GET {url}: ") + error
                         + re.escape(f". Target: {host}")]
    return common + [re.escape(f"SUCCESS: Received response status=200 for GET {url} (upstream={host})"),
                     re.escape("ERROR: Stream failed after ") + r"\d+" + re.escape(f" bytes for GET {url}: ")
                     + cause + re.escape(". This indicates connection was reset during transfer.")]


def check_reply(kind, raw, url, cause):
    head, _, body = raw.partition(b"\r\n\r\n")
    if kind == "call":
        assert status_of(raw) == 502, raw[:300]
        assert b"Content-Type: text/plain; charset=utf-8\r\n" in head
        assert re.fullmatch(re.escape(f'connection failed: Get "{url}": ') + cause + "\n", body.decode()), body
        return
    assert status_of(raw) == 200, raw[:300]
    # The reply must not look whole: short of its length, or without the last chunk.
    assert len(body) < 100000 and not body.endswith(b"0\r\n\r\n"), head


STALL = pytest.param("stall-beyond-client-timeout", marks=pytest.mark.skip(
    reason="the upstream client has no time limit on waiting for a reply, and no variable sets one: "
           "a stalled upstream is waited for as long as it stalls"))


@pytest.mark.parametrize("case", list(CASES) + [STALL])
def test_each_upstream_failure_stage(start_service, case):
    make_origin, kind, cause = CASES[case]
    origin = make_origin() if make_origin else None
    svc = start_service()
    svc.wait_for_port()
    port = origin.port if origin else free_port()
    host = f"127.0.0.1:{port}"
    try:
        base_fds = fd_count(svc.pid)
        rss = None
        for i in range(WARM_UP + REPEATS):
            if i == WARM_UP:
                wait_for_fds(svc.pid, base_fds)
                rss = memory_bytes(svc.pid)
            path = f"/{case}-{i:03d}"
            raw = http_request(svc.port, forward_head(port, path, close=True))
            check_reply(kind, raw, f"http://{host}{path}", cause)
        wait_for_fds(svc.pid, base_fds)
        grown = memory_bytes(svc.pid) - rss
        assert sanitizer_build() or grown < 8 * MiB, f"RSS grew by {grown / MiB:.1f} MiB over {REPEATS} failures"

        last = "ERROR: "
        wait_until(lambda: sum(l.startswith(last) for l in svc.lines) == WARM_UP + REPEATS, 30,
                   "the last line of every repetition")
        lines = svc.lines
        assert not [l for l in lines if l.startswith(("SSL_ERROR", "PANIC", "http: "))]
        for i in range(WARM_UP + REPEATS):
            path = f"/{case}-{i:03d}"
            url = f"http://{host}{path}"
            mine = [l for l in lines if path in l]
            patterns = expected_lines(kind, url, host, cause)
            assert len(mine) == len(patterns) and all(re.fullmatch(p, l) for p, l in zip(patterns, mine)), mine
    finally:
        if origin:
            origin.close()

