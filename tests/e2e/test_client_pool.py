"""The outbound client's connection pool: reuse, the idle cap, idle-time traffic, replay."""

import threading

import pytest

from e2e.client_origin import FetchProcess, fetch, origin, server_tls  # noqa: F401 (fixture)
from e2e.servers import CLOSE, reply


def test_sequential_requests_share_one_connection(origin):
    o = origin(lambda ex: reply(body=b"hello"))
    got = fetch("GET", o.url("/a?b=1"), "--rounds", 3)
    assert [r["body"] for r in got.responses] == ["hello"] * 3
    assert o.connections == 1
    assert [ex.index for ex in o.exchanges] == [0, 1, 2]


def test_at_most_two_idle_connections_are_kept(origin):
    def handler(ex):
        # Answer only once the whole round is in flight, so that no request of a round
        # can take a connection another one of the same round has just released.
        o.wait_exchanges(3 * (o.exchanges.index(ex) // 3 + 1))
        return reply(body=b"x")

    o = origin(handler)
    got = fetch("GET", o.url(), "--concurrency", 3, "--rounds", 2)
    assert len(got.responses) == 6 and all(r["status"] == 200 for r in got.responses)
    # Round one needs three connections; one of them is closed on release, so round two
    # reuses two and opens one more.
    assert o.connections == 4
    o.wait_closed(1)


def test_a_connection_released_during_a_dial_goes_to_the_waiting_request(origin, test_ca):
    both_served = threading.Event()

    def handler(ex):
        if len(o.exchanges) == 2:
            both_served.set()
        return reply(body=b"x")

    o = origin(handler, tls=server_tls(test_ca))
    # The second connection's handshake waits until both requests have been answered (at
    # most 10 s), so the request dialing it can only be served by the first connection.
    o.before_handshake = lambda conn: conn == 1 and both_served.wait(10)
    got = fetch("GET", o.url(), "--trust", test_ca.cert_path, "--concurrency", 2)
    assert [r.get("body") for r in got.responses] == ["x", "x"]
    assert [ex.conn for ex in o.exchanges] == [0, 0]
    assert o.connections == 2


def test_bursts_after_a_pause_reuse_the_connections_they_find(origin, test_ca):
    # Each round sends 64 requests at once after the previous round has ended: round one
    # dials a connection per request, and the later rounds find two idle and 62 busy
    # connections' worth of callers queueing for them. The queue is served by the
    # connections coming back, not by a TLS handshake per caller (which made about 250
    # connections here). Usually the later rounds dial none; the bound leaves room for a
    # machine busy enough to slow the returns.
    o = origin(lambda ex: reply(body=b"x" * 1000), tls=server_tls(test_ca))
    got = fetch("GET", o.url(), "--trust", test_ca.cert_path, "--concurrency", 64, "--rounds", 4)
    assert len(got.responses) == 256 and all(r["status"] == 200 for r in got.responses)
    assert o.connections <= 2 * 64


def test_a_body_closed_before_its_end_closes_the_connection(origin):
    o = origin(lambda ex: reply(body=b"y" * 100000))
    got = fetch("GET", o.url(), "--drop-body", "--rounds", 2)
    assert [r["status"] for r in got.responses] == [200, 200]
    assert o.connections == 2


@pytest.mark.parametrize("idle_bytes, logged", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", True),
    (b"\x00garbage", True),
    (b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n", False),
    (b"", False),  # the peer just closes
])
def test_traffic_on_an_idle_connection_closes_it(origin, idle_bytes, logged):
    def handler(ex):
        ex.sock.sendall(reply(body=b"ok"))
        ex.sock.sendall(idle_bytes)
        ex.sock.shutdown(1)  # half-close, then wait for the client to let go
        return None

    o = origin(handler)
    proc = FetchProcess("GET", o.url(), "--hold")
    proc.wait_for(lambda l: l == '{"done":true}')
    o.wait_closed(1)
    got = proc.finish()
    assert got.one["body"] == "ok"
    lines = [l for l in got.logs if l.startswith("Unsolicited")]
    if logged:
        quoted = idle_bytes.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n").replace("\x00", "\\x00")
        assert lines == [f'Unsolicited response received on idle HTTP channel starting with "{quoted}"; err=<nil>']
    else:
        assert lines == []


def test_bytes_beyond_the_response_are_unsolicited(origin):
    o = origin(lambda ex: reply(body=b"ok") + b"EXTRA")
    got = fetch("GET", o.url(), "--rounds", 2)
    assert [r["body"] for r in got.responses] == ["ok", "ok"]
    assert got.logs == ['Unsolicited response received on idle HTTP channel starting with "EXTRA"; err=<nil>'] * 2
    assert o.connections == 2


def test_a_get_that_fails_on_a_reused_connection_is_replayed(origin):
    def handler(ex):
        if ex.conn == 0 and ex.index == 1:
            return CLOSE  # the second request on the first connection finds it closed
        return reply(body=f"c{ex.conn}".encode())

    o = origin(handler)
    got = fetch("GET", o.url(), "--rounds", 2)
    assert [r["body"] for r in got.responses] == ["c0", "c1"]
    assert o.connections == 2 and len(o.exchanges) == 3


def test_a_failure_on_a_fresh_connection_is_not_replayed(origin):
    o = origin(lambda ex: CLOSE)
    got = fetch("GET", o.url("/p"))
    assert got.one["error"] == f'Get "{o.url("/p")}": EOF'
    assert o.connections == 1 and len(o.exchanges) == 1


def test_a_request_with_a_body_is_not_replayed(origin):
    def handler(ex):
        if ex.index == 1:
            ex.read_body()
            return CLOSE
        return reply(body=b"ok")

    o = origin(handler)
    proc = FetchProcess("GET", o.url("/b"), "--body-stdin", "--rounds", 2)
    proc.write(b"abc")
    got = proc.finish()
    assert got.responses[0]["body"] == "ok"
    assert got.responses[1]["error"] == f'Get "{o.url("/b")}": EOF'
    assert o.connections == 1
