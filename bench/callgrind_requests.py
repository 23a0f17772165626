#!/usr/bin/env python3
"""Per-request cost of the forwarder in instructions and system calls, for profiling.

Starts an origin (nginx, plain and TLS listeners, certificate from a CA made for the run)
and the forwarder, warms up, then sends a fixed number of keep-alive GETs through the
forwarder on a few connections, with one of these measurements around them:

  callgrind  the forwarder runs under valgrind --tool=callgrind; the counters are zeroed
             after the warm-up and dumped after the measured requests, so the figure is
             instructions per request of the hot path alone (start-up excluded). Prints the
             top functions, inclusive and self, from callgrind_annotate.
  strace     strace -f -c attaches to every thread after the warm-up and detaches after the
             measured requests: system calls per request, by name.
  none       only the load (a quick check that the replies are right).

Instruction counts do not depend on other load on the machine, unlike wall-clock figures.
Traffic stays on 127.0.0.1; every process started here is stopped by its pid.

Examples:
  bench/callgrind_requests.py --tool callgrind                    2,000 GETs of 100 B, http origin
  bench/callgrind_requests.py --tool strace --scheme https --size 65536
  bench/callgrind_requests.py --tool callgrind --keep-out /tmp/cg.out
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # the package pfbench beside this script
from pfbench import REPO  # noqa: E402
from pfbench.configs import origin_config  # noqa: E402
from pfbench.fixtures import free_port, make_certificates  # noqa: E402
from pfbench.processes import Proc, wait_for_port  # noqa: E402
from pfbench.tracers import parse_strace, wait_attached  # noqa: E402

MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024


class Client:
    """One keep-alive connection that sends a GET and reads the whole reply."""

    def __init__(self, port, request, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = request
        self.buf = b""

    def send(self):
        self.sock.sendall(self.request)

    def _fill(self):
        data = self.sock.recv(256 * 1024)
        if not data:
            raise ConnectionError("connection closed by the forwarder")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise ValueError("line too long")
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def receive(self):
        """(status, body length) of the next reply."""
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise ValueError("reply head too long")
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for l in lines[1:]:
            name, _, value = l.partition(b":")
            fields[name.strip().lower()] = value.strip()
        if b"content-length" in fields:
            n = int(fields[b"content-length"])
            if n > MAX_BODY:
                raise ValueError("body too long")
            return status, len(self._take(n))
        if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
            total = 0
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    return status, total
                total += len(self._take(size))
                if total > MAX_BODY:
                    raise ValueError("body too long")
                self._take(2)
        raise ValueError("reply without length")

    def close(self):
        self.sock.close()


def load(port, origin_port, scheme, path, requests, connections, expect_size, timeout):
    """Sends `requests` GETs, `connections` at a time (one in flight per connection)."""
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n"
               f"X-Forwarded-Proto: {scheme}\r\n\r\n").encode()
    clients = [Client(port, request, timeout) for _ in range(connections)]
    try:
        done = 0
        while done < requests:
            batch = clients[:min(connections, requests - done)]
            for c in batch:
                c.send()
            for c in batch:
                status, size = c.receive()
                if status != 200 or size != expect_size:
                    raise ValueError(f"unexpected reply: status {status}, {size} bytes")
            done += len(batch)
    finally:
        for c in clients:
            c.close()


def wait_file_stable(path, timeout):
    """Waits until `path` exists and stops growing."""
    deadline = time.monotonic() + timeout
    last = -1
    while time.monotonic() < deadline:
        try:
            size = path.stat().st_size
        except OSError:
            size = -1
        if size > 0 and size == last:
            return True
        last = size
        time.sleep(0.3)
    return False


def callgrind_total(path):
    for line in path.read_text(errors="replace").splitlines():
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


def annotate(path, inclusive, top):
    out = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}",
                          "--threshold=100", str(path)],
                         capture_output=True, text=True, timeout=120).stdout
    rows = [l for l in out.splitlines() if re.match(r"^\s*[\d,]+ \(", l)]
    if not inclusive:
        # After the counters are zeroed, the frames that were running then (the threads'
        # entry functions) show the whole total as their own: not a place to look.
        rows = [l for l in rows if "(100.0%)" not in l]
    return [re.sub(r" \[/[^]]*\]$", "", r)[:200] for r in rows[:top]]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", type=Path, default=REPO / "build" / "proxy-forwarder")
    p.add_argument("--tool", choices=("callgrind", "strace", "none"), default="callgrind")
    p.add_argument("--scheme", choices=("http", "https"), default="http", help="the origin's scheme")
    p.add_argument("--size", type=int, choices=(100, 65536), default=100, help="reply body bytes")
    p.add_argument("-n", "--requests", type=int, default=2000, help="measured requests (default 2000)")
    p.add_argument("-c", "--connections", type=int, default=4, help="keep-alive connections (default 4)")
    p.add_argument("--warmup", type=int, default=200, help="requests before the measurement (default 200)")
    p.add_argument("--top", type=int, default=15, help="functions listed (default 15)")
    p.add_argument("--cpu", default="1" if (os.cpu_count() or 1) > 1 else "none",
                   help="CPU the forwarder is confined to with taskset, as bench/run places it "
                        "(default 1 on 2+ CPUs; 'none': not confined)")
    p.add_argument("--keep-out", type=Path, help="copy the callgrind output file here")
    p.add_argument("--metrics", action="store_true", help="run with the metrics listener on (METRICS_PORT set)")
    a = p.parse_args()

    for tool in ["nginx", "openssl"] + {"callgrind": ["valgrind", "callgrind_control", "callgrind_annotate"],
                                        "strace": ["strace"], "none": []}[a.tool]:
        if not shutil.which(tool):
            raise SystemExit(f"{tool} not found: run scripts/install-deps")
    if not os.access(a.binary, os.X_OK):
        raise SystemExit(f"{a.binary}: not an executable")

    d = Path(tempfile.mkdtemp(prefix="pf-callgrind-"))
    procs = []
    try:
        make_certificates(d)
        www = d / "www"
        www.mkdir()
        os.chmod(www, 0o755)
        path = "/small.bin" if a.size == 100 else "/large.bin"
        (www / path[1:]).write_bytes(b"s" * (a.size - 1) + b"\n")
        os.chmod(www / path[1:], 0o644)
        ports = {k: free_port() for k in ("origin_http", "origin_https", "origin_status", "forwarder")}

        conf = d / "origin.conf"
        conf.write_text(origin_config(d, ports))
        os.chmod(d, 0o755)
        origin = Proc("origin", ["nginx", "-p", str(d), "-e", str(d / "origin.err"), "-c", str(conf), "-g", "daemon off;"],
                      None, d / "origin.log")
        procs.append(origin)
        if not wait_for_port(origin, ports["origin_http"]):
            raise SystemExit(f"origin did not start: {origin.log_tail()}")

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LISTEN_PORT": str(ports["forwarder"]),
               "PLATFORM_TRUST_BUNDLE": str(d / "ca.pem"),
               "OFFLINE_DEPOT_CERTIFICATES_PATH": str(d / "no-such-depot.pem")}
        if a.metrics:
            env["METRICS_PORT"] = str(free_port())
        cg_out = d / "callgrind.out"
        cmd = [str(a.binary)]
        if a.tool == "callgrind":
            cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg_out}", "--dump-instr=no"] + cmd
        cpu = None if a.cpu == "none" else a.cpu
        fwd = Proc("forwarder", cmd, cpu, d / "forwarder.log", env=env)
        procs.append(fwd)
        slow = a.tool == "callgrind"
        if not wait_for_port(fwd, ports["forwarder"], timeout=120 if slow else 10):
            raise SystemExit(f"forwarder did not start: {fwd.log_tail()}")

        timeout = 120 if slow else 20
        origin_port = ports[f"origin_{a.scheme}"]
        run = lambda n: load(ports["forwarder"], origin_port, a.scheme, path, n, a.connections, a.size, timeout)
        run(a.warmup)

        tracer = None
        if a.tool == "callgrind":
            subprocess.run(["callgrind_control", "--zero", str(fwd.pid)], check=True, capture_output=True,
                           timeout=60)
        elif a.tool == "strace":
            strace_out = d / "strace.txt"
            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(strace_out), "-p", str(fwd.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_attached(tracer, fwd.pid, 30)
        t0 = time.monotonic()
        run(a.requests)
        elapsed = time.monotonic() - t0
        lines = [f"{a.requests} GETs of {a.size} B, origin over {a.scheme}, {a.connections} keep-alive "
                 f"connections, after {a.warmup} warm-up requests ({elapsed:.1f} s)"]

        if a.tool == "callgrind":
            if cg_out.exists():
                cg_out.unlink()
            subprocess.run(["callgrind_control", "--dump", str(fwd.pid)], check=True, capture_output=True,
                           timeout=120)
            dumps = sorted(d.glob("callgrind.out*"))
            if not dumps or not wait_file_stable(dumps[-1], 60):
                raise SystemExit("callgrind wrote no dump")
            dump = dumps[-1]
            total = callgrind_total(dump)
            lines.append(f"instructions: {total:,} total, {total / a.requests:,.0f} per request")
            for inclusive in (True, False):
                lines.append(f"top {a.top} functions, {'inclusive' if inclusive else 'self'}:")
                lines += ["  " + r for r in annotate(dump, inclusive, a.top)]
            if a.keep_out:
                shutil.copy(dump, a.keep_out)
        elif a.tool == "strace":
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=30)
            calls, total = parse_strace(strace_out.read_text())
            lines.append(f"system calls: {total} total, {total / a.requests:.2f} per request")
            for name, n in sorted(calls.items(), key=lambda kv: -kv[1]):
                lines.append(f"  {name:16} {n / a.requests:6.2f} per request ({n})")
        print("\n".join(lines))
        return 0
    finally:
        for proc in reversed(procs):
            proc.stop()
        if not a.keep_out:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
