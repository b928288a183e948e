"""The binary road: each example model is compiled, lowered to a polynomial
unconstrained binary model, which the builder gives as a
dimod.BinaryQuadraticModel, sampled by simulated annealing (dwave-samplers),
and dimod's sample set is decoded back into a tn.SampleSet. Prints the best
feasible solution with its objective and constraint violations, and the time
of each stage."""

from __future__ import annotations

import time

import numpy as np
import tessarin as tn
from dwave.samplers import SimulatedAnnealingSampler

from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result

from roads import solution_text


def production():
    """Integer quantities under a capacity: the inequality gets slack bits."""
    p_ = tn.Placeholder("p", ndim=1)
    w = tn.Placeholder("w", ndim=1)
    C = tn.Placeholder("C")
    i = tn.Element("i", p_.len_at(0))
    y = tn.IntegerVar("y", shape=(p_.len_at(0),), lower_bound=0, upper_bound=3)
    prob = tn.Problem("production", sense=tn.ProblemSense.MAXIMIZE)
    prob += tn.sum(i, p_[i] * y[i])
    prob += tn.Constraint(tn.sum(i, w[i] * y[i]) <= C, "capacity")
    return prob, {"p": [5, 4, 3], "w": [2, 1, 1], "C": 7}


def solve(title, problem, data, method, weight, reads=200):
    times = {}
    start = time.perf_counter()
    ci = compile_model(problem, data)
    times["compile"] = time.perf_counter() - start

    start = time.perf_counter()
    builder = transpile_as_pubo(ci, relax_method=method)
    times["lower"] = time.perf_counter() - start

    start = time.perf_counter()
    bqm = builder.get_bqm(penalty_weight=weight)
    times["build"] = time.perf_counter() - start

    start = time.perf_counter()
    answer = SimulatedAnnealingSampler().sample(bqm, num_reads=reads, seed=7)
    times["sample"] = time.perf_counter() - start

    start = time.perf_counter()
    sample_set = decode_from_dict_binary_result(answer, builder.bit_encoder, ci)
    times["decode"] = time.perf_counter() - start

    print(f"== {title}: {method.value}, {bqm.num_variables} binary variables, "
          f"{bqm.num_variables + bqm.num_interactions} terms")
    feasible = [k for k in range(len(sample_set)) if sample_set.is_feasible(k)]
    print(f"   {len(feasible)} of {len(sample_set)} samples feasible")
    if feasible:
        sign = 1 if ci.sense.name == "MINIMIZE" else -1
        best = min(feasible, key=lambda k: sign * sample_set.evaluation.objective[k])
        print(f"   best feasible objective: {sample_set.evaluation.objective[best]} "
              f"(energy {sample_set.evaluation.energy[best]:g}, seen {sample_set.record.num_occurrences[best]} times)")
        print(f"   {solution_text(sample_set.record.solution, best)}")
        violations = {label: v[best] for label, v in sample_set.evaluation.constraint_violations.items()}
        print(f"   constraint violations: {violations}")
    print("   times: " + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in times.items()))
    print()


def main(models):
    """`models` is the examples' model module (tsp, knapsack, colouring)."""
    distances = np.array([[0, 3, 4, 2, 7], [3, 0, 4, 6, 3], [4, 4, 0, 5, 8],
                          [2, 6, 5, 0, 6], [7, 3, 8, 6, 0]])
    al, sp = RelaxationMethod.AugmentedLagrangian, RelaxationMethod.SquaredPenalty
    solve("Travelling salesman, 5 cities", models.tsp(start_at_city_0=True), {"d": distances}, al, 2.0)
    solve("Knapsack, 6 items", models.knapsack(),
          {"v": [10, 13, 18, 31, 7, 15], "w": [11, 15, 20, 35, 10, 33], "W": 47}, al, 2.0)
    edges = np.array([[0, 1], [1, 2], [2, 3], [3, 0], [0, 2], [3, 4], [4, 5], [5, 3]])
    solve("Graph colouring, 6 vertices, 3 colours", models.colouring(), {"E": edges, "V": 6, "C": 3}, al, 2.0)
    solve("Production with integer quantities", *production(), sp, 4.0)
