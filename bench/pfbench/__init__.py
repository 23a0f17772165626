"""What the benchmark scripts in bench/ share: starting and measuring processes, the
configuration of the origin and the proxies compared, wrk's output, the forwarder's goals
and the results table.

  processes  processes started by a run, pinned to a CPU, measured through /proc
  fixtures   certificates, content files, ports and the forwarder's environment of a run
  configs    configuration texts of the nginx origin, nginx and HAProxy as proxies
  loadgen    wrk's output as figures
  tracers    strace attached to a running process, and its table of system calls
  measure    the side-by-side bench: targets started, reached and measured
  figures    medians and how figures are printed
  goals      the forwarder's goals as data, checked against the measured figures
  report     the markdown tables of a run (bench/results.md)

The scripts put bench/ first on sys.path and import from this package; importing it puts
tests/ on sys.path too, for the end-to-end harness (package e2e) that makes the run's
certificates, ports and environment as the end-to-end tests make theirs.
"""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BENCH = REPO / "bench"
sys.path.insert(0, str(REPO / "tests"))
