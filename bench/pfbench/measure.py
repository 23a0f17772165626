"""The side-by-side bench: the origin and the proxies compared, started and stopped, how
each is reached, and the measurements of one cell (requests with wrk and the upstream
connections they opened, a burst of callers after a pause, the system calls a request costs,
a streamed body with curl, idle connections held by bench/idle_clients.py)."""

import http.client
import json
import os
import subprocess
import sys
import signal
import threading
import time

from pfbench import BENCH
from pfbench.configs import haproxy_config, haproxy_forwarder_config, nginx_proxy_config, origin_config
from pfbench.fixtures import SMALL_SIZE, STREAM_SIZE, free_port, make_certificates, make_content, \
    service_environment
from pfbench.loadgen import parse_wrk
from pfbench.processes import CLK_TCK, Proc, parent_death_signal, run, wait_for_port, wait_line
from pfbench.tracers import parse_strace, wait_attached

TARGETS = ("direct", "forwarder", "haproxy", "haproxy-fwd", "nginx")
# The targets whose system calls are counted: one process each.
TRACED = ("forwarder", "haproxy", "haproxy-fwd")
BURST_CALLERS = 64
SCHEMES = ("http", "https")
TESTS = ("requests", "stream", "idle", "syscalls")
SIZES = (("small", "100 B"), ("large", "64 KiB"))  # the files of the requests test


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.d = workdir
        self.procs = {}          # name -> Proc
        self.notes = {}          # target -> why it is not measured
        self.ports = {k: free_port() for k in (
            "origin_http", "origin_https", "origin_status", "forwarder", "haproxy_http", "haproxy_https",
            "haproxy_fwd", "nginx")}
        self.forwarder_log = {"lines": 0, "complete": 0, "errors": 0, "stream_failed": 0, "last_error": ""}

    # ---- start and stop

    def start(self):
        a, d = self.args, self.d
        make_certificates(d)
        make_content(d)
        os.chmod(d, 0o755)

        def cfg(name, text):
            (d / name).write_text(text)
            return str(d / name)

        nginx = lambda name, conf: ["nginx", "-p", str(d), "-e", str(d / f"{name}.err"),
                                    "-c", conf, "-g", "daemon off;"]
        self.launch("origin", nginx("origin", cfg("origin.conf", origin_config(d, self.ports))),
                    a.server_cpu, self.ports["origin_http"], required=True)
        if "haproxy" in a.targets:
            self.launch("haproxy", ["haproxy", "-db", "-f", cfg("haproxy.cfg", haproxy_config(d, self.ports))],
                        a.server_cpu, self.ports["haproxy_http"])
        if "haproxy-fwd" in a.targets:
            conf = cfg("haproxy-fwd.cfg", haproxy_forwarder_config(d, self.ports))
            self.launch("haproxy-fwd", ["haproxy", "-db", "-f", conf], a.server_cpu, self.ports["haproxy_fwd"])
        if "nginx" in a.targets:
            conf = nginx_proxy_config(d, self.ports, max(128, 2 * a.connections))
            self.launch("nginx", nginx("nginx", cfg("nginx.conf", conf)), a.server_cpu, self.ports["nginx"])
        if "forwarder" in a.targets:
            env = service_environment(d / "ca.pem", d / "no-such-depot.pem", self.ports["forwarder"])
            if not os.access(a.binary, os.X_OK):
                self.notes["forwarder"] = f"binary {a.binary} not found"
            else:
                self.launch("forwarder", [str(a.binary)], a.server_cpu, self.ports["forwarder"],
                            env=env, log=a.forwarder_log or d / "forwarder.log")

    def launch(self, name, cmd, cpu, port, required=False, env=None, log=None):
        proc = Proc(name, cmd, cpu, log or self.d / f"{name}.log", env=env)
        self.procs[name] = proc
        if not wait_for_port(proc, port):
            tail = " | ".join(proc.log_tail(3))
            why = (f"exited with status {proc.popen.returncode}" if not proc.alive()
                   else f"not listening on {port} after 10 s")
            self.notes[name if name != "origin" else "direct"] = f"{why}: {tail}" if tail else why
            if required:
                raise SystemExit(f"{name} did not start: {why}\n{tail}")

    def stop(self):
        for proc in reversed(list(self.procs.values())):
            proc.stop()

    # ---- how each target is reached

    def measured_proc(self, target):
        return self.procs.get("origin" if target == "direct" else target)

    def available(self, target):
        if target in self.notes:
            return False
        proc = self.measured_proc(target)
        if proc is None or not proc.alive():
            tail = " | ".join(proc.log_tail(3)) if proc else ""
            self.notes[target] = (f"exited with status {proc.popen.returncode}" if proc else "not started") \
                + (f": {tail}" if tail else "")
            return False
        return True

    def endpoint(self, target, scheme):
        """(url, headers): the same Host and X-Forwarded-Proto go to every target."""
        origin_port = self.ports[f"origin_{scheme}"]
        headers = [f"Host: 127.0.0.1:{origin_port}", f"X-Forwarded-Proto: {scheme}"]
        port = {"direct": origin_port, "forwarder": self.ports["forwarder"],
                "haproxy": self.ports.get(f"haproxy_{scheme}"), "haproxy-fwd": self.ports["haproxy_fwd"],
                "nginx": self.ports["nginx"]}[target]
        url_scheme = scheme if target == "direct" else "http"
        return f"{url_scheme}://127.0.0.1:{port}", headers

    def preflight(self):
        """One request per target and scheme, so a broken setup shows before the figures."""
        lines = []
        for target in self.args.targets:
            if not self.available(target):
                lines.append(f"{target}: not measured ({self.notes[target]})")
                continue
            for scheme in self.args.schemes:
                base, headers = self.endpoint(target, scheme)
                lines.append(f"{target} {scheme}: {self.check_once(base, headers)}")
        return lines

    def check_once(self, base, headers):
        host, port = base.split("://")[1].split(":")
        if base.startswith("https"):
            import ssl
            ctx = ssl.create_default_context(cafile=str(self.d / "ca.pem"))
            conn = http.client.HTTPSConnection(host, int(port), timeout=10, context=ctx)
        else:
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
        try:
            conn.request("GET", "/small.bin", headers=dict(h.split(": ", 1) for h in headers))
            resp = conn.getresponse()
            body = resp.read()
            ok = resp.status == 200 and len(body) == SMALL_SIZE
            return ("ok" if ok else "FAILED") + f" (status {resp.status}, {len(body)} bytes)"
        except (OSError, http.client.HTTPException) as e:
            return f"FAILED ({type(e).__name__}: {e})"
        finally:
            conn.close()

    # ---- the forwarder's log: counted and emptied after each measurement

    def drain_forwarder_log(self):
        path = self.args.forwarder_log or self.d / "forwarder.log"
        if "forwarder" not in self.procs or self.args.forwarder_log:
            return
        with open(path, "rb") as f:
            data = f.read()
        os.truncate(path, 0)  # the forwarder appends (O_APPEND), so it writes on at 0
        self.forwarder_log["lines"] += data.count(b"\n")
        self.forwarder_log["complete"] += data.count(b"STREAM_COMPLETE: ")
        errors = [l for l in data.splitlines()
                  if b"ERROR: " in l or b"PANIC: " in l or b"SSL_ERROR: " in l]
        self.forwarder_log["errors"] += len(errors)
        self.forwarder_log["stream_failed"] += sum(1 for l in errors if b"ERROR: Stream failed" in l)
        if errors:
            self.forwarder_log["last_error"] = errors[-1].decode("utf-8", "replace")[:300]

    # ---- measurements

    def wrk(self, target, scheme, path, duration):
        base, headers = self.endpoint(target, scheme)
        cmd = ["wrk", f"-t{self.args.wrk_threads}", f"-c{self.args.connections}",
               f"-d{duration}s", "--latency", "--timeout", "10s"]
        for h in headers:
            cmd += ["-H", h]
        cmd.append(base + path)
        proc = run(cmd, timeout=duration + 30, cpu=self.args.load_cpu)
        return parse_wrk(proc.stdout + proc.stderr)

    def origin_accepts(self):
        """Connections the origin has accepted so far, this query's own not counted."""
        conn = http.client.HTTPConnection("127.0.0.1", self.ports["origin_status"], timeout=10)
        try:
            conn.request("GET", "/status")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        # "Active connections: 1 \nserver accepts handled requests\n 5 5 9 \n..."
        return int(text.splitlines()[2].split()[0]) - 1

    def measure_requests(self, target, scheme, size_name):
        path = f"/{size_name}.bin"
        if self.args.warmup > 0:
            self.wrk(target, scheme, path, self.args.warmup)
        proc = self.measured_proc(target)
        accepts = self.origin_accepts()
        before = proc.cpu_ticks()
        r = self.wrk(target, scheme, path, self.args.duration)
        ticks = proc.cpu_ticks() - before
        dials = self.origin_accepts() - accepts - 1  # the status query itself
        alive = proc.alive()  # a process that ended mid-run has no CPU figure left to read
        r["cpu_us"] = ticks / CLK_TCK * 1e6 / r["requests"] if r["requests"] and alive else None
        # Upstream connections the proxy opened; straight to the origin they are wrk's own.
        r["dials_per_req"] = dials / r["requests"] if r["requests"] and target != "direct" else None
        if target != "direct":
            r["burst_dials"] = self.measure_burst(target, scheme, path)
        return r

    def measure_burst(self, target, scheme, path, pause=1.0):
        """Upstream dials for BURST_CALLERS callers sending at once after `pause` s of quiet."""
        base, headers = self.endpoint(target, scheme)
        host, port = base.split("://")[1].split(":")
        fields = dict(h.split(": ", 1) for h in headers)
        conns = [http.client.HTTPConnection(host, int(port), timeout=30) for _ in range(BURST_CALLERS)]
        for c in conns:
            c.connect()
        time.sleep(pause)  # the quiet the burst comes after; wrk's load has just stopped
        accepts = self.origin_accepts()
        go = threading.Barrier(BURST_CALLERS)
        failures = []

        def call(c):
            try:
                go.wait(timeout=30)
                c.request("GET", path, headers=fields)
                resp = c.getresponse()
                resp.read()
                if resp.status != 200:
                    failures.append(resp.status)
            except (OSError, http.client.HTTPException, threading.BrokenBarrierError) as e:
                failures.append(type(e).__name__)
            finally:
                c.close()

        callers = [threading.Thread(target=call, args=(c,)) for c in conns]
        for t in callers:
            t.start()
        for t in callers:
            t.join(timeout=60)
        dials = self.origin_accepts() - accepts - 1
        return None if failures else dials

    def measure_syscalls(self, target, scheme, seconds=2):
        """System calls a request costs the proxy: strace -f -c attached during a short wrk run."""
        proc = self.measured_proc(target)
        out = self.d / f"strace-{target}-{scheme}.txt"
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(out), "-p", str(proc.pid)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_attached(tracer, proc.pid, 30)
            r = self.wrk(target, scheme, "/small.bin", seconds)
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=60)
        _, total = parse_strace(out.read_text())
        return total / r["requests"] if r["requests"] else None

    def measure_stream(self, target, scheme):
        base, headers = self.endpoint(target, scheme)
        cmd = ["curl", "-sS", "-o", "/dev/null", "--max-time", "120", "--cacert", str(self.d / "ca.pem"),
               "-w", "%{http_code} %{size_download} %{time_total}"]
        for h in headers:
            cmd += ["-H", h]
        cmd.append(base + "/stream.bin")
        if self.args.load_cpu is not None:
            cmd = ["taskset", "-c", str(self.args.load_cpu)] + cmd
        proc = self.measured_proc(target)
        rss_before = proc.rss_kib()
        ticks_before = proc.cpu_ticks()
        peak = [rss_before]
        done = threading.Event()

        def sample():
            while not done.wait(0.01):
                peak[0] = max(peak[0], proc.rss_kib())

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=150)
        finally:
            done.set()
            sampler.join(timeout=5)
        cpu_seconds = (proc.cpu_ticks() - ticks_before) / CLK_TCK
        try:
            code, size, seconds = out.stdout.split()
            code, size, seconds = int(code), int(size), float(seconds)
        except ValueError:
            return {"error": (out.stderr.strip() or "no output from curl")[:200]}
        result = {"status": code, "bytes": size, "mbps": size / seconds / 1e6 if seconds else 0.0,
                  "rss_growth_kib": peak[0] - rss_before, "cpu_s": cpu_seconds}
        if code != 200 or size != STREAM_SIZE:
            result["error"] = f"status {code}, {size} of {STREAM_SIZE} bytes"
        return result

    def measure_idle(self, target):
        base, headers = self.endpoint(target, "http")
        port = base.rsplit(":", 1)[1]
        cmd = [sys.executable, str(BENCH / "idle_clients.py"), "--port", port,
               "--count", str(self.args.idle_connections), "--hold", "120", "--warm-batches", "1"]
        for h in headers:
            cmd += ["--header", h]
        if self.args.load_cpu is not None:
            cmd = ["taskset", "-c", str(self.args.load_cpu)] + cmd
        proc = self.measured_proc(target)
        rss_before = proc.rss_kib()
        ticks_before = proc.cpu_ticks()
        clients = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=parent_death_signal)
        try:
            # After the first batch the server has met the most requests it meets at once:
            # what the connections after it add is what each idle connection costs.
            report = wait_line(clients.stdout, timeout=120)
            warm = json.loads(report).get("warm") if report else None
            rss_warm = None
            if warm is not None:
                rss_warm = proc.rss_kib()
                clients.stdin.write("go\n")
                clients.stdin.flush()
                report = wait_line(clients.stdout, timeout=120)
            rss_with = proc.rss_kib()
        finally:
            try:
                clients.stdin.write("close\n")
                clients.stdin.close()
            except OSError:
                pass
            try:
                clients.wait(timeout=30)
            except subprocess.TimeoutExpired:
                clients.kill()
                clients.wait(timeout=5)
        if report is None:
            return {"error": "idle clients gave no report: " + clients.stderr.read()[-200:]}
        counts = json.loads(report)
        ok, held = counts["ok"], counts["held"]
        result = {"ok": ok, "requested": counts["requested"], "statuses": counts["statuses"],
                  "rss_before_kib": rss_before, "rss_with_kib": rss_with,
                  "bytes_per_conn": (rss_with - rss_before) * 1024 / held if held else None}
        if rss_warm is not None and held > warm:
            result["rss_warm_kib"] = rss_warm
            result["bytes_per_added_conn"] = (rss_with - rss_warm) * 1024 / (held - warm)
        if ok != counts["requested"]:
            result["error"] = f"{ok} of {counts['requested']} held open with a 200 reply: {counts['statuses']}"
        return result
