"""Helpers of the load and fault suite. The service, the origins, the certificates and the
ports come from the end-to-end harness, the package tests/e2e (tests/ is put on sys.path
here), and so do its fixtures start_service and test_ca; this file adds what load needs.

  SHORT                        true under `scripts/load --short` (PF_LOAD_SHORT=1)
  scaled(full, short)          full or short, by SHORT
  HEALTH, health_head(close=False), forward_head(origin_port, path, close=False)
  status_of(raw)               the status code of a raw reply
  fd_count(pid)                open descriptors of a process
  wait_for_fds(pid, at_most, timeout=30) -> the count, once it is at most `at_most` (the
                               relay's spare pipes left out, and bounded on their own)
  cpu_seconds(pid)             user plus system CPU time of a process so far
  allow_descriptors(n)         raises this process's RLIMIT_NOFILE soft limit to n (skips
                               the test when the hard limit is lower)
  roomy_service(start_service, n) a started service whose RLIMIT_NOFILE is n (set by pid)
  converse(pairs, timeout)     drives many non-blocking sockets on one epoll selector:
                               each (socket, payload) sends its payload and, when
                               `reply` is set, reads one whole reply; returns the replies
  connect_many(port, n, payload, reply=True) -> (sockets, replies), in batches
  wait_until(predicate, timeout, what) polls a condition with a bounded wait
  figure(text)                 a measured figure, printed in the run's summary
  start_service, test_ca       the end-to-end fixtures
"""

import errno
import os
import resource
import selectors
import socket
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # tests/, home of the e2e package
from e2e.conftest import start_service, test_ca  # noqa: E402,F401 (fixtures)
from e2e.procfs import cpu_seconds, fd_count  # noqa: E402,F401 (used by the suites)

SHORT = os.environ.get("PF_LOAD_SHORT") == "1"
HEALTH = "/internal/api/proxy-forwarder/v1/health"
MiB = 1024 * 1024


def scaled(full, short):
    return short if SHORT else full


def health_head(close=False):
    return (f"GET {HEALTH} HTTP/1.1\r\nHost: x\r\n" + ("Connection: close\r\n" if close else "") + "\r\n").encode()


def forward_head(origin_port, path, close=False):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\nX-Forwarded-Proto: http\r\n"
            + ("Connection: close\r\n" if close else "") + "\r\n").encode()


def status_of(raw):
    parts = raw.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"not within {timeout} s: {what}"
        time.sleep(0.05)  # polling interval of a bounded wait


# The relay keeps up to this many empty pipes per I/O thread for its next splice: a bounded
# cache, not a leak, so the descriptor checks leave them out and bound them on their own.
SPARE_PIPES_PER_THREAD = 16


def spare_pipe_fds(pid):
    """Pipe descriptors of a process other than its standard streams."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) <= 2:
            continue
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:")
        except OSError:  # closed meanwhile
            pass
    return n


def wait_for_fds(pid, at_most, timeout=30):
    """Until the descriptors of `pid` other than the relay's spare pipes are at most
    `at_most`; the spare pipes must stay within their bound."""
    counts = []

    def settled():
        pipes = spare_pipe_fds(pid)
        assert pipes <= 2 * SPARE_PIPES_PER_THREAD * (os.cpu_count() or 1), f"{pipes} pipe descriptors"
        counts.append(fd_count(pid) - pipes)
        return counts[-1] <= at_most

    wait_until(settled, timeout, f"descriptors of {pid} back to {at_most}")
    return counts[-1]


def allow_descriptors(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < n:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))  # allowed with CAP_SYS_RESOURCE
        except (ValueError, OSError):
            pytest.skip(f"RLIMIT_NOFILE hard limit {hard} is below the {n} descriptors needed")
    elif soft != resource.RLIM_INFINITY and soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard))


def roomy_service(start, n):
    """A service allowed n descriptors: the limit is set by pid right after the start."""
    allow_descriptors(n)
    svc = start()
    resource.prlimit(svc.pid, resource.RLIMIT_NOFILE, (n, n))
    svc.wait_for_port()
    return svc


def reply_length(buf):
    """The length of the first whole reply in buf (head and Content-Length body), or None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return end + 4 + length if len(buf) >= end + 4 + length else None


def converse(pairs, timeout=60, reply=True):
    """Sends each payload on its socket (connecting or connected, non-blocking) and, with
    `reply`, reads one whole reply with a Content-Length from each. Returns the replies in
    the order of `pairs`; a socket that the peer closes first gets what it read."""
    sel = selectors.EpollSelector()
    replies = [b""] * len(pairs)
    for i, (s, payload) in enumerate(pairs):
        sel.register(s, selectors.EVENT_WRITE, i)
    pending = len(pairs)
    deadline = time.monotonic() + timeout
    try:
        while pending:
            left = deadline - time.monotonic()
            assert left > 0, f"{pending} of {len(pairs)} exchanges unfinished after {timeout} s"
            for key, events in sel.select(min(left, 1.0)):
                s, i = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    assert err == 0, f"connect failed: {os.strerror(err)}"
                    payload = pairs[i][1]
                    if payload:
                        assert s.send(payload) == len(payload), "a short send of a small payload"
                    if reply:
                        sel.modify(s, selectors.EVENT_READ, i)
                    else:
                        sel.unregister(s)
                        pending -= 1
                    continue
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                replies[i] += chunk
                if not chunk or reply_length(replies[i]) is not None:
                    sel.unregister(s)
                    pending -= 1
    finally:
        sel.close()
    return replies


def nonblocking_connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    rc = s.connect_ex(("127.0.0.1", port))
    assert rc in (0, errno.EINPROGRESS), os.strerror(rc)
    return s


def connect_many(port, n, payload, reply=True, batch=500, timeout=60):
    """n connections, opened batch by batch (the listen backlog is finite), each sending
    `payload` and, with `reply`, reading its reply. Returns (sockets, replies)."""
    socks, replies = [], []
    try:
        for start in range(0, n, batch):
            group = [nonblocking_connect(port) for _ in range(min(batch, n - start))]
            socks += group
            replies += converse([(s, payload) for s in group], timeout, reply)
    except BaseException:
        close_all(socks)
        raise
    return socks, replies


def close_all(socks):
    for s in socks:
        s.close()


FIGURES = []


def figure(text):
    """A measured figure, printed in the summary at the end of the run."""
    FIGURES.append(text)


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section("figures measured")
        for text in FIGURES:
            terminalreporter.line(text)
