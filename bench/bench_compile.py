"""compile_model on whole models against hand-written plain Python
(bench/ref_compile.py) that builds the same polynomials as dicts.

Models: TSP with n = 20, 50, 100 cities (objective sum over i != j and t of
d[i, j] x[i, t] x[j, (t + 1) mod n], one-hot rows and columns), a knapsack
with 10,000 items, and a graph colouring of 1,000 vertices with 8 colours
over an edge array: the models of examples/models.py.

Each side of each model runs in a child process of its own, so that its peak
memory (maximum resident set) is its own; the time is the best of --repeat
runs. The ratio is yardstick time / compile_model time: 1 or more means
compile_model is at least as fast.

    .venv/bin/python bench/bench_compile.py [--quick] [--repeat 3]

--quick leaves out TSP with n = 100. --generic compiles with the native way
through substitution off (every tree walked node by node: the way of the
models the native way does not know).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from timing import print_best

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")

MODELS = [("tsp", 20), ("tsp", 50), ("tsp", 100), ("knapsack", 10_000), ("colouring", 1_000)]
COLOURS = 8
EDGES = 4_000


def instance(model, size):
    import numpy as np

    rnd = np.random.default_rng(7)
    if model == "tsp":
        d = rnd.integers(1, 100, size=(size, size))
        return {"d": d}
    if model == "knapsack":
        v = rnd.integers(1, 100, size=size)
        w = rnd.integers(1, 50, size=size)
        return {"v": v, "w": w, "W": int(w.sum() // 2)}
    edges = set()
    while len(edges) < EDGES:
        u, v = (int(a) for a in rnd.integers(0, size, size=2))
        if u != v:
            edges.add((min(u, v), max(u, v)))
    return {"E": np.array(sorted(edges)), "V": size, "C": COLOURS}


def problem(model):
    if EXAMPLES not in sys.path:
        sys.path.insert(0, EXAMPLES)
    import models

    if model == "tsp":
        return models.tsp()
    if model == "knapsack":
        return models.knapsack()
    return models.colouring()


def yardstick(model, data):
    sys.path.insert(0, HERE)
    import ref_compile as ref

    if model == "tsp":
        return lambda: ref.tsp(data["d"])
    if model == "knapsack":
        return lambda: ref.knapsack(data["v"], data["w"], data["W"])
    return lambda: ref.colouring(data["E"], data["V"], data["C"])


def child(model, size, side, repeat):
    data = instance(model, size)
    if side in ("ours", "generic"):
        from tessarin_transpiler.core.compile.compile import _native_substitution, compile_model

        _native_substitution(side == "ours")

        p = problem(model)
        run = lambda: compile_model(p, data)  # noqa: E731
    else:
        run = yardstick(model, data)
    print_best(run, repeat)


def same_polynomials(model, size):
    """Checks, on the data of the benchmark, that both sides build the same
    polynomials (coefficients under the same variables)."""
    from tessarin_transpiler.core.compile.compile import compile_model

    data = instance(model, size)
    ci = compile_model(problem(model), data)
    obj, cons, index = yardstick(model, data)()
    ours_names = {n: (label, *subs) for label, t in ci.var_map.var_map.items() for subs, n in t.items()}
    ref_names = {n: key for key, n in index.items()}

    def norm(poly_dict, names):
        return {tuple(sorted(names[k] for k in key)): value for key, value in poly_dict.items()}

    def ours(poly):
        out = norm(poly.coeff, ours_names)
        if poly.constant != 0:
            out[()] = poly.constant
        return out

    assert ours(ci.objective) == norm(obj, ref_names), "objectives differ"
    for label, instances in cons.items():
        assert list(ci.constraint[label]) == list(instances), f"instances of {label} differ"
        for key, poly in instances.items():
            assert ours(ci.constraint[label][key]) == norm(poly, ref_names), f"{label}{key} differs"
    assert sorted(ours_names) == sorted(ref_names)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="leave out TSP with n = 100")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--generic", action="store_true", help="compile the generic way (native way off)")
    ap.add_argument("--child", nargs=3, metavar=("MODEL", "SIZE", "SIDE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        model, size, side = args.child
        child(model, int(size), side, args.repeat)
        return

    print(f"{'model':<16}{'compile_model':>15}{'peak MB':>10}{'plain Python':>15}{'peak MB':>10}{'ratio':>8}")
    ratios = []
    for model, size in MODELS:
        if args.quick and model == "tsp" and size > 50:
            continue
        same_polynomials(model, min(size, 20) if model == "tsp" else size)
        out = {}
        for side in ("ours", "ref"):
            way = "generic" if side == "ours" and args.generic else side
            proc = subprocess.run(
                [sys.executable, __file__, "--repeat", str(args.repeat), "--child", model, str(size), way],
                check=True, capture_output=True, text=True)
            out[side] = json.loads(proc.stdout.strip().splitlines()[-1])
        ratio = out["ref"]["time"] / out["ours"]["time"]
        ratios.append(ratio)
        name = f"{model} n={size}"
        print(f"{name:<16}{out['ours']['time']:>14.3f}s{out['ours']['peak_mb']:>10.0f}"
              f"{out['ref']['time']:>14.3f}s{out['ref']['peak_mb']:>10.0f}{ratio:>8.2f}", flush=True)
    print(f"lowest ratio {min(ratios):.2f} (plain Python time / compile_model time; 1 or more: as fast or faster)")


if __name__ == "__main__":
    main()
