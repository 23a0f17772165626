"""What outside input can do: move the target, forge log lines, reveal passwords, frame a
request ambiguously, or be served after the stop. None of it may."""

import re
import signal
import socket
import threading

import pytest

from e2e.servers import Origin, reply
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


def read_chunked_until_end(request, conn):
    """An origin's read of a chunked request body: until its last chunk or the peer's close."""
    data = request.rest
    while b"0\r\n\r\n" not in data:
        try:
            more = conn.recv(65536)
        except OSError:
            return None
        if not more:
            return None
        data += more
    request.rest = b""
    return reply(200, b"body ok")


def send_chunked(service, url, body):
    head = f"GET {url} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
    with service.connect() as s:
        s.sendall(head.encode() + body)
        raw = read_until_close(s)  # the body may never end: the service must close first
    status, _, rest = raw.partition(b"\r\n")
    return status, rest.partition(b"\r\n\r\n")[2]


TRAILER_FIELD = b"X-T: " + b"t" * 4089 + b"\r\n"  # with its line end, the 4096 bytes a trailer may take


@pytest.mark.parametrize("body", [
    b"0" * 5000,                                            # a chunk-size line that never ends
    b"5;" + b"e" * 5000 + b"\r\nhello\r\n0\r\n\r\n",         # a chunk extension too long
    b"5;" + b"e" * 5000,                                    # ... that never ends
    b"5\r\nhello\r\n0\r\n" + TRAILER_FIELD + b"X-U: u\r\n\r\n",  # a trailer section too long
    b"5\r\nhello\r\n0\r\nX-T: " + b"t" * 5000,              # ... that never ends
], ids=["size-line-without-end", "extension-too-long", "extension-without-end", "trailer-too-long",
        "trailer-without-end"])
def test_chunk_lines_and_trailers_of_a_request_body_have_a_bound(service, body):
    origin = Origin(read_chunked_until_end)
    try:
        malformed = send_chunked(service, origin.url("/malformed"), b"5\r\nhello\r\nzz\r\n")
        assert malformed[0] == b"HTTP/1.1 502 Bad Gateway"
        got = send_chunked(service, origin.url("/bounded"), body)
    finally:
        origin.close()
    assert got == (malformed[0], malformed[1].replace(b"/malformed", b"/bounded"))
    # The same log lines as a malformed body's.
    for line in ("^Request failed on attempt 1 for GET ", "^ERROR: "):
        seen = [service.wait_for_line(re.compile(line + ".*" + path)) for path in ("/malformed", "/bounded")]
        assert seen[1] == seen[0].replace("/malformed", "/bounded")
    assert not [l for l in service.lines if "basic_flat_buffer" in l]


@pytest.mark.parametrize("body", [
    b"5;" + b"e" * 4094 + b"\r\nhello\r\n0\r\n\r\n",        # size and extensions: 4096 bytes
    b"5\r\nhello\r\n0\r\n" + TRAILER_FIELD + b"\r\n",
], ids=["longest-chunk-line", "longest-trailer"])
def test_chunk_lines_and_trailers_within_the_bound_pass(service, body):
    origin = Origin(read_chunked_until_end)
    try:
        assert send_chunked(service, origin.url("/upload"), body) == (b"HTTP/1.1 200 OK", b"body ok")
    finally:
        origin.close()
