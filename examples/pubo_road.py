"""The binary road: each example model is compiled, lowered to a polynomial
unconstrained binary model, sampled by simulated annealing (dwave-samplers,
through a dimod.BinaryQuadraticModel built from the builder's arrays), and
the samples are decoded back into a sample set. Prints the best feasible
solution with its objective and constraint violations, and the time of each
stage."""

from __future__ import annotations

import time

import dimod
import numpy as np
import tessarin as tn
from dwave.samplers import SimulatedAnnealingSampler

from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result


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


def to_bqm(rows, cols, values, constant):
    """A BinaryQuadraticModel over the indices that occur, and those indices."""
    labels = np.unique(np.concatenate([rows, cols]))
    r, c = np.searchsorted(labels, rows), np.searchsorted(labels, cols)
    diagonal = r == c
    linear = np.zeros(len(labels))
    np.add.at(linear, r[diagonal], values[diagonal])
    quadratic = (r[~diagonal], c[~diagonal], values[~diagonal])
    return dimod.BinaryQuadraticModel.from_numpy_vectors(linear, quadratic, constant, dimod.BINARY), labels


def solve(title, problem, data, method, weight, reads=200):
    times = {}
    start = time.perf_counter()
    ci = compile_model(problem, data)
    times["compile"] = time.perf_counter() - start

    start = time.perf_counter()
    builder = transpile_as_pubo(ci, relax_method=method)
    times["lower"] = time.perf_counter() - start

    start = time.perf_counter()
    rows, cols, values, constant = builder.get_quadratic_arrays(penalty_weight=weight)
    bqm, labels = to_bqm(rows, cols, values, constant)
    times["build"] = time.perf_counter() - start

    start = time.perf_counter()
    answer = SimulatedAnnealingSampler().sample(bqm, num_reads=reads, seed=7)
    times["sample"] = time.perf_counter() - start

    start = time.perf_counter()
    columns = [int(labels[v]) for v in answer.variables]
    samples = [dict(zip(columns, row.tolist())) for row in answer.record.sample]
    sample_set = decode_from_dict_binary_result(samples, builder.bit_encoder, ci)
    times["decode"] = time.perf_counter() - start

    print(f"== {title}: {method.value}, {len(labels)} binary variables, {len(values)} terms")
    feasible = [k for k in range(len(sample_set)) if sample_set.is_feasible(k)]
    print(f"   {len(feasible)} of {len(sample_set)} samples feasible")
    if feasible:
        sign = 1 if ci.sense.name == "MINIMIZE" else -1
        best = min(feasible, key=lambda k: sign * sample_set.evaluation.objective[k])
        print(f"   best feasible objective: {sample_set.evaluation.objective[best]}")
        for name, sols in sample_set.record.solution.items():
            subs, vals, shape = sols[best]
            cells = ", ".join(f"{name}[{', '.join(str(s[n]) for s in subs)}]={v}"
                              for n, v in enumerate(vals)) if subs else f"{name}={vals}"
            print(f"   {cells or name + ': all zero'}")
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
