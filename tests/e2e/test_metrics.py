"""The metrics listener through the real binary: off unless METRICS_PORT is set; when set,
every counter equals the traffic sent, the histograms agree with the counters, and the
exposition passes promtool's checks."""

import http.client
import re
import shutil
import subprocess
import time

import pytest

from e2e.certs import TestCA
from e2e.ports import free_port, wait_for_listener
from e2e.servers import Origin, reply, server_tls_context
from e2e.service import http_request

HEALTH = "/internal/api/proxy-forwarder/v1/health"
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def request(port, method, path, host, timeout=20):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, body, resp.getheader("Content-Type")


def scrape(port):
    status, body, ctype = request(port, "GET", "/metrics", "metrics")
    assert status == 200
    assert ctype.startswith("text/plain; version=0.0.4")
    return body.decode()


def samples(text):
    """{(name, frozenset(labels)): value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        labels = frozenset(LABEL.findall(m.group(3) or ""))
        out[(m.group(1), labels)] = float(m.group(4))
    return out


def value(s, name, **labels):
    return s.get((name, frozenset(labels.items())), 0.0)


def total(s, name, **labels):
    """The sum over every sample of `name` whose labels include `labels`."""
    want = set(labels.items())
    return sum(v for (n, ls), v in s.items() if n == name and want <= ls)


@pytest.fixture
def metrics_service(start_service):
    port = free_port()
    svc = start_service(env={"METRICS_PORT": str(port)})
    svc.wait_for_line(re.compile(r"^Proxy forwarder listening on :"))
    svc.wait_for_port()
    svc.metrics_port = port
    # The two listeners open on their own: wait for the second one as well.
    wait_for_listener(port, svc.proc, describe=lambda: repr(svc.raw_lines))
    return svc


def test_unset_opens_no_second_listener_and_logs_as_before(service):
    assert not any(l.startswith("Metrics listening") for l in service.lines)
    listening = [l for l in service.lines if "listening" in l]
    assert listening == [f"Proxy forwarder listening on :{service.port}"]


def test_counters_follow_the_traffic(metrics_service, tmp_path):
    svc = metrics_service
    def respond(req, conn):
        if req.method == "HEAD":
            return reply(200, b"", headers=(("Content-Length", "5"),), length=False)
        return reply(404, b"nope") if req.target.endswith("/missing") else reply(200, b"hello")

    origin = Origin(respond)
    other = TestCA(tmp_path / "other", name="Other Test CA")
    cert, key = other.issue(("127.0.0.1",), stem="origin")
    untrusted = Origin(lambda req, conn: reply(200, b"ok"), tls=server_tls_context(cert, key))
    closed = free_port()
    host = f"127.0.0.1:{origin.port}"
    try:
        # The traffic, and what each request must add to the requests counter.
        sent = [
            ("GET", f"http://{host}/ok", host, 200, "forward", "GET"),
            ("GET", f"http://{host}/missing", host, 404, "forward", "GET"),
            ("HEAD", f"http://{host}/ok", host, 200, "forward", "HEAD"),
            ("POST", f"http://{host}/ok", host, 405, "forward", "other"),
            ("GET", HEALTH, "x", 200, "health", "GET"),
            ("GET", f"http://127.0.0.1:{closed}/x", f"127.0.0.1:{closed}", 502, "forward", "GET"),
            ("GET", "/x", f"127.0.0.1:{untrusted.port}", 502, "forward", "GET"),
        ]
        for method, path, h, code, _, _ in sent:
            status, _, _ = request(svc.port, method, path, h)
            assert status == code, (method, path, h)
        # A head the server refuses itself: no Host.
        refused = http_request(svc.port, b"GET /x HTTP/1.1\r\n\r\n")
        assert refused.startswith(b"HTTP/1.1 400 ")

        expected = {}
        for _, _, _, code, handler, method in sent + [(None, None, None, 400, "service", "GET")]:
            key = (handler, method, str(code))
            expected[key] = expected.get(key, 0) + 1

        def counted():
            text = scrape(svc.metrics_port)
            s = samples(text)
            got = {}
            for (name, labels), v in s.items():
                if name == "proxy_forwarder_requests_total":
                    d = dict(labels)
                    got[(d["handler"], d["method"], d["code"])] = v
            return text, s, got

        # A request is counted when its handling ends, just after the last byte of its reply
        # went out: the last one may be counted a moment after the client has read it.
        deadline = time.monotonic() + 10
        text, s, got = counted()
        while got != expected and time.monotonic() < deadline:
            time.sleep(0.05)
            text, s, got = counted()
        assert got == expected

        for handler in ("forward", "health", "service"):
            n = sum(c for (h, _, _), c in expected.items() if h == handler)
            name = "proxy_forwarder_request_duration_seconds"
            assert value(s, name + "_count", handler=handler) == n
            buckets = sorted(((float(dict(ls)["le"]), v) for (nm, ls), v in s.items()
                              if nm == name + "_bucket" and dict(ls)["handler"] == handler))
            assert buckets[-1] == (float("inf"), n)
            assert all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:]))

        # Three replies came from the origin; the refused dial and the TLS failures got no
        # connection.
        assert value(s, "proxy_forwarder_upstream_response_seconds_count") == 3
        assert total(s, "proxy_forwarder_upstream_connections_total") == 3
        assert value(s, "proxy_forwarder_upstream_connections_total", outcome="dialed") >= 1
        assert value(s, "proxy_forwarder_upstream_errors_total", kind="dial") == 1
        assert value(s, "proxy_forwarder_upstream_errors_total", kind="tls_verify") == 2
        assert total(s, "proxy_forwarder_upstream_errors_total") == 3
        assert value(s, "proxy_forwarder_retries_total") == 1
        assert value(s, "proxy_forwarder_cert_reloads_total", result="success") == 1
        assert value(s, "proxy_forwarder_cert_reloads_total", result="failure") == 0
        assert value(s, "proxy_forwarder_response_body_bytes_total") == len(b"hello") + len(b"nope")
        assert value(s, "proxy_forwarder_accept_errors_total") == 0
        assert value(s, "proxy_forwarder_requests_in_flight") <= 1  # the scrape itself
        assert value(s, "proxy_forwarder_inbound_connections") >= 1
        info = [dict(ls) for (n, ls), v in s.items() if n == "proxy_forwarder_build_info" and v == 1]
        assert len(info) == 1 and info[0]["version"] and info[0]["openssl_version"] and info[0]["crypto_module"]
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                     "process_max_fds", "process_start_time_seconds"):
            assert value(s, name) > 0, name
        # No request text reaches a label.
        assert "/ok" not in text and "127.0.0.1" not in text and "missing" not in text

        promtool = shutil.which("promtool")
        assert promtool, "promtool is missing (scripts/install-deps installs it)"
        checked = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True,
                                 timeout=60)
        assert checked.returncode == 0 and not checked.stdout.strip() and not checked.stderr.strip(), checked
    finally:
        origin.close()
        untrusted.close()


def test_other_paths_and_methods_are_refused_and_scrapes_are_not_logged(metrics_service):
    svc = metrics_service
    before = len(svc.lines)
    assert request(svc.metrics_port, "GET", "/other", "m")[0] == 404
    assert request(svc.metrics_port, "POST", "/metrics", "m")[0] == 405
    scrape(svc.metrics_port)
    s = samples(scrape(svc.metrics_port))
    # The listener's own requests count nowhere, and nothing of them is logged.
    assert total(s, "proxy_forwarder_requests_total") == 0
    assert len(svc.lines) == before
    assert f"Metrics listening on :{svc.metrics_port}" in svc.lines
