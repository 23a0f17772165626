"""A request with a body whose first attempt fails certificate verification: the retry
after the reload must not send what is left of the body. The failed attempt closes the
body, the retry fails reading it, and the caller gets 502."""

import re
import socket

import pytest

from e2e.service import read_until_close
from e2e.test_cert_reload import events, setup  # noqa: F401 (fixture)


def read_chunked(req, conn):
    """The body of a chunked request, read from `conn` after its head."""
    buf, body = req.rest, b""
    while True:
        while b"\r\n" not in buf:
            buf += conn.recv(65536)
        line, buf = buf.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        while len(buf) < size + 2:
            buf += conn.recv(65536)
        body, buf = body + buf[:size], buf[size + 2:]
        if size == 0:
            return body


@pytest.mark.parametrize("late", [False, True], ids=["body-with-head", "body-after-the-failure"])
def test_retry_after_a_certificate_failure_never_sends_part_of_the_body(setup, late):
    bodies = []

    def respond(req, conn):
        bodies.append(read_chunked(req, conn) if (req.header("Transfer-Encoding") or "").lower() == "chunked"
                      else req.rest)
        return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"

    setup.origin.respond = respond
    setup.trust_other()  # the reload makes the origin's certificate verify
    head = (f"GET /x HTTP/1.1\r\nHost: {setup.host}\r\nContent-Length: 5\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", setup.svc.port), timeout=20) as s:
        if late:
            # The first attempt's wait for the body is still pending when it fails.
            s.sendall(head)
            setup.svc.wait_for_line(re.compile("^SSL_ERROR: Reloading certificates"))
            s.sendall(b"hello")
        else:
            s.sendall(head + b"hello")
        reply = read_until_close(s, timeout=20)
    assert reply.startswith(b"HTTP/1.1 502 ")
    assert b"http: invalid Read on closed Body" in reply
    setup.svc.wait_for_line(re.compile("^ERROR: Direct connection failed"))
    assert [l for l in events(setup.svc) if l.startswith("Request failed on attempt 2")] == [
        f'Request failed on attempt 2 for GET https://{setup.host}/x: '
        f'Get "https://{setup.host}/x": http: invalid Read on closed Body']
    assert bodies == []  # the origin never saw a request, whole or partial


def test_retry_without_a_body_is_unaffected(setup):
    setup.trust_other()
    with socket.create_connection(("127.0.0.1", setup.svc.port), timeout=20) as s:
        s.sendall(f"GET /x HTTP/1.1\r\nHost: {setup.host}\r\nTransfer-Encoding: chunked\r\n"
                  f"Connection: close\r\n\r\n0\r\n\r\n".encode())
        reply = read_until_close(s, timeout=20)
    assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"ok")
