"""Trust pool assembly at start-up: the lines each source writes and the fatal texts."""

import base64
import os

import pytest
from cryptography.hazmat.primitives import serialization

from e2e.certs import TestCA

TRUST_PREFIXES = (
    "Loaded platform trust store from ",
    "Depot certificate file ",
    "Loaded depot certificates from ",
    "Certificate is not base64-encoded",
    "Successfully decoded base64-encoded certificate",
    "Successfully loaded customer proxy certificate",
    "Failed to load certificates at startup: ",
)
FATAL = "Failed to load certificates at startup: "
NOT_FOUND = "Depot certificate file not found at {} (optional - skipping)"
CUSTOMER_LOADED = "Successfully loaded customer proxy certificate to trust store"
DECODED = "Successfully decoded base64-encoded certificate"
AS_IS_AT_0 = "Certificate is not base64-encoded, using as-is: illegal base64 data at input byte 0"
INVALID_PEM = FATAL + "failed to load customer proxy certificate: invalid PEM format"


def trust_lines(svc):
    return [l for l in svc.lines if l.startswith(TRUST_PREFIXES)]


def expect_started(svc, expected):
    svc.wait_for_line(expected[-1])
    assert trust_lines(svc) == expected


def expect_fatal(svc, expected, fatal):
    assert svc.wait_exit() == 1
    assert trust_lines(svc) == expected + [fatal]
    assert svc.lines[-1] == fatal


@pytest.fixture(scope="module")
def customer_cas(tmp_path_factory):
    base = tmp_path_factory.mktemp("customer")
    return [TestCA(base / str(i), name=f"Customer Proxy CA {i}") for i in range(3)]


def pem_of(ca):
    return ca.cert.public_bytes(serialization.Encoding.PEM)


def test_platform_bundle_and_missing_depot_then_service_starts(start_service, test_ca, tmp_path):
    svc = start_service()
    expect_started(svc, [f"Loaded platform trust store from {test_ca.cert_path}",
                         NOT_FOUND.format(tmp_path / "no-such-depot.pem")])
    svc.wait_for_port()


def depot_env(kind, tmp_path, test_ca):
    """A depot path of the given kind, and the text the depot step leaves in the log."""
    path = tmp_path / "depot.pem"
    if kind == "dangling link":
        os.symlink(tmp_path / "gone.pem", path)
        return path, NOT_FOUND.format(path)
    if kind == "empty file":
        path.write_bytes(b"")
        return path, f"Depot certificate file at {path} is empty (skipping)"
    if kind == "same as bundle":
        path.write_bytes(test_ca.cert_path.read_bytes())
        return path, f"Loaded depot certificates from {path}"
    if kind == "white space only":
        path.write_bytes(b" \n\t\r\n")
        return path, (FATAL + "failed to load depot certificates: "
                      f"no valid certificates found in depot certificate file at {path}")
    if kind == "parent is a file":
        path.write_bytes(b"x")
        child = path / "certificates.pem"
        return child, (FATAL + f"failed to load depot certificates: failed to read depot "
                       f"certificates from {child}: open {child}: not a directory")
    if kind == "directory":
        path.mkdir()
        return path, (FATAL + f"failed to load depot certificates: failed to read depot "
                      f"certificates from {path}: read {path}: is a directory")
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["dangling link", "empty file", "same as bundle",
                                  "white space only", "parent is a file", "directory"])
def test_depot_file(start_service, test_ca, tmp_path, kind):
    path, text = depot_env(kind, tmp_path, test_ca)
    svc = start_service({"OFFLINE_DEPOT_CERTIFICATES_PATH": str(path)})
    platform = f"Loaded platform trust store from {test_ca.cert_path}"
    if text.startswith(FATAL):
        expect_fatal(svc, [platform], text)
    else:
        expect_started(svc, [platform, text])


def platform_case(kind, tmp_path):
    path = tmp_path / "bundle.pem"
    read_failed = FATAL + "failed to load platform trust store: failed to read platform trust "
    if kind == "missing":
        return path, read_failed + f"bundle from {path}: open {path}: no such file or directory"
    if kind == "directory":
        path.mkdir()
        return path, read_failed + f"bundle from {path}: read {path}: is a directory"
    no_certs = (FATAL + "failed to load platform trust store: "
                f"no valid certificates found in platform trust bundle at {path}")
    if kind == "empty":
        path.write_bytes(b"")
        return path, no_certs
    if kind == "trusted certificate blocks only":
        text = TestCA(tmp_path / "t").cert_path.read_text()
        path.write_text(text.replace("CERTIFICATE", "TRUSTED CERTIFICATE"))
        return path, no_certs
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["missing", "directory", "empty",
                                  "trusted certificate blocks only"])
def test_platform_bundle_failures(start_service, tmp_path, kind):
    path, fatal = platform_case(kind, tmp_path)
    expect_fatal(start_service(trust_bundle=path), [], fatal)


def test_empty_variables_mean_the_defaults(start_service):
    default = "/etc/platform/trust/bundle.pem"
    if os.path.exists(default):
        pytest.skip(f"{default} exists on this machine")
    svc = start_service({"PLATFORM_TRUST_BUNDLE": "", "PROXY_CERTIFICATE": ""})
    expect_fatal(svc, [], FATAL + "failed to load platform trust store: failed to read platform "
                 f"trust bundle from {default}: open {default}: no such file or directory")


def customer_value(kind, cas):
    one = pem_of(cas[0])
    if kind == "PEM":
        return one.decode()
    if kind == "base64 of PEM, one line":
        return base64.b64encode(one).decode()
    if kind == "base64 of PEM, line breaks":
        return base64.encodebytes(one).decode().replace("\n", "\r\n")
    if kind == "several certificates":
        return "customer bundle\n" + "".join(pem_of(ca).decode() for ca in cas)
    if kind == "base64 of DER":
        return base64.b64encode(cas[0].cert.public_bytes(serialization.Encoding.DER)).decode()
    if kind == "PEM with literal \\n":
        return one.decode().replace("\n", "\\n")
    if kind == "PEM indented":
        return "".join("  " + l for l in one.decode().splitlines(True))
    raise AssertionError(kind)


@pytest.mark.parametrize("kind,lines", [
    ("PEM", [AS_IS_AT_0, CUSTOMER_LOADED]),
    ("base64 of PEM, one line", [DECODED, CUSTOMER_LOADED]),
    ("base64 of PEM, line breaks", [DECODED, CUSTOMER_LOADED]),
    ("several certificates", [
        "Certificate is not base64-encoded, using as-is: illegal base64 data at input byte 8",
        CUSTOMER_LOADED]),
    ("base64 of DER", [DECODED, INVALID_PEM]),
    ("PEM with literal \\n", [AS_IS_AT_0, INVALID_PEM]),
    ("PEM indented", [
        "Certificate is not base64-encoded, using as-is: illegal base64 data at input byte 0",
        INVALID_PEM]),
])
def test_customer_certificate(start_service, test_ca, tmp_path, customer_cas, kind, lines):
    svc = start_service({"PROXY_CERTIFICATE": customer_value(kind, customer_cas)})
    expected = [f"Loaded platform trust store from {test_ca.cert_path}",
                NOT_FOUND.format(tmp_path / "no-such-depot.pem")] + lines
    if lines[-1] == INVALID_PEM:
        expect_fatal(svc, expected[:-1], INVALID_PEM)
    else:
        expect_started(svc, expected)
