"""strace -f -c attached to a running process: waiting until it holds every thread, and
the system calls of its table."""

import os
import re
import select
import time


def wait_attached(tracer, pid, timeout):
    """Waits until strace reports every thread of `pid` attached."""
    threads = len(os.listdir(f"/proc/{pid}/task"))
    attached, deadline = 0, time.monotonic() + timeout
    while attached < threads:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([tracer.stderr], [], [], left)[0]:
            raise SystemExit("strace did not attach in time")
        line = tracer.stderr.readline()
        if not line:
            raise SystemExit("strace ended before it attached")
        # "Process N attached", or "Process N attached with M threads" for all of them
        m = re.search(rb" attached(?: with (\d+) threads)?", line)
        if m:
            attached += int(m.group(1)) if m.group(1) else 1


def parse_strace(text):
    """{syscall: calls} and the total from strace -c's table."""
    calls, total = {}, 0
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
            try:
                calls[parts[-1]] = int(parts[3])
            except ValueError:
                pass
        elif parts and parts[-1] == "total" and len(parts) >= 4:
            total = int(parts[2]) if not re.match(r"^[\d.]+$", parts[3]) else int(parts[3])
    if not total:
        total = sum(calls.values())
    return calls, total
