#!/usr/bin/python3
"""Holds many idle keep-alive connections open against an HTTP server.

Opens --count connections to 127.0.0.1:--port in batches, sends one GET on each, reads
each reply in full and leaves the connection open. With --warm-batches K it prints a JSON
line {"warm": N} after the first K batches (N connections held) and goes on when a line
arrives on standard input, so that the caller can take the memory the server needs to
answer a whole batch at once apart from what each further connection adds. Then it prints
one JSON line with the counts, and keeps every connection open and idle until a line (or
end of file) arrives on standard input or --hold seconds pass. Used by bench/run to measure memory per idle
connection; it runs in its own process so that its sockets count against its own fd limit.
"""

import argparse
import json
import resource
import selectors
import socket
import sys
import time


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return
        except (ValueError, OSError):
            pass  # not privileged: use what the hard limit allows
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Exchange:
    """One connection's reply, read until its framing says it is complete."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.status = None
        self.done = False
        self.closed = False

    def feed(self, chunk):
        if not chunk:
            self.closed = True
            return
        self.data += chunk
        head_end = self.data.find(b"\r\n\r\n")
        if head_end < 0:
            return
        head = self.data[:head_end].decode("latin-1").split("\r\n")
        parts = head[0].split(" ")
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        fields = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        body = self.data[head_end + 4:]
        if "content-length" in fields:
            self.done = len(body) >= int(fields["content-length"])
        elif "chunked" in fields.get("transfer-encoding", "").lower():
            self.done = body.endswith(b"0\r\n\r\n")


def open_batch(args, count, request):
    exchanges = []
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=5)
            sock.sendall(request)
            sock.setblocking(False)
            exchanges.append(Exchange(sock))
        except OSError as e:
            print(f"connect/send failed: {e}", file=sys.stderr)
            return exchanges, False
    return exchanges, True


def read_replies(exchanges, timeout):
    sel = selectors.DefaultSelector()
    for ex in exchanges:
        sel.register(ex.sock, selectors.EVENT_READ, ex)
    pending = len(exchanges)
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
            ex = key.data
            try:
                ex.feed(ex.sock.recv(65536))
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                ex.closed = True
            if ex.done or ex.closed:
                sel.unregister(ex.sock)
                pending -= 1
    sel.close()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=5000)
    p.add_argument("--batch", type=int, default=200)
    p.add_argument("--path", default="/small.bin")
    p.add_argument("--header", action="append", default=[], help="extra request header")
    p.add_argument("--hold", type=float, default=120.0, help="longest time to hold them open")
    p.add_argument("--warm-batches", type=int, default=0,
                   help="batches after which to report and wait for a line on standard input")
    args = p.parse_args()

    raise_fd_limit(args.count + 100)
    lines = [f"GET {args.path} HTTP/1.1"] + args.header
    if not any(h.lower().startswith("host:") for h in args.header):
        lines.append(f"Host: 127.0.0.1:{args.port}")
    request = ("\r\n".join(lines) + "\r\n\r\n").encode()

    all_exchanges = []
    started = time.monotonic()
    ok = True
    batches = 0
    while ok and len(all_exchanges) < args.count:
        batch, ok = open_batch(args, min(args.batch, args.count - len(all_exchanges)), request)
        read_replies(batch, timeout=30)
        all_exchanges += batch
        batches += 1
        if batches == args.warm_batches and len(all_exchanges) < args.count:
            held = sum(1 for ex in all_exchanges if ex.done and not ex.closed)
            print(json.dumps({"warm": held}), flush=True)
            if not sys.stdin.readline():
                break

    statuses = {}
    for ex in all_exchanges:
        key = str(ex.status) if ex.done and not ex.closed else "incomplete"
        statuses[key] = statuses.get(key, 0) + 1
    held = [ex for ex in all_exchanges if ex.done and not ex.closed]
    idle_ok = sum(1 for ex in held if ex.status == 200)
    print(json.dumps({"requested": args.count, "opened": len(all_exchanges), "held": len(held),
                      "ok": idle_ok,
                      "statuses": statuses,
                      "seconds": round(time.monotonic() - started, 2)}), flush=True)

    # Hold them idle until bench/run has taken its measurement.
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ)
    sel.select(timeout=args.hold)
    for ex in all_exchanges:
        ex.sock.close()


if __name__ == "__main__":
    main()
