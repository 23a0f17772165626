"""How the figures of several rounds are summarised and printed."""

import statistics


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, pattern="{:.0f}"):
    return "n/a" if v is None else pattern.format(v)


def ratio(v, base):
    return "n/a" if v is None or not base else f"{v / base:.2f}x"
