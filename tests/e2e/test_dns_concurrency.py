"""Name lookups run side by side: while the name server holds back its answer for one name,
a request to another name is served; and lookup failures keep their texts.

The service runs in a network and mount namespace of the test's own, where a name server
written here (UDP on 127.0.0.1:53, named by a bind-mounted /etc/resolv.conf) answers for a
few names under .test. What runs inside the namespace is this file run as a script
(`python3 test_dns_concurrency.py WORKDIR`): it starts the name server, two origins and the
service, sends the requests, and prints what it saw as one JSON line for the tests to check.
"""

import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SLOW, FAST = "slow.test", "fast.test"
# Answered by the name server with these response codes and no address.
FAILING = {"nxdomain.test": 3, "servfail.test": 2}
# The longest the name server holds its answer for SLOW; it lets it go as soon as the
# request to FAST has its reply.
HOLD_SECONDS = 2
# Each of these is tried in turn; the first that can run a command is used. A pid namespace
# (-p --fork --kill-child) takes every process inside down with the driver.
UNSHARE = (["unshare", "-nmp", "--fork", "--kill-child"], ["unshare", "-rnmp", "--fork", "--kill-child"],
           ["unshare", "-nm"], ["unshare", "-rnm"])


# ---- inside the namespace ------------------------------------------------------------------

class Timeline:
    """Events in the order they happened, from every thread."""

    def __init__(self):
        self.events = []
        self.cond = threading.Condition()

    def note(self, event):
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()

    def wait(self, event, timeout=10):
        with self.cond:
            assert self.cond.wait_for(lambda: event in self.events, timeout), f"no {event!r}: {self.events}"


def dns_reply(query, rcode, address=None):
    """The answer to `query` (one question): an A record for `address` when given."""
    ident = struct.unpack("!H", query[:2])[0]
    end = 12
    while query[end] != 0:
        end += 1 + query[end]
    question = query[12:end + 5]
    qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
    answers = b""
    if address and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(address)
    head = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
    return head + question + answers


def qname(query):
    labels, i = [], 12
    while query[i] != 0:
        labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace").lower())
        i += 1 + query[i]
    return ".".join(labels)


class NameServer:
    """UDP on 127.0.0.1:53: SLOW and FAST are 127.0.0.1 (no IPv6 address), the names of
    FAILING fail with their codes, others do not exist. Answers for SLOW wait for `release`
    (at most HOLD_SECONDS)."""

    def __init__(self, timeline):
        self.timeline = timeline
        self.release = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            name = qname(query)
            self.timeline.note(f"query {name}")
            if name == SLOW:
                threading.Thread(target=self._answer_held, args=(query, peer), daemon=True).start()
            elif name == FAST:
                self.sock.sendto(dns_reply(query, 0, "127.0.0.1"), peer)
            else:
                self.sock.sendto(dns_reply(query, FAILING.get(name, 3)), peer)

    def _answer_held(self, query, peer):
        self.release.wait(HOLD_SECONDS)
        self.timeline.note(f"answer {SLOW}")
        self.sock.sendto(dns_reply(query, 0, "127.0.0.1"), peer)


def get(port, host):
    """GET / for http://host/ through the service; (status, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest("GET", "/", skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host)
        conn.putheader("X-Forwarded-Proto", "http")
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


def drive(work_dir):
    sys.path.insert(0, str(HERE.parent))  # run as a script: the e2e package is not on the path yet
    from e2e.certs import TestCA
    from e2e.origins import Origin, reply
    from e2e.ports import free_port
    from e2e.service import Service, service_environment

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    resolv = work_dir / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\n")
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True, timeout=10)

    timeline = Timeline()
    names = NameServer(timeline)
    origins = {n: Origin(lambda req, conn, n=n: reply(200, f"from {n}".encode())) for n in (SLOW, FAST)}
    svc = Service(service_environment(TestCA(work_dir / "ca").cert_path, work_dir / "no-such-depot.pem",
                                      free_port()))
    try:
        svc.wait_for_port()
        replies = {}

        def fetch(name):
            replies[name] = get(svc.port, f"{name}:{origins[name].port}")
            timeline.note(f"reply {name}")
            if name == FAST:
                names.release.set()

        slow = threading.Thread(target=fetch, args=(SLOW,), daemon=True)
        slow.start()
        timeline.wait(f"query {SLOW}")  # its lookup is under way
        fetch(FAST)
        slow.join(15)
        assert not slow.is_alive(), "the request to the slow name never ended"
        failures = {name: get(svc.port, name) for name in FAILING}
    finally:
        svc.kill()
    print(json.dumps({"events": timeline.events, "replies": replies, "failures": failures}))


# ---- the tests -----------------------------------------------------------------------------

def namespace_command():
    """The first unshare command that works here, or None."""
    for cmd in UNSHARE:
        try:
            if subprocess.run(cmd + ["true"], capture_output=True, timeout=10).returncode == 0:
                return cmd
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


@pytest.fixture(scope="module")
def seen(tmp_path_factory):
    """What the driver saw inside its namespace."""
    cmd = namespace_command()
    if cmd is None:
        pytest.skip("network and mount namespaces are not available (unshare -nm and -rnm fail)")
    work_dir = tmp_path_factory.mktemp("dns")
    proc = subprocess.Popen(cmd + [sys.executable, str(Path(__file__).resolve()), str(work_dir)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=10)
        pytest.fail("the namespace driver did not end within 60 s")
    assert proc.returncode == 0, err.decode("utf-8", "replace")
    return json.loads(out.decode().splitlines()[-1])


def test_a_slow_answer_for_one_name_delays_no_other_name(seen):
    assert seen["replies"] == {SLOW: [200, f"from {SLOW}"], FAST: [200, f"from {FAST}"]}
    events = seen["events"]
    # The other name's reply came back while the name server still held the first answer.
    assert events.index(f"reply {FAST}") < events.index(f"answer {SLOW}"), events


def test_lookup_failures_keep_their_texts(seen):
    assert seen["failures"] == {
        name: [502, f'connection failed: Get "http://{name}/": dial tcp: lookup {name}: {reason}\n']
        for name, reason in (("nxdomain.test", "no such host"),
                             ("servfail.test", "temporary failure in name resolution"))}


if __name__ == "__main__":
    drive(Path(sys.argv[1]))
