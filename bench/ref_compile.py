"""The yardstick for bench_compile.py: the same polynomials built by hand in
plain Python, as dicts {sorted tuple of variable numbers: coefficient} with
the constant under (), variables numbered in order of first use (objective,
then constraints instance by instance, then penalties), like compile_model."""

from __future__ import annotations


class Numbering:
    def __init__(self):
        self.index = {}

    def __call__(self, key):
        n = self.index.get(key)
        if n is None:
            n = self.index[key] = len(self.index)
        return n


def add(poly, key, value):
    poly[key] = poly.get(key, 0) + value


def tsp(d):
    """d: n x n distance matrix (numpy). Objective sum over i != j and t of
    d[i, j] x[i, t] x[j, (t + 1) mod n]; one-hot rows and columns."""
    n = len(d)
    var = Numbering()
    obj = {}
    for i in range(n):
        for j in range(n):
            if i == j:
                continue
            dij = d[i, j]
            for t in range(n):
                a, b = var(("x", i, t)), var(("x", j, (t + 1) % n))
                add(obj, (a, b) if a <= b else (b, a), dij)
    rows = {}
    for i in range(n):
        rows[(i,)] = poly = {}
        for t in range(n):
            add(poly, (var(("x", i, t)),), 1)
        poly[()] = -1
    cols = {}
    for t in range(n):
        cols[(t,)] = poly = {}
        for i in range(n):
            add(poly, (var(("x", i, t)),), 1)
        poly[()] = -1
    return obj, {"each city once": rows, "one city per step": cols}, var.index


def knapsack(v, w, W):
    """max sum v[i] x[i] subject to sum w[i] x[i] <= W."""
    var = Numbering()
    obj = {}
    for i in range(len(v)):
        add(obj, (var(("x", i)),), v[i])
    cap = {}
    for i in range(len(w)):
        add(cap, (var(("x", i)),), w[i])
    cap[()] = -W
    return obj, {"capacity": {(): cap}}, var.index


def colouring(E, V, C):
    """Objective: sum over edges e and colours c of x[E[e,0], c] x[E[e,1], c];
    one-hot colour per vertex."""
    var = Numbering()
    obj = {}
    for e in range(len(E)):
        u, v = E[e, 0], E[e, 1]
        for c in range(C):
            a, b = var(("x", u, c)), var(("x", v, c))
            add(obj, (a, b) if a <= b else (b, a), 1)
    onehot = {}
    for v in range(V):
        onehot[(v,)] = poly = {}
        for c in range(C):
            add(poly, (var(("x", v, c)),), 1)
        poly[()] = -1
    return obj, {"one colour": onehot}, var.index
