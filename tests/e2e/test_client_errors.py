"""Errors of the outbound client's calls: their exact texts, and bad input from upstreams
ending as errors, never as a hang or a crash."""

import pytest

from e2e.certs import TestCA
from e2e.ports import free_port
from e2e.client_origin import fetch, origin, server_tls  # noqa: F401 (fixture)
from e2e.servers import CLOSE, reply


def test_connection_refused():
    port = free_port()
    r = fetch("GET", f"http://127.0.0.1:{port}/x").one
    assert r["error"] == f'Get "http://127.0.0.1:{port}/x": dial tcp 127.0.0.1:{port}: connect: connection refused'


@pytest.mark.parametrize("method, url, error", [
    ("GET", "ftp://example.test/f", 'Get "ftp://example.test/f": unsupported protocol scheme "ftp"'),
    ("HEAD", "ftp://example.test/f", 'Head "ftp://example.test/f": unsupported protocol scheme "ftp"'),
    ("GET", "https:///path", 'Get "https:///path": http: no Host in request URL'),
])
def test_requests_the_client_refuses(method, url, error):
    assert fetch(method, url).one["error"] == error


@pytest.mark.parametrize("answer, error", [
    (b"garbage\r\n\r\n", 'malformed HTTP response "garbage"'),
    (b"SSH-2.0-OpenSSH", 'malformed HTTP response "SSH-2.0-OpenSSH"'),  # no line end, kept open
    (b"HTTP/1.1 2000 OK\r\n\r\n", 'malformed HTTP status code "2000"'),
    (b"HTTP/x.y 200 OK\r\n\r\n", 'malformed HTTP version "HTTP/x.y"'),
    (CLOSE + b"HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"),
    (b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (10 * 1024 * 1024) + b"\r\n\r\n",
     "server response headers exceeded 10485760 bytes; aborted"),
], ids=["garbage", "no-line-end", "status-code", "version", "closed-mid-head", "huge-head"])
def test_a_bad_response_head_fails_the_call(origin, answer, error):
    o = origin(lambda ex: answer)
    assert fetch("GET", o.url("/h")).one["error"] == f'Get "{o.url("/h")}": {error}'


@pytest.mark.parametrize("answer, body, error", [
    (CLOSE + reply(body=b"0123456789")[:-5], "01234", "unexpected EOF"),
    (CLOSE + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "abcd", "unexpected EOF"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nzz\r\n", "abcd",
     "malformed chunked encoding"),
])
def test_a_bad_response_body_fails_the_body(origin, answer, body, error):
    o = origin(lambda ex: answer)
    r = fetch("GET", o.url()).one
    assert (r["status"], r["body"], r["body_error"]) == (200, body, error)


@pytest.mark.parametrize("answer, status", [
    (b"HTTP/1.1 204\r\n\r\n", 204),  # no reason phrase
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + reply(201), 201),
    (b"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", 99),
])
def test_unusual_but_valid_heads(origin, answer, status):
    o = origin(lambda ex: answer)
    assert fetch("GET", o.url()).one["status"] == status


def test_certificate_failure_keeps_its_kind(origin, test_ca, tmp_path):
    other = TestCA(tmp_path / "other", name="Unrelated CA")
    o = origin(lambda ex: reply(), tls=server_tls(other))
    r = fetch("GET", o.url("/s"), "--trust", test_ca.cert_path).one
    assert r["error"].startswith(f'Get "{o.url("/s")}": tls: ')
    assert r["cert"] == "UnknownAuthority"


def test_tls_connections_are_reused(origin, test_ca):
    o = origin(lambda ex: reply(body=b"tls"), tls=server_tls(test_ca))
    got = fetch("GET", o.url(), "--trust", test_ca.cert_path, "--rounds", 3)
    assert [r["body"] for r in got.responses] == ["tls"] * 3
    assert o.connections == 1
