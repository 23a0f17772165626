"""The drain on a stop signal when SHUTDOWN_DRAIN_TIMEOUT is set: the listener and idle
connections close at once, a request in flight finishes within the timeout (its reply
saying "Connection: close"), a longer one is cut at the timeout, and a second signal stops
at once."""

import re
import signal
import socket
import threading

import pytest

from e2e.servers import Origin, reply
from e2e.service import read_until_close

STOP_LINES = [
    "Shutdown triggered - performing immediate shutdown, disconnecting all active connections...",
    "Proxy forwarder service stopped",
]


@pytest.fixture
def held_origin():
    """An origin whose replies wait until the test releases them (bounded by 30 s)."""
    release = threading.Event()
    origin = Origin(lambda req, conn: reply(200, b"late reply") if release.wait(30) else None)
    origin.release = release
    yield origin
    release.set()
    origin.close()


def start_request(svc, origin):
    """Sends a forwarded GET on a connection of its own; returns the socket."""
    sock = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
    sock.sendall(f"GET http://127.0.0.1:{origin.port}/slow HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n"
                 .encode())
    origin.wait_requests(1)
    return sock


def started(start_service, timeout):
    svc = start_service(env={"SHUTDOWN_DRAIN_TIMEOUT": timeout})
    svc.wait_for_line(re.compile(r"^Proxy forwarder listening on :"))
    svc.wait_for_port()
    return svc


def test_request_in_flight_finishes_and_idle_connections_close(start_service, held_origin):
    svc = started(start_service, "20s")
    idle = svc.idle_connection()
    busy = start_request(svc, held_origin)
    svc.signal(signal.SIGTERM)
    svc.wait_for_line(re.compile(r"^Draining connections: requests in flight may finish within 20s$"))
    assert read_until_close(idle) == b""
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", svc.port), timeout=5).close()
    assert svc.proc.poll() is None
    held_origin.release.set()
    answer = read_until_close(busy, timeout=20)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(b"late reply")
    assert b"\r\nConnection: close\r\n" in answer
    assert svc.wait_exit(timeout=20) == 0
    lines = svc.lines
    tail = lines[lines.index("Received shutdown signal: terminated"):]
    assert tail[1] == "Draining connections: requests in flight may finish within 20s"
    assert tail[-2:] == STOP_LINES
    # The request's own lines are written as it finishes, between the two.
    assert [l.split(":")[0] for l in tail[2:-2]] == ["SUCCESS", "STREAM_COMPLETE"]


def test_timeout_cuts_a_longer_request(start_service, held_origin):
    svc = started(start_service, "300ms")
    busy = start_request(svc, held_origin)
    svc.signal(signal.SIGINT)
    assert svc.wait_exit(timeout=20) == 0
    assert read_until_close(busy) == b""
    assert svc.lines[-4:] == ["Received shutdown signal: interrupt",
                              "Draining connections: requests in flight may finish within 300ms"] + STOP_LINES


def test_second_signal_stops_at_once(start_service, held_origin):
    svc = started(start_service, "10m")
    busy = start_request(svc, held_origin)
    svc.signal(signal.SIGTERM)
    svc.wait_for_line(re.compile(r"^Draining connections"))
    svc.signal(signal.SIGINT)
    assert svc.wait_exit(timeout=20) == 0
    assert read_until_close(busy) == b""
    assert svc.lines[-5:] == ["Received shutdown signal: terminated",
                              "Draining connections: requests in flight may finish within 10m0s",
                              "Received shutdown signal: interrupt"] + STOP_LINES


@pytest.mark.parametrize("text", ["30", "soon", "-5s", "1.s5"])
def test_unreadable_timeout_is_fatal(start_service, text):
    svc = start_service(env={"SHUTDOWN_DRAIN_TIMEOUT": text})
    assert svc.wait_exit() == 1
    assert svc.lines[-1] == f'Invalid SHUTDOWN_DRAIN_TIMEOUT "{text}": expected a duration such as 30s'
    assert not any(l.startswith("Proxy forwarder listening") for l in svc.lines)
