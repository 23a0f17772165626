"""Forwarding through real upstream proxies on loopback: tinyproxy with and without Basic
authentication, the same behind stunnel as an https proxy, microsocks with and without a
user, and a small recording proxy for exact checks of what the service says to a proxy.
Also the start-up lines of the proxy decision and its fatal parse failures."""

import base64
import http.client
import json
import os
import signal
import subprocess
import time
import urllib.parse

import pytest

from e2e.certs import TestCA
from e2e.ports import free_port, wait_for_listener
from e2e.servers import Origin, RecordingProxy, closing, reply, server_tls_context

HEALTH = "/internal/api/proxy-forwarder/v1/health"
ENABLED = "Proxy authentication enabled (credentials provided)"
NO_USER = "Proxy credentials enabled but username not provided - proceeding without authentication"
DISABLED = "Proxy credentials disabled - proceeding without authentication"


# ---- peers ----



class Daemons:
    """Proxy programs started for one test, each stopped by its pid afterwards."""

    def __init__(self, directory):
        self.dir = directory
        self.procs = []

    def start(self, argv, port):
        err = open(self.dir / f"{os.path.basename(argv[0])}-{port}.err", "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        err.close()
        self.procs.append(proc)
        wait_for_listener(port, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)

    def stop_all(self):
        for proc in self.procs:
            self.stop(proc)


@pytest.fixture
def daemons(tmp_path):
    d = Daemons(tmp_path)
    yield d
    d.stop_all()


def start_tinyproxy(daemons, user=None, password=None):
    """tinyproxy on a free port; returns (port, path of its log)."""
    port = free_port()
    log = daemons.dir / f"tinyproxy-{port}.log"
    conf = daemons.dir / f"tinyproxy-{port}.conf"
    lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 60", f'LogFile "{log}"',
             "LogLevel Info", f'PidFile "{daemons.dir}/tinyproxy-{port}.pid"', "MaxClients 50",
             "Allow 127.0.0.1"]
    if user is not None:
        lines.append(f"BasicAuth {user} {password}")
    conf.write_text("\n".join(lines) + "\n")
    daemons.start(["tinyproxy", "-d", "-c", str(conf)], port)
    return port, log


def start_stunnel(daemons, backend_port, cert, key):
    """TLS on a free port in front of `backend_port`: an https proxy."""
    port = free_port()
    conf = daemons.dir / f"stunnel-{port}.conf"
    conf.write_text(f"foreground = yes\npid =\noutput = {daemons.dir}/stunnel-{port}.log\n"
                    f"[proxy]\naccept = 127.0.0.1:{port}\nconnect = 127.0.0.1:{backend_port}\n"
                    f"cert = {cert}\nkey = {key}\n")
    daemons.start(["stunnel4", str(conf)], port)
    return port


def start_microsocks(daemons, user=None, password=None):
    port = free_port()
    argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if user is not None:
        argv += ["-u", user, "-P", password]
    return port, daemons.start(argv, port)


@pytest.fixture
def recording_proxy():
    yield from closing(RecordingProxy)


@pytest.fixture
def tls_origin(test_ca):
    cert, key = test_ca.issue(("127.0.0.1",), stem="origin")
    origin = Origin(lambda req, conn: reply(200, b"secure hello"), tls=server_tls_context(cert, key))
    yield origin
    origin.close()


@pytest.fixture
def plain_origin():
    origin = Origin(lambda req, conn: reply(200, b"plain hello"))
    yield origin
    origin.close()


# ---- talking to the service ----

def proxy_env(scheme, port, user=None, password=None, enabled=None):
    env = {"PROXY_HOST": "127.0.0.1", "PROXY_PORT": str(port), "PROXY_SCHEME": scheme,
           "PROXY_USERNAME": user, "PROXY_PASSWORD": password}
    if enabled is None:
        enabled = user is not None
    if enabled:
        env["PROXY_CREDENTIALS_ENABLED"] = "true"
    return env


def get(svc, host, scheme=None, path="/", headers=(), timeout=10):
    """GET through the service; returns (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=timeout)
    conn.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    if scheme:
        conn.putheader("X-Forwarded-Proto", scheme)
    for name, value in headers:
        conn.putheader(name, value)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, body


def decision_lines(svc):
    """The credentials line and the proxy line of createHTTPClient."""
    lines = svc.lines
    i = next(i for i, l in enumerate(lines) if l in (ENABLED, NO_USER, DISABLED))
    return lines[i:i + 2]


def userinfo(user):
    return urllib.parse.quote(user, safe="-_.~$&+,;=")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# ---- every proxy kind ----

PROXY_KINDS = {
    # name: (scheme, front, credentials)
    "tinyproxy": ("http", "tinyproxy", None),
    "tinyproxy with BasicAuth": ("http", "tinyproxy", ("proxyuser", "pw-s3cr3t")),
    "any other scheme is http": ("proxy", "tinyproxy", None),
    "https proxy": ("https", "stunnel", None),
    "https proxy, upper-case scheme, BasicAuth": ("HTTPS", "stunnel", ("proxyuser", "pw-s3cr3t")),
    "microsocks": ("socks5", "microsocks", None),
    "microsocks with a user": ("socks5h", "microsocks", ("sockuser", "pw-s3cr3t")),
}


@pytest.mark.parametrize("kind", PROXY_KINDS)
def test_targets_travel_through_each_proxy_kind(kind, daemons, start_service, test_ca,
                                                plain_origin, tls_origin):
    scheme, front, creds = PROXY_KINDS[kind]
    user, password = creds or (None, None)
    if front == "microsocks":
        port, proc = start_microsocks(daemons, user, password)
    else:
        port, log = start_tinyproxy(daemons, user, password)
        if front == "stunnel":
            cert, key = test_ca.issue(("127.0.0.1",), stem="https-proxy")
            port = start_stunnel(daemons, port, cert, key)
    env = proxy_env(scheme, port, user, password)
    # The usual proxy variables are never read: these would send everything elsewhere.
    dead = f"http://127.0.0.1:{free_port()}"
    env.update({"HTTP_PROXY": dead, "HTTPS_PROXY": dead, "http_proxy": dead, "https_proxy": dead,
                "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "*"})
    svc = start_service(env)
    svc.wait_for_port()

    shown = f"{userinfo(user)}:xxxxx@" if user else ""
    assert decision_lines(svc) == [ENABLED if user else DISABLED,
                                   f"Using HTTP proxy: {scheme.lower()}://{shown}127.0.0.1:{port}"]

    for target_scheme, origin, body in (("http", plain_origin, b"plain hello"),
                                        (None, tls_origin, b"secure hello")):
        for _ in range(2):  # the second request may reuse the pooled connection
            status, got = get(svc, f"127.0.0.1:{origin.port}", target_scheme, "/via?x=1")
            assert (status, got) == (200, body)
        assert [r.target for r in origin.requests] == ["/via?x=1"] * 2
        assert all(r.header("Proxy-Authorization") is None for r in origin.requests)

    status, health = get(svc, "127.0.0.1", path=HEALTH)
    assert status == 200 and json.loads(health)["proxy_enabled"] is True

    if front == "microsocks":
        # Nothing reaches a target once the SOCKS proxy is gone.
        Daemons.stop(proc)
        status, got = get(svc, f"127.0.0.1:{plain_origin.port}", "http")
        assert status == 502 and b"connection refused" in got, got
    else:
        requests = log.read_text()
        assert f"GET http://127.0.0.1:{plain_origin.port}/via?x=1 HTTP/1.1" in requests
        assert f"CONNECT 127.0.0.1:{tls_origin.port} HTTP/1.1" in requests
    if password:
        assert not any(password in l for l in svc.lines)


# ---- what the service sends a proxy ----

CREDENTIAL_CASES = [
    # (user, password, credentials enabled, credentials line)
    ("user", "pw-s3cr3t", True, ENABLED),
    ("user", "", True, ENABLED),
    ("a:b@c%d", "p@ss:w%rd", True, ENABLED),
    ("j\u00fcrgen", "p\u00e4ssw\u00f6rd", True, ENABLED),
    (None, "pw-s3cr3t", True, NO_USER),
    ("user", "pw-s3cr3t", False, DISABLED),
]


@pytest.mark.parametrize("user,password,enabled,line", CREDENTIAL_CASES)
def test_connect_head_and_proxy_authorization(user, password, enabled, line, start_service,
                                              recording_proxy, plain_origin, tls_origin):
    proxy = recording_proxy()
    svc = start_service(proxy_env("http", proxy.port, user, password, enabled))
    svc.wait_for_port()
    attached = line == ENABLED
    shown = f"{userinfo(user)}:xxxxx@" if attached else ""
    assert decision_lines(svc) == [line, f"Using HTTP proxy: http://{shown}127.0.0.1:{proxy.port}"]

    assert get(svc, f"127.0.0.1:{tls_origin.port}", path="/t") == (200, b"secure hello")
    assert get(svc, f"127.0.0.1:{plain_origin.port}", "http", "/p?q=1",
               [("X-Test", "1")]) == (200, b"recorded")

    # The caller sent no User-Agent, so both requests carry the client's own.
    plain = proxy.requests()[1]
    user_agent = plain.header("User-Agent")
    assert user_agent
    target = f"127.0.0.1:{tls_origin.port}"
    head = proxy.heads[0].decode("utf-8").split("\r\n")
    assert head == [f"CONNECT {target} HTTP/1.1", f"Host: {target}", f"User-Agent: {user_agent}"] + (
        [f"Proxy-Authorization: {basic(user, password)}"] if attached else [])
    assert tls_origin.requests[0].header("Proxy-Authorization") is None

    assert (plain.method, plain.target) == ("GET", f"http://127.0.0.1:{plain_origin.port}/p?q=1")
    names = [n.lower() for n, _ in plain.headers]
    if attached:
        assert plain.header("Proxy-Authorization") == basic(user, password)
        assert names.index("proxy-authorization") > names.index("x-test")
    else:
        assert "proxy-authorization" not in names
    if password:
        assert not any(password in l for l in svc.lines)


# ---- failures ----

def test_proxy_demanding_credentials_fails_with_its_reason(daemons, start_service, tls_origin,
                                                          plain_origin):
    port, _ = start_tinyproxy(daemons, "proxyuser", "pw-s3cr3t")
    svc = start_service(proxy_env("http", port))
    svc.wait_for_port()
    url = f"https://127.0.0.1:{tls_origin.port}/"
    status, body = get(svc, f"127.0.0.1:{tls_origin.port}")
    assert (status, body.decode()) == (502, f'connection failed: Get "{url}": Proxy Authentication Required\n')
    svc.wait_for_line(f'ERROR: Proxy connection failed for GET {url}: Get "{url}": Proxy Authentication Required')
    assert tls_origin.connections == 0
    # A plain-http target gets the proxy's own 407 reply relayed.
    status, _ = get(svc, f"127.0.0.1:{plain_origin.port}", "http")
    assert status == 407


@pytest.mark.parametrize("answer,cause", [
    (b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "Bad Gateway"),
    (b"HTTP/1.1 403\r\n\r\n", "unknown status code"),
    (b"SSH-2.0-OpenSSH_9.2\r\n\r\n", 'malformed HTTP response "SSH-2.0-OpenSSH_9.2"'),
])
def test_refused_or_garbled_connect_fails_with_the_cause(answer, cause, start_service,
                                                         recording_proxy, tls_origin):
    proxy = recording_proxy(answer)
    svc = start_service(proxy_env("http", proxy.port))
    svc.wait_for_port()
    url = f"https://127.0.0.1:{tls_origin.port}/"
    status, body = get(svc, f"127.0.0.1:{tls_origin.port}")
    assert (status, body.decode()) == (502, f'connection failed: Get "{url}": {cause}\n')


def test_proxy_closing_the_tunnel_fails_the_request(start_service, recording_proxy, tls_origin):
    proxy = recording_proxy(b"HTTP/1.1 200 Connection established\r\n\r\n")
    svc = start_service(proxy_env("http", proxy.port))
    svc.wait_for_port()
    status, body = get(svc, f"127.0.0.1:{tls_origin.port}")
    assert status == 502
    assert body.startswith(f'connection failed: Get "https://127.0.0.1:{tls_origin.port}/": '.encode())


def test_unreachable_proxy_is_a_proxyconnect_failure(start_service, plain_origin):
    port = free_port()  # nothing listens here
    svc = start_service(proxy_env("http", port))
    svc.wait_for_port()
    status, body = get(svc, f"127.0.0.1:{plain_origin.port}", "http")
    assert status == 502
    assert body.startswith(f'connection failed: Get "http://127.0.0.1:{plain_origin.port}/": '
                           f'proxyconnect tcp: '.encode()), body
    assert b"connection refused" in body


def test_socks_proxy_refusing_the_password(daemons, start_service, plain_origin):
    port, _ = start_microsocks(daemons, "sockuser", "right-pw")
    svc = start_service(proxy_env("socks5", port, "sockuser", "wrong-pw"))
    svc.wait_for_port()
    status, body = get(svc, f"127.0.0.1:{plain_origin.port}", "http")
    assert status == 502
    assert b"username/password authentication failed" in body, body
    assert plain_origin.connections == 0
    assert not any("wrong-pw" in l for l in svc.lines)


def test_https_proxy_with_untrusted_certificate(daemons, start_service, tmp_path, tls_origin):
    other_ca = TestCA(tmp_path / "other-ca", name="Unrelated CA")
    cert, key = other_ca.issue(("127.0.0.1",), stem="untrusted-proxy")
    backend, _ = start_tinyproxy(daemons)
    port = start_stunnel(daemons, backend, cert, key)
    svc = start_service(proxy_env("https", port))
    svc.wait_for_port()
    url = f"https://127.0.0.1:{tls_origin.port}/"
    status, body = get(svc, f"127.0.0.1:{tls_origin.port}")
    assert status == 502
    assert body.startswith(f'connection failed: Get "{url}": proxyconnect tcp: '.encode()), body
    # The failure keeps its certificate kind through the wrapping: it triggers a reload.
    svc.wait_for_line("SSL_ERROR: Detected SSL/TLS certificate error, will attempt certificate reload")
    assert tls_origin.connections == 0


def test_silent_proxy_is_given_up_after_a_minute(start_service, recording_proxy, tls_origin):
    # The service's CONNECT bound is 60 s; this test waits for it (at most 100 s).
    proxy = recording_proxy("silent")
    svc = start_service(proxy_env("http", proxy.port))
    svc.wait_for_port()
    started = time.monotonic()
    status, body = get(svc, f"127.0.0.1:{tls_origin.port}", timeout=100)
    elapsed = time.monotonic() - started
    url = f"https://127.0.0.1:{tls_origin.port}/"
    assert (status, body.decode()) == (
        502, f'connection failed: Get "{url}": proxy did not answer CONNECT within 1m0s\n')
    assert 59 <= elapsed < 100
    assert proxy.client_left.wait(timeout=10)  # the service closed the connection


# ---- start-up ----

@pytest.mark.parametrize("host,port,reason", [
    ("127.0.0.1", "80a", 'invalid port ":80a" after host'),
    ("proxy host", "3128", 'invalid character " " in host name'),
    ("[::1", "3128", "missing ']' in host"),
])
def test_unparsable_proxy_url_is_fatal_and_logs_no_decision(host, port, reason, start_service):
    svc = start_service({"PROXY_HOST": host, "PROXY_PORT": port, "PROXY_SCHEME": "http",
                         "PROXY_USERNAME": "user", "PROXY_PASSWORD": "pw-s3cr3t",
                         "PROXY_CREDENTIALS_ENABLED": "true"})
    assert svc.wait_exit() == 1
    lines = svc.lines
    assert lines[-1] == (f'Failed to create HTTP client: failed to parse proxy URL: '
                         f'parse "http://{host}:{port}": {reason}')
    assert not any(l in (ENABLED, NO_USER, DISABLED) or l.startswith("Using HTTP proxy") for l in lines)
    assert not any("pw-s3cr3t" in l for l in lines)


def test_control_character_in_proxy_host_is_fatal(start_service):
    svc = start_service({"PROXY_HOST": "prox\ty", "PROXY_PORT": "3128", "PROXY_SCHEME": "http"})
    assert svc.wait_exit() == 1
    last = svc.lines[-1]
    assert last.startswith('Failed to create HTTP client: failed to parse proxy URL: '
                           'parse "http://prox\\ty:3128": '), last
    assert "control character" in last
