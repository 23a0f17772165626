"""The service's spine as an operator sees it: settings lines, start-up and stop, the
listener, the route table's own replies and the health endpoint."""

import os
import re
import signal
import socket
import time

import pytest

from e2e.ports import free_port
from e2e.procfs import listening_ports, maps
from e2e.service import http_request, read_until_close, sanitizer_build

HEALTH = "/internal/api/proxy-forwarder/v1/health"
DATE = rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
STOP_LINES = [
    "Shutdown triggered - performing immediate shutdown, disconnecting all active connections...",
    "Proxy forwarder service stopped",
]


def settings(disabled="false", host="", port="", scheme="", creds="false", user=None):
    return [
        "Proxy configuration loaded:",
        f"  DISABLE_PROXY: {disabled}",
        f"  PROXY_HOST: {host}",
        f"  PROXY_PORT: {port}",
        f"  PROXY_SCHEME: {scheme}",
        f"  PROXY_CREDENTIALS_ENABLED: {creds}",
        f"  PROXY_USERNAME: {user}" if user else "  PROXY_USERNAME: (not set)",
        "  PROXY_PASSWORD: [REDACTED]" if user else "  PROXY_PASSWORD: (not set)",
    ]


def no_date(reply):
    return re.sub(DATE, b"Date: D\r\n", reply)


@pytest.mark.parametrize("env,expected", [
    ({}, settings()),
    ({"DISABLE_PROXY": "TRUE", "PROXY_CREDENTIALS_ENABLED": "1"}, settings()),
    ({"DISABLE_PROXY": "1", "PROXY_CREDENTIALS_ENABLED": " true"}, settings()),
    ({"DISABLE_PROXY": "", "PROXY_HOST": ""}, settings()),
    ({"DISABLE_PROXY": "true", "PROXY_CREDENTIALS_ENABLED": "true"}, settings(disabled="true", creds="true")),
    ({"DISABLE_PROXY": "true", "PROXY_HOST": " proxy.local ", "PROXY_PORT": "31a", "PROXY_SCHEME": "HTTPS"},
     settings(disabled="true", host=" proxy.local ", port="31a", scheme="HTTPS")),
    ({"PROXY_USERNAME": "alice"}, settings(user="alice")),
    ({"PROXY_USERNAME": "alice", "PROXY_PASSWORD": "s3cret"}, settings(user="alice")),
    ({"PROXY_PASSWORD": "s3cret"}, settings()),
], ids=["unset", "TRUE-and-1", "1-and-spaced", "empty", "true", "texts-unchanged",
        "user-only", "user-and-password", "password-only"])
@pytest.mark.parametrize("listen_port", [None, ""], ids=["port-unset", "port-empty"])
def test_settings_lines_then_fatal_without_listen_port(start_service, env, expected, listen_port):
    svc = start_service({**env, "LISTEN_PORT": listen_port})
    assert svc.wait_exit() == 1
    lines = svc.lines
    assert lines[:8] == expected
    assert lines[-1] == "LISTEN_PORT environment variable is not set"
    assert not any("s3cret" in l for l in lines)
    assert not any(l.startswith("Proxy forwarder listening") for l in lines)


def test_port_zero_listens_on_a_port_the_system_chooses(start_service):
    svc = start_service(listen_port=0)
    svc.wait_for_line("Proxy forwarder listening on :0")
    deadline = time.monotonic() + 10
    while not listening_ports(svc.pid):
        assert time.monotonic() < deadline, "never listened"
        time.sleep(0.01)  # polling interval of a bounded wait
    (port,) = listening_ports(svc.pid)
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family) as s:
            s.settimeout(10)
            s.connect((address, port))
            s.sendall(f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            assert read_until_close(s).startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("port_text", ["8080 ", "nosuchservice", "127.0.0.1:8080", "70000"])
def test_unusable_port_text_fails_after_the_listening_line(start_service, port_text):
    svc = start_service(listen_port=port_text)
    assert svc.wait_exit() == 1
    lines = svc.lines
    assert lines[-2] == f"Proxy forwarder listening on :{port_text}"
    assert re.fullmatch(r"Server failed: .+", lines[-1])


def test_port_in_use_fails(start_service):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        svc = start_service(listen_port=port)
        assert svc.wait_exit() == 1
    lines = svc.lines
    assert lines[-2] == f"Proxy forwarder listening on :{port}"
    assert re.fullmatch(r"Server failed: .*[Aa]ddress already in use", lines[-1])


def test_the_heap_is_mimalloc(service):
    # Linked ahead of the C library on purpose; a link step that dropped it would leave the
    # service on glibc's heap without a word.
    if sanitizer_build():
        pytest.skip("a sanitizer build keeps the sanitizer's own heap")
    assert "/libmimalloc.so" in maps(service.pid)


@pytest.mark.parametrize("sig,name", [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")])
def test_stop_signal_when_idle(service, sig, name):
    service.signal(sig)
    assert service.wait_exit() == 0
    assert service.lines[-3:] == [f"Received shutdown signal: {name}"] + STOP_LINES
    assert not any(l.startswith("Server failed") for l in service.lines)


def test_stop_drops_connections_in_flight_and_ignores_a_second_signal(service):
    idle = service.idle_connection()
    half = service.connect()
    half.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\nX-Partial: ")
    service.signal(signal.SIGTERM)
    service.signal(signal.SIGTERM)
    assert service.wait_exit() == 0
    assert read_until_close(half) == b""
    assert read_until_close(idle) == b""
    lines = service.lines
    assert lines[-3:] == ["Received shutdown signal: terminated"] + STOP_LINES
    assert sum(l.startswith("Received shutdown signal") for l in lines) == 1


def exchange(svc, request):
    return no_date(http_request(svc.port, request.encode() if isinstance(request, str) else request))


def health_reply_pattern(connection_close=True):
    return re.compile(
        rb"HTTP/1\.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\nContent-Length: (\d+)\r\n"
        + (rb"Connection: close\r\n" if connection_close else b"")
        + rb"\r\n(\{\"status\":\"healthy\",\"uptime\":\"([^\"]+)\",\"timestamp\":(\d+),"
        rb"\"proxy_enabled\":false\}\n)")


@pytest.mark.parametrize("target", [HEALTH, HEALTH + "?verbose=1", "/internal/api/proxy-forwarder/v1/%68ealth"])
def test_health_reply_byte_for_byte(service, target):
    before = int(time.time())
    reply = exchange(service, f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    m = health_reply_pattern().fullmatch(reply)
    assert m, reply
    assert int(m.group(1)) == len(m.group(2))
    assert re.fullmatch(r"(\d+h)?(\d+m)?\d+(\.\d+)?s|\d+(\.\d+)?(ms|µs)|\d+ns", m.group(3).decode())
    assert before <= int(m.group(4)) <= int(time.time())


@pytest.mark.parametrize("method", ["HEAD", "POST", "get", "DELETE"])
def test_health_refuses_other_methods(service, method):
    reply = exchange(service, f"{method} {HEALTH} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    message = b"Method not allowed. Use GET for health check.\n"
    head = (b"HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 46\r\nConnection: close\r\n\r\n")
    assert reply == head + (b"" if method == "HEAD" else message)


@pytest.mark.parametrize("method,target,location,body", [
    ("GET", "//internal/api/proxy-forwarder/v1/health", HEALTH,
     f'<a href="{HEALTH}">Moved Permanently</a>.\n\n'),
    ("GET", "/internal/./api/proxy-forwarder/v1/x/../health?a=1&b=<", HEALTH + "?a=1&b=<",
     f'<a href="{HEALTH}?a=1&amp;b=&lt;">Moved Permanently</a>.\n\n'),
    ("HEAD", "/a//b/", "/a/b/", None),
    ("POST", "/a/./b", "/a/b", ""),
    ("GET", "http://example.com", "/", '<a href="/">Moved Permanently</a>.\n\n'),
    ("GET", "http://example.com?x=1", "/?x=1", '<a href="/?x=1">Moved Permanently</a>.\n\n'),
    ("GET", "/./\\evil.example", "/%5Cevil.example", '<a href="/%5Cevil.example">Moved Permanently</a>.\n\n'),
], ids=["double-slash", "dot-segments-and-query", "head", "post", "absolute-no-path", "absolute-query",
        "backslash-stays-on-this-host"])
def test_unclean_paths_redirect(service, method, target, location, body):
    reply = exchange(service, f"{method} {target} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    html = method in ("GET", "HEAD")
    content = (body or "").encode()
    length = b"" if method == "HEAD" else b"Content-Length: %d\r\n" % len(content)
    expected = (b"HTTP/1.1 301 Moved Permanently\r\n"
                + (b"Content-Type: text/html; charset=utf-8\r\n" if html else b"")
                + b"Location: " + location.encode() + b"\r\nDate: D\r\n" + length
                + b"Connection: close\r\n\r\n" + content)
    assert reply == expected


def test_following_a_redirect_reaches_the_health_reply(service):
    with service.connect() as s:
        s.sendall(f"GET /internal//api/proxy-forwarder/v1/health HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        first = b""
        while not first.endswith(b"</a>.\n\n"):
            chunk = s.recv(4096)
            assert chunk
            first += chunk
        location = re.search(rb"\r\nLocation: (\S+)\r\n", first).group(1).decode()
        s.sendall(f"GET {location} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        assert health_reply_pattern().fullmatch(no_date(read_until_close(s)))


def test_asterisk_targets(service):
    assert exchange(service, "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc") == (
        b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n")
    # Without "Connection: close" from the client: the reply to GET * still closes.
    assert exchange(service, "GET * HTTP/1.1\r\nHost: x\r\n\r\n") == (
        b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n")
    assert exchange(service, "GET * HTTP/1.0\r\n\r\n") == (
        b"HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\n\r\n")


def test_connect_tunnel_request_is_redirected_and_nothing_is_logged(service):
    logged = len(service.lines)
    reply = exchange(service, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nConnection: close\r\n\r\n")
    assert reply == (b"HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nDate: D\r\n"
                     b"Content-Length: 0\r\nConnection: close\r\n\r\n")
    # A later request's reply proves the first was fully handled before we look at the log.
    assert health_reply_pattern().fullmatch(
        exchange(service, f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    assert len(service.lines) == logged


def test_health_path_with_trailing_slash_goes_to_the_catch_all(service):
    closed = free_port()
    reply = exchange(service, f"GET {HEALTH}/ HTTP/1.1\r\nHost: 127.0.0.1:{closed}\r\nConnection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
    assert body.startswith(b"connection failed: ")


def test_oversized_request_head_gets_431(service):
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1024 * 1024 + 4096) + b"\r\n\r\n"
    assert http_request(service.port, head) == (
        b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
    # The service is still there.
    assert health_reply_pattern().fullmatch(
        exchange(service, f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))


def test_missing_host_and_malformed_requests_are_refused(service):
    error_head = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    assert http_request(service.port, f"GET {HEALTH} HTTP/1.1\r\n\r\n".encode()) == (
        b"HTTP/1.1 400 Bad Request" + error_head + b"400 Bad Request: missing required Host header")
    assert http_request(service.port, b"GARBAGE\r\n\r\n") == b"HTTP/1.1 400 Bad Request" + error_head + b"400 Bad Request"
    # HTTP/1.0 needs no Host.
    assert health_reply_pattern(connection_close=False).fullmatch(
        exchange(service, f"GET {HEALTH} HTTP/1.0\r\n\r\n").replace(b"HTTP/1.0", b"HTTP/1.1", 1))


@pytest.mark.skipif(sanitizer_build(), reason="the sanitizer runtimes need free descriptors of their own")
def test_accept_errors_are_logged_and_retried_with_growing_pauses(service):
    import resource
    # Leave room for two more descriptors: the third connection cannot be accepted.
    room = len(os.listdir(f"/proc/{service.pid}/fd")) + 2
    resource.prlimit(service.pid, resource.RLIMIT_NOFILE, (room, room))
    accepted = [service.connect() for _ in range(2)]
    for s in accepted:  # each reply proves its connection was accepted
        s.sendall(f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
    waiting = service.connect()
    prefix = rf"^http: Accept error: accept tcp \S+:{service.port}: Too many open files; retrying in "
    service.wait_for_line(re.compile(prefix + "5ms$"))
    service.wait_for_line(re.compile(prefix + "10ms$"))
    for s in accepted:
        s.close()
    waiting.sendall(f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    assert health_reply_pattern().fullmatch(no_date(read_until_close(waiting)))


def test_thousands_of_idle_connections_are_carried_and_dropped_at_stop(service):
    import resource
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)  # the service inherits it
    idle = [service.connect() for _ in range(min(2000, soft - 100))]
    try:
        idle[-1].sendall(f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert idle[-1].recv(4096).startswith(b"HTTP/1.1 200 OK")  # the last one was accepted
        assert health_reply_pattern().fullmatch(
            exchange(service, f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        service.signal(signal.SIGTERM)
        assert service.wait_exit() == 0
        assert all(read_until_close(s) == b"" for s in idle[:-1])
    finally:
        for s in idle:
            s.close()
