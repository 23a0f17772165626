"""What outside input can do: move the target, forge log lines, reveal passwords, frame a
request ambiguously, or be served after the stop. None of it may."""

import re
import signal
import socket
import threading

import pytest

from e2e.origins import Origin, reply
from e2e.service import http_request, read_until_close


@pytest.fixture
def origin():
    o = Origin(lambda req, conn: reply(200, b"origin body"))
    yield o
    o.close()


def exchange(svc, head):
    """One request on its own connection; returns (status line, body) of the reply."""
    raw = http_request(svc.port, head.encode("latin-1") if isinstance(head, str) else head)
    status, _, rest = raw.partition(b"\r\n")
    return status.decode(), rest.split(b"\r\n\r\n", 1)[1]


@pytest.mark.parametrize("proto,status,reason", [
    ("http://127.0.0.1:{victim}/x#", 500, 'invalid URL scheme "http://127.0.0.1:{victim}/x#"'),
    ("http, https", 500, "first path segment in URL cannot contain colon"),
    ("1http", 500, None),
    ("HTTP", 200, None),
    ("http", 200, None),
])
def test_forwarded_proto_must_be_a_scheme(service, origin, proto, status, reason):
    victim = Origin(lambda req, conn: reply(200, b"victim"))
    try:
        proto = proto.format(victim=victim.port)
        line, body = exchange(service, f"GET /x HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                                       f"X-Forwarded-Proto: {proto}\r\nConnection: close\r\n\r\n")
        assert line.split(" ")[1] == str(status), body
        if status == 500:
            assert body.startswith(b"request build error: parse \""), body
            if reason:
                assert body.decode().rstrip("\n").endswith(": " + reason.format(victim=victim.port))
            assert origin.requests == []
        else:
            assert body == b"origin body"
        assert victim.requests == [] and victim.connections == 0
    finally:
        victim.close()


def test_a_path_cannot_forge_a_log_line(service, origin):
    forged = "/x%0d%0a2026/01/01%2000:00:00%20SUCCESS:%20forged"
    exchange(service, f"GET {forged} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                      "X-Forwarded-Proto: http\r\nConnection: close\r\n\r\n")
    service.wait_for_line(re.compile("^STREAM_COMPLETE: "))
    assert "SUCCESS: forged" not in service.lines
    forwarding = service.wait_for_line(re.compile("^Forwarding request to: "))
    assert "/x\\r\\n2026/01/01 00:00:00 SUCCESS: forged (X-Forwarded-For: )" in forwarding


def test_url_passwords_are_masked_in_the_log_and_replies(service, origin):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    dead_port = closed.getsockname()[1]
    closed.close()  # nothing listens here: the attempt is refused
    for port in (origin.port, dead_port):
        exchange(service, f"GET http://alice:secret@127.0.0.1:{port}/p HTTP/1.1\r\n"
                          f"Host: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n")
    line, body = exchange(service, f"GET http://alice:secret@127.0.0.1:{dead_port}/p HTTP/1.1\r\n"
                                   f"Host: x\r\nConnection: close\r\n\r\n")
    service.wait_for_line(re.compile("^ERROR: Direct connection failed"))
    assert "502" in line and b"alice:xxxxx@" in body and b"secret" not in body
    assert not [l for l in service.lines if "secret" in l]
    assert [l for l in service.lines if "alice:xxxxx@" in l]


def test_proxy_host_user_information_is_redacted(start_service):
    svc = start_service({"PROXY_HOST": "user:s3cr3tpw@127.0.0.1", "PROXY_PORT": "80a",
                         "PROXY_SCHEME": "http"})
    assert svc.wait_exit() == 1
    assert "  PROXY_HOST: user:[REDACTED]@127.0.0.1" in svc.lines
    assert 'parse "http://user:[REDACTED]@127.0.0.1:80a"' in svc.lines[-1]
    assert not [l for l in svc.lines if "s3cr3tpw" in l]


def test_http10_with_transfer_encoding_closes_after_the_reply(service):
    with service.connect() as sock:
        sock.sendall(b"GET /internal/api/proxy-forwarder/v1/health HTTP/1.0\r\n"
                     b"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        sock.settimeout(10)
        data = b""
        while chunk := sock.recv(65536):  # ends only when the service closes
            data += chunk
    assert data.startswith(b"HTTP/1.0 200 OK\r\n") and b"keep-alive" not in data.lower()


def test_no_request_is_served_after_the_stop(start_service, origin):
    """Keep-alive callers pipeline requests without pause; after the stop lines, no request
    has begun."""
    for _ in range(8):
        svc = start_service()
        svc.wait_for_line(re.compile("^Proxy forwarder listening on :"))
        svc.wait_for_port()
        request = (f"GET /p HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                   "X-Forwarded-Proto: http\r\n\r\n").encode() * 4
        stop = threading.Event()

        def caller():
            try:
                with svc.connect() as sock:
                    while not stop.is_set():
                        sock.sendall(request)
                        sock.recv(65536)
            except OSError:
                pass

        callers = [threading.Thread(target=caller, daemon=True) for _ in range(16)]
        for t in callers:
            t.start()
        svc.wait_for_line(re.compile("^STREAM_COMPLETE: "))
        svc.signal(signal.SIGTERM)
        assert svc.wait_exit() == 0
        stop.set()
        for t in callers:
            t.join(10)
        lines = svc.lines
        after = lines[lines.index("Proxy forwarder service stopped") + 1:]
        assert not [l for l in after if l.startswith("Received request: ")], after
