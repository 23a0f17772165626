"""The forwarder's goals as data: which figure of which test, the bound it is held to (the
same figure of another target, scaled, or a fixed value) and the comparison that passes."""

import operator
from dataclasses import dataclass
from typing import Callable, Optional

from pfbench.figures import fmt


@dataclass(frozen=True)
class Goal:
    test: str                       # the test whose figures it reads: requests, stream, idle
    what: str                       # the row's text; {where} names the cell
    figure: str                     # the key of the figure in a target's summary
    shown: str                      # how the figure (and a bound from another target) is printed
    holds: Callable[[float, float], bool]   # holds(figure, bound) passes
    against: Optional[str] = None   # the target whose same figure, times factor, is the bound
    factor: float = 1.0
    bound: Optional[float] = None   # a fixed bound, when there is no target to compare with
    bound_shown: Optional[str] = None   # how a fixed bound is printed


GOALS = (
    Goal("requests", "CPU/request <= HAProxy ({where})", "cpu_us", "{:.1f} us", operator.le, against="haproxy"),
    Goal("requests", "req/s >= HAProxy ({where})", "rps", "{:.0f}", operator.ge, against="haproxy"),
    Goal("requests", "p99 <= HAProxy ({where})", "p99", "{:.2f} ms", operator.le, against="haproxy"),
    Goal("requests", "upstream dials/request <= 0.02 ({where})", "dials_per_req", "{:.4f}", operator.le,
         bound=0.02, bound_shown="{:g}"),
    Goal("requests", "upstream dials for 64 callers after a pause <= 8 ({where})", "burst_dials", "{:.0f}",
         operator.le, bound=8, bound_shown="{:g}"),
    Goal("stream", "1 GiB stream >= 0.6x direct ({where})", "mbps", "{:.0f} MB/s", operator.ge,
         against="direct", factor=0.6),
    Goal("stream", "RSS growth during 1 GiB stream < 16 MiB ({where})", "rss_growth_mib", "{:.1f} MiB",
         operator.lt, bound=16, bound_shown="{:g} MiB"),
    Goal("idle", "RSS per idle connection <= 2 KiB ({where})", "bytes_per_conn", "{:.0f} B", operator.le,
         bound=2048, bound_shown="{:g} B"),
    Goal("idle", "RSS per idle connection past the first batch <= 1 KiB ({where})", "bytes_per_added_conn",
         "{:.0f} B", operator.le, bound=1024, bound_shown="{:g} B"),
    Goal("idle", "RSS per idle connection past the first batch <= HAProxy as forwarder ({where})",
         "bytes_per_added_conn", "{:.0f} B", operator.le, against="haproxy-fwd"),
)


def verdict(value, bound, holds, valid):
    if value is None or bound is None:
        return "n/a"
    if not valid:
        return "INVALID (errors)"
    return "PASS" if holds(value, bound) else "FAIL"


def goal_rows(cells, targets):
    """(what, forwarder, bound, result) for each goal in each cell it applies to.

    cells: (test, where, summaries by target, valid) in the order of the tables, where
    valid says that the forwarder's figures of the cell came without errors. A goal that
    compares with a target not measured in this run is left out."""
    rows = []
    for test, where, summaries, valid in cells:
        for goal in GOALS:
            if goal.test != test or (goal.against is not None and goal.against not in targets):
                continue
            value = summaries["forwarder"].get(goal.figure)
            if goal.against is None:
                bound = goal.bound
            else:
                reference = summaries[goal.against].get(goal.figure)
                bound = None if reference is None else goal.factor * reference
            rows.append((goal.what.format(where=where), fmt(value, goal.shown),
                         fmt(bound, goal.bound_shown or goal.shown), verdict(value, bound, goal.holds, valid)))
    return rows
