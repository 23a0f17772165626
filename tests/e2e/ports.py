"""Loopback ports for the end-to-end tests, the load suite and the bench.

  free_port()                    a loopback port that was free a moment ago (bind to 0)
"""

import socket


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
