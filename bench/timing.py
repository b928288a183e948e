"""The timer of the benchmark scripts."""

from __future__ import annotations

import gc
import json
import resource
import time


def best_of(fn, repeat, collect=True):
    """(the best time of `repeat` runs of fn() in seconds, the last run's
    result); with `collect`, a garbage collection before each run, so that
    no run pays for the garbage of another. Only one run's result is alive
    at a time."""
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None  # the previous run's result is not alive during this one
        if collect:
            gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def print_best(fn, repeat):
    """For a measuring child process: one JSON line with the best time of
    `repeat` runs of fn() and the process's peak resident memory in MB."""
    best, result = best_of(fn, repeat, collect=False)
    del result
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"time": best, "peak_mb": peak_mb}))
