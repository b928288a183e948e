"""The MIP bridge: transpile_as_mip and decode_from_mip against plain Python
(bench/ref_mip.py) doing the same work through the same python-mip calls, in
the same run.

Models (examples/models.py): a knapsack with --items items (one constraint
as long as the objective) and a production model with --products integer
quantities and --resources dense resource constraints. Both sides build the
model from the same compiled instance (the yardstick reads each `coeff` as a
Python dict, as Python code must); decoding reads the same solved model.
The ratio is yardstick time / our time, the best of --repeat runs each.
python-mip's own work (one LinExpr per term, the CBC calls) is most of both
sides, so the ratio stays near 1.

    .venv/bin/python bench/bench_mip.py [--items 20000] [--products 200] [--resources 200]
"""

from __future__ import annotations

import argparse
import gc
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
sys.path.insert(0, HERE)
sys.path.insert(0, EXAMPLES)

from timing import best_of  # noqa: E402


def instances(args):
    import numpy as np

    import models
    from tessarin_transpiler.core.compile.compile import compile_model

    rnd = np.random.default_rng(3)
    v = rnd.integers(1, 100, size=args.items)
    w = rnd.integers(1, 50, size=args.items)
    knapsack = compile_model(models.knapsack(), {"v": v, "w": w, "W": int(w.sum() // 2)})
    n, m = args.products, args.resources
    data = {"profit": rnd.integers(1, 20, size=n), "use": rnd.integers(0, 9, size=(m, n)),
            "cap": rnd.integers(50, 500, size=m), "U": np.full(n, 5)}
    production = compile_model(models.production(), data)
    return [(f"knapsack, {args.items} items", knapsack),
            (f"production, {n} x {m}", production)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=20_000)
    parser.add_argument("--products", type=int, default=200)
    parser.add_argument("--resources", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import mip

    import ref_mip
    from tessarin_transpiler.core.mip.as_mip import transpile_as_mip

    warm_up = mip.Model(solver_name="CBC")
    del warm_up
    gc.collect()

    print(f"{'model':<26} {'stage':<10} {'ours s':>9} {'plain s':>9} {'ratio':>6}")
    for title, compiled in instances(args):
        ours, builder = best_of(lambda: transpile_as_mip(compiled), args.repeat)
        plain, reference_model = best_of(lambda: ref_mip.transpile(compiled), args.repeat)
        assert builder.model.num_cols == reference_model.num_cols
        assert builder.model.num_rows == reference_model.num_rows
        print(f"{title:<26} {'transpile':<10} {ours:9.3f} {plain:9.3f} {plain / ours:6.2f}")

        model = builder.get_model()
        model.verbose = 0
        model.max_seconds = 20
        status = model.optimize()
        ours, sample_set = best_of(lambda: builder.decode_from_mip(status, model), args.repeat)
        plain, reference = best_of(lambda: ref_mip.decode(status, model, compiled), args.repeat)
        assert sample_set.evaluation.constraint_violations == reference.evaluation.constraint_violations
        print(f"{title:<26} {'decode':<10} {ours:9.3f} {plain:9.3f} {plain / ours:6.2f}")


if __name__ == "__main__":
    main()
