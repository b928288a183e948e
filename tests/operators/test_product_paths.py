"""Sums and products of operands that give constants: native nodes combine
constants without wrapping them in polynomials and multiply a fresh
polynomial by a constant in its own storage. Python subclasses (and a
Python node whose result is shared) take the polynomials' own add and mul.
Both must give the same polynomial, number types, registrations and
errors."""

import math
import warnings
from fractions import Fraction

import numpy as np
import pytest

from tessarin_transpiler.core import InstanceData, VariableMap
from tessarin_transpiler.core.substitute import SubstitutedExpression
from tessarin_transpiler.core.substitute import substitutable_expr as se

from opnodes import Native, Subclassed
from outcomes import outcome

CLASSES = ["Number", "Element", "Placeholder", "Subscript", "MultipleOperator", "DecisionVariable", "BinaryOperator"]


class Shared(se.SubstitutableExpr):
    """A Python node that hands out the same polynomial object every time."""

    def __init__(self):
        self.p = SubstitutedExpression({(7,): 2}, 1, 1)

    def _substitute(self, var_map, problem_data):
        return self.p

    def __str__(self):
        return "shared"


def x(ns, k):
    return ns.Subscript(ns.DecisionVariable.create_binaryvar("x", (ns.Number(4),)), [ns.Number(k)])


def i(ns):
    return ns.Element("i", ns.Number(0), ns.Number(3))


def d(ns, *subs):
    return ns.Subscript(ns.Placeholder("d", 2), [ns.Number(s) for s in subs])


OPERANDS = {
    "constants": lambda ns: [ns.Number(2), ns.Number(3.5), i(ns)],
    "constant, variable": lambda ns: [d(ns, 1, 2), x(ns, 0)],
    "variable, constant": lambda ns: [x(ns, 0), ns.Number(3)],
    "constant, variable, variable": lambda ns: [d(ns, 0, 1), x(ns, 0), x(ns, 1)],
    "variable, constant, variable": lambda ns: [x(ns, 0), ns.Number(np.float64(0.5)), x(ns, 1)],
    "zero first": lambda ns: [ns.Number(0), x(ns, 0), x(ns, 1)],
    "zero last": lambda ns: [x(ns, 0), x(ns, 1), ns.Number(0.0)],
    "nan": lambda ns: [ns.Number(math.nan), x(ns, 0)],
    "fraction": lambda ns: [ns.Number(Fraction(1, 3)), x(ns, 0), ns.Number(Fraction(3, 2))],
    "overflow": lambda ns: [ns.Number(np.int64(2**62)), x(ns, 0), ns.Number(np.int64(4))],
    "big int": lambda ns: [ns.Number(2**70), x(ns, 2), ns.Number(2**70)],
    "fixed": lambda ns: [x(ns, 3), x(ns, 0), x(ns, 3)],
    "array": lambda ns: [ns.Placeholder("d", 2), x(ns, 0)],
    "array last": lambda ns: [x(ns, 0), ns.Placeholder("d", 2)],
    "array of constants": lambda ns: [ns.Number(2), ns.Placeholder("d", 2)],
    "nested": lambda ns: [ns.MultipleOperator([ns.Number(2), x(ns, 0)], ns.MultipleOpeKind.MUL), ns.Number(5)],
    "nested sum": lambda ns: [ns.MultipleOperator([ns.Number(2), x(ns, 0)], ns.MultipleOpeKind.ADD), x(ns, 1)],
    "same variable": lambda ns: [ns.Number(2), x(ns, 1), x(ns, 1)],
    "unbound": lambda ns: [ns.Number(2), ns.Element("u", ns.Number(0), ns.Number(1))],
    "power": lambda ns: [ns.Number(3), ns.BinaryOperator(x(ns, 0), ns.Number(2), ns.BinaryOpeKind.POW)],
    "shared first": lambda ns: [Shared(), ns.Number(3)],
    "shared last": lambda ns: [ns.Number(3), Shared()],
    "many": lambda ns: [ns.Number(k + 1) if k % 3 else x(ns, k % 3) for k in range(12)],
    "many constants": lambda ns: [ns.Number(0.5 * (k + 1)) for k in range(11)],
    "empty": lambda ns: [],
    "one constant": lambda ns: [ns.Number(np.int64(4))],
}


def typed(p):
    return ([(k, type(v), repr(v)) for k, v in p.coeff.items()], type(p.constant), repr(p.constant),
            type(p.order), p.order)


def both_ways(ns, name, kind, twice=True):
    vm = VariableMap({}, 0, {}, {})
    pd = InstanceData({"d": np.arange(12).reshape(3, 4)}, {"x": {(3,): np.int64(5)}}, ["d"], {"i": 2})
    operands = OPERANDS[name](ns)
    node = ns.MultipleOperator(operands, getattr(ns.MultipleOpeKind, kind))
    seen = []
    for _ in range(2 if twice else 1):
        seen.append(outcome(node.substitute, vm, pd, result=typed, warnings=True))
    shared = [repr(o.p) for o in operands if isinstance(o, Shared)]
    return seen, dict(vm.var_map), shared


@pytest.mark.parametrize("kind", ["MUL", "ADD"])
@pytest.mark.parametrize("name", list(OPERANDS))
def test_native_and_python_paths_agree(name, kind):
    assert both_ways(Native(), name, kind) == both_ways(Subclassed(CLASSES), name, kind)


@pytest.mark.parametrize("name", list(OPERANDS))
def test_products_as_the_polynomials_multiply(name):
    """The product of the operands' own polynomials, folded with mul."""
    vm = VariableMap({}, 0, {}, {})
    pd = InstanceData({"d": np.arange(12).reshape(3, 4)}, {"x": {(3,): np.int64(5)}}, ["d"], {"i": 2})
    ns = Native()

    def by_hand():
        results = [o.substitute(vm, pd) for o in OPERANDS[name](ns)]
        if not results:
            return SubstitutedExpression({}, 1, 0)
        acc = results[0]
        for r in results[1:]:
            acc.mul(r)
        return acc

    def show(fn):
        try:
            p = fn()
            return [(k, type(v), repr(v)) for k, v in p.coeff.items()], type(p.constant), repr(p.constant), p.order
        except Exception as e:  # noqa: BLE001
            return type(e), str(e)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = show(by_hand)
        vm = VariableMap({}, 0, {}, {})
        got = show(lambda: ns.MultipleOperator(OPERANDS[name](ns), ns.MultipleOpeKind.MUL).substitute(vm, pd))
    assert got == expected
