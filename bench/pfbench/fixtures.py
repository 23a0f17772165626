"""What a run sets up before it starts anything: the CA and the origin's certificate, the
files the origin serves, free ports and the forwarder's environment (the last three from
the end-to-end harness, so that the bench runs the service as its tests do)."""

import os

# Importing package pfbench has put tests/ on sys.path.
from e2e.certs import TestCA
from e2e.ports import free_port
from e2e.service import service_environment

__all__ = ["SMALL_SIZE", "LARGE_SIZE", "STREAM_SIZE", "make_certificates", "make_content", "free_port",
           "service_environment"]

SMALL_SIZE = 100
LARGE_SIZE = 64 * 1024
STREAM_SIZE = 1024 ** 3


def make_certificates(d):
    """A CA (d/ca.pem) and an ECDSA P-256 server certificate for 127.0.0.1 (IP SAN) and
    localhost (d/origin.pem, d/origin.key), made as the end-to-end tests make theirs."""
    TestCA(d, name="bench CA").issue(("127.0.0.1", "localhost"), stem="origin")
    for f in ("ca.pem", "origin.pem", "origin.key"):
        os.chmod(d / f, 0o644)  # nginx workers may run as another user


def make_content(d):
    www = d / "www"
    www.mkdir()
    (www / "small.bin").write_bytes(b"s" * (SMALL_SIZE - 1) + b"\n")
    (www / "large.bin").write_bytes(os.urandom(LARGE_SIZE))
    with open(www / "stream.bin", "wb") as f:
        f.truncate(STREAM_SIZE)  # sparse: no disk blocks are written
    # Read it once so that the first target streamed does not pay for filling the page cache.
    with open(www / "stream.bin", "rb", buffering=0) as f:
        buf = bytearray(1 << 20)
        while f.readinto(buf):
            pass
    for f in www.iterdir():
        os.chmod(f, 0o644)
    os.chmod(www, 0o755)
