"""What the outbound client puts on the wire and how it reads what comes back: the request
head, compression, and the framing of a request body whose length is not declared."""

import pytest

from e2e.client_origin import FetchProcess, fetch, gzip_bytes, origin  # noqa: F401 (fixture)
from e2e.servers import CLOSE, reply


def test_request_head_order_and_fields(origin):
    o = origin(lambda ex: reply(body=b""))
    fetch("GET", o.url("/p%20q?x=1&y"),
          "-H", "x-zeta: 1", "-H", "Accept: a", "-H", "X-Zeta: 2", "-H", "Host: elsewhere",
          "-H", "Content-Length: 5", "-H", "Transfer-Encoding: chunked", "-H", "Trailer: T",
          "-H", "Connection: keep-alive", "-H", "User-Agent: curl/8", "-H", "TE: trailers")
    assert o.exchanges[0].head.decode() == "\r\n".join([
        "GET /p%20q?x=1&y HTTP/1.1",
        f"Host: 127.0.0.1:{o.port}",
        "User-Agent: curl/8",
        "Accept: a",
        "Connection: keep-alive",
        "Te: trailers",
        "X-Zeta: 1",
        "X-Zeta: 2",
        "Accept-Encoding: gzip",
    ])


@pytest.mark.parametrize("given, sent", [
    ((), "proxy-forwarder/1.0"),
    (("-H", "User-Agent: agent/2"), "agent/2"),
    (("-H", "User-Agent: "), None),
])
def test_user_agent(origin, given, sent):
    o = origin(lambda ex: reply())
    fetch("GET", o.url(), *given)
    assert o.exchanges[0].header("User-Agent") == sent


GZIPPED = gzip_bytes(b"decoded text " * 100)


@pytest.mark.parametrize("method, extra, decoded", [
    ("GET", (), True),
    ("GET", ("-H", "Accept-Encoding: gzip"), False),  # asked for by the caller: untouched
    ("GET", ("-H", "Range: bytes=0-"), False),
    ("HEAD", (), False),
])
def test_gzip_is_negotiated_and_decoded_only_for_the_client_own_request(origin, method, extra, decoded):
    o = origin(lambda ex: reply(body=b"" if ex.method == "HEAD" else GZIPPED, length=ex.method != "HEAD",
                                headers=[("Content-Encoding", "gzip")] + ([("Content-Length", str(len(GZIPPED)))] if ex.method == "HEAD" else [])))
    r = fetch(method, o.url(), *extra).one
    names = [n for n, _ in r["headers"]]
    sent = o.exchanges[0].header("Accept-Encoding")
    if decoded:
        assert sent == "gzip"
        assert r["body"] == "decoded text " * 100
        assert "Content-Encoding" not in names and "Content-Length" not in names and r["length"] == -1
    else:
        assert sent == ("gzip" if extra and "Accept-Encoding" in extra[1] else None)
        assert ["Content-Encoding", "gzip"] in r["headers"]
        assert ["Content-Length", str(len(GZIPPED))] in r["headers"] and r["length"] == len(GZIPPED)
        assert r["body"] == ("" if method == "HEAD" else GZIPPED.decode("latin-1"))


@pytest.mark.parametrize("body, error", [
    (b"not gzip at all", "gzip: incorrect header check"),
    (GZIPPED[:-12], "unexpected EOF"),
])
def test_a_bad_gzip_stream_fails_the_body(origin, body, error):
    o = origin(lambda ex: reply(body=body, headers=[("Content-Encoding", "gzip")]))
    r = fetch("GET", o.url()).one
    assert r["status"] == 200 and r["body_error"] == error


def test_chunked_response_is_decoded_its_framing_fields_removed_and_names_canonical(origin):
    chunked = b"5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
    o = origin(lambda ex: reply(body=chunked, length=False, headers=[
        ("Transfer-Encoding", "chunked"), ("Trailer", "X-Trailer"), ("x-OTHER", "o")]))
    got = fetch("GET", o.url(), "--rounds", 2)
    assert [r["body"] for r in got.responses] == ["hello world"] * 2
    assert got.responses[0]["headers"] == [["X-Other", "o"]]
    assert o.connections == 1


@pytest.mark.parametrize("answer, headers, body", [
    (b"HTTP/1.1 200 OK\nContent-Length: 5\nX-A: 1\n\nhello", [["Content-Length", "5"], ["X-A", "1"]], "hello"),
    (b"HTTP/1.1 200 OK\r\nX-A: 1\nContent-Length: 2\r\nX-B: 2\n\r\nok",
     [["X-A", "1"], ["Content-Length", "2"], ["X-B", "2"]], "ok"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok", [["Content-Length", "2"]], "ok"),
    # The body after the head keeps its bytes, line ends and empty lines included.
    (b"HTTP/1.1 200 OK\nContent-Length: 9\n\na\nb\r\n\n\r\rc", [["Content-Length", "9"]], "a\nb\r\n\n\r\rc"),
    (b"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n4\r\na\n\r\n\r\n0\r\n\r\n", [], "a\n\r\n"),
    (CLOSE + b"HTTP/1.0 200 OK\nX-A: 1\n\nx\n\ny\n", [["X-A", "1"]], "x\n\ny\n"),
], ids=["lf-only", "mixed", "crlf-then-lf-empty-line", "length-body", "chunked-body", "body-to-close"])
def test_a_head_whose_lines_end_in_line_feeds_alone_is_read_as_its_lines(origin, answer, headers, body):
    o = origin(lambda ex: answer)
    r = fetch("GET", o.url("/lf"), "-H", "Accept-Encoding: identity").one
    assert (r["status"], r["headers"], r["body"], r.get("body_error")) == (200, headers, body, None)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nX-A: 1\r2\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 200 OK\nX-A: 1\r2\nContent-Length: 0\n\n",
    b"HTTP/1.1 200 OK\rContent-Length: 0\r\r\n\r\n",
], ids=["cr-in-field", "cr-in-field-of-lf-head", "cr-as-line-end"])
def test_a_carriage_return_alone_stays_malformed(origin, answer):
    o = origin(lambda ex: answer)
    r = fetch("GET", o.url("/cr")).one
    assert r["error"].startswith(f'Get "{o.url("/cr")}": malformed HTTP response')


def test_a_body_that_ends_at_once_is_no_body(origin):
    o = origin(lambda ex: reply(body=ex.read_body()))
    r = fetch("GET", o.url(), "--body-stdin").one  # standard input is empty
    head = o.exchanges[0]
    assert head.header("Transfer-Encoding") is None and head.header("Content-Length") is None
    assert r["body"] == ""


def test_a_body_with_bytes_goes_out_chunked(origin):
    o = origin(lambda ex: reply(body=ex.read_body()))
    r = fetch("GET", o.url(), "--body-stdin", stdin=b"payload").one
    assert o.exchanges[0].header("Transfer-Encoding") == "chunked"
    assert r["body"] == "payload"


def test_a_silent_body_sends_the_head_first_and_the_chunks_as_they_come(origin):
    o = origin(lambda ex: reply(body=ex.read_body()))
    proc = FetchProcess("GET", o.url(), "--body-stdin")
    o.wait_exchanges(1)  # the head arrives while the body has not sent a byte yet
    assert o.exchanges[0].header("Transfer-Encoding") == "chunked"
    proc.write(b"late ")
    proc.write(b"bytes")
    got = proc.finish()
    assert got.one["body"] == "late bytes"
