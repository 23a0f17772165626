"""What /proc tells about a process, for the tests and the benchmarks alike.

  descendants(pid)              the process and every process below it, pid first
  cpu_ticks(pid)                user plus system CPU time so far, in clock ticks
  cpu_ticks_split(pid)          the two apart: (user, system)
  context_switches(pid)         (voluntary, involuntary) switches of all its threads so far
  cpu_seconds(pid)              the same in seconds
  status_bytes(pid, field)      a size line of /proc/PID/status (VmRSS, VmHWM, ...) in bytes
  fd_count(pid)                 open descriptors
  listening_ports(pid)          the TCP ports the process listens on (IPv4 and IPv6)
  maps(pid)                     the text of /proc/PID/maps

A process that ends between two reads raises OSError; callers that walk several processes
skip those.
"""

import os
from pathlib import Path

CLK_TCK = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            todo += [int(c) for c in Path(f"/proc/{p}/task/{p}/children").read_text().split()]
        except OSError:
            pass
    return found


def cpu_ticks_split(pid):
    """(utime, stime) of the process in clock ticks."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def cpu_ticks(pid):
    return sum(cpu_ticks_split(pid))


def context_switches(pid):
    voluntary = involuntary = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    voluntary += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    involuntary += int(line.split()[1])
        except OSError:
            pass  # a thread that ended
    return voluntary, involuntary


def cpu_seconds(pid):
    return cpu_ticks(pid) / CLK_TCK


def status_bytes(pid, field="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} line in /proc/{pid}/status")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def listening_ports(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def maps(pid):
    return Path(f"/proc/{pid}/maps").read_text()
