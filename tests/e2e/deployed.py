"""Helpers for the checks of the service as it is deployed (the Debian unit in a machine, the
container image under podman), which reach it only through its port.

  wait_until(what, check, timeout) -> check()'s first true result, polled every 0.1 s;
                                 fails the test after `timeout` seconds
  health(port) -> the raw 200 reply of the health endpoint, or None (refused, other status)
  forward_https(port, ca, path) -> asserts that a GET of an https loopback origin (its
                                 certificate issued by `ca`, a TestCA) is forwarded and
                                 answered; returns the target URL
"""

import time

from e2e.servers import Origin, reply, server_tls_context
from e2e.service import http_request

HEALTH = "/internal/api/proxy-forwarder/v1/health"


def wait_until(what, check, timeout):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, f"timed out after {timeout} s waiting for {what}"
        time.sleep(0.1)


def health(port):
    try:
        answer = http_request(port, f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    except OSError:
        return None
    return answer if answer.startswith(b"HTTP/1.1 200 OK\r\n") else None


def forward_https(port, ca, path):
    cert, key = ca.issue(("127.0.0.1",), stem="origin")
    body = b"hello from the origin\n"
    origin = Origin(lambda req, conn: reply(200, body), tls=server_tls_context(cert, key))
    try:
        target = origin.url(path)
        answer = http_request(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                                    "Connection: close\r\n\r\n".encode())
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
        assert answer.endswith(b"\r\n\r\n" + body), answer
        assert [r.target for r in origin.requests] == [path]
    finally:
        origin.close()
    return target
