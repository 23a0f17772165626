"""The outbound TLS client policy against real TLS servers on loopback.

Each case runs tests/tools/tls-probe (PF_TLS_PROBE, default: beside PF_BINARY; on the FIPS
provider of PF_OPENSSL_CONF when one is given), which loads a trust bundle, runs the policy's handshake and prints "OK <protocol> <cipher>" or the
error text and "kind <certificate-failure kind>". Peers: openssl s_server for protocol,
suite and group choices; Python TLS servers for certificate chains (they record the
server name the client sent); a raw socket that captures the ClientHello or answers it
with hand-made TLS 1.2 messages.
"""

import datetime
import ipaddress
import os
import queue
import socket
import ssl
import struct
import subprocess
import threading
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
from e2e.servers import LoopbackServer, closing, relay
from e2e.service import provider_environment

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("PF_BINARY", REPO / "build" / "proxy-forwarder")).parent
PROBE = Path(os.environ.get("PF_TLS_PROBE", BUILD / "tests" / "tools" / "tls-probe" / "tls-probe"))
PASSED_THROUGH = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
TIMEOUT = 20
NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


# ---------------------------------------------------------------- certificates

class Cert:
    def __init__(self, cert, key, path):
        self.cert, self.key, self.path = cert, key, path

    @property
    def key_path(self):
        return self.path.with_suffix(".key")


class Factory:
    """Writes generated certificates and keys as PEM files into a directory."""

    def __init__(self, directory):
        self.dir = Path(directory)

    def make(self, stem, key=None, issuer=None, names=("localhost", "127.0.0.1"), cn=None, ca=False,
             not_before=NOW - DAY, not_after=NOW + 30 * DAY, hash_alg=None, san=True, public_key=None):
        key = key or ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn or stem)])
        b = (x509.CertificateBuilder().subject_name(subject)
             .issuer_name(issuer.cert.subject if issuer else subject)
             .public_key(public_key or key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(not_before).not_valid_after(not_after)
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                                critical=True)
        else:
            b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            if san:
                b = b.add_extension(x509.SubjectAlternativeName([_general_name(n) for n in names]),
                                    critical=False)
        signer = issuer.key if issuer else key
        digest = None if isinstance(signer, ed25519.Ed25519PrivateKey) else hash_alg or hashes.SHA256()
        cert = b.sign(signer, digest)
        path = self.dir / f"{stem}.pem"
        path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        path.with_suffix(".key").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        return Cert(cert, key, path)

    def bundle(self, stem, *certs):
        path = self.dir / f"{stem}.bundle.pem"
        path.write_bytes(b"".join(c.cert.public_bytes(serialization.Encoding.PEM) for c in certs))
        return path


def _general_name(n):
    try:
        return x509.IPAddress(ipaddress.ip_address(n))
    except ValueError:
        return x509.DNSName(n)


def rsa_key(bits):
    return rsa.generate_private_key(65537, bits)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    f = Factory(tmp_path_factory.mktemp("pki"))
    p = type("PKI", (), {})()
    p.f = f
    p.ec_root = f.make("ec-root", ca=True)
    p.rsa_root = f.make("rsa-root", key=rsa_key(2048), ca=True)
    p.rsa_inter = f.make("rsa-inter", key=rsa_key(2048), issuer=p.rsa_root, ca=True)
    p.other_root = f.make("other-root", ca=True)
    p.bundle = f.bundle("pool", p.ec_root, p.rsa_root)
    p.ec_leaf = f.make("ec-leaf", issuer=p.ec_root)
    p.rsa_leaf = f.make("rsa-leaf", key=rsa_key(2048), issuer=p.rsa_inter)
    p.rsa_chain = f.dir / "rsa-chain.pem"
    p.rsa_chain.write_bytes(p.rsa_leaf.path.read_bytes() + p.rsa_inter.path.read_bytes())
    return p


# ---------------------------------------------------------------- the probe

class Outcome:
    def __init__(self, proc):
        self.status = proc.returncode
        lines = proc.stdout.splitlines()
        self.first = lines[0] if lines else ""
        self.kind = lines[1].removeprefix("kind ") if len(lines) > 1 else None
        self.stderr = proc.stderr

    def __repr__(self):
        return f"Outcome({self.status}, {self.first!r}, kind={self.kind!r}, stderr={self.stderr!r})"


def probe(port, server_name, bundle, inner_name=None, env=None):
    args = [str(PROBE), "127.0.0.1", str(port), server_name, str(bundle)] + ([inner_name] if inner_name else [])
    full_env = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
    full_env.update(provider_environment())
    full_env.update(env or {})
    proc = subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT, env=full_env)
    return Outcome(proc)


def verify_failure(outcome, cause, kind):
    assert outcome.status == 1, outcome
    assert outcome.first == "tls: failed to verify certificate: " + cause, outcome
    assert outcome.kind == kind, outcome


# ---------------------------------------------------------------- peers

class SServer:
    """openssl s_server on a loopback port the system picks; stopped by pid."""

    def __init__(self, cert, key, *options, chain=None):
        cmd = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", str(cert), "-key", str(key)]
        if chain:
            cmd += ["-cert_chain", str(chain)]
        self.proc = subprocess.Popen(cmd + list(options), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.proc.stdout] + [lines.put(None)],
                         daemon=True).start()
        self.output = []
        while True:
            line = lines.get(timeout=TIMEOUT)
            assert line is not None, f"s_server ended: {self.output}"
            self.output.append(line)
            if line.startswith("ACCEPT"):
                self.port = int(line.strip().rsplit(":", 1)[1])
                return

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)


class PyServer(LoopbackServer):
    """A Python TLS server; records the server name each client sent."""

    timeout = TIMEOUT

    def __init__(self, chain_path, key_path, tweak=None):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # weak test keys must load
        self.ctx.load_cert_chain(chain_path, key_path)
        self.server_names = []
        self.ctx.sni_callback = lambda sock, name, ctx: self.server_names.append(name)
        if tweak:
            tweak(self.ctx)
        super().__init__(tls=self.ctx)

    def handle(self, tls, index):
        tls.recv(1)  # until the client closes


class TlsRelay(PyServer):
    """Terminates TLS and relays the plaintext to a TCP port: a TLS hop in front of a server."""

    def __init__(self, chain_path, key_path, target_port):
        self.target_port = target_port
        super().__init__(chain_path, key_path)

    def handle(self, tls, index):
        upstream = self.track(socket.create_connection(("127.0.0.1", self.target_port), timeout=TIMEOUT))
        relay(tls, upstream, timeout=TIMEOUT)


class RawServer(LoopbackServer):
    """Reads a ClientHello and answers with `reply(hello)` bytes (or nothing)."""

    timeout = TIMEOUT

    def __init__(self, reply=None):
        self.reply = reply
        self.hellos = queue.Queue()
        super().__init__()

    def handle(self, conn, index):
        hello = ClientHello(_read_handshake(conn))
        self.hellos.put(hello)
        if self.reply:
            conn.sendall(self.reply(hello))
            conn.recv(65536)  # the client's alert or close


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def _read_handshake(conn):
    body = b""
    while len(body) < 4 or len(body) < 4 + int.from_bytes(body[1:4], "big"):
        ctype, _, length = struct.unpack("!BHH", _read_exact(conn, 5))
        assert ctype == 22, f"record type {ctype}"
        body += _read_exact(conn, length)
    return body


class ClientHello:
    def __init__(self, msg):
        assert msg[0] == 1
        p = 4
        self.legacy_version = int.from_bytes(msg[p:p + 2], "big")
        p += 2 + 32
        self.session_id = msg[p + 1:p + 1 + msg[p]]
        p += 1 + msg[p]
        n = int.from_bytes(msg[p:p + 2], "big")
        self.suites = [int.from_bytes(msg[i:i + 2], "big") for i in range(p + 2, p + 2 + n, 2)]
        p += 2 + n
        self.compression = list(msg[p + 1:p + 1 + msg[p]])
        p += 1 + msg[p]
        end = p + 2 + int.from_bytes(msg[p:p + 2], "big")
        p += 2
        self.ext = {}
        while p < end:
            t, n = struct.unpack("!HH", msg[p:p + 4])
            self.ext[t] = msg[p + 4:p + 4 + n]
            p += 4 + n

    def u16_list(self, ext_type, skip):
        data = self.ext[ext_type][skip:]
        return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


def record(ctype, payload):
    return struct.pack("!BHH", ctype, 0x0303, len(payload)) + payload


def handshake_msg(htype, body):
    return bytes([htype]) + len(body).to_bytes(3, "big") + body


TLS12_EXTENSIONS = b"\xff\x01\x00\x01\x00" + b"\x00\x0b\x00\x02\x01\x00"  # renegotiation_info, points
HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def server_hello(hello, suite, exts, random=None):
    body = ((random or os.urandom(32)).join([b"\x03\x03", bytes([len(hello.session_id)])]) + hello.session_id
            + suite.to_bytes(2, "big") + b"\x00" + len(exts).to_bytes(2, "big") + exts)
    return handshake_msg(2, body)


def certificate_msg(ders):
    certs = b"".join(len(d).to_bytes(3, "big") + d for d in ders)
    return handshake_msg(11, len(certs).to_bytes(3, "big") + certs)


def tls12_hello_and_certificates(ders, after=b""):
    """A TLS 1.2 ServerHello (ECDHE-RSA-AES128-GCM-SHA256), a Certificate message and `after`."""
    return lambda hello: record(22, server_hello(hello, 0xC02F, TLS12_EXTENSIONS) + certificate_msg(ders) + after)


@pytest.fixture
def servers():
    yield from closing(lambda server: server)  # servers(<started server>), closed at teardown


# ---------------------------------------------------------------- tests

@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
@pytest.mark.parametrize("chain", ["ecdsa", "rsa"])
def test_handshake_succeeds_with_approved_parameters(pki, servers, version, chain):
    leaf, extra = (pki.ec_leaf, None) if chain == "ecdsa" else (pki.rsa_leaf, pki.rsa_inter.path)
    s = servers(SServer(leaf.path, leaf.key_path, version, chain=extra))
    out = probe(s.port, "localhost", pki.bundle)
    assert out.status == 0, out
    protocol = "TLSv1.3" if version == "-tls1_3" else "TLSv1.2"
    suite = "TLS_AES_128_GCM_SHA256" if version == "-tls1_3" else \
        ("ECDHE-ECDSA-AES128-GCM-SHA256" if chain == "ecdsa" else "ECDHE-RSA-AES128-GCM-SHA256")
    assert out.first == f"OK {protocol} {suite}"


@pytest.mark.parametrize("options", [
    ["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"],
    ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"],
    ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305"],
    ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:AES128-SHA"],
    ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"],
    ["-groups", "X25519"],
    ["-tls1_2", "-groups", "X25519"],
], ids=["tls1.0", "tls1.1", "chacha20", "cbc", "tls1.3-chacha20", "x25519", "x25519-tls1.2"])
def test_handshake_fails_without_a_common_approved_parameter(pki, servers, options):
    s = servers(SServer(pki.rsa_leaf.path, pki.rsa_leaf.key_path, *options, chain=pki.rsa_inter.path))
    out = probe(s.port, "localhost", pki.bundle)
    assert out.status == 1, out
    assert out.kind == "none", out
    assert out.first.startswith("tls: "), out


@pytest.mark.parametrize("group", ["P-384", "P-521"])
def test_tls13_server_without_p256_completes_through_hello_retry(pki, servers, group):
    # The client's only key share is for P-256, so success means a HelloRetryRequest.
    s = servers(SServer(pki.ec_leaf.path, pki.ec_leaf.key_path, "-tls1_3", "-groups", group))
    out = probe(s.port, "localhost", pki.bundle)
    assert out.status == 0, out


def test_tls12_server_without_extended_master_secret_completes(pki, servers):
    def no_ems(ctx):
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.options |= 0x1  # SSL_OP_NO_EXTENDED_MASTER_SECRET
    s = servers(PyServer(pki.ec_leaf.path, pki.ec_leaf.key_path, tweak=no_ems))
    out = probe(s.port, "localhost", pki.bundle)
    assert out.status == 0 and out.first.startswith("OK TLSv1.2 "), out


def test_client_hello_carries_the_policy(pki, servers):
    s = servers(RawServer())
    probe(s.port, "localhost.", pki.bundle)
    h = s.hellos.get(timeout=TIMEOUT)
    assert h.legacy_version == 0x0303
    assert len(h.session_id) == 32
    assert h.compression == [0]
    tls13 = [x for x in h.suites if x >> 8 == 0x13]
    tls12 = [x for x in h.suites if x >> 8 == 0xC0]
    assert tls13 == [0x1301, 0x1302]
    assert tls12 == [0xC02B, 0xC02F, 0xC02C, 0xC030]
    assert set(h.suites) - set(tls13) - set(tls12) <= {0x00FF}  # renegotiation signal only
    assert h.u16_list(43, 1) == [0x0304, 0x0303]                # supported_versions
    assert h.u16_list(10, 2) == [23, 24, 25]                    # supported_groups
    key_share = h.ext[51]
    assert int.from_bytes(key_share[2:4], "big") == 23
    assert int.from_bytes(key_share[:2], "big") == 4 + int.from_bytes(key_share[4:6], "big")  # one share
    assert h.u16_list(13, 2) == [0x0804, 0x0805, 0x0806, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603]
    assert h.ext[11][1] == 0                                    # uncompressed points first
    assert h.ext[0].endswith(b"localhost")                      # SNI, trailing dot removed
    for present in (5, 18, 23):                                 # status_request, SCT, EMS
        assert present in h.ext
    for absent in (16, 22, 35, 41, 42):                         # ALPN, ETM, ticket, PSK, early data
        assert absent not in h.ext


def test_ip_literal_target_sends_no_server_name(pki, servers):
    s = servers(RawServer())
    probe(s.port, "127.0.0.1", pki.bundle)
    assert 0 not in s.hellos.get(timeout=TIMEOUT).ext


def test_host_name_is_sent_and_ip_target_needs_ip_san(pki, servers):
    dns_only = pki.f.make("dns-only", issuer=pki.ec_root, names=("localhost",))
    ok = servers(PyServer(pki.ec_leaf.path, pki.ec_leaf.key_path))
    assert probe(ok.port, "127.0.0.1", pki.bundle).status == 0
    assert probe(ok.port, "localhost.", pki.bundle).status == 0
    assert ok.server_names == [None, "localhost"]
    bad = servers(PyServer(dns_only.path, dns_only.key_path))
    verify_failure(probe(bad.port, "127.0.0.1", pki.bundle),
                   "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs",
                   "hostname-mismatch")


def _time(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def test_certificate_failures_carry_their_kind(pki, servers):
    f = pki.f
    expired_after = (NOW - DAY).replace(microsecond=0)
    starts = (NOW + DAY).replace(microsecond=0)
    cases = [
        (f.make("expired", issuer=pki.ec_root, not_before=NOW - 3 * DAY, not_after=expired_after),
         "localhost", "certificate-invalid",
         lambda m: m.startswith("x509: certificate has expired or is not yet valid: current time ")
         and m.endswith(f" is after {_time(expired_after)}")),
        (f.make("future", issuer=pki.ec_root, not_before=starts, not_after=NOW + 9 * DAY),
         "localhost", "certificate-invalid",
         lambda m: m.endswith(f" is before {_time(starts)}")),
        (f.make("stranger", issuer=pki.other_root), "localhost", "unknown-authority",
         lambda m: m == "x509: certificate signed by unknown authority"),
        (f.make("self-signed"), "localhost", "unknown-authority",
         lambda m: m == "x509: certificate signed by unknown authority"),
        (f.make("wrong-host", issuer=pki.ec_root, names=("a.example", "b.example")), "localhost",
         "hostname-mismatch", lambda m: m == "x509: certificate is valid for a.example, b.example, not localhost"),
        (f.make("cn-only", issuer=pki.ec_root, cn="localhost", san=False), "localhost", "hostname-mismatch",
         lambda m: m == "x509: certificate relies on legacy Common Name field, use SANs instead"),
        (f.make("ip-elsewhere", issuer=pki.ec_root, names=("10.0.0.1",)), "127.0.0.1", "hostname-mismatch",
         lambda m: m == "x509: certificate is valid for 10.0.0.1, not 127.0.0.1"),
    ]
    for cert, name, kind, check in cases:
        s = servers(PyServer(cert.path, cert.key_path))
        out = probe(s.port, name, pki.bundle)
        prefix = "tls: failed to verify certificate: "
        assert out.status == 1 and out.first.startswith(prefix), (cert.path.name, out)
        assert check(out.first[len(prefix):]), (cert.path.name, out)
        assert out.kind == kind, (cert.path.name, out)


@pytest.mark.filterwarnings("ignore:SHA1 signatures are deprecated")
def test_sha1_signature_below_the_anchor_is_an_unknown_authority(pki, servers):
    f = pki.f
    inter = f.make("sha1-inter", key=rsa_key(2048), issuer=pki.rsa_root, ca=True, hash_alg=hashes.SHA1())
    leaf = f.make("sha1-leaf", issuer=inter)
    chain = f.dir / "sha1-chain.pem"
    chain.write_bytes(leaf.path.read_bytes() + inter.path.read_bytes())
    s = servers(PyServer(chain, leaf.key_path))
    verify_failure(probe(s.port, "localhost", pki.bundle),
                   'x509: certificate signed by unknown authority (possibly because of "x509: cannot verify '
                   'signature: insecure algorithm SHA1-RSA" while trying to verify candidate authority '
                   'certificate "rsa-root")', "unknown-authority")


def test_fips_chain_filter_refuses_small_rsa_keys_anywhere_in_the_chain(pki, servers):
    f = pki.f
    weak_leaf = f.make("rsa1024-leaf", key=rsa_key(1024), issuer=pki.ec_root)
    weak_root = f.make("rsa1024-root", key=rsa_key(1024), ca=True)
    under_weak = f.make("under-weak-root", issuer=weak_root)
    bundle = f.bundle("with-weak-root", pki.ec_root, weak_root)
    for cert in (weak_leaf, under_weak):
        s = servers(PyServer(cert.path, cert.key_path))
        verify_failure(probe(s.port, "localhost", bundle), "tls: no FIPS compatible certificate chains found",
                       "none")


def test_ed25519_anchor_is_refused(pki, servers):
    ed_root = pki.f.make("ed25519-root", key=ed25519.Ed25519PrivateKey.generate(), ca=True)
    leaf = pki.f.make("under-ed25519", issuer=ed_root)
    s = servers(PyServer(leaf.path, leaf.key_path))
    verify_failure(probe(s.port, "localhost", pki.f.bundle("with-ed25519-root", pki.ec_root, ed_root)),
                   "tls: no FIPS compatible certificate chains found", "none")


def test_anchors_need_not_be_ca_certificates(pki, servers):
    f = pki.f
    lone = f.make("lone-leaf", issuer=pki.other_root)          # in the pool itself: a chain of one
    non_ca = f.make("non-ca-anchor", names=("anchor.example",))  # CA:FALSE, issues a leaf
    below = f.make("below-non-ca", issuer=non_ca)
    bundle = f.bundle("odd-anchors", lone, non_ca)
    for cert in (lone, below):
        s = servers(PyServer(cert.path, cert.key_path))
        out = probe(s.port, "localhost", bundle)
        assert out.status == 0, (cert.path.name, out)


def test_rsa_key_above_8192_bits_is_refused_before_path_validation(pki, servers):
    # A 12288-bit modulus needs no private key: the client refuses the certificate as soon
    # as it arrives. Its issuer is outside the pool, so path validation would fail too.
    n = int.from_bytes(os.urandom(12288 // 8), "big") | (1 << 12287) | 1
    big = rsa.RSAPublicNumbers(65537, n).public_key()
    leaf = pki.f.make("rsa12288", issuer=pki.other_root, public_key=big)
    s = servers(RawServer(tls12_hello_and_certificates([leaf.cert.public_bytes(serialization.Encoding.DER)])))
    out = probe(s.port, "localhost", pki.bundle)
    assert (out.status, out.first, out.kind) == (
        1, "tls: server sent certificate containing RSA key larger than 8192 bits", "none"), out


def test_unparsable_certificate_is_reported_without_kind(pki, servers):
    s = servers(RawServer(tls12_hello_and_certificates([b"\x30\x03\x02\x01\x01"])))
    out = probe(s.port, "localhost", pki.bundle)
    assert out.status == 1 and out.kind == "none", out
    assert out.first.startswith("tls: failed to parse certificate from server: "), out


def _ske_signed_with(scheme):
    point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    body = b"\x03\x00\x17" + bytes([len(point)]) + point + scheme.to_bytes(2, "big") + b"\x01\x00" + bytes(256)
    return handshake_msg(12, body)


@pytest.mark.parametrize("case", ["hrr-x25519", "tls1.2-rsa-kx-suite", "tls1.3-chacha20", "unknown-suite",
                                  "ske-sha1-scheme"])
def test_server_choices_outside_the_policy_fail_with_their_texts(pki, servers, case):
    tls13 = b"\x00\x2b\x00\x02\x03\x04"
    der = lambda c: c.cert.public_bytes(serialization.Encoding.DER)
    replies = {
        "hrr-x25519": (lambda h: record(22, server_hello(h, 0x1301, tls13 + b"\x00\x33\x00\x02\x00\x1d", HRR_RANDOM)),
                       "tls: server selected unsupported group"),
        "tls1.2-rsa-kx-suite": (lambda h: record(22, server_hello(h, 0x009C, TLS12_EXTENSIONS)),
                                "tls: server chose an unconfigured cipher suite"),
        "tls1.3-chacha20": (lambda h: record(22, server_hello(h, 0x1303, tls13 + b"\x00\x33\x00\x04\x00\x17\x00\x00")),
                            "tls: server chose an unconfigured cipher suite"),
        "unknown-suite": (lambda h: record(22, server_hello(h, 0xFEFE, TLS12_EXTENSIONS)),
                          "tls: server chose an unconfigured cipher suite"),
        "ske-sha1-scheme": (tls12_hello_and_certificates([der(pki.rsa_leaf), der(pki.rsa_inter)],
                                                         after=_ske_signed_with(0x0201)),
                            "tls: certificate used with invalid signature algorithm"),
    }
    reply, text = replies[case]
    s = servers(RawServer(reply))
    out = probe(s.port, "localhost", pki.bundle)
    assert (out.status, out.first, out.kind) == (1, text, "none"), out


def test_tls_inside_tls(pki, servers):
    # The outer hop verifies its own name; the inner handshake runs over the outer session.
    inner = servers(SServer(pki.rsa_leaf.path, pki.rsa_leaf.key_path, chain=pki.rsa_inter.path))
    hop = pki.f.make("hop", issuer=pki.ec_root, names=("proxy.test",))
    relay = servers(TlsRelay(hop.path, hop.key_path, inner.port))
    out = probe(relay.port, "proxy.test", pki.bundle, inner_name="localhost")
    assert out.status == 0 and out.first.startswith("OK TLSv1.3 "), out
    assert relay.server_names == ["proxy.test"]
    out = probe(relay.port, "proxy.test", pki.bundle, inner_name="elsewhere.test")
    verify_failure(out, "x509: certificate is valid for localhost, not elsewhere.test",
                   "hostname-mismatch")


@pytest.mark.parametrize("fault", ["1", "SHA-384", "ECDSA-P256-SHA256", "RSA-PSS-SHA256"])
def test_failed_self_test_ends_the_process_before_any_output(pki, fault):
    out = probe(1, "localhost", pki.bundle, env={"PF_TEST_FAIL_SELFTEST": fault})
    assert out.status == 1 and out.first == "", out
    assert "self-test" in out.stderr and (fault == "1" or fault in out.stderr), out


def test_service_stops_before_its_first_log_line_when_a_self_test_fails(start_service):
    svc = start_service(env={"PF_TEST_FAIL_SELFTEST": "AES-128-GCM"})
    assert svc.wait_exit(timeout=TIMEOUT) == 1
    assert svc.lines == []
    assert b"self-test failure: AES-128-GCM" in svc.wait_for_stderr(TIMEOUT)
