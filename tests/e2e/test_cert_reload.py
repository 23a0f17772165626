"""The certificate-failure retry through the real binary: reload of the trust material,
the client swap, the rate limit and what does not count as a certificate failure."""

import concurrent.futures
import datetime
import http.client
import re
import shutil
import ssl
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from e2e.certs import TestCA
from e2e.servers import Origin, reply, server_tls_context
from e2e.service import message

CERT_FAILURE = re.compile(r"tls: failed to verify certificate: x509: ")


def get(svc, host, path="/x", timeout=20):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=timeout)
    conn.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, body


def wait_count(svc, prefix, n, timeout=15):
    """Until `n` messages starting with `prefix` have been written; returns all messages."""
    deadline = time.monotonic() + timeout
    with svc._cond:
        while sum(message(l).startswith(prefix) for l in svc.raw_lines) < n:
            left = deadline - time.monotonic()
            assert left > 0 and not svc._eof, f"fewer than {n} {prefix!r} lines: {svc.raw_lines!r}"
            svc._cond.wait(left)
    return svc.lines


def events(svc):
    """Messages after the listener came up."""
    lines = svc.lines
    start = next(i for i, l in enumerate(lines) if l.startswith("Proxy forwarder listening"))
    return lines[start + 1:]


def shape(lines):
    """Lines reduced to their fixed prefixes, so sequences can be compared whole."""
    out = []
    for l in lines:
        for prefix in ("Request failed on attempt 1", "Request failed on attempt 2", "CERT_RELOAD: Skipping reload",
                       "CERT_RELOAD: Failed to reload certificates", "SSL_ERROR: Certificate reload failed",
                       "Received request", "Forwarding request to", "SUCCESS", "STREAM_COMPLETE",
                       "ERROR: Direct connection failed", "Loaded platform trust store",
                       "Depot certificate file not found", "Proceeding without proxy"):
            if l.startswith(prefix):
                out.append(prefix)
                break
        else:
            out.append(l)
    return out


RELOAD_OK = ["CERT_RELOAD: Starting certificate reload...", "Loaded platform trust store",
             "Depot certificate file not found", "Proceeding without proxy",
             "CERT_RELOAD: Successfully reloaded certificates and recreated HTTP client"]
FIRST_FAILURE = ["Received request", "Forwarding request to", "Request failed on attempt 1",
                 "SSL_ERROR: Detected SSL/TLS certificate error, will attempt certificate reload",
                 "SSL_ERROR: Reloading certificates and retrying (attempt 1/1)"]
GIVE_UP = ["Request failed on attempt 2",
           "SSL_ERROR: Detected SSL/TLS certificate error, will attempt certificate reload",
           "SSL_ERROR: Max retry attempts (1) exhausted, giving up", "ERROR: Direct connection failed"]


@pytest.fixture
def setup(tmp_path, test_ca, start_service):
    """A service trusting only `test_ca` through a bundle file the test may rewrite, and an
    origin whose certificate comes from a second CA that is not trusted yet."""
    other = TestCA(tmp_path / "other", name="Other Test CA")
    cert, key = other.issue(("localhost", "127.0.0.1"), stem="origin")
    origin = Origin(lambda req, conn: reply(200, b"ok"), tls=server_tls_context(cert, key))
    bundle = tmp_path / "bundle.pem"
    shutil.copy(test_ca.cert_path, bundle)
    svc = start_service(trust_bundle=bundle)
    svc.wait_for_port()

    class Setup:
        pass

    s = Setup()
    s.svc, s.origin, s.bundle, s.other, s.tmp = svc, origin, bundle, other, tmp_path
    s.host = f"127.0.0.1:{origin.port}"
    s.trust_other = lambda: bundle.write_bytes(test_ca.cert_path.read_bytes() + other.cert_path.read_bytes())
    yield s
    origin.close()


def test_reload_then_retry_succeeds(setup):
    setup.trust_other()
    assert get(setup.svc, setup.host) == (200, b"ok")
    setup.svc.wait_for_line(re.compile("^STREAM_COMPLETE"))
    lines = events(setup.svc)
    assert shape(lines) == FIRST_FAILURE + RELOAD_OK + [
        "SSL_ERROR: Certificates reloaded successfully, retrying request...", "SUCCESS", "STREAM_COMPLETE"]
    assert CERT_FAILURE.search(lines[2])
    assert lines[2].startswith(f'Request failed on attempt 1 for GET https://{setup.host}/x: '
                               f'Get "https://{setup.host}/x": ')


def test_failure_twice_gives_up_then_rate_limit_applies(setup):
    status, body = get(setup.svc, setup.host)
    assert status == 502 and b"tls: failed to verify certificate" in body
    setup.svc.wait_for_line(re.compile("^ERROR: Direct connection failed"))
    first = events(setup.svc)
    assert shape(first) == FIRST_FAILURE + RELOAD_OK + [
        "SSL_ERROR: Certificates reloaded successfully, retrying request..."] + GIVE_UP

    # Within 5 s of that successful reload the next one is refused, and the request is
    # still retried after the pause.
    assert get(setup.svc, setup.host)[0] == 502
    wait_count(setup.svc, "ERROR: Direct connection failed", 2)
    second = events(setup.svc)[len(first):]
    assert shape(second) == FIRST_FAILURE + [
        "CERT_RELOAD: Skipping reload", "SSL_ERROR: Certificate reload failed"] + GIVE_UP
    assert re.fullmatch(r"CERT_RELOAD: Skipping reload - last reload was "
                        r"(\d+(\.\d+)?(ms|µs|ns)|[1-4](\.\d+)?s) ago \(minimum interval: 5s\)", second[5])
    assert second[6] == "SSL_ERROR: Certificate reload failed: cert reload rate limited"


def test_failed_reload_keeps_the_client_and_is_tried_again(setup):
    setup.bundle.unlink()
    for _ in range(2):
        assert get(setup.svc, setup.host)[0] == 502
    wait_count(setup.svc, "ERROR: Direct connection failed", 2)
    failures = [l for l in events(setup.svc) if l.startswith("CERT_RELOAD: Failed to reload certificates")]
    assert len(failures) == 2
    assert failures[0] == (f"CERT_RELOAD: Failed to reload certificates: failed to load platform trust store: "
                           f"failed to read platform trust bundle from {setup.bundle}: "
                           f"open {setup.bundle}: no such file or directory")
    assert [l for l in events(setup.svc) if l.startswith("SSL_ERROR: Certificate reload failed")][0] == (
        "SSL_ERROR: Certificate reload failed: " + failures[0][len("CERT_RELOAD: Failed to reload certificates: "):])
    assert not any("Skipping reload" in l for l in events(setup.svc))


def test_expired_certificate_counts(setup, test_ca):
    cert, key = test_ca.issue(("127.0.0.1",), stem="expired")
    pem = x509.load_pem_x509_certificate(cert.read_bytes())
    now = datetime.datetime.now(datetime.timezone.utc)
    expired = (x509.CertificateBuilder().subject_name(pem.subject).issuer_name(pem.issuer)
               .public_key(pem.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=10))
               .not_valid_after(now - datetime.timedelta(days=1))
               .add_extension(pem.extensions.get_extension_for_class(x509.SubjectAlternativeName).value, False)
               .sign(test_ca.key, hashes.SHA256()))
    cert.write_bytes(expired.public_bytes(serialization.Encoding.PEM))
    origin = Origin(lambda req, conn: reply(200, b"ok"), tls=server_tls_context(cert, key))
    try:
        assert get(setup.svc, f"127.0.0.1:{origin.port}")[0] == 502
        setup.svc.wait_for_line(re.compile("^SSL_ERROR: Max retry attempts"))
        assert any(l == "CERT_RELOAD: Starting certificate reload..." for l in events(setup.svc))
    finally:
        origin.close()


def test_fips_chain_filter_and_refused_connections_do_not_count(setup, test_ca):
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    now = datetime.datetime.now(datetime.timezone.utc)
    weak = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "weak")]))
            .issuer_name(test_ca.cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]), False)
            .sign(test_ca.key, hashes.SHA256()))
    cert_path, key_path = setup.tmp / "weak.pem", setup.tmp / "weak.key"
    cert_path.write_bytes(weak.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # lets the origin use its 1024-bit key at all
    ctx.load_cert_chain(str(cert_path), str(key_path))
    origin = Origin(lambda req, conn: reply(200, b"ok"), tls=ctx)
    try:
        status, body = get(setup.svc, f"127.0.0.1:{origin.port}")
        assert status == 502
        assert b"tls: no FIPS compatible certificate chains found" in body
        setup.svc.wait_for_line(re.compile("^ERROR: Direct connection failed"))
        assert shape(events(setup.svc)) == ["Received request", "Forwarding request to",
                                            "Request failed on attempt 1", "ERROR: Direct connection failed"]
    finally:
        origin.close()


def test_burst_of_failures_reloads_once_and_health_keeps_answering(setup):
    setup.trust_other()
    with concurrent.futures.ThreadPoolExecutor(max_workers=60) as pool:
        burst = [pool.submit(get, setup.svc, setup.host, f"/b{i}", 30) for i in range(50)]
        health = [pool.submit(get, setup.svc, "anything", "/internal/api/proxy-forwarder/v1/health", 10)
                  for _ in range(5)]
        results = [f.result(timeout=60) for f in burst]
        assert all(h.result(timeout=30)[0] == 200 for h in health)
    assert all(status == 200 for status, _ in results)
    wait_count(setup.svc, "STREAM_COMPLETE", 50)
    lines = events(setup.svc)
    assert sum(l == "CERT_RELOAD: Successfully reloaded certificates and recreated HTTP client" for l in lines) == 1
    skipped = sum(l.startswith("CERT_RELOAD: Skipping reload") for l in lines)
    failed_first = sum(l.startswith("Request failed on attempt 1") for l in lines)
    assert skipped == failed_first - 1


def test_the_retried_request_carries_every_inbound_field(setup):
    setup.trust_other()
    conn = http.client.HTTPConnection("127.0.0.1", setup.svc.port, timeout=20)
    conn.putrequest("GET", "/fields", skip_host=True, skip_accept_encoding=True)
    for name, value in [("Host", setup.host), ("X-One", "1"), ("x-two", "2"), ("X-One", "3"), ("Connection", "close")]:
        conn.putheader(name, value)
    conn.endheaders()
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (200, b"ok")
    conn.close()
    # Only the second attempt reached the origin: the first failed in the handshake.
    [req] = setup.origin.requests
    assert [(n, v) for n, v in req.headers if n in ("X-One", "X-Two", "Connection")] == [
        ("Connection", "close"), ("X-One", "1"), ("X-One", "3"), ("X-Two", "2")]
