"""Forwarding through the real binary: target resolution, the relay, error replies and
their log lines."""

import http.client
import re
import socket
import threading
import time

import pytest

from e2e.servers import CLOSE, Origin, reply, server_tls_context
from e2e.service import http_request, read_until_close


def send(svc, method, target, headers=(), version="HTTP/1.1"):
    """One request on a fresh connection; returns (status, header list, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    conn._http_vsn_str = version
    conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    for name, value in headers:
        conn.putheader(name, value)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, resp.getheaders(), body


def after_start(svc):
    """The messages written after the listener came up."""
    lines = svc.lines
    return lines[lines.index(next(l for l in lines if l.startswith("Proxy forwarder listening"))) + 1:]


def wait_lines(svc, last_prefix, timeout=10):
    svc.wait_for_line(re.compile("^" + re.escape(last_prefix)), timeout)
    return after_start(svc)


@pytest.fixture
def tls_origin(test_ca):
    cert, key = test_ca.issue(("localhost", "127.0.0.1"), stem="origin")
    origin = Origin(lambda req, conn: reply(200, b"hello", [("X-Origin", "tls")]),
                    tls=server_tls_context(cert, key))
    yield origin
    origin.close()


@pytest.fixture
def plain_origin():
    routes = {}

    def respond(req, conn):
        handler = routes.get(req.target.split("?")[0])
        return handler(req, conn) if handler else reply(200, b"plain body")

    origin = Origin(respond)
    origin.routes = routes
    yield origin
    origin.close()


def test_origin_form_goes_to_https_by_default(service, tls_origin):
    host = f"127.0.0.1:{tls_origin.port}"
    status, headers, body = send(service, "GET", "/a/b?x=1", [("Host", host)])
    assert (status, body) == (200, b"hello")
    assert ("X-Origin", "tls") in headers
    assert tls_origin.requests[0].target == "/a/b?x=1"
    assert tls_origin.requests[0].header("Host") == host
    lines = wait_lines(service, "STREAM_COMPLETE")
    assert lines == [
        "Received request: GET /a/b?x=1",
        f"Forwarding request to: https://{host}/a/b (X-Forwarded-For: )",
        f"SUCCESS: Received response status=200 for GET https://{host}/a/b?x=1 (upstream={host})",
        f"STREAM_COMPLETE: Successfully transferred 5 bytes for GET https://{host}/a/b?x=1",
    ]


@pytest.mark.parametrize("proto", ["http", "HTTP"])
def test_forwarded_proto_selects_the_scheme_as_sent(service, plain_origin, proto):
    host = f"127.0.0.1:{plain_origin.port}"
    status, _, body = send(service, "GET", "/p", [("Host", host), ("X-Forwarded-Proto", proto),
                                                  ("X-Forwarded-For", "10.1.2.3, 10.0.0.1")])
    assert (status, body) == (200, b"plain body")
    lines = wait_lines(service, "STREAM_COMPLETE")
    assert lines[1] == f"Forwarding request to: {proto}://{host}/p (X-Forwarded-For: 10.1.2.3, 10.0.0.1)"
    # Nothing is added on the way: no Via, Forwarded or extended X-Forwarded-For.
    sent = dict(plain_origin.requests[0].headers)
    assert sent["X-Forwarded-For"] == "10.1.2.3, 10.0.0.1"
    assert "Via" not in sent and "Forwarded" not in sent


def test_absolute_form_ignores_host_and_forwarded_proto(service, plain_origin):
    url = f"http://127.0.0.1:{plain_origin.port}/abs?q=1"
    status, _, body = send(service, "GET", url, [("Host", "elsewhere.invalid"),
                                                 ("X-Forwarded-Proto", "https")])
    assert (status, body) == (200, b"plain body")
    lines = wait_lines(service, "STREAM_COMPLETE")
    assert lines[0] == f"Received request: GET {url}"
    assert lines[1] == f"Forwarding request to: http://127.0.0.1:{plain_origin.port}/abs (X-Forwarded-For: )"


@pytest.mark.parametrize("method", ["get", "POST", "OPTIONS", "DELETE"])
def test_other_methods_are_refused_without_a_log_line(service, method):
    raw = http_request(service.port, f"{method} /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 405 Method Not Allowed\r\n")
    assert b"Content-Type: text/plain; charset=utf-8" in head
    assert b"X-Content-Type-Options: nosniff" in head
    assert b"Allow:" not in head
    assert body == b"Method not allowed. Only GET and HEAD are supported.\n"
    assert after_start(service) == []


def test_head_is_relayed_without_a_body(service, plain_origin):
    plain_origin.routes["/h"] = lambda req, conn: (
        f"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Method: {req.method}\r\n\r\n").encode()
    host = f"127.0.0.1:{plain_origin.port}"
    status, headers, body = send(service, "HEAD", "/h", [("Host", host), ("X-Forwarded-Proto", "http")])
    assert status == 200 and body == b""
    assert ("X-Method", "HEAD") in headers and ("Content-Length", "1234") in headers
    lines = wait_lines(service, "STREAM_COMPLETE")
    assert lines[-1] == f"STREAM_COMPLETE: Successfully transferred 0 bytes for HEAD http://{host}/h"


def test_fields_status_and_body_are_relayed(service, plain_origin):
    plain_origin.routes["/cookies"] = lambda req, conn: reply(
        404, b"missing", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-Thing", "x")],
        reason="Not Here")
    plain_origin.routes["/boom"] = lambda req, conn: reply(500, b"oops", reason="Bad")
    host = f"127.0.0.1:{plain_origin.port}"
    status, headers, body = send(service, "GET", "/cookies", [("Host", host), ("X-Forwarded-Proto", "http")])
    assert (status, body) == (404, b"missing")
    assert [v for n, v in headers if n == "Set-Cookie"] == ["a=1", "b=2"]
    status, _, body = send(service, "GET", "/boom", [("Host", host), ("X-Forwarded-Proto", "http")])
    assert (status, body) == (500, b"oops")
    service.wait_for_line(f"SUCCESS: Received response status=500 for GET http://{host}/boom (upstream={host})")


def test_raw_reason_phrase_is_replaced_by_our_own(service, plain_origin):
    plain_origin.routes["/r"] = lambda req, conn: reply(404, b"", reason="Gone Fishing")
    raw = http_request(service.port, (f"GET /r HTTP/1.1\r\nHost: 127.0.0.1:{plain_origin.port}\r\n"
                                      "X-Forwarded-Proto: http\r\nConnection: close\r\n\r\n").encode())
    assert raw.startswith(b"HTTP/1.1 404 Not Found\r\n")


def test_hop_by_hop_fields_reach_the_upstream(service, plain_origin):
    host = f"127.0.0.1:{plain_origin.port}"
    send(service, "GET", "/hop", [("Host", host), ("X-Forwarded-Proto", "http"),
                                  ("Connection", "keep-alive, Upgrade"), ("Upgrade", "websocket"),
                                  ("TE", "trailers"), ("Proxy-Authorization", "Basic Zm9vOmJhcg==")])
    sent = dict(plain_origin.requests[0].headers)
    assert sent["Connection"] == "keep-alive, Upgrade"
    assert sent["Upgrade"] == "websocket"
    assert sent["Te"] == "trailers"
    assert sent["Proxy-Authorization"] == "Basic Zm9vOmJhcg=="


def test_unparsable_target_is_a_build_error_without_an_attempt(service, plain_origin):
    host = f"127.0.0.1:{plain_origin.port}"
    status, headers, body = send(service, "GET", "/x", [("Host", host), ("X-Forwarded-Proto", "http, https")])
    assert status == 500
    assert body == (f'request build error: parse "http, https://{host}/x": '
                    "first path segment in URL cannot contain colon\n").encode()
    assert plain_origin.requests == []
    time.sleep(0.2)  # nothing may follow; give a stray line the chance to appear
    assert len(after_start(service)) == 2


def test_unsupported_scheme_is_a_connection_failure(service):
    status, _, body = send(service, "GET", "/f", [("Host", "example.invalid"), ("X-Forwarded-Proto", "ftp")])
    assert status == 502
    assert body == b'connection failed: Get "ftp://example.invalid/f": unsupported protocol scheme "ftp"\n'
    lines = wait_lines(service, "ERROR: Direct connection failed")
    assert lines[-2] == ('Request failed on attempt 1 for GET ftp://example.invalid/f: '
                         'Get "ftp://example.invalid/f": unsupported protocol scheme "ftp"')
    assert lines[-1] == ('ERROR: Direct connection failed for GET ftp://example.invalid/f: '
                         'Get "ftp://example.invalid/f": unsupported protocol scheme "ftp". '
                         'Target: example.invalid')


def test_http10_without_host_fails_upstream(service):
    raw = http_request(service.port, b"GET /nohost HTTP/1.0\r\n\r\n")
    assert raw.startswith(b"HTTP/1.0 502 Bad Gateway\r\n") or raw.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    assert raw.endswith(b"\n")
    service.wait_for_line(re.compile(r"^ERROR: Direct connection failed for GET https:///nohost: "))


def test_connection_refused_gives_502_and_the_direct_line(service):
    port = socket.socket()
    port.bind(("127.0.0.1", 0))
    target = f"127.0.0.1:{port.getsockname()[1]}"
    port.close()
    status, _, body = send(service, "GET", "/c", [("Host", target), ("X-Forwarded-Proto", "http")])
    assert status == 502
    assert body.startswith(f'connection failed: Get "http://{target}/c": '.encode())
    line = service.wait_for_line(re.compile("^ERROR: Direct connection failed"))
    assert line.startswith(f'ERROR: Direct connection failed for GET http://{target}/c: Get "http://{target}/c": ')
    assert line.endswith(f". Target: {target}")
    assert not any(l.startswith("SSL_ERROR") for l in service.lines)


def test_low_status_is_a_fault_answered_by_the_guard(service, plain_origin):
    plain_origin.routes["/042"] = lambda req, conn: (
        b"HTTP/1.1 042 Odd\r\nContent-Length: 3\r\nX-Up: 1\r\n\r\nabc")
    host = f"127.0.0.1:{plain_origin.port}"
    raw = http_request(service.port, (f"GET /042 HTTP/1.1\r\nHost: {host}\r\nX-Forwarded-Proto: http\r\n"
                                      "Connection: close\r\n\r\n").encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 500 Internal Server Error\r\n")
    assert b"X-Up: 1\r\n" in head
    assert b"Content-Length: 3" not in head
    assert b"X-Content-Type-Options: nosniff" in head
    assert body.endswith(b"Internal server error\n")
    line = service.wait_for_line(re.compile("^PANIC: "))
    assert line.startswith(f"PANIC: Application panic recovered for GET http://{host}/042: ")


def reset_after(prefix):
    def respond(req, conn):
        conn.sendall(prefix)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.close()
        return None
    return respond


def test_reset_mid_body_never_looks_complete(service, plain_origin):
    host = f"127.0.0.1:{plain_origin.port}"
    plain_origin.routes["/len"] = reset_after(
        b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: x/y\r\n\r\n" + b"a" * 5000)
    plain_origin.routes["/chunked"] = reset_after(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: x/y\r\n\r\n"
        + b"1388\r\n" + b"b" * 5000 + b"\r\n")
    for path in ("/len", "/chunked"):
        raw = http_request(service.port, (f"GET {path} HTTP/1.1\r\nHost: {host}\r\n"
                                          "X-Forwarded-Proto: http\r\n\r\n").encode())
        head, _, body = raw.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n"), path
        if path == "/len":
            assert b"Content-Length: 100000" in head
            assert len(body) < 100000
        else:
            assert b"Transfer-Encoding: chunked" in head
            assert not body.endswith(b"0\r\n\r\n"), "a truncated body must not end with the last chunk"
        line = service.wait_for_line(re.compile(rf"^ERROR: Stream failed after \d+ bytes for GET http://{re.escape(host)}{path}: "))
        assert line.endswith(". This indicates connection was reset during transfer.")


def dechunk(data):
    """The body bytes of the complete chunks in `data`, and whether the last chunk came."""
    body = b""
    while b"\r\n" in data:
        size_line, _, rest = data.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return body, True
        if len(rest) < size + 2:
            break
        body, data = body + rest[:size], rest[size + 2:]
    return body, False


def test_request_body_is_streamed_to_the_upstream_as_it_arrives(service, plain_origin):
    first_part_arrived = threading.Event()

    def echo(req, conn):
        data = req.rest
        while True:  # the forwarder sends the body chunked
            body, ended = dechunk(data)
            if ended:
                break
            if body == b"hello":
                first_part_arrived.set()
            more = conn.recv(65536)
            if not more:
                return None
            data += more
        req.rest = b""
        return reply(200, body)

    plain_origin.routes["/echo"] = echo
    url = f"http://127.0.0.1:{plain_origin.port}/echo"
    with service.connect() as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                  "Connection: close\r\n\r\nhello".encode())
        # The rest of the body is sent only once its first part has reached the origin.
        assert first_part_arrived.wait(10)
        s.sendall(b"world")
        raw = read_until_close(s)
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert body == b"helloworld"
    upstream = plain_origin.requests[-1]
    assert (upstream.header("Content-Length"), upstream.header("Transfer-Encoding")) == (None, "chunked")


def test_large_body_is_streamed(service, plain_origin):
    size = 64 * 1024 * 1024

    def big(req, conn):
        conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n\r\n".encode())
        block = b"z" * 65536
        for _ in range(size // len(block)):
            conn.sendall(block)
        return b""

    plain_origin.routes["/big"] = big
    host = f"127.0.0.1:{plain_origin.port}"
    with service.connect(timeout=30) as s:
        s.sendall(f"GET /big HTTP/1.1\r\nHost: {host}\r\nX-Forwarded-Proto: http\r\n\r\n".encode())
        got = 0
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(65536)
        got = len(head.split(b"\r\n\r\n", 1)[1])
        while got < size:
            chunk = s.recv(1 << 20)
            assert chunk, "connection closed early"
            got += len(chunk)
    assert got == size
    service.wait_for_line(f"STREAM_COMPLETE: Successfully transferred {size} bytes for GET http://{host}/big")


def test_caller_leaving_mid_body_names_both_ends_in_the_stream_failed_line(service, plain_origin):
    def endless(req, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")
        try:
            while True:
                conn.sendall(b"e" * 65536)
        except OSError:
            return None

    plain_origin.routes["/endless"] = endless
    host = f"127.0.0.1:{plain_origin.port}"
    s = service.connect()
    s.sendall(f"GET /endless HTTP/1.1\r\nHost: {host}\r\nX-Forwarded-Proto: http\r\n\r\n".encode())
    assert s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
    client_port = s.getsockname()[1]
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # reset
    s.close()
    line = service.wait_for_line(re.compile(r"^ERROR: Stream failed after \d+ bytes"))
    assert re.fullmatch(
        rf"ERROR: Stream failed after \d+ bytes for GET http://{re.escape(host)}/endless: "
        rf"write tcp 127\.0\.0\.1:{service.port}->127\.0\.0\.1:{client_port}: write: "
        r"(broken pipe|connection reset by peer)\. This indicates connection was reset during transfer\.", line), line


def test_proxy_mode_failure_names_the_proxy_connection(start_service):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    proxy_port = closed.getsockname()[1]
    closed.close()
    svc = start_service({"PROXY_HOST": "127.0.0.1", "PROXY_PORT": str(proxy_port), "PROXY_SCHEME": "http"})
    svc.wait_for_port()
    status, _, body = send(svc, "GET", "/p", [("Host", "example.invalid"), ("X-Forwarded-Proto", "http")])
    assert status == 502
    assert body.startswith(b'connection failed: Get "http://example.invalid/p": proxyconnect tcp: ')
    line = svc.wait_for_line(re.compile("^ERROR: Proxy connection failed"))
    assert line.startswith('ERROR: Proxy connection failed for GET http://example.invalid/p: '
                           'Get "http://example.invalid/p": proxyconnect tcp: ')


@pytest.mark.parametrize("path_query", [
    b"/x?p=100%", b"/x?d=50%off", b"/x?u=%u00e9", b"/x?a=b%2", b"/x?a=%41%zz%",
    b"/x?q=|^{}<>\"`\\", b"/x?q=caf\xc3\xa9&r=\xff", b"/x?@elsewhere.invalid:1/",
])
@pytest.mark.parametrize("form", ["origin", "absolute"])
def test_the_query_reaches_the_origin_byte_for_byte(service, plain_origin, path_query, form):
    host = f"127.0.0.1:{plain_origin.port}".encode()
    target = path_query if form == "origin" else b"http://" + host + path_query
    raw = http_request(service.port, b"GET " + target + b" HTTP/1.1\r\nHost: " + host
                       + b"\r\nX-Forwarded-Proto: http\r\nConnection: close\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n"), raw
    assert raw.endswith(b"\r\n\r\nplain body")
    [sent] = plain_origin.requests
    assert sent.raw.split(b"\r\n", 1)[0] == b"GET " + path_query + b" HTTP/1.1"
    assert sent.header("Host") == host.decode()
    # The log shows the query as received too.
    host, shown = host.decode(), path_query.decode("utf-8", "replace")
    assert wait_lines(service, "STREAM_COMPLETE") == [
        "Received request: GET " + target.decode("utf-8", "replace"),
        f"Forwarding request to: http://{host}/x (X-Forwarded-For: )",
        f"SUCCESS: Received response status=200 for GET http://{host}{shown} (upstream={host})",
        f"STREAM_COMPLETE: Successfully transferred 10 bytes for GET http://{host}{shown}",
    ]


def test_a_password_in_a_location_never_shows(service, plain_origin):
    host = f"127.0.0.1:{plain_origin.port}"

    def endless(req, conn):
        n = int(req.target.rsplit("/", 1)[1])
        return reply(302, b"", [("Location", f"http://user:secret@{host}/r/{n + 1}")], reason="Found")

    plain_origin.routes["/unparsable"] = lambda req, conn: reply(
        302, b"", [("Location", f"http://user:se/cret@{host}:8x/p")], reason="Found")
    for n in range(11):
        plain_origin.routes[f"/r/{n}"] = endless
    cases = [
        ("/r/0", f'Get "http://user:xxxxx@{host}/r/10": stopped after 10 redirects'),
        ("/unparsable", f'Get "http://{host}/unparsable": failed to parse Location header '
                        f'"http://user:xxxxx@{host}:8x/p": parse "http://user:xxxxx@{host}:8x/p": '
                        'invalid port ":8x" after host'),
    ]
    for path, error in cases:
        status, _, body = send(service, "GET", path, [("Host", host), ("X-Forwarded-Proto", "http")])
        assert (status, body) == (502, f"connection failed: {error}\n".encode())
        line = service.wait_for_line(re.compile(f"^ERROR: Direct connection failed for GET http://{host}{path}:"))
        assert line == f"ERROR: Direct connection failed for GET http://{host}{path}: {error}. Target: {host}"
        assert f"Request failed on attempt 1 for GET http://{host}{path}: {error}" in service.lines
    assert not [l for l in service.lines if "secret" in l or "cret" in l]
