"""The markdown report of a run: per-round figures summarised over the rounds, the tables
of every target beside the direct request, the forwarder's goals and the run's context,
as printed and written to bench/results.md."""

import os
import platform

from pfbench import REPO
from pfbench.figures import fmt, median, ratio
from pfbench.goals import goal_rows
from pfbench.measure import BURST_CALLERS, SIZES, TARGETS, TRACED
from pfbench.processes import run


NAMES = {"direct": "direct to origin", "forwarder": "forwarder", "haproxy": "HAProxy",
         "haproxy-fwd": "HAProxy as forwarder", "nginx": "nginx"}


class Report:
    def __init__(self, args, bench):
        self.args, self.bench = args, bench
        self.req = {}      # (size, scheme, target) -> [round results]
        self.stream = {}   # (scheme, target) -> [round results]
        self.idle = {}     # target -> result
        self.syscalls = {}  # (scheme, target) -> system calls a request

    def req_summary(self, key):
        rounds = self.req.get(key, [])
        ok = [r for r in rounds if r["requests"]]
        return {
            "rps": median(r["rps"] for r in ok), "p50": median(r["p50"] for r in ok),
            "p99": median(r["p99"] for r in ok), "cpu_us": median(r["cpu_us"] for r in ok),
            "dials_per_req": median(r.get("dials_per_req") for r in ok),
            "burst_dials": max((r["burst_dials"] for r in ok if r.get("burst_dials") is not None), default=None),
            "non2xx": sum(r["non2xx"] for r in rounds),
            "socket_errors": sum(r["socket_errors"] for r in rounds),
            "errors": [r["error"] for r in rounds if "error" in r], "rounds": len(rounds),
        }

    def stream_summary(self, key):
        rounds = self.stream.get(key, [])
        good = [r for r in rounds if "error" not in r]
        growth = max((r["rss_growth_kib"] for r in good), default=None)
        return {"mbps": median(r["mbps"] for r in good),
                "cpu_s": median(r["cpu_s"] for r in good),
                "rss_growth_mib": None if growth is None else growth / 1024,
                "errors": [r["error"] for r in rounds if "error" in r], "rounds": len(rounds)}

    def flags(self, s):
        out = []
        if s.get("non2xx"):
            out.append(f"{s['non2xx']} non-2xx")
        if s.get("socket_errors"):
            out.append(f"{s['socket_errors']} socket errors")
        out += s.get("errors", [])[:1]
        return "; ".join(out) if out else "ok"

    def tables(self):
        a, lines = self.args, []
        targets = [t for t in TARGETS if t in a.targets]
        names = NAMES
        if "requests" in a.tests:
            for size, label in SIZES:
                for scheme in a.schemes:
                    lines += [f"### {label} reply, {a.connections} connections, origin over {scheme}", "",
                              "| target | req/s | x direct | p50 ms | x direct | p99 ms | x direct "
                              "| CPU us/req | x direct | dials/req | dials after pause | check |",
                              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
                    base = self.req_summary((size, scheme, "direct"))
                    for t in targets:
                        s = self.req_summary((size, scheme, t))
                        if not s["rounds"]:
                            lines.append(f"| {names[t]} | " + " | ".join(["n/a"] * 10)
                                         + f" | {self.bench.notes.get(t, 'not measured')} |")
                            continue
                        lines.append(
                            f"| {names[t]} | {fmt(s['rps'])} | {ratio(s['rps'], base['rps'])} "
                            f"| {fmt(s['p50'], '{:.2f}')} | {ratio(s['p50'], base['p50'])} "
                            f"| {fmt(s['p99'], '{:.2f}')} | {ratio(s['p99'], base['p99'])} "
                            f"| {fmt(s['cpu_us'], '{:.1f}')} | {ratio(s['cpu_us'], base['cpu_us'])} "
                            f"| {fmt(s['dials_per_req'], '{:.4f}')} | {fmt(s['burst_dials'])} "
                            f"| {self.flags(s)} |")
                    lines.append("")
            lines += [f"dials/req: connections the origin accepted during the measured run / requests; "
                      f"dials after pause: the most, over the rounds, the origin accepted for {BURST_CALLERS} "
                      "callers sending one request at once 1 s after the run (n/a: a caller failed).", ""]
        if self.syscalls:
            lines += ["### System calls a request (100 B reply, strace -f -c during 2 s of wrk)", "",
                      "| target | origin | syscalls/req |", "|---|---|---:|"]
            for (scheme, t), n in sorted(self.syscalls.items(), key=lambda kv: (kv[0][0], TARGETS.index(kv[0][1]))):
                lines.append(f"| {names[t]} | {scheme} | {fmt(n, '{:.1f}')} |")
            lines.append("")
        if "stream" in a.tests:
            lines += ["### 1 GiB body streamed through (curl -o /dev/null)", "",
                      "(Over https, \"direct\" has curl decrypt on the load CPU; through a proxy the proxy "
                      "decrypts on the other CPU, so a ratio above 1 is possible.)", "",
                      "| target | origin | MB/s | x direct | CPU s | max RSS growth MiB | check |",
                      "|---|---|---:|---:|---:|---:|---|"]
            for scheme in a.schemes:
                base = self.stream_summary((scheme, "direct"))
                for t in targets:
                    s = self.stream_summary((scheme, t))
                    check = self.flags(s) if s["rounds"] else self.bench.notes.get(t, "not measured")
                    lines.append(f"| {names[t]} | {scheme} | {fmt(s['mbps'])} | {ratio(s['mbps'], base['mbps'])} "
                                 f"| {fmt(s['cpu_s'], '{:.2f}')} | {fmt(s['rss_growth_mib'], '{:.1f}')} | {check} |")
            lines.append("")
        if "idle" in a.tests:
            lines += [f"### {a.idle_connections} idle keep-alive client connections (origin over http)", "",
                      "| target | RSS before MiB | after the first batch MiB | RSS with MiB | bytes/connection "
                      "| past the first batch | check |",
                      "|---|---:|---:|---:|---:|---:|---|"]
            for t in targets:
                r = self.idle.get(t)
                if r is None:
                    lines.append(f"| {names[t]} | n/a | n/a | n/a | n/a | n/a "
                                 f"| {self.bench.notes.get(t, 'not measured')} |")
                    continue
                mib = lambda k: fmt(r[k] / 1024 if k in r else None, "{:.1f}")
                lines.append(f"| {names[t]} | {mib('rss_before_kib')} | {mib('rss_warm_kib')} | {mib('rss_with_kib')} "
                             f"| {fmt(r.get('bytes_per_conn'))} | {fmt(r.get('bytes_per_added_conn'))} "
                             f"| {r.get('error', 'ok')} |")
            lines += ["", "(RSS of the whole process, all its processes for nginx; the direct row is "
                      "the origin's own growth, a reference rather than a base for a ratio. The clients "
                      "open their connections in batches of 200, each sending its request at once: "
                      "\"bytes/connection\" divides the whole growth by the connections, so it includes "
                      "the memory a server keeps after answering 200 requests at once; \"past the first "
                      "batch\" is the growth after the first batch divided by the connections opened "
                      "after it, what one more idle connection costs.)", ""]
        return lines

    def goal_cells(self):
        """(test, where, summaries by target, valid) of each cell the goals are checked in."""
        a = self.args
        if "requests" in a.tests:
            for size, label in SIZES:
                for scheme in a.schemes:
                    summaries = {t: self.req_summary((size, scheme, t)) for t in TARGETS}
                    f = summaries["forwarder"]
                    yield "requests", f"{label}, origin {scheme}", summaries, f["rounds"] and self.flags(f) == "ok"
        if "stream" in a.tests:
            for scheme in a.schemes:
                summaries = {t: self.stream_summary((scheme, t)) for t in TARGETS}
                f = summaries["forwarder"]
                yield "stream", f"origin {scheme}", summaries, f["rounds"] and not f["errors"]
        if "idle" in a.tests:
            summaries = {t: self.idle.get(t, {}) for t in TARGETS}
            yield "idle", f"{a.idle_connections} connections", summaries, "error" not in summaries["forwarder"]

    def goals(self):
        """The forwarder's goals, each a row: what, forwarder, bound, verdict."""
        rows = goal_rows(self.goal_cells(), self.args.targets)
        lines = ["### Goals of the forwarder", "", "| goal | forwarder | bound | result |", "|---|---:|---:|---|"]
        lines += [f"| {what} | {v} | {b} | {res} |" for what, v, b, res in rows]
        return lines + [""]

    def render(self, preflight, started, elapsed):
        a, b = self.args, self.bench
        commit = run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], timeout=10).stdout.strip()
        if run(["git", "-C", str(REPO), "status", "--porcelain", "--", "src", "CMakeLists.txt"],
               timeout=10).stdout.strip():
            commit += " (source tree has uncommitted changes)"
        pin = (f"load generators (wrk, curl, idle clients) on CPU {a.load_cpu}; origin and proxy under test "
               f"on CPU {a.server_cpu}" if a.load_cpu is not None else "no CPU pinning")
        lines = [
            "# Benchmark results", "",
            f"- run: {started:%Y-%m-%d %H:%M}, {elapsed:.0f} s; commit {commit or 'unknown'}; "
            f"forwarder binary {a.binary}",
            f"- machine: {os.cpu_count()} CPUs, Linux {platform.release()}; {pin}",
            f"- {a.rounds} interleaved round(s); wrk -t{a.wrk_threads} -c{a.connections} -d{a.duration}s "
            f"after a {a.warmup}s warm-up per cell; figures are medians over the rounds "
            "(max for RSS growth); \"x direct\" is the ratio to the same request sent straight to the origin",
            "- CPU us/req: utime+stime of the proxy process (for \"direct\": the origin's) during the "
            "measured run, divided by the requests wrk counted",
            "- HAProxy: nbthread 1, http-reuse always; HAProxy as forwarder: the same, routed by X-Forwarded-Proto, "
            "option httplog to standard output, pool-max-conn 2 on the server lines; nginx: 1 worker, Host-routed, upstream keepalive, "
            "proxy_http_version 1.1; origin: nginx, 1 worker; TLS to the origin verified against the run's CA",
            "- on a small machine one wrk thread can limit req/s of the fastest targets; CPU us/req is the "
            "figure least hurt by that and by other load on the machine",
            "", "Preflight (one GET of the 100 B file per target):", "",
        ]
        lines += [f"- {p}" for p in preflight] + [""]
        lines += self.tables()
        lines += self.goals()
        if "forwarder" in b.procs and not a.forwarder_log:
            fl = b.forwarder_log
            lines += [f"Forwarder log: {fl['lines']} lines, {fl['complete']} STREAM_COMPLETE, "
                      f"{fl['errors']} ERROR/PANIC lines, {fl['stream_failed']} of them \"Stream failed\" "
                      "(expected a few times per run: wrk closes its connections mid-reply when its time is up)"
                      + (f"; last: `{fl['last_error']}`" if fl["last_error"] else ""), ""]
        if b.notes:
            lines += ["Not measured: " + "; ".join(f"{t}: {n}" for t, n in b.notes.items()), ""]
        return "\n".join(lines)
