"""The MIP road: a compiled instance becomes a python-mip model, CBC solves
it, and the solved model decodes into a sample set, of which the solution,
the objective and the constraint violations are printed."""

from __future__ import annotations

import gc
import time

import mip

from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.mip.as_mip import transpile_as_mip

from roads import knapsack, production, solution_text


def solve(title, build):
    problem, data = build()
    start = time.perf_counter()
    compiled = compile_model(problem, data)
    builder = transpile_as_mip(compiled)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    sample_set = builder.decode_from_mip(status, model)
    elapsed = time.perf_counter() - start

    ev = sample_set.evaluation
    print(f"== {title} with CBC: {status.name.lower()}, {len(sample_set)} solution(s), "
          f"{elapsed * 1000:.1f} ms from compile to sample set")
    print(f"   model: {model.num_cols} variables ({', '.join(v.name for v in model.vars)}), "
          f"{model.num_rows} constraints ({', '.join(c.name for c in model.constrs)})")
    if len(sample_set):
        print(f"   solution: {solution_text(sample_set.record.solution)}")
    print(f"   objective: {[float(v) for v in ev.objective]}")
    for label, violations in ev.constraint_violations.items():
        values = [list(map(float, v[label])) for v in ev.constraint_values]
        print(f"   constraint `{label}`: violation {violations}, left - right {values}")
    print()


def main():
    # python-mip can deadlock when the garbage collector frees a CBC model in
    # the middle of the process's first solve: make and collect one first.
    warm_up = mip.Model(solver_name="CBC")
    del warm_up
    gc.collect()
    solve("Knapsack, 6 items", knapsack)
    solve("Production, 3 integer quantities, 2 resources", production)


if __name__ == "__main__":
    main()
