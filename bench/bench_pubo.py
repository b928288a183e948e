"""The binary lowering: compile_model, then transpile_as_pubo (squared
penalty, no normalisation) and PuboBuilder.get_quadratic_arrays (stage B),
against plain Python building the same binary model (bench/ref_pubo.py) from
the same compiled instance, in the same run. Prints the best of --repeat
times and the ratio yardstick / ours, and checks that both give the same
model.

Models (the workloads of the side-by-side run with the peers, same data):
TSP with n cities, a knapsack with a log-slack capacity, a graph colouring.
The peers themselves run in bench/peers.py.

    .venv/bin/python bench/bench_pubo.py [--only tsp-100,knapsack-2000] [--repeat 3]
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


def ours(ci, lam):
    builder = transpile_as_pubo(ci, relax_method=RelaxationMethod.SquaredPenalty, normalize=False)
    return builder.get_quadratic_arrays(penalty_weight=lam)


def same(arrays, plain):
    rows, cols, values, constant = arrays
    q, offset = plain
    if len(values) != len(q) or abs(constant - offset) > 1e-6 * max(1.0, abs(offset)):
        return False
    keys = [(int(r),) if r == c else (int(r), int(c)) for r, c in zip(rows.tolist(), cols.tolist())]
    expected = np.array([q[k] for k in keys])
    return bool(np.allclose(values, expected, rtol=1e-9, atol=1e-9))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default="")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-plain", action="store_true", help="skip the yardstick (large models)")
    args = ap.parse_args()
    work = [w for w in WORKLOADS if not args.only or w in args.only.split(",")]
    print(f"{'model':16} {'terms':>10} {'compile':>9} {'ours B':>9} {'plain B':>9} {'ratio':>7}  same")
    for wl in work:
        data = peers.make_data(wl)
        lam = peers.weight(wl, data)
        stage_a, *_ = peers.project_tool(wl, data, lam)
        ta, ci = best(stage_a, args.repeat)
        tb, arrays = best(lambda: ours(ci, lam), args.repeat)
        if args.no_plain or wl == "knapsack-10000":
            print(f"{wl:16} {len(arrays[2]):>10} {ta:>9.3f} {tb:>9.3f} {'-':>9} {'-':>7}  -")
            continue
        tp, plain = best(lambda: ref_pubo.lower_plain(ci, lam), args.repeat)
        print(f"{wl:16} {len(arrays[2]):>10} {ta:>9.3f} {tb:>9.3f} {tp:>9.3f} {tp / tb:>7.1f}  {same(arrays, plain)}",
              flush=True)
        del arrays, plain, ci


if __name__ == "__main__":
    main()
