"""Constants read without a polynomial: a parent that needs only the constant
of a child (a subscript, a range bound, a comparison side, an operand of MOD
or of a unary operator) takes it directly from a child of our exact types.
A child made of Python subclasses goes through its polynomial instead. The
table below runs each child both ways and compares values, errors and the
state left behind."""

import math

import numpy as np
import pytest

from tessarin_transpiler.core import InstanceData, VariableMap
from tessarin_transpiler.core.substitute import substitutable_expr as se

from node_sets import Native, Subclassed
from outcomes import outcome

# the classes of a child's tree that are replaced by Python subclasses
LEAVES = ["Number", "Element", "Placeholder", "Subscript", "ArrayLength", "BinaryOperator", "UnaryOperator",
          "DecisionVariable", "MultipleOperator"]


def d(ns):
    return ns.Placeholder("d", 2)


def x(ns):
    return ns.DecisionVariable.create_binaryvar("x", (ns.Number(3),))


def mod(ns, a, b):
    return ns.BinaryOperator(a, b, ns.BinaryOpeKind.MOD)


def add(ns, *operands):
    return ns.MultipleOperator(list(operands), ns.MultipleOpeKind.ADD)


CHILDREN = {
    "int": lambda ns: ns.Number(2),
    "float": lambda ns: ns.Number(1.7),
    "negative": lambda ns: ns.Number(-1),
    "numpy int": lambda ns: ns.Number(np.int64(1)),
    "nan": lambda ns: ns.Number(math.nan),
    "bound element": lambda ns: ns.Element("i", ns.Number(0), ns.Number(3)),
    "unbound element": lambda ns: ns.Element("u", ns.Number(0), ns.Number(3)),
    "scalar placeholder": lambda ns: ns.Placeholder("n", 0),
    "array placeholder": lambda ns: d(ns),
    "unknown placeholder": lambda ns: ns.Placeholder("missing", 0),
    "placeholder element": lambda ns: ns.Subscript(d(ns), [ns.Number(0), ns.Element("i", ns.Number(0), ns.Number(3))]),
    "placeholder row": lambda ns: ns.Subscript(d(ns), [ns.Number(1)]),
    "negative subscripts": lambda ns: ns.Subscript(d(ns), [ns.Number(-1), ns.Number(-2)]),
    "too many subscripts": lambda ns: ns.Subscript(d(ns), [ns.Number(0), ns.Number(0), ns.Number(0)]),
    "jagged element": lambda ns: ns.Subscript(ns.Placeholder("g", 2), [ns.Element("i", ns.Number(0), ns.Number(3)), ns.Number(0)]),
    "jagged row": lambda ns: ns.Subscript(ns.Placeholder("g", 2), [ns.Number(0)]),
    "jagged out of range": lambda ns: ns.Subscript(ns.Placeholder("g", 2), [ns.Number(1), ns.Number(5)]),
    "float element": lambda ns: ns.Subscript(ns.Placeholder("f", 1), [ns.Number(1)]),
    "unknown placeholder element": lambda ns: ns.Subscript(ns.Placeholder("missing", 1), [ns.Number(0)]),
    "out of range": lambda ns: ns.Subscript(d(ns), [ns.Number(7), ns.Number(0)]),
    "variable as subscript": lambda ns: ns.Subscript(d(ns), [ns.Subscript(x(ns), [ns.Number(1)])]),
    "decision element": lambda ns: ns.Subscript(x(ns), [ns.Number(1)]),
    "fixed decision element": lambda ns: ns.Subscript(x(ns), [ns.Number(2)]),
    "length": lambda ns: ns.ArrayLength(d(ns), 1),
    "row length": lambda ns: ns.ArrayLength(ns.Subscript(d(ns), [ns.Element("i", ns.Number(0), ns.Number(3))]), 0),
    "bad axis": lambda ns: ns.ArrayLength(d(ns), 4),
    "length of a number": lambda ns: ns.ArrayLength(ns.Number(1), 0),
    "remainder": lambda ns: mod(ns, ns.Number(7), ns.Element("i", ns.Number(0), ns.Number(3))),
    "remainder by zero": lambda ns: mod(ns, ns.Number(7), ns.Number(0)),
    "remainder of a variable": lambda ns: mod(ns, ns.Subscript(x(ns), [ns.Number(0)]), ns.Number(2)),
    "nested remainder": lambda ns: mod(ns, mod(ns, ns.Number(9), ns.Number(5)), ns.Subscript(d(ns), [ns.Number(0), ns.Number(3)])),
    "sum": lambda ns: add(ns, ns.Element("i", ns.Number(0), ns.Number(3)), ns.Number(1)),
    "sum of three": lambda ns: add(ns, ns.Number(0.5), ns.Number(np.int64(2)), ns.Subscript(d(ns), [ns.Number(1), ns.Number(1)])),
    "nested sum": lambda ns: mod(ns, add(ns, add(ns, ns.Number(4), ns.Number(1)), ns.Number(-7)), ns.Number(4)),
    "empty sum": lambda ns: add(ns),
    "sum of one": lambda ns: add(ns, ns.Number(np.float64(1.25))),
    "sum with a variable": lambda ns: add(ns, ns.Number(1), ns.Subscript(x(ns), [ns.Number(0)])),
    "sum with a fixed variable": lambda ns: add(ns, ns.Subscript(x(ns), [ns.Number(2)]), ns.Number(1)),
    "sum with an array": lambda ns: add(ns, ns.Number(1), d(ns)),
    "sum with an unbound element": lambda ns: add(ns, ns.Number(1), ns.Element("u", ns.Number(0), ns.Number(3))),
    "maximum": lambda ns: ns.MultipleOperator([ns.Number(1), ns.Number(2)], ns.MultipleOpeKind.MAX),
    "product": lambda ns: ns.MultipleOperator([ns.Number(1), ns.Number(2)], ns.MultipleOpeKind.MUL),
    "power": lambda ns: ns.BinaryOperator(ns.Number(2), ns.Number(2), ns.BinaryOpeKind.POW),
    "ceil": lambda ns: ns.UnaryOperator(ns.Number(0.5), ns.UnaryOpeKind.CEIL),
    "log of zero": lambda ns: ns.UnaryOperator(ns.Number(0), ns.UnaryOpeKind.LN),
    "abs of a variable": lambda ns: ns.UnaryOperator(ns.Subscript(x(ns), [ns.Number(0)]), ns.UnaryOpeKind.ABS),
}

# What the parent does with the child (the parent itself always of our exact types).
USES = {
    "subscript": lambda child: se.Subscript(se.Placeholder("d", 2), [child, se.Number(0)]),
    "comparison": lambda child: se.ConstraintCondition(child, se.Number(1), se.ConstraintKind.LESSTHANEQUAL),
    "mod operand": lambda child: se.BinaryOperator(child, se.Number(2), se.BinaryOpeKind.MOD),
    "unary operand": lambda child: se.UnaryOperator(child, se.UnaryOpeKind.FLOOR),
    "range start": lambda child: se.Element("e", child, se.Number(3)),
}


def used_as(use, child):
    vm = VariableMap({}, 0, {}, {})
    pd = InstanceData({"d": np.arange(12).reshape(3, 4), "n": 2.5, "g": [[1, 2], [3]], "f": np.array([0.5, 1.5])},
                      {"x": {(2,): 1.5}}, ["d", "n"], {"i": 1})
    node = USES[use](child)

    def run():
        if use == "range start":
            return list(node.get_index_values(vm, pd))
        r = node.substitute(vm, pd)
        if use == "comparison":
            return r, type(r)
        return dict(r.coeff), r.constant, type(r.constant), r.order

    result = outcome(run, result=repr, cause=True)
    return result, dict(vm.var_map), vm.var_num, dict(pd.indices)


@pytest.mark.parametrize("use", list(USES))
@pytest.mark.parametrize("child", list(CHILDREN))
def test_constant_path_matches_polynomial_path(use, child):
    native = used_as(use, CHILDREN[child](Native()))
    python = used_as(use, CHILDREN[child](Subclassed(LEAVES)))
    assert native == python


# Fields changed between substitutions are seen by the next one, however
# they are changed (the native code remembers the fields it read).
def _set_attr(node, name, value):
    setattr(node, name, value)


def _set_in_dict(node, name, value):
    vars(node)[name] = value


def _replace_dict(node, name, value):
    fields = dict(vars(node))
    fields[name] = value
    node.__dict__ = fields


@pytest.mark.parametrize("change", [_set_attr, _set_in_dict, _replace_dict])
@pytest.mark.parametrize("ns", [Native(), Subclassed(LEAVES)], ids=["native", "subclassed"])
def test_changed_fields_are_seen(ns, change):
    vm = VariableMap({}, 0, {}, {})
    pd = InstanceData({"d": np.arange(12).reshape(3, 4), "e": np.arange(12, 24).reshape(3, 4)}, {}, ["d", "e"], {"i": 1})
    n = ns.Number(1)
    i = ns.Element("i", ns.Number(0), ns.Number(3))
    node = ns.Subscript(ns.Placeholder("d", 2), [n, i])
    seen = []
    for _ in range(2):
        seen.append(node.substitute(vm, pd).constant)
    change(n, "value", 2)
    seen.append(node.substitute(vm, pd).constant)
    change(i, "name", "j")
    pd.indices["j"] = 3
    seen.append(node.substitute(vm, pd).constant)
    change(node, "variable", ns.Placeholder("e", 2))
    seen.append(node.substitute(vm, pd).constant)
    change(node, "subscripts", [ns.Number(0), ns.Number(0)])
    seen.append(node.substitute(vm, pd).constant)
    assert seen == [5, 5, 9, 11, 23, 12]
