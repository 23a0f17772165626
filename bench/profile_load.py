#!/usr/bin/env python3
"""The forwarder under bench/run's request load, with a profile or a system-call count.

Starts an origin (nginx, plain and TLS listeners, certificate from a CA made for the run,
an access log that records each request's connection) and the forwarder, pinned as
bench/run pins them, warms up with wrk, then runs wrk for the measured seconds with one of
these around it:

  perf     perf record (cpu-clock samples, DWARF call stacks) of the forwarder: prints the
           top functions by own samples and by samples including callees
  strace   strace -f -c attached to every thread: system calls per request, by name
  none     only the load

Always printed: requests/s, the proxy's CPU time per request (utime+stime from /proc, as
bench/run measures it, and the two apart), and how many upstream connections it opened per
request (the origin's access log: a request that is the first on its connection needed a
dial), and its context switches a request (voluntary: it waited; involuntary: it was
preempted, here mostly by the origin that shares its CPU). `--target haproxy` puts bench/run's HAProxy (http-reuse always) in the forwarder's
place, under the same load and tools.
Traffic stays on 127.0.0.1; every process started here is stopped by its pid.

Examples:
  bench/profile_load.py                                  wrk -c64, 100 B, http origin
  bench/profile_load.py --tool perf --scheme https --size 65536
  bench/profile_load.py --binary /tmp/other/proxy-forwarder -c 2
  bench/profile_load.py --target haproxy --tool perf
  bench/profile_load.py --pin 0,1,2                      the origin on a CPU of its own
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # the package pfbench beside this script
from pfbench import REPO, configs  # noqa: E402
from pfbench.fixtures import free_port, make_certificates, make_content, service_environment  # noqa: E402
from pfbench.loadgen import parse_wrk  # noqa: E402
from pfbench.processes import CLK_TCK, Proc, run, wait_for_port  # noqa: E402
from pfbench.tracers import parse_strace, wait_attached  # noqa: E402
from e2e import procfs  # noqa: E402  (tests/ is on the path through pfbench)


def origin_config(d, ports):
    """bench/run's origin with an access log of "<connection> <requests on it>" per request."""
    text = configs.origin_config(d, ports)
    return text.replace("    access_log off;", f"    log_format conn '$connection $connection_requests';\n"
                                                f"    access_log {d}/access.log conn;", 1)


def dials(access_log, start_line):
    """(requests, requests that were the first on their connection) after `start_line`."""
    lines = access_log.read_text().splitlines()[start_line:]
    return len(lines), sum(1 for l in lines if l.split()[-1:] == ["1"])


def top_of_perf(data, top, children):
    out = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--demangle",
                          "--children" if children else "--no-children", "--percent-limit", "0.5",
                          "--sort", "symbol", "-g", "none"],
                         capture_output=True, text=True, timeout=600).stdout
    rows = [l.rstrip() for l in out.splitlines() if l.strip() and not l.startswith("#")]
    return [r[:180] for r in rows[:top]]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", type=Path, default=REPO / "build" / "proxy-forwarder")
    p.add_argument("--target", choices=("forwarder", "haproxy"), default="forwarder",
                   help="the proxy under load: the forwarder, or bench/run's HAProxy (http-reuse always)")
    p.add_argument("--tool", choices=("perf", "strace", "none"), default="none")
    p.add_argument("--scheme", choices=("http", "https"), default="http", help="the origin's scheme")
    p.add_argument("--size", choices=("small", "large"), default="small", help="100 B or 64 KiB reply")
    p.add_argument("-c", "--connections", type=int, default=64, help="wrk connections (default 64)")
    p.add_argument("-d", "--duration", type=float, default=5, help="measured seconds (default 5)")
    p.add_argument("--warmup", type=float, default=1, help="seconds of wrk before (default 1)")
    p.add_argument("--top", type=int, default=25, help="functions listed (default 25)")
    p.add_argument("--pin", default="0,1" if (os.cpu_count() or 1) > 1 else "none",
                   help="LOAD,SERVER CPUs (default 0,1 on 2+ CPUs), LOAD,SERVER,ORIGIN to give the origin "
                        "a CPU of its own, or 'none'")
    p.add_argument("--keep-out", type=Path, help="copy perf.data here")
    a = p.parse_args()

    for tool in ["nginx", "openssl", "wrk"] + (["haproxy"] if a.target == "haproxy" else []) + {"perf": ["perf"], "strace": ["strace"], "none": []}[a.tool]:
        if not shutil.which(tool):
            raise SystemExit(f"{tool} not found: run scripts/install-deps")
    cpus = [None, None] if a.pin == "none" else a.pin.split(",")
    load_cpu, server_cpu = cpus[0], cpus[1]
    origin_cpu = cpus[2] if len(cpus) > 2 else server_cpu

    d = Path(tempfile.mkdtemp(prefix="pf-profile-"))
    procs = []
    try:
        make_certificates(d)
        make_content(d)
        os.chmod(d, 0o755)
        ports = {k: free_port() for k in ("origin_http", "origin_https", "origin_status", "forwarder",
                                          "haproxy_http", "haproxy_https")}
        conf = d / "origin.conf"
        conf.write_text(origin_config(d, ports))
        origin = Proc("origin", ["nginx", "-p", str(d), "-e", str(d / "origin.err"), "-c", str(conf),
                                 "-g", "daemon off;"], origin_cpu, d / "origin.log")
        procs.append(origin)
        if not wait_for_port(origin, ports["origin_http"]):
            raise SystemExit(f"origin did not start: {origin.log_tail()}")
        origin_port = ports[f"origin_{a.scheme}"]
        if a.target == "haproxy":
            cfg = d / "haproxy.cfg"
            cfg.write_text(configs.haproxy_config(d, ports))
            fwd = Proc("haproxy", ["haproxy", "-db", "-f", str(cfg)], server_cpu, d / "haproxy.log")
            port = ports[f"haproxy_{a.scheme}"]
        else:
            env = service_environment(d / "ca.pem", d / "no-such-depot.pem", ports["forwarder"])
            fwd = Proc("forwarder", [str(a.binary)], server_cpu, d / "forwarder.log", env=env)
            port = ports["forwarder"]
        procs.append(fwd)
        if not wait_for_port(fwd, port):
            raise SystemExit(f"{a.target} did not start: {fwd.log_tail()}")

        url = f"http://127.0.0.1:{port}/{a.size}.bin"
        wrk = ["wrk", "-t1", f"-c{a.connections}", "--latency", "--timeout", "10s",
               "-H", f"Host: 127.0.0.1:{origin_port}", "-H", f"X-Forwarded-Proto: {a.scheme}"]
        if a.warmup > 0:
            run(wrk + [f"-d{a.warmup:g}s", url], timeout=a.warmup + 30, cpu=load_cpu)
        access = d / "access.log"
        time.sleep(0.2)  # lets the origin finish writing the warm-up's log lines before they are counted
        start_line = len(access.read_text().splitlines())

        tracer = None
        if a.tool == "perf":
            tracer = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "--call-graph",
                                       "dwarf,16384", "-o", str(d / "perf.data"), "-p", str(fwd.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(0.5)  # perf attaches within this; a late start only shortens the sample
        elif a.tool == "strace":
            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(d / "strace.txt"), "-p", str(fwd.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_attached(tracer, fwd.pid, 20)

        before = procfs.cpu_ticks_split(fwd.pid)
        switches_before = procfs.context_switches(fwd.pid)
        out = run(wrk + [f"-d{a.duration:g}s", url], timeout=a.duration + 30, cpu=load_cpu)
        r = parse_wrk(out.stdout + out.stderr)
        if r.get("error"):
            print(f"wrk: {r['error']}", file=sys.stderr)
        user, system = (after - b for after, b in zip(procfs.cpu_ticks_split(fwd.pid), before))
        voluntary, involuntary = (after - b for after, b in zip(procfs.context_switches(fwd.pid), switches_before))
        ticks = user + system
        if tracer:
            tracer.send_signal(2)
            tracer.wait(timeout=120)
        time.sleep(0.2)
        n, first = dials(access, start_line)

        req = r["requests"] or 1
        print(f"wrk -c{a.connections} {a.duration:g}s, {a.size} reply, origin over {a.scheme}: "
              f"{r['rps']:.0f} req/s, p50 {r.get('p50', '?')}, p99 {r.get('p99', '?')}")
        us = 1e6 / CLK_TCK / req
        print(f"{a.target} CPU {ticks * us:.1f} us/req (user {user * us:.1f}, system {system * us:.1f})"
              + (" (under the tracer)" if tracer else ""))
        print(f"context switches: {voluntary / req:.3f} voluntary, {involuntary / req:.3f} involuntary a request")
        print(f"upstream dials: {first} for {n} origin requests ({first / max(n, 1):.2f} a request)")
        if a.tool == "strace":
            calls, total = parse_strace((d / "strace.txt").read_text())
            print(f"system calls: {total / req:.2f} a request")
            for name, count in sorted(calls.items(), key=lambda kv: -kv[1])[:a.top]:
                print(f"  {name:<16} {count / req:6.2f}")
        if a.tool == "perf":
            print("\nown samples:")
            print("\n".join(top_of_perf(d / "perf.data", a.top, children=False)))
            print("\nsamples with callees:")
            print("\n".join(top_of_perf(d / "perf.data", a.top, children=True)))
            if a.keep_out:
                shutil.copy(d / "perf.data", a.keep_out)
    finally:
        for proc in reversed(procs):
            proc.stop()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
