"""The CQM road: a compiled instance becomes a dimod constrained quadratic
model, dimod's exact CQM solver samples every assignment, and the sample set
decodes into a tn.SampleSet, of which the best feasible solution is printed
with its energy, objective and constraint violations."""

from __future__ import annotations

import time

import dimod

from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

from roads import knapsack, production, solution_text


def solve(title, build):
    problem, data = build()
    start = time.perf_counter()
    compiled = compile_model(problem, data)
    builder = transpile_as_dimod_cqm(compiled)
    cqm = builder.get_model()
    built = time.perf_counter() - start
    answer = dimod.ExactCQMSolver().sample_cqm(cqm)
    sample_set = builder.decode_from_cqm_result(answer)

    ev = sample_set.evaluation
    feasible = [k for k in range(len(sample_set)) if sample_set.is_feasible(k)]
    print(f"== {title} with dimod's exact CQM solver ({compiled.sense.name.lower()})")
    count = f"{len(cqm.constraints)} constraint" + ("s" if len(cqm.constraints) != 1 else "")
    print(f"   model: {len(cqm.variables)} variables, {count} "
          f"({', '.join(cqm.constraints)}), built in {built * 1000:.1f} ms")
    print(f"   samples: {len(sample_set)}, feasible: {len(feasible)}")
    if feasible:
        best = min(feasible, key=lambda k: ev.energy[k])
        violations = ", ".join(f"{label} {v[best]:g}" for label, v in ev.constraint_violations.items())
        print(f"   best feasible: {solution_text(sample_set.record.solution, best)}")
        print(f"   energy {ev.energy[best]:g}, objective {ev.objective[best]:g}, violations: {violations}")
    print()


def main():
    solve("Knapsack, 6 items", knapsack)
    solve("Production, 3 integer quantities, 2 resources", production)


if __name__ == "__main__":
    main()
