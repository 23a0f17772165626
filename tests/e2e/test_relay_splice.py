"""Large length-framed bodies between plain sockets, which the relay moves inside the kernel
(through a pipe): the bytes arrive intact, the upstream connection serves again, and an
origin or a caller that leaves midway is reported and costs no descriptor."""

import hashlib
import os
import re
import socket
import time

import pytest

from e2e.procfs import fd_count
from e2e.servers import Origin, read_head

SIZE = 5 * 1024 * 1024 + 123  # well above what comes with the head


def body_of(size, seed=0):
    """`size` bytes that differ along the body (a misplaced block shows in the hash)."""
    block = hashlib.sha256(str(seed).encode()).digest() * 2048  # 64 KiB
    out = bytearray()
    i = 0
    while len(out) < size:
        out += bytes((b + i) % 256 for b in block[:256]) + block[256:]
        i += 1
    return bytes(out[:size])


def pipe_count(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:")
        except OSError:
            pass
    return count


def other_fds(pid):
    """Open descriptors other than pipes (sockets, the event loop's own ...)."""
    return fd_count(pid) - pipe_count(pid)


def wait_for(predicate, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)  # polling interval of a bounded wait


def serving(body, content_type=True):
    """An origin that answers every request with `body`, keeping its connections."""
    head = f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n"
    if content_type:
        head += "Content-Type: application/octet-stream\r\n"
    reply = head.encode() + b"\r\n" + body
    return Origin(lambda req, conn: reply)


def request(sock, origin, path="/big"):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                 f"X-Forwarded-Proto: http\r\n\r\n".encode())


def read_reply(sock, timeout=30):
    """(head, body) of one Content-Length reply; the body as far as it came before a close."""
    sock.settimeout(timeout)
    head, rest = read_head(sock)
    length = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n").group(1))
    body = bytearray(rest)
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        body += chunk
    return head, bytes(body)


@pytest.fixture
def origins():
    made = []
    yield lambda origin: made.append(origin) or origin
    for origin in made:
        origin.close()


@pytest.mark.parametrize("content_type", [True, False], ids=["typed", "sniffed"])
def test_a_large_body_arrives_intact_and_its_upstream_connection_serves_again(service, origins, content_type):
    body = body_of(SIZE)
    origin = origins(serving(body, content_type))
    pipes_at_start = pipe_count(service.pid)
    with service.connect(timeout=30) as sock:
        for n in (1, 2):
            request(sock, origin)
            head, got = read_reply(sock)
            assert head.startswith(b"HTTP/1.1 200 OK\r\n")
            assert hashlib.sha256(got).hexdigest() == hashlib.sha256(body).hexdigest()
            url = f"http://127.0.0.1:{origin.port}/big"
            service.wait_for_lines(re.compile(f"^STREAM_COMPLETE: Successfully transferred {SIZE} bytes "
                                              f"for GET {re.escape(url)}$"), n)
    assert b"\r\nContent-Type: " in head  # the origin's, or one guessed from the first bytes
    assert origin.connections == 1  # the second request went on the first one's connection
    assert pipe_count(service.pid) > pipes_at_start  # the body went through a pipe


def test_an_origin_that_closes_midway_is_reported_with_the_bytes_delivered(service, origins):
    sent = 1024 * 1024 + 7
    body = body_of(sent, seed=1)

    def short(req, conn):
        conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     f"Content-Length: {SIZE}\r\n\r\n".encode() + body)
        return None  # the connection closes

    origin = origins(Origin(short))
    with service.connect(timeout=30) as sock:
        request(sock, origin)
        _, got = read_reply(sock)
        assert sock.recv(1) == b""  # the reply was cut and its connection closed
    assert got == body
    url = f"http://127.0.0.1:{origin.port}/big"
    line = service.wait_for_line(re.compile("^ERROR: Stream failed after"))
    assert line == (f"ERROR: Stream failed after {sent} bytes for GET {url}: unexpected EOF. "
                    "This indicates connection was reset during transfer.")


def test_callers_leaving_midway_leave_the_service_healthy_and_no_descriptor_behind(service, origins):
    body = body_of(64 * 1024 * 1024, seed=2)
    origin = origins(serving(body))
    at_start, pipes_at_start = other_fds(service.pid), pipe_count(service.pid)

    def complete():
        with service.connect(timeout=30) as sock:
            request(sock, origin)
            _, got = read_reply(sock)
            assert len(got) == len(body) and got[-4096:] == body[-4096:]

    # One reply in full first: the upstream connection is pooled (one more socket).
    complete()
    wait_for(lambda: other_fds(service.pid) == at_start + 1, "the service still holds the caller's socket")
    failures = 0
    for reset in (True, False, True):
        sock = service.connect(timeout=30)
        request(sock, origin)
        sock.recv(1 << 20)
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
        failures += 1
        service.wait_for_lines(re.compile(r"^ERROR: Stream failed after \d+ bytes for GET .*/big: write tcp "), failures)
    complete()
    # The failed transfers' upstream connections are closed; the last one is pooled.
    wait_for(lambda: other_fds(service.pid) == at_start + 1,
             f"descriptors: {other_fds(service.pid)} besides pipes, {at_start + 1} expected")
    # Spare pipes: one at most for each I/O thread, as the transfers came one at a time.
    assert pipe_count(service.pid) <= pipes_at_start + 2 * (os.cpu_count() or 1)
