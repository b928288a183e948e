"""Example models compiled with compile_model: a travelling salesman tour, a
knapsack and a graph colouring. For each, what the compiler made of it: the
decision variables, the objective, the instances of every constraint, and
the time it took.

    bash scripts/main.sh
"""

from __future__ import annotations

import time

import numpy as np

from tessarin_transpiler.core.compile.compile import compile_model

import cqm_road
import mip_road
import models
import pubo_road
import roads


# ---------------------------------------------------------------- instances


def tsp():
    distances = np.array([[0, 3, 4, 2, 7],
                          [3, 0, 4, 6, 3],
                          [4, 4, 0, 5, 8],
                          [2, 6, 5, 0, 6],
                          [7, 3, 8, 6, 0]])
    return models.tsp(start_at_city_0=True), {"d": distances}


def colouring():
    edges = np.array([[0, 1], [1, 2], [2, 3], [3, 0], [0, 2], [3, 4], [4, 5], [5, 3]])
    return models.colouring(), {"E": edges, "V": 6, "C": 3}


# ------------------------------------------------------------------ display


def names(ci):
    """variable number -> its text, e.g. x[0, 2]"""
    out = {}
    for label, table in ci.var_map.var_map.items():
        for subs, number in table.items():
            out[number] = f"{label}[{', '.join(map(str, subs))}]" if subs else label
    return out


def text(poly, name, limit=6):
    """A polynomial as a short readable sum."""
    parts = []
    for key, coeff in list(poly.coeff.items())[:limit]:
        factor = "" if coeff == 1 else f"{coeff} "
        parts.append(factor + " ".join(name[k] for k in key))
    if len(poly.coeff) > limit:
        parts.append(f"... ({len(poly.coeff)} terms)")
    if poly.constant != 0 or not parts:
        parts.append(str(poly.constant))
    return " + ".join(parts).replace("+ -", "- ")


def show(title, build):
    problem, instance = build()
    start = time.perf_counter()
    ci = compile_model(problem, instance)
    elapsed = time.perf_counter() - start
    name = names(ci)

    print(f"== {title} ({problem.sense.name.lower()}) compiled in {elapsed * 1000:.1f} ms")
    shapes = ", ".join(f"{v} {'x'.join(map(str, s))}" for v, s in ci.deci_var_shape.items())
    print(f"   variables: {len(name)} numbered (shapes: {shapes})")
    for var, fixed in ci.data.fixed_variables.items():
        print(f"   fixed by a pinning constraint: " + ", ".join(
            f"{var}[{', '.join(map(str, k))}] = {value}" for k, value in fixed.items()))
    print(f"   objective: {text(ci.objective, name)}")
    for label, instances in ci.constraint.items():
        kind = ci.problem.constraints[label].condition.kind.name
        terms = sorted({len(p.coeff) for p in instances.values()})
        count = f"{len(instances)} instance" + ("s" if len(instances) != 1 else "")
        print(f"   constraint `{label}` ({kind}): {count}, {'/'.join(map(str, terms))} terms")
        for key, poly in list(instances.items())[:2]:
            print(f"      {key}: {text(poly, name)}")
    print()


def main():
    show("Travelling salesman, 5 cities", tsp)
    show("Knapsack, 6 items", roads.knapsack)
    show("Graph colouring, 6 vertices, 3 colours", colouring)
    mip_road.main()
    pubo_road.main(models)
    cqm_road.main()


if __name__ == "__main__":
    main()
