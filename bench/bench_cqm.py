"""transpile_as_dimod_cqm (with get_model) against the term-by-term
construction written in plain Python (bench/ref_cqm.py), in the same run, on
the compiled instances of the example models: TSP with n = 20 and 50 cities
and a knapsack with 10,000 items (examples/models.py, the data of
bench_compile.py).

Both sides start from the same compiled instance; compilation is not timed.
Before timing, the two models are checked to be the same (variables in the
same order with their vartypes and bounds, constraint labels, senses,
right-hand sides, biases and offsets). The time of ours is the best of
--repeat runs, the plain run is timed once (it is slow). The ratio is plain
time / our time.

Then decode_from_cqm_result beside dimod's own time for the same sample set:
dimod's exact CQM solver samples every assignment of a knapsack of 18 items
(binary) and of a production plan of 6 integer quantities in [0, 7] (262,144
rows each, most of them infeasible, so that nearly every row's violations
are evaluated); the yardstick is the time dimod takes to make that sample
set. Both are the best of --repeat runs; the ratio is dimod's time / the
decoding time (above 1: decoding takes less time than dimod took). The
collector does not run while the decoding makes the lists and tuples of the
sparse solutions (four per row here, about a million); its first pass over
them comes after the call, in whatever allocates next.

    .venv/bin/python bench/bench_cqm.py [--quick] [--repeat 3]

--quick leaves out TSP with n = 50.
"""

from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_compile  # noqa: E402  (instances and problems)
import ref_cqm  # noqa: E402
from timing import best_of  # noqa: E402

MODELS = [("tsp", 20), ("tsp", 50), ("knapsack", 10_000)]


def image(qm):
    variables = [(v, qm.vartype(v), qm.lower_bound(v), qm.upper_bound(v)) for v in qm.variables]
    quadratic = {frozenset((u, v)): b for u, v, b in qm.iter_quadratic()}
    return variables, [qm.get_linear(v) for v in qm.variables], quadratic, qm.offset


def cqm_image(cqm):
    variables = [(v, cqm.vartype(v), cqm.lower_bound(v), cqm.upper_bound(v)) for v in cqm.variables]
    constraints = [(label, c.sense, c.rhs, image(c.lhs)) for label, c in cqm.constraints.items()]
    return variables, constraints, image(cqm.objective)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="leave out TSP with n = 50")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    from tessarin_transpiler.core.compile.compile import compile_model
    from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

    print(f"{'model':<18}{'terms':>10}{'ours':>11}{'plain Python':>15}{'ratio':>8}")
    ratios = []
    for model, size in MODELS:
        if args.quick and model == "tsp" and size > 20:
            continue
        compiled = compile_model(bench_compile.problem(model), bench_compile.instance(model, size))
        terms = len(compiled.objective.coeff) + sum(
            len(p.coeff) for table in (compiled.constraint, compiled.penalty)
            for instances in table.values() for p in instances.values())
        ours, model_ours = best_of(lambda: transpile_as_dimod_cqm(compiled).get_model(), args.repeat)
        plain, (model_ref, _, _) = best_of(lambda: ref_cqm.transpile(compiled), 1)
        assert cqm_image(model_ours) == cqm_image(model_ref), f"{model} n={size}: the models differ"
        ratio = plain / ours
        ratios.append(ratio)
        name = f"{model} n={size}"
        print(f"{name:<18}{terms:>10}{ours:>10.3f}s{plain:>14.3f}s{ratio:>8.1f}", flush=True)
    print(f"lowest ratio {min(ratios):.1f} (plain Python time / transpile_as_dimod_cqm time)")
    print()
    decoding(args.repeat)


def decoding_models():
    """(name, problem, data): 262,144 assignments each."""
    import numpy as np

    if bench_compile.EXAMPLES not in sys.path:
        sys.path.insert(0, bench_compile.EXAMPLES)
    import models

    rnd = np.random.default_rng(11)
    v, w = rnd.integers(1, 100, size=18), rnd.integers(1, 50, size=18)
    knapsack = {"v": v, "w": w, "W": int(w.sum() // 2)}
    production = {"profit": rnd.integers(1, 20, size=6), "use": rnd.integers(1, 9, size=(2, 6)),
                  "cap": np.array([60, 50]), "U": np.full(6, 7)}
    return [("knapsack, 18 items", models.knapsack(), knapsack),
            ("production, 6 integers", models.production(), production)]


def decoding(repeat):
    import dimod

    from tessarin_transpiler.core.compile.compile import compile_model
    from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

    print(f"{'decoding':<24}{'rows':>9}{'infeasible':>12}{'decode':>10}{'dimod':>10}{'ratio':>8}")
    ratios = []
    for name, problem, data in decoding_models():
        builder = transpile_as_dimod_cqm(compile_model(problem, data))
        cqm = builder.get_model()
        solver = dimod.ExactCQMSolver()
        made, answer = best_of(lambda: solver.sample_cqm(cqm), repeat)
        decoded, result = best_of(lambda: builder.decode_from_cqm_result(answer), repeat)
        assert len(result) == len(answer)
        infeasible = int((~answer.record.is_feasible).sum())
        ratio = made / decoded
        ratios.append(ratio)
        print(f"{name:<24}{len(answer):>9}{infeasible:>12}{decoded:>9.3f}s{made:>9.3f}s{ratio:>8.2f}", flush=True)
    print(f"lowest ratio {min(ratios):.2f} (dimod's time to make the sample set / decoding time)")


if __name__ == "__main__":
    main()
