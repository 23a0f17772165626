"""Loopback ports for the end-to-end tests, the load suite and the bench.

  free_port()                    a loopback port that was free a moment ago (bind to 0)
  wait_for_listener(port, proc)  returns once something accepts on the port, fails the
                                 test when the process ends first or the time runs out
"""

import socket
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_listener(port, proc, timeout=10, describe=lambda: ""):
    """Returns once a connection to 127.0.0.1:`port` is accepted. Fails the test when `proc`
    (a Popen) ends first or after `timeout` seconds; `describe()` adds what to show then."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert proc.poll() is None, f"{proc.args[0]} ended ({proc.returncode}) before port {port} accepted: {describe()}"
            assert time.monotonic() < deadline, f"port {port} never accepted within {timeout} s: {describe()}"
            time.sleep(0.01)  # polling interval of a bounded wait
