"""Processes started by a run: pinned with taskset, measured through /proc (each with its
children), stopped by their pid."""

import ctypes
import os
import resource
import signal
import socket
import subprocess
import threading
import time
from e2e import procfs
from e2e.procfs import CLK_TCK  # noqa: F401 (the rest of the package takes it from here)


def parent_death_signal():
    """Children get SIGTERM if this script dies without cleaning up (Linux only)."""
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class Proc:
    """A process started by the run, measured through /proc (itself and its children)."""

    def __init__(self, name, cmd, cpu, log_path, env=None):
        self.name = name
        self.log_path = log_path
        if cpu is not None:
            cmd = ["taskset", "-c", str(cpu)] + cmd
        self.log = open(log_path, "ab")
        self.popen = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                      stderr=subprocess.STDOUT, env=env,
                                      preexec_fn=parent_death_signal)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def pids(self):
        return procfs.descendants(self.pid)

    def cpu_ticks(self):
        total = 0
        for pid in self.pids():
            try:
                total += procfs.cpu_ticks(pid)
            except (OSError, IndexError):
                pass
        return total

    def rss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                total += procfs.status_bytes(pid, "VmRSS") // 1024
            except (OSError, AssertionError):
                pass
        return total

    def stop(self):
        if self.alive():
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=5)
        self.log.close()

    def log_tail(self, lines=5):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(max(0, os.path.getsize(self.log_path) - 4096))
                text = f.read().decode("utf-8", "replace").splitlines()
            return text[-lines:]
        except OSError:
            return []


def wait_for_port(proc, port, timeout=10.0):
    """True once 127.0.0.1:port accepts; False if the process ends or time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.alive():
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run(cmd, timeout, cpu=None):
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def wait_line(stream, timeout):
    """The next line of a child's output, or None after `timeout` seconds."""
    box = []
    reader = threading.Thread(target=lambda: box.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return box[0] if box and box[0] else None


def raise_fd_limit():
    """Enough descriptors for the idle-connection test, inherited by the proxies."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 20000
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, hard), max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
