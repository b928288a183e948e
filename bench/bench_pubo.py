"""The binary lowering: compile_model, then transpile_as_pubo (squared
penalty, no normalisation) and the builder's arrays (stage B), in both forms:
PuboBuilder.get_quadratic_arrays ("quad") and PuboBuilder.get_arrays (one
array per order, "arrays"), against plain Python building the same binary
model (bench/ref_pubo.py) from the same compiled instance, in the same run.
Prints the best of --repeat times, the ratio yardstick / ours for each form,
and checks that both forms give the yardstick's model. With --memory, each
form also runs in a child process that prints its peak memory above what
the process held before the call (MB).

Models (the workloads of the side-by-side run with the peers, same data):
TSP with n cities, a knapsack with a log-slack capacity, a graph colouring.
The peers themselves run in bench/peers.py.

    .venv/bin/python bench/bench_pubo.py [--only tsp-100,knapsack-2000] [--repeat 3] [--memory]
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import peers  # noqa: E402
import ref_pubo  # noqa: E402
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo  # noqa: E402

WORKLOADS = ["tsp-20", "tsp-50", "tsp-100", "knapsack-2000", "knapsack-10000", "colouring-1000"]


def best(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


FORMS = {"quad": "get_quadratic_arrays", "arrays": "get_arrays"}


def ours(ci, lam, form="quad"):
    builder = transpile_as_pubo(ci, relax_method=RelaxationMethod.SquaredPenalty, normalize=False)
    return getattr(builder, FORMS[form])(penalty_weight=lam)


def as_quadratic(arrays):
    """get_arrays' result as (rows, cols, values, constant), terms in its order."""
    by_order, constant = arrays
    if set(by_order) - {1, 2}:
        return None
    idx1, val1 = by_order.get(1, (np.zeros((0, 1), np.int64), np.zeros(0)))
    idx2, val2 = by_order.get(2, (np.zeros((0, 2), np.int64), np.zeros(0)))
    rows = np.concatenate([idx1[:, 0], idx2[:, 0]])
    cols = np.concatenate([idx1[:, 0], idx2[:, 1]])
    return rows, cols, np.concatenate([val1, val2]), constant


def same(arrays, plain):
    if arrays is None:
        return False
    rows, cols, values, constant = arrays
    q, offset = plain
    if len(values) != len(q) or abs(constant - offset) > 1e-6 * max(1.0, abs(offset)):
        return False
    keys = [(int(r),) if r == c else (int(r), int(c)) for r, c in zip(rows.tolist(), cols.tolist())]
    expected = np.array([q[k] for k in keys])
    return bool(np.allclose(values, expected, rtol=1e-9, atol=1e-9))


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def peak_rss_mb():
    """The process's peak resident memory (VmHWM: unlike ru_maxrss, it does
    not keep the peak of the parent this process was forked from)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(workload, form, repeat):
    """In a child process: the best time of stage B in one form and its peak
    memory above what the process held before (JSON)."""
    import json

    data = peers.make_data(workload)
    lam = peers.weight(workload, data)
    stage_a, *_ = peers.project_tool(workload, data, lam)
    ci = stage_a()
    gc.collect()
    before = rss_mb()
    t, result = best(lambda: ours(ci, lam, form), repeat)
    del result
    print(json.dumps({"time": t, "peak_mb": peak_rss_mb() - before}))


def memory(workload, form, repeat):
    import json
    import subprocess

    out = subprocess.run([sys.executable, __file__, "--child", workload, form, "--repeat", str(repeat)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])["peak_mb"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default="")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-plain", action="store_true", help="skip the yardstick (large models)")
    ap.add_argument("--memory", action="store_true", help="also the peak memory of each form (child processes)")
    ap.add_argument("--child", nargs=2, metavar=("WORKLOAD", "FORM"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child, args.repeat)
        return
    work = [w for w in WORKLOADS if not args.only or w in args.only.split(",")]
    head = (f"{'model':16} {'terms':>10} {'compile':>9} {'quad B':>9} {'arrays B':>9} {'plain B':>9} "
            f"{'ratio q':>8} {'ratio a':>8}  same q/a")
    if args.memory:
        head += f"  {'quad MB':>8} {'arrays MB':>9}"
    print(head)
    for wl in work:
        data = peers.make_data(wl)
        lam = peers.weight(wl, data)
        stage_a, *_ = peers.project_tool(wl, data, lam)
        ta, ci = best(stage_a, args.repeat)
        tq, quad = best(lambda: ours(ci, lam, "quad"), args.repeat)
        terms = len(quad[2])
        del quad
        tr, arrays = best(lambda: ours(ci, lam, "arrays"), args.repeat)
        arrays = as_quadratic(arrays)
        line = f"{wl:16} {terms:>10} {ta:>9.3f} {tq:>9.3f} {tr:>9.3f}"
        if args.no_plain or wl == "knapsack-10000":
            line += f" {'-':>9} {'-':>8} {'-':>8}  -"
        else:
            del arrays
            tp, plain = best(lambda: ref_pubo.lower_plain(ci, lam), args.repeat)
            quad = ours(ci, lam, "quad")
            same_q = same(quad, plain)
            del quad
            same_a = same(as_quadratic(ours(ci, lam, "arrays")), plain)
            line += f" {tp:>9.3f} {tp / tq:>8.1f} {tp / tr:>8.1f}  {same_q}/{same_a}"
            del plain
        arrays = None
        if args.memory:
            line += f"  {memory(wl, 'quad', args.repeat):>8.0f} {memory(wl, 'arrays', args.repeat):>9.0f}"
        print(line, flush=True)
        del ci


if __name__ == "__main__":
    main()
