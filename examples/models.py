"""The example models, built without their data: a travelling salesman tour,
a knapsack and a graph colouring. examples/main.py compiles them on small
instances; bench/bench_compile.py times them on large ones."""

from __future__ import annotations

import tessarin as tn


def tsp(start_at_city_0=False):
    d = tn.Placeholder("d", ndim=2)
    n = d.len_at(0)
    i, j, t = tn.Element("i", n), tn.Element("j", n), tn.Element("t", n)
    x = tn.BinaryVar("x", shape=(n, n))  # x[i, t]: city i is visited at step t
    p = tn.Problem("tsp")
    p += tn.sum(i, tn.sum((j, j != i), tn.sum(t, d[i, j] * x[i, t] * x[j, (t + 1) % n])))
    p += tn.Constraint(tn.sum(t, x[i, t]) == 1, "each city once", forall=[i])
    p += tn.Constraint(tn.sum(i, x[i, t]) == 1, "one city per step", forall=[t])
    if start_at_city_0:
        p += tn.Constraint(x[0, 0] == 1, "start at city 0")  # pins x[0, 0]
    return p


def knapsack():
    v, w = tn.Placeholder("v", ndim=1), tn.Placeholder("w", ndim=1)
    W = tn.Placeholder("W")
    i = tn.Element("i", v.len_at(0))
    x = tn.BinaryVar("x", shape=(v.len_at(0),))
    p = tn.Problem("knapsack", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, v[i] * x[i])
    p += tn.Constraint(tn.sum(i, w[i] * x[i]) <= W, "capacity")
    return p


def colouring():
    E = tn.Placeholder("E", ndim=2)  # one row per edge: its two vertices
    V, C = tn.Placeholder("V"), tn.Placeholder("C")
    e, v, c = tn.Element("e", E), tn.Element("v", V), tn.Element("c", C)
    x = tn.BinaryVar("x", shape=(V, C))  # x[v, c]: vertex v has colour c
    p = tn.Problem("colouring")
    p += tn.sum(e, tn.sum(c, x[e[0], c] * x[e[1], c]))  # edges with one colour at both ends
    p += tn.Constraint(tn.sum(c, x[v, c]) == 1, "one colour", forall=[v])
    return p


def production():
    """Integer production quantities y[k] in [0, U[k]] with a profit per unit,
    limited by resources: sum_k use[r, k] y[k] <= cap[r] for every resource r."""
    profit, use, cap = tn.Placeholder("profit", ndim=1), tn.Placeholder("use", ndim=2), tn.Placeholder("cap", ndim=1)
    U = tn.Placeholder("U", ndim=1)
    k, r = tn.Element("k", profit.len_at(0)), tn.Element("r", cap.len_at(0))
    y = tn.IntegerVar("y", shape=(profit.len_at(0),), lower_bound=0, upper_bound=U)
    p = tn.Problem("production", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(k, profit[k] * y[k])
    p += tn.Constraint(tn.sum(k, use[r, k] * y[k]) <= cap[r], "resource", forall=[r])
    return p
