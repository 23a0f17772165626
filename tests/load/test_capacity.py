"""Many callers at once: keep-alive connections held by the thousand, callers trickling
partial heads, and the descriptor limit reached and recovered from."""

import re
import resource
import select
import socket
import statistics
import threading
import time

import pytest

from conftest import (MiB, close_all, connect_many, converse, cpu_seconds, fd_count, figure, forward_head, health_head,
                      roomy_service, scaled, status_of, wait_for_fds, wait_until)
from e2e.servers import Origin, reply
from e2e.service import http_request, memory_bytes, sanitizer_build


class HealthProbe:
    """Asks the health endpoint on fresh connections, one after another, until stopped;
    each request must be answered within `bound` seconds."""

    def __init__(self, port, bound=10):
        self.port, self.bound = port, bound
        self.latencies, self.failures = [], []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            started = time.monotonic()
            try:
                raw = http_request(self.port, health_head(close=True), timeout=self.bound)
            except OSError as e:
                raw = repr(e).encode()
            elapsed = time.monotonic() - started
            if status_of(raw) != 200 or elapsed > self.bound:
                self.failures.append((elapsed, raw[:200]))
            self.latencies.append(elapsed)
            self._stop.wait(0.05)  # pacing of the probe, not a synchronisation

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2 * self.bound)
        assert not self._thread.is_alive()

    def check(self):
        assert self.latencies, "the probe never finished a request"
        assert not self.failures, f"health requests unanswered or late: {self.failures[:5]}"


def test_keep_alive_connections_are_held_and_given_back(start_service):
    n = scaled(10_000, 1_000)
    svc = roomy_service(start_service, n + 1024)
    # Warm-up: the first few hundred connections size the allocator's arenas.
    initial_fds = fd_count(svc.pid)
    warm, _ = connect_many(svc.port, 300, health_head())
    close_all(warm)
    base_fds = wait_for_fds(svc.pid, initial_fds)
    base_rss = memory_bytes(svc.pid)

    probe = HealthProbe(svc.port)
    socks = []
    try:
        started = time.monotonic()
        socks, replies = connect_many(svc.port, n, health_head())
        opened = time.monotonic() - started
        assert [status_of(r) for r in replies] == [200] * n
        held_fds = fd_count(svc.pid)
        held_rss = memory_bytes(svc.pid)
        assert held_fds >= base_fds + n, "every connection holds a descriptor while it is open"
        # They are still served: a second request on a sample of them.
        sample = socks[:: max(1, n // 200)]
        assert [status_of(r) for r in converse([(s, health_head()) for s in sample])] == [200] * len(sample)
    finally:
        probe.stop()
        close_all(socks)
    probe.check()
    per_connection = (held_rss - base_rss) / n
    after = wait_for_fds(svc.pid, base_fds, timeout=60)
    figure(f"held {n} keep-alive connections (opened in {opened:.1f} s); descriptors {base_fds} -> {held_fds} "
           f"-> {after}; RSS {base_rss / MiB:.1f} -> {held_rss / MiB:.1f} MiB, {per_connection:.0f} B per "
           f"connection; health p50/max while held {statistics.median(probe.latencies) * 1000:.1f}/"
           f"{max(probe.latencies) * 1000:.1f} ms over {len(probe.latencies)} requests")
    assert sanitizer_build() or per_connection < 32 * 1024, f"{per_connection:.0f} B per idle connection"


def test_trickling_callers_do_not_hold_up_others(start_service):
    n = scaled(1_000, 200)
    rounds = 40
    svc = roomy_service(start_service, n + 512)
    origin = Origin(lambda request, conn: reply(200, b"ok"))
    socks = []

    def timed_request(i):
        started = time.monotonic()
        raw = http_request(svc.port, forward_head(origin.port, f"/normal-{i}", close=True))
        assert status_of(raw) == 200 and raw.endswith(b"\r\n\r\nok"), raw[:300]
        return time.monotonic() - started

    try:
        baseline = [timed_request(i) for i in range(rounds)]
        # Each caller sends a head that stops in the middle of a field value, then one more
        # byte of that value per round, interleaved with the timed requests.
        partial = b"GET /internal/api/proxy-forwarder/v1/health HTTP/1.1\r\nHost: x\r\nX-Trickle: "
        socks, _ = connect_many(svc.port, n, partial, reply=False)
        during = []
        for r in range(rounds):
            for s in socks:
                assert s.send(b"t") == 1
            during.append(timed_request(rounds + r))
        # The trickled heads were kept whole: each one, finished, is answered.
        replies = converse([(s, b"\r\n\r\n") for s in socks])
        assert [status_of(r) for r in replies] == [200] * n
    finally:
        close_all(socks)
        origin.close()
    base_p50, during_p50 = statistics.median(baseline), statistics.median(during)
    figure(f"{n} trickling callers: p50 of a forwarded request {base_p50 * 1000:.2f} ms before, "
           f"{during_p50 * 1000:.2f} ms while they trickle (max {max(during) * 1000:.1f} ms)")
    # Each round the service also reads one byte from every trickling caller, so the bound is
    # generous: a caller held up behind the trickle would wait for seconds, not milliseconds.
    bound = max(20 * base_p50, 0.25)
    assert during_p50 < bound, f"p50 {during_p50 * 1000:.2f} ms against {base_p50 * 1000:.2f} ms"


ACCEPT_ERROR = re.compile(r"^http: Accept error: accept tcp \S+: Too many open files; retrying in (\S+)$")
PAUSES = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]


def answered(sock):
    return bool(select.select([sock], [], [], 0)[0])


@pytest.mark.skipif(sanitizer_build(), reason="the sanitizer runtimes need free descriptors of their own")
def test_descriptor_limit_reached_and_recovered_from(start_service):
    limit = 64
    svc = start_service()
    resource.prlimit(svc.pid, resource.RLIMIT_NOFILE, (limit, limit))
    svc.wait_for_port()
    origin = Origin(lambda request, conn: reply(200, b"up"))
    base_fds = fd_count(svc.pid)
    accepted, waiting = [], None
    try:
        # Connections, each with a health request, until one is not accepted: the service
        # logs the accept error instead of answering.
        for _ in range(limit + 8):
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            s.sendall(health_head())
            wait_until(lambda: answered(s) or any(ACCEPT_ERROR.match(l) for l in svc.lines), 10,
                       "a reply or an accept error")
            if not answered(s):
                waiting = s
                break
            assert status_of(s.recv(65536)) == 200
            accepted.append(s)
        assert waiting is not None, f"{len(accepted)} connections accepted under a limit of {limit}"
        held = len(accepted)
        assert held >= limit - base_fds - 2

        # At the limit the accept loop backs off to one try a second and keeps running,
        # without spinning.
        cpu_before, wall_before = cpu_seconds(svc.pid), time.monotonic()
        wait_until(lambda: len([l for l in svc.lines if ACCEPT_ERROR.match(l)]) >= len(PAUSES), 30,
                   "the accept retries to back off to 1 s")
        cpu = cpu_seconds(svc.pid) - cpu_before
        wall = time.monotonic() - wall_before
        assert [ACCEPT_ERROR.match(l).group(1) for l in svc.lines if ACCEPT_ERROR.match(l)][:len(PAUSES)] == PAUSES
        assert cpu < 0.25 * wall, f"{cpu:.2f} s of CPU in {wall:.2f} s at the descriptor limit"
        assert svc.proc.poll() is None
        # A forwarded request on an accepted connection fails for want of a descriptor.
        accepted[0].sendall(forward_head(origin.port, "/at-the-limit"))
        assert status_of(accepted[0].recv(65536)) == 502

        # Recovery without a restart: once the others close, the waiting caller is answered
        # and new callers are served, forwarded requests included.
        close_all(accepted)
        accepted = []
        waiting.settimeout(10)
        assert status_of(waiting.recv(65536)) == 200
        assert status_of(http_request(svc.port, forward_head(origin.port, "/recovered", close=True))) == 200
        assert status_of(http_request(svc.port, health_head(close=True))) == 200
        waiting.close()
        waiting = None
        wait_for_fds(svc.pid, base_fds + 2)  # the upstream connection may stay pooled
        assert svc.proc.poll() is None
        figure(f"descriptor limit {limit}: {held} connections accepted before the limit, "
               f"{cpu:.2f} s CPU in {wall:.1f} s while accept failed, recovered without a restart")
    finally:
        close_all(accepted + ([waiting] if waiting else []))
        origin.close()
