"""Name lookups run side by side: while the name server holds back its answer for one name,
or for 64 names at once, requests to a name of /etc/hosts and to a name it answers at once are
served; lookups of one name in flight share one query; lookup failures keep their texts.

The service runs in a network and mount namespace of the test's own, where a name server
written here (UDP on 127.0.0.1:53, named by a bind-mounted /etc/resolv.conf) answers for a
few names under .test, and a bind-mounted /etc/hosts names HOSTS. What runs inside the namespace is this file run as a script
(`python3 test_dns_concurrency.py WORKDIR`): it starts the name server, two origins and the
service, sends the requests, and prints what it saw as one JSON line for the tests to check.
"""

import http.client
import json
import os
import re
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
# Only in the namespace's /etc/hosts, IPv6 first: the service must try ::1 (where nothing
# listens) and go on to 127.0.0.1.
HOSTS = "hosts.test"
HOSTS_FILE = f"127.0.0.1 localhost\n::1 localhost\n::1 {HOSTS}\n127.0.0.1 {HOSTS}\n"
# Names held back all at once, as a domain whose name servers never answer; let go when the
# requests to HOSTS and FAST have their replies, at the latest after HOLD_SECONDS.
CROWD = [f"s{i}.crowd.test" for i in range(64)]
# Asked for by MERGE_CALLERS requests at once and answered only after MERGE_HOLD_SECONDS,
# hundreds of times what the requests need to reach the service and start their lookups: all
# of them are waiting when the answer goes out (the test checks they logged their forwarding
# line by then). A resolver that asks once per request asks more than once meanwhile. The
# hold stays well inside the resolver's timeout (RESOLVER_TIMEOUT): on a loaded machine an
# answer that came late would fail the query, and the requests would dial, and ask, again.
MERGED, MERGE_CALLERS, MERGE_HOLD_SECONDS = "merge.test", 16, 1
QTYPES = {1: "A", 28: "AAAA"}
# Never answered. resolv.conf asks for one attempt of RESOLVER_TIMEOUT seconds: the request
# fails after that, not after the resolver's own defaults (a minute and more).
DEAD, RESOLVER_TIMEOUT = "dead.test", 3
# Answered by the name server with these response codes and no address.
FAILING = {"nxdomain.test": 3, "servfail.test": 2}
# The longest the name server holds its answer for SLOW (2 s; it lets it go as soon as the
# request to FAST has its reply) and for the held names of the later cases (5 s, shorter than
# a request's 10 s timeout, so that a resolver which makes the fast names wait fails the
# ordering checks rather than the driver).
HOLD_SECONDS = 2
LONG_HOLD_SECONDS = 5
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

    def wait_until(self, predicate, timeout):
        """Until predicate() holds (called under the lock) or `timeout` passed; whether it holds."""
        with self.cond:
            return self.cond.wait_for(predicate, timeout)


def question_end(query):
    """The offset of the question's type, after its name."""
    end = 12
    while query[end] != 0:
        end += 1 + query[end]
    return end + 1


def qtype(query):
    return struct.unpack("!H", query[question_end(query):question_end(query) + 2])[0]


def dns_reply(query, rcode, address=None):
    """The answer to `query` (one question): an A record for `address` when given."""
    ident = struct.unpack("!H", query[:2])[0]
    question = query[12:question_end(query) + 4]
    answers = b""
    if address and qtype(query) == 1:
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
    """UDP on 127.0.0.1:53: SLOW, FAST, MERGED and the CROWD are 127.0.0.1 (no IPv6 address),
    the names of FAILING fail with their codes, others do not exist. Answers for SLOW wait for
    `release` (at most HOLD_SECONDS), for the CROWD for `release_crowd` (at most
    LONG_HOLD_SECONDS), for MERGED MERGE_HOLD_SECONDS. `asked` counts the queries by name and
    type."""

    def __init__(self, timeline):
        self.timeline = timeline
        self.release = threading.Event()
        self.release_crowd = threading.Event()
        self.never = threading.Event()
        self.asked = {}  # (name, "A" or "AAAA") -> queries; guarded by timeline.cond
        self.asked_before_answer = {}  # name -> `asked` for it when its first answer went out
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
            with self.timeline.cond:
                key = (name, QTYPES.get(qtype(query), "other"))
                self.asked[key] = self.asked.get(key, 0) + 1
            self.timeline.note(f"query {name}")
            held = self._hold(name)
            if held:
                threading.Thread(target=self._answer_held, args=(query, peer, name) + held, daemon=True).start()
            elif name == DEAD:
                pass
            elif name == FAST:
                self.sock.sendto(dns_reply(query, 0, "127.0.0.1"), peer)
            else:
                self.sock.sendto(dns_reply(query, FAILING.get(name, 3)), peer)

    def _hold(self, name):
        """The event that lets the answer for `name` go and the longest wait, if it is held."""
        if name == SLOW:
            return self.release, HOLD_SECONDS
        if name in CROWD:
            return self.release_crowd, LONG_HOLD_SECONDS
        if name == MERGED:
            return self.never, MERGE_HOLD_SECONDS
        return None

    def _answer_held(self, query, peer, name, release, seconds):
        release.wait(seconds)
        with self.timeline.cond:
            self.asked_before_answer.setdefault(
                name, {q: n for (asked, q), n in self.asked.items() if asked == name})
        self.timeline.note(f"answer {name}")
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


def crowd_then_fast(svc, names, timeline, port):
    """Requests to the CROWD, all with their lookups out, then to HOSTS and FAST; what they
    got and how long the last two took."""
    statuses, took = {}, {}

    def fetch(name):
        try:
            statuses[name] = get(svc.port, f"{name}:{port}")[0]
        except OSError as e:  # no reply within the request's timeout
            statuses[name] = repr(e)
        timeline.note(f"crowd reply {name}")

    timeline.note("crowd start")
    crowd = [threading.Thread(target=fetch, args=(name,), daemon=True) for name in CROWD]
    for t in crowd:
        t.start()
    # A resolver that holds some of them back never asks for those: go on after 5 s.
    all_asked = timeline.wait_until(lambda: all(f"query {n}" in timeline.events for n in CROWD), 5)
    for name in (HOSTS, FAST):
        start = time.monotonic()
        fetch(name)
        took[name] = round((time.monotonic() - start) * 1000, 1)
    names.release_crowd.set()
    for t in crowd:
        t.join(15)
    return {"all_asked": all_asked, "statuses": statuses, "ms": took}


def merged_lookups(svc, names, timeline, port):
    """MERGE_CALLERS requests to MERGED at once; the queries the name server saw for it, and
    what the requests got."""
    statuses = []
    threads = [threading.Thread(target=lambda: statuses.append(get(svc.port, f"{MERGED}:{port}")[0]), daemon=True)
               for _ in range(MERGE_CALLERS)]
    for t in threads:
        t.start()
    svc.wait_for_lines(re.compile(rf"^Forwarding request to: http://{re.escape(MERGED)}:{port}/ "), MERGE_CALLERS)
    timeline.note("merge callers waiting")
    for t in threads:
        t.join(15)
    with timeline.cond:
        asked = {q: n for (name, q), n in names.asked.items() if name == MERGED}
        before_answer = names.asked_before_answer.get(MERGED)
    return {"asked": asked, "asked_before_answer": before_answer, "statuses": statuses}


def drive(work_dir):
    sys.path.insert(0, str(HERE.parent))  # run as a script: the e2e package is not on the path yet
    from e2e.certs import TestCA
    from e2e.ports import free_port
    from e2e.servers import Origin, reply
    from e2e.service import Service, service_environment

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    resolv = work_dir / "resolv.conf"
    resolv.write_text(f"nameserver 127.0.0.1\noptions timeout:{RESOLVER_TIMEOUT} attempts:1\n")
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True, timeout=10)
    hosts = work_dir / "hosts"
    hosts.write_text(HOSTS_FILE)
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True, timeout=10)

    timeline = Timeline()
    names = NameServer(timeline)
    origins = {n: Origin(lambda req, conn, n=n: reply(200, f"from {n}".encode())) for n in (SLOW, FAST)}
    svc = Service(service_environment(TestCA(work_dir / "ca").cert_path, work_dir / "no-such-depot.pem",
                                      free_port()))
    try:
        svc.wait_for_port()
        replies = {}
        dead = {}
        dead_thread = threading.Thread(target=lambda: dead.update(reply=get(svc.port, DEAD)), daemon=True)
        dead_thread.start()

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
        crowd = crowd_then_fast(svc, names, timeline, origins[FAST].port)
        merged = merged_lookups(svc, names, timeline, origins[FAST].port)
        dead_thread.join(15)
    finally:
        svc.kill()
    print(json.dumps({"events": timeline.events, "replies": replies, "failures": failures, "crowd": crowd,
                      "merged": merged, "dead": dead.get("reply")}))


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
    assert seen["dead"] == [502, f'connection failed: Get "http://{DEAD}/": dial tcp: lookup {DEAD}: '
                                 'temporary failure in name resolution\n']
    assert seen["failures"] == {
        name: [502, f'connection failed: Get "http://{name}/": dial tcp: lookup {name}: {reason}\n']
        for name, reason in (("nxdomain.test", "no such host"),
                             ("servfail.test", "temporary failure in name resolution"))}


def test_many_slow_names_delay_neither_a_hosts_name_nor_a_fast_name(seen):
    crowd = seen["crowd"]
    print(f"with {len(CROWD)} names held: {crowd['ms']} ms")
    assert crowd["all_asked"], "some held names were never asked for: their lookups waited for others"
    assert crowd["statuses"] == {name: 200 for name in CROWD + [HOSTS, FAST]}
    events = seen["events"][seen["events"].index("crowd start"):]
    # Both replies came back while the name server still held every answer for the crowd.
    first_answer = min(i for i, e in enumerate(events) if e.startswith("answer ") and e[len("answer "):] in CROWD)
    assert events.index(f"crowd reply {HOSTS}") < first_answer, events
    assert events.index(f"crowd reply {FAST}") < first_answer, events
    assert f"query {HOSTS}" not in seen["events"], "a name of /etc/hosts went to the name server"


def test_lookups_of_one_name_in_flight_share_one_query(seen):
    merged = seen["merged"]
    events = seen["events"]
    assert events.index("merge callers waiting") < events.index(f"answer {MERGED}"), events
    # The queries out while every caller waited: one of each type. A lookup that starts
    # after the answer (a request that dials again later) asks anew, and is not counted.
    assert merged["asked_before_answer"] == {"A": 1, "AAAA": 1}, json.dumps([merged, events])
    assert merged["statuses"] == [200] * MERGE_CALLERS, json.dumps(merged)


if __name__ == "__main__":
    drive(Path(sys.argv[1]))
