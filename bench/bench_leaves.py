"""Substituting leaves: `d[i, j]` (a 2-D placeholder) and `x[i, j]` (a binary
variable) with i and j rebound before every substitution, against the
plain-Python yardstick in ref_leaves.py run side by side.

    python bench/bench_leaves.py [--n 1000000] [--repeat 3]

Prints the time of each side and the ratio yardstick / ours (higher is better)."""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ref_leaves as ref  # noqa: E402

from tessarin_transpiler.core import InstanceData, VariableMap  # noqa: E402
from tessarin_transpiler.core.substitute import substitutable_expr as se  # noqa: E402

ROWS, COLS = 40, 50


def ours():
    d = se.Placeholder("d", 2)
    i = se.Element("i", se.Number(0), se.ArrayLength(d, 0))
    j = se.Element("j", se.Number(0), se.ArrayLength(d, 1))
    x = se.DecisionVariable.create_binaryvar("x", (se.Number(ROWS), se.Number(COLS)))
    data = {"d": np.arange(ROWS * COLS, dtype=float).reshape(ROWS, COLS)}
    pd = InstanceData(data, {}, ["d"], indices={})
    return d[i][j], se.Subscript(x, [i, j]), pd, lambda: VariableMap({}, 0, {}, {})


def yardstick():
    d = ref.Placeholder("d", 2)
    i = ref.Element("i", ref.Number(0), None)
    j = ref.Element("j", ref.Number(0), None)
    x = ref.DecisionVariable("x", (ref.Number(ROWS), ref.Number(COLS)), ref.Kind.BINARY, ref.Number(0), ref.Number(1))
    data = {"d": np.arange(ROWS * COLS, dtype=float).reshape(ROWS, COLS)}
    pd = ref.Data(data, {}, {})
    return ref.Subscript(d, [i, j]), ref.Subscript(x, [i, j]), pd, lambda: ref.VarMap({}, 0, {}, {})


def run(node, pd, vm, n):
    indices = pd.indices
    substitute = node.substitute
    t = time.perf_counter()
    for k in range(n):
        indices["i"] = k % ROWS
        indices["j"] = (k // ROWS) % COLS
        substitute(vm, pd)
    return time.perf_counter() - t


def check_same(a, b):
    """Both sides give the same polynomials and the same numbering."""
    na, nb = a[:2], b[:2]
    vma, vmb = a[3](), b[3]()
    for k in range(3 * ROWS):
        a[2].indices.update(i=k % ROWS, j=k // ROWS)
        b[2].indices.update(i=k % ROWS, j=k // ROWS)
        for x, y in zip(na, nb):
            p, q = x.substitute(vma, a[2]), y.substitute(vmb, b[2])
            assert (dict(p.coeff), p.constant, p.order) == (q.coeff, q.constant, q.order)
    assert vma.var_map == vmb.var_map


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    a, b = ours(), yardstick()
    check_same(a, b)
    print(f"{'leaf':<22}{'ours (s)':>12}{'yardstick (s)':>16}{'ratio':>9}")
    for label, k in [("placeholder d[i, j]", 0), ("binary x[i, j]", 1)]:
        t_ours = min(run(a[k], a[2], a[3](), args.n) for _ in range(args.repeat))
        t_ref = min(run(b[k], b[2], b[3](), args.n) for _ in range(args.repeat))
        print(f"{label:<22}{t_ours:>12.3f}{t_ref:>16.3f}{t_ref / t_ours:>9.2f}")


if __name__ == "__main__":
    main()
