"""The timer of the benchmark scripts."""

from __future__ import annotations

import gc
import time


def best_of(fn, repeat, collect=True):
    """(the best time of `repeat` runs of fn() in seconds, the last run's
    result); with `collect`, a garbage collection before each run, so that
    no run pays for the garbage of another."""
    best, result = float("inf"), None
    for _ in range(repeat):
        if collect:
            gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result
