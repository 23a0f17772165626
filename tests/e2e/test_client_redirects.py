"""How the outbound client follows redirects."""

import pytest

from e2e.client_origin import FetchProcess, fetch, origin, server_tls  # noqa: F401 (fixture)
from e2e.servers import reply


def redirect(status, location, body=b""):
    return reply(status, body, [("Location", location)], reason="Moved")


@pytest.mark.parametrize("method, status, next_method", [
    ("GET", 301, "GET"), ("HEAD", 302, "HEAD"), ("POST", 303, "GET"), ("PUT", 302, "GET"),
    ("PUT", 307, "PUT"), ("DELETE", 308, "DELETE"),
])
def test_method_of_the_next_request(origin, method, status, next_method):
    o = origin(lambda ex: redirect(status, "/next") if ex.target == "/start" else reply(body=b"done"))
    r = fetch(method, o.url("/start")).one
    assert r["status"] == 200
    assert [(ex.method, ex.target) for ex in o.exchanges] == [(method, "/start"), (next_method, "/next")]


def test_307_with_a_body_that_cannot_be_sent_again_is_returned(origin):
    def handler(ex):
        ex.read_body()
        return redirect(307, "/next")

    o = origin(handler)
    proc = FetchProcess("POST", o.url("/start"), "--body-stdin")
    proc.write(b"data")
    r = proc.finish().one
    assert r["status"] == 307 and ["Location", "/next"] in r["headers"]
    assert len(o.exchanges) == 1


@pytest.mark.parametrize("redirects, ok", [(9, True), (10, False)])
def test_at_most_ten_requests_per_call(origin, redirects, ok):
    def handler(ex):
        n = int(ex.target.rsplit("/", 1)[1])
        return redirect(302, f"/r/{n + 1}") if n < redirects else reply(body=b"end")

    o = origin(handler)
    r = fetch("GET", o.url("/r/0")).one
    assert len(o.exchanges) == 10
    if ok:
        assert r["body"] == "end"
    else:
        assert r["error"] == 'Get "/r/10": stopped after 10 redirects'


def test_a_location_that_does_not_parse_fails_the_call(origin):
    o = origin(lambda ex: redirect(302, "http://[::1"))
    r = fetch("GET", o.url("/here")).one
    assert r["error"] == (f'Get "{o.url("/here")}": failed to parse Location header "http://[::1": '
                          'parse "http://[::1": missing \']\' in host')


@pytest.mark.parametrize("headers", [[], [("Location", "")]])
def test_a_redirect_without_location_is_returned(origin, headers):
    o = origin(lambda ex: reply(302, b"moved", headers))
    r = fetch("GET", o.url()).one
    assert r["status"] == 302 and r["body"] == "moved"


def test_first_request_headers_travel_and_credentials_stop_at_another_host(origin):
    a = None

    def on_a(ex):
        return {"/x": redirect(302, "/a"), "/a": redirect(302, b.url("/b", host="localhost"))}.get(
            ex.target, reply(body=b"end"))

    b = origin(lambda ex: redirect(301, a.url("/c")))
    a = origin(on_a)
    r = fetch("GET", a.url("/x"), "-H", "Cookie: c=1", "-H", "Authorization: Basic eA==",
              "-H", "X-Custom: kept", "-H", "Proxy-Authorization: p").one
    assert r["body"] == "end"
    seen = {ex.target: ex for ex in a.exchanges + b.exchanges}
    for path in ("/x", "/a"):
        assert seen[path].header("Cookie") == "c=1" and seen[path].header("Authorization") == "Basic eA=="
    for path in ("/b", "/c"):  # from the first other host on, for every later hop
        assert seen[path].header("Cookie") is None and seen[path].header("Authorization") is None
        assert seen[path].header("Proxy-Authorization") is None
        assert seen[path].header("X-Custom") == "kept"


def test_referer_is_the_previous_url_without_user_information(origin):
    o = origin(lambda ex: {"/1": redirect(302, "/2"), "/2": redirect(302, "/3")}.get(ex.target, reply()))
    fetch("GET", f"http://user:pw@127.0.0.1:{o.port}/1")
    assert [ex.header("Referer") for ex in o.exchanges] == [
        None, f"http://127.0.0.1:{o.port}/1", f"http://127.0.0.1:{o.port}/2"]


def test_an_explicit_referer_stays(origin):
    o = origin(lambda ex: redirect(302, "/2") if ex.target == "/1" else reply())
    fetch("GET", o.url("/1"), "-H", "Referer: https://from.example/")
    assert [ex.header("Referer") for ex in o.exchanges] == ["https://from.example/"] * 2


@pytest.mark.parametrize("given, expected", [((), None), (("-H", "Referer: r"), "r")])
def test_no_referer_from_https_to_http(origin, test_ca, given, expected):
    plain = origin(lambda ex: reply())
    secure = origin(lambda ex: redirect(302, plain.url("/t")), tls=server_tls(test_ca))
    r = fetch("GET", secure.url("/s"), "--trust", test_ca.cert_path, *given).one
    assert r["status"] == 200
    assert plain.exchanges[0].header("Referer") == expected


@pytest.mark.parametrize("body_size, connections", [(2048, 1), (5000, 2)])
def test_a_small_redirect_body_is_drained_and_its_connection_reused(origin, body_size, connections):
    o = origin(lambda ex: redirect(302, "/next", b"z" * body_size) if ex.target == "/start" else reply())
    assert fetch("GET", o.url("/start")).one["status"] == 200
    assert o.connections == connections
