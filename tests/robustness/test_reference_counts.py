"""Reference counts: what compile_model and the polynomial operations are
given keeps its reference count, and compiling again and again leaves the
interpreter with no more objects than before."""

import gc
import sys

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression as S

pytestmark = pytest.mark.usefixtures("substitution_way")


def model():
    n = tn.Placeholder("N")
    w = tn.Placeholder("w", ndim=1)
    d = tn.Placeholder("d", ndim=2)
    i = tn.Element("i", n)
    j = tn.Element("j", n)
    x = tn.BinaryVar("x", shape=(n,))
    y = tn.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=3)
    p = tn.Problem("counts")
    p += tn.sum(i, w[i] * x[i]) + tn.sum(i, tn.sum(j, d[i, j] * x[i] * x[j])) + tn.sum(i, y[i])
    p += tn.Constraint(tn.sum(i, x[i]) == 1, "one")
    p += tn.Constraint(x[i] + y[i] <= 3, "cap", forall=[i])
    return p


def data():
    return {"N": 4, "w": np.arange(4.0), "d": np.ones((4, 4))}


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def test_the_inputs_of_compile_model_keep_their_reference_counts():
    p, d = model(), data()
    fixed = {"x": {(0,): 1}}
    watched = [p, d, fixed, d["w"], d["d"], fixed["x"]]
    compile_model(p, d, fixed)  # the first compile may fill caches
    before = counts(watched)
    for _ in range(20):
        compile_model(p, d, fixed)
    gc.collect()
    assert counts(watched) == before


def test_repeated_compiles_leave_no_more_objects():
    p, d = model(), data()
    for _ in range(5):
        compile_model(p, d)
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(50):
        compile_model(p, d)
    gc.collect()
    assert len(gc.get_objects()) <= before


@pytest.mark.parametrize("op", ["add", "mul", "power", "eq", "repr", "coeff"])
def test_the_operands_of_polynomial_operations_keep_their_reference_counts(op):
    def make():
        # host numbers of several kinds, so that both storages are used; the
        # constant made anew (not a constant of this code shared by all)
        return S({(0,): 1.5, (1, 2): 2, (3,): np.float64(0.5)}, int("1" + "0" * 30), 2)

    other = make()
    parts = [other, other.coeff, other.constant]
    receivers = [make() for _ in range(30)]
    run = {
        "add": lambda r: r.add(other),
        "mul": lambda r: r.mul(other),
        "power": lambda r: r.power(2),
        "eq": lambda r: r == other,
        "repr": lambda r: repr(other),
        "coeff": lambda r: other.coeff,
    }[op]
    run(receivers[0])
    before = counts(parts)
    for r in receivers[1:]:
        run(r)
    del r
    gc.collect()
    assert counts(parts) == before
