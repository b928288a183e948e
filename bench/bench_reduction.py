"""Substitution of a double sum with a condition and a product operand,

    sum over i, j with i != j of d[i, j] * x[i] * x[j],

by the package's nodes against a plain-Python implementation of the same node
logic (bench/ref_nodes.py), run side by side. Prints the time of each and
their ratio.

    python bench/bench_reduction.py [n ...]      (default n = 100 300)
"""

from __future__ import annotations

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing for the cores

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ref_nodes as ref  # noqa: E402
from tessarin_transpiler.core.problem_data import InstanceData  # noqa: E402
from tessarin_transpiler.core.substitute import substitutable_expr as se  # noqa: E402
from tessarin_transpiler.core.variable_map import VariableMap  # noqa: E402
from timing import best_of  # noqa: E402


def ours(n, d):
    N = se.Number(n)
    i = se.Element("i", se.Number(0), N)
    j = se.Element("j", se.Number(0), N)
    x = se.DecisionVariable.create_binaryvar("x", (N,))
    dd = se.Placeholder("d", 2)
    term = se.MultipleOperator([se.Subscript(dd, [i, j]), se.Subscript(x, [i]), se.Subscript(x, [j])],
                               se.MultipleOpeKind.MUL)
    cond = se.OtherConstraintCondition(i, j, se.OtherConstraintKind.NOTEQUAL)
    tree = se.ReductionOperator(i, se.TrueCondition(),
                                se.ReductionOperator(j, cond, term, se.ReductionOpeKind.SUM),
                                se.ReductionOpeKind.SUM)

    def run():
        vm = VariableMap({}, 0, {}, {})
        pd = InstanceData({"d": d}, {}, ["d"], {})
        return tree.substitute(vm, pd)

    return run


def reference(n, d):
    N = ref.Number(n)
    i = ref.Element("i", ref.Number(0), N)
    j = ref.Element("j", ref.Number(0), N)
    x = ref.BinaryVar("x")
    dd = ref.Placeholder("d")
    term = ref.MultipleOperator([ref.Subscript(dd, [i, j]), ref.Subscript(x, [i]), ref.Subscript(x, [j])],
                                ref.MulKind.MUL)
    cond = ref.OtherConstraintCondition(i, j, ref.CmpKind.NOTEQUAL)
    tree = ref.ReductionOperator(i, ref.TrueCondition(),
                                 ref.ReductionOperator(j, cond, term, ref.RedKind.SUM), ref.RedKind.SUM)

    def run():
        return tree.substitute(ref.VarMap(), ref.Data({"d": d}))

    return run


def main(sizes):
    print(f"{'n':>6} {'ours [s]':>10} {'python [s]':>11} {'ratio':>7}")
    for n in sizes:
        d = np.random.default_rng(0).random((n, n)).round(3)
        a, b = ours(n, d), reference(n, d)
        repeat = 5 if n <= 150 else 3
        # interleaved, so that both see the same machine load
        t_ours, p = best_of(a, repeat)
        t_ref, q = best_of(b, repeat)
        assert dict(p.coeff) == q.coeff and p.constant == q.constant and p.order == q.order
        print(f"{n:>6} {t_ours:>10.4f} {t_ref:>11.4f} {t_ref / t_ours:>6.1f}x")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100, 300])
