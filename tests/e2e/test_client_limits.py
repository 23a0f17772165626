"""What an upstream can make the service hold in memory: every buffer the outbound client
fills from a peer has a bound, and a peer that runs past it fails the exchange instead of
growing the process."""

import re

import pytest

from e2e.service import memory_bytes, sanitizer_build
from e2e.client_origin import fetch, origin  # noqa: F401 (fixture)
from e2e.servers import CLOSE, reply

MiB = 1 << 20


def flood(prefix, unit, limit):
    """An origin handler that answers with `prefix`, then sends `unit` over and over until
    `limit` bytes are out or the other side stops taking them, then hangs up."""

    def handler(ex):
        try:
            ex.sock.sendall(prefix)
            block, sent = unit * max(1, 65536 // len(unit)), 0
            while sent < limit:
                ex.sock.sendall(block)
                sent += len(block)
        except OSError:
            pass
        return CLOSE

    return handler


CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("prefix, unit, outcome", [
    # a chunk-size line whose extension never ends
    (CHUNKED + b"1;", b"a", "ERROR: Stream failed after 0 bytes for GET http://127.0.0.1:{port}/flood: "
                             "malformed chunked encoding"),
    # trailer fields after the last chunk that never end
    (CHUNKED + b"1\r\nx\r\n0\r\n", b"X-T: v\r\n", "ERROR: Stream failed after 1 bytes for GET "
                                                  "http://127.0.0.1:{port}/flood: malformed chunked encoding"),
    # a response head of many small fields, past the 10 MiB limit
    (b"HTTP/1.1 200 OK\r\n", b"a: b\r\n", "ERROR: Direct connection failed for GET http://127.0.0.1:{port}/flood: "
                                          "Get \"http://127.0.0.1:{port}/flood\": "
                                          "server response headers exceeded 10485760 bytes; aborted. "
                                          "Target: 127.0.0.1:{port}"),
    # the reply of an HTTP proxy to CONNECT: many short lines (read a byte at a time, so
    # fewer of them, then the proxy hangs up)
    (b"HTTP/1.1 200 OK\r\n", b"a:b\n", "ERROR: Proxy connection failed for GET https://127.0.0.1:9/flood: "
                                       "Get \"https://127.0.0.1:9/flood\": unexpected EOF"),
], ids=["chunk-line", "trailers", "head-fields", "connect-reply"])
def test_an_endless_upstream_fails_the_exchange_within_bounded_memory(start_service, origin, prefix, unit, outcome):
    """The upstream sends up to 64 MiB (4.5 MiB to a CONNECT) and hangs up; the peak RSS is
    read once the service has given up on it."""
    proxied = outcome.startswith("ERROR: Proxy")
    # A CONNECT reply is read a byte at a time; a sanitized build reads it too slowly for
    # 4.5 MiB within the CONNECT deadline, and checks no memory bound anyway.
    connect_flood = MiB if sanitizer_build() else 4 * MiB + MiB // 2
    upstream = origin(flood(prefix, unit, connect_flood if proxied else 64 * MiB))
    env = {"PROXY_HOST": "127.0.0.1", "PROXY_PORT": str(upstream.port), "PROXY_SCHEME": "http"} if proxied else {}
    service = start_service(env)
    service.wait_for_port()
    target = "Host: 127.0.0.1:9" if proxied else f"Host: 127.0.0.1:{upstream.port}\r\nX-Forwarded-Proto: http"
    before = memory_bytes(service.pid, "VmHWM")
    with service.connect(timeout=60) as s:
        s.sendall(f"GET /flood HTTP/1.1\r\n{target}\r\nConnection: close\r\n\r\n".encode())
        service.wait_for_line(re.compile("^ERROR: "), timeout=120)
        grown = memory_bytes(service.pid, "VmHWM") - before
        # A sanitizer's shadow memory and quarantine grow with every byte touched: the bound
        # is checked on normal builds only.
        assert sanitizer_build() or grown < 48 * MiB, f"the service grew by {grown / MiB:.0f} MiB"
        line = outcome.format(port=upstream.port)
        service.wait_for_line(re.compile("^" + re.escape(line) + "(\\. |$)"), timeout=1)


MALFORMED = "malformed chunked encoding"


@pytest.mark.parametrize("chunked, error", [
    (b"1;" + b"e" * 4094 + b"\r\nx\r\n0\r\n\r\n", None),        # a size line of 4,096 bytes
    (b"1;" + b"e" * 4095 + b"\r\nx\r\n0\r\n\r\n", MALFORMED),   # one more
    (b"0" * 4096 + b"1\r\nx\r\n0\r\n\r\n", MALFORMED),          # leading zeros count too
    (b"1\r\nx\r\n0;" + b"e" * 4094 + b"\r\n\r\n", None),        # the last chunk's line
    (b"1\r\nx\r\n0;" + b"e" * 4095 + b"\r\n\r\n", MALFORMED),
    (b"1\r\nx\r\n0\r\nX-T: " + b"v" * 4089 + b"\r\n\r\n", None),  # trailer section of 4,096 bytes
    (b"1\r\nx\r\n0\r\nX-T: " + b"v" * 4090 + b"\r\n\r\n", MALFORMED),
], ids=["line", "line+1", "zeros", "last", "last+1", "trailers", "trailers+1"])
def test_chunk_lines_and_trailers_have_a_bound(origin, chunked, error):
    o = origin(lambda ex: reply(body=chunked, length=False, headers=[("Transfer-Encoding", "chunked")]))
    r = fetch("GET", o.url()).one
    assert r["status"] == 200
    assert r.get("body_error") == error
    if error is None:
        assert r["body"] == "x"


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_a_switching_protocols_connection_never_serves_again(origin, method):
    o = origin(lambda ex: b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"
               if ex.index == 0 and ex.conn == 0 else reply(body=b"ok"))
    got = fetch(method, o.url(), "--rounds", 2)
    assert [r["status"] for r in got.responses] == [101, 200]
    assert [(e.conn, e.index) for e in o.exchanges] == [(0, 0), (1, 0)]
    o.wait_closed(1)
