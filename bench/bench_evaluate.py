"""Evaluating solutions: decode.evaluate and eval_poly against a plain-Python
loop over `coeff` (the same algorithm: constant, then per term the
coefficient times 1.0 times each factor's value), in the same run.

Model: the TSP of examples/models.py with n cities (n = 100: about a
million objective terms, 200 one-hot constraints), at random 0/1 solutions
holding every variable (as a MIP bridge hands them over).

- evaluate: the objective and every constraint at --solutions solutions
  (default 1,000) through decode.evaluate; the yardstick evaluates the same
  polynomials at --ref-solutions of them (default 5) and its time is scaled
  to the same number of solutions.
- eval_poly: the objective alone, once per solution, against the yardstick
  on the same solution.

- dict_to_record: the record of all the solutions, against a plain-Python
  loop that builds the same sparse solutions through the inverse variable
  map, on --ref-solutions of them, scaled.

evaluate and eval_poly are timed first on the polynomials as compilation left them (native
terms) and again after Python has read every `coeff` (the terms then live
in Python dicts, as after a bridge has walked them). Every value is checked
against the yardstick's. The ratio is yardstick time / our time.

    .venv/bin/python bench/bench_evaluate.py [--n 100] [--solutions 1000]
"""

from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
sys.path.insert(0, HERE)

from ref_evaluate import value  # noqa: E402  (the yardstick of a polynomial's value)
from timing import best_of  # noqa: E402


def plain_evaluate(solutions, compiled):
    """Objective and every constraint value per solution, plain Python."""
    out = []
    for solution in solutions:
        row = [value(solution, compiled.objective)]
        for instances in compiled.constraint.values():
            for poly in instances.values():
                row.append(value(solution, poly))
        out.append(row)
    return out


def plain_record(solutions, compiled):
    """The sparse solutions of dict_to_record, plain Python."""
    inverse = {index: (name, subs) for name, table in compiled.var_map.var_map.items()
               for subs, index in table.items()}
    shapes = compiled.deci_var_shape
    out = {name: [] for name in shapes}
    for solution in solutions:
        sparse = {name: (tuple([] for _ in shape), [], shape) for name, shape in shapes.items()}
        for index, value in solution.items():
            if value == 0.0:
                continue
            name, subs = inverse[index]
            lists, values, _ = sparse[name]
            for axis, sub in enumerate(subs):
                lists[axis].append(sub)
            values.append(value)
        for name, entry in sparse.items():
            out[name].append(entry)
    return out


def ours_rows(evaluation):
    rows = []
    for k, objective in enumerate(evaluation.objective):
        row = [objective]
        for values in evaluation.constraint_values[k].values():
            row.extend(float(v) for v in values)
        rows.append(row)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100)
    ap.add_argument("--solutions", type=int, default=1000)
    ap.add_argument("--ref-solutions", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    import numpy as np

    sys.path.insert(0, EXAMPLES)
    import models
    from tessarin_transpiler.core.compile.compile import compile_model
    from tessarin_transpiler.core.decode import dict_to_record, evaluate
    from tessarin_transpiler.core.decode.eval_poly import eval_poly

    rnd = np.random.default_rng(3)
    d = rnd.integers(1, 100, size=(args.n, args.n))
    compiled = compile_model(models.tsp(), {"d": d})
    indices = [i for t in compiled.var_map.var_map.values() for i in t.values()]
    solutions = [{i: int(v) for i, v in zip(indices, rnd.integers(0, 2, size=len(indices)))}
                 for _ in range(args.solutions)]
    few = solutions[:args.ref_solutions]
    scale = args.solutions / len(few)

    print(f"TSP n={args.n}: {len(indices)} variables, {args.solutions} solutions "
          f"(yardstick on {len(few)}, scaled)")
    print(f"{'what':<34}{'ours':>12}{'plain Python':>15}{'ratio':>9}")

    t_rec, record = best_of(lambda: dict_to_record(solutions, compiled), args.repeat, collect=False)
    t_ref_rec, ref_rec = best_of(lambda: plain_record(few, compiled), args.repeat, collect=False)
    assert {k: v[:len(few)] for k, v in record.solution.items()} == ref_rec
    print(f"{'dict_to_record':<34}{t_rec:>11.3f}s{t_ref_rec * scale:>14.3f}s{t_ref_rec * scale / t_rec:>9.1f}")

    results = {}
    for storage in ("native terms", "Python dicts"):
        t_eval, ev = best_of(lambda: evaluate(solutions, compiled), args.repeat, collect=False)
        t_poly, vals = best_of(lambda: [eval_poly(s, compiled.objective) for s in few], args.repeat, collect=False)
        results[storage] = (t_eval, ev, t_poly, vals)
        if storage == "native terms":
            # the yardstick reads every coeff: from here on they are dicts
            t_ref, ref = best_of(lambda: plain_evaluate(few, compiled), 1, collect=False)
            t_ref_poly, ref_vals = best_of(lambda: [value(s, compiled.objective) for s in few], args.repeat,
                                           collect=False)
            t_ref_all = t_ref * scale
    for storage, (t_eval, ev, t_poly, vals) in results.items():
        assert ours_rows(ev)[:len(few)] == ref, "evaluate differs from the yardstick"
        assert vals == ref_vals and [type(v) for v in vals] == [type(v) for v in ref_vals]
        print(f"{'evaluate, ' + storage:<34}{t_eval:>11.3f}s{t_ref_all:>14.3f}s{t_ref_all / t_eval:>9.1f}")
        print(f"{'eval_poly objective, ' + storage:<34}{t_poly / len(few):>11.4f}s"
              f"{t_ref_poly / len(few):>14.4f}s{t_ref_poly / t_poly:>9.1f}")


if __name__ == "__main__":
    main()
