"""Native and Python paths: a tree of exact node types is substituted in C++,
a tree of Python subclasses through Python; both give the same results, and
Python overrides are honoured wherever a node sits."""

import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression
from tessarin_transpiler.core.variable_map import VariableMap

from opnodes import Native, Subclassed, num, registered

# every operator and condition class
NAMES = ["MultipleOperator", "UnaryOperator", "BinaryOperator", "ReductionOperator",
         "ConstraintCondition", "OtherConstraintCondition", "ConditionOperator"]


def model(ns):
    """sum_i sum_j [i != j and (i < 3 or j <= 1)] d[i, j] * x[i] * x[j]
    + (x[0] + 1) ** 2 + ceil(d[0, 1] / 2) mod 3 + prod_i [i < 2] (i + 2)"""
    i = ns.Element("i", num(0), ns.ArrayLength(ns.Placeholder("d", 2), 0))
    j = ns.Element("j", num(0), num(4))
    d = ns.Placeholder("d", 2)
    x = ns.DecisionVariable.create_binaryvar("x", (num(4),))
    add, mul = ns.MultipleOpeKind.ADD, ns.MultipleOpeKind.MUL
    cond = ns.ConditionOperator([
        ns.OtherConstraintCondition(i, j, ns.OtherConstraintKind.NOTEQUAL),
        ns.ConditionOperator([
            ns.OtherConstraintCondition(i, num(3), ns.OtherConstraintKind.LESSTHAN),
            ns.ConstraintCondition(j, num(1), ns.ConstraintKind.LESSTHANEQUAL),
        ], ns.ConditionOperatorKind.OR),
    ], ns.ConditionOperatorKind.AND)
    term = ns.MultipleOperator([ns.Subscript(d, [i, j]), ns.Subscript(x, [i]), ns.Subscript(x, [j])], mul)
    double_sum = ns.ReductionOperator(i, ns.TrueCondition(), ns.ReductionOperator(j, cond, term, ns.ReductionOpeKind.SUM),
                                      ns.ReductionOpeKind.SUM)
    square = ns.BinaryOperator(ns.MultipleOperator([ns.Subscript(x, [num(0)]), num(1)], add), num(2),
                               ns.BinaryOpeKind.POW)
    half = ns.MultipleOperator([ns.Subscript(d, [num(0), num(1)]), num(0.5)], mul)
    rem = ns.BinaryOperator(ns.UnaryOperator(half, ns.UnaryOpeKind.CEIL), num(3), ns.BinaryOpeKind.MOD)
    k = ns.Element("k", num(0), num(4))
    prod = ns.ReductionOperator(k, ns.OtherConstraintCondition(k, num(2), ns.OtherConstraintKind.LESSTHAN),
                                ns.MultipleOperator([k, num(2)], add), ns.ReductionOpeKind.PROD)
    return ns.MultipleOperator([double_sum, square, rem, prod], add)


def run(ns, make_pd):
    vm = VariableMap({}, 0, {}, {})
    pd = make_pd({"d": [[float(4 * a + b) for b in range(4)] for a in range(4)]}, i=9)
    p = model(ns).substitute(vm, pd)
    return dict(p.coeff), p.constant, p.order, registered(vm), dict(pd.indices)


def test_both_paths_agree(make_pd):
    native = run(Native(), make_pd)
    python = run(Subclassed(NAMES), make_pd)
    assert native == python
    coeff, constant, order, reg, indices = native
    assert indices == {"i": 9, "j": 3, "k": 3}
    assert order == 2
    # (x[0] + 1) ** 2 gives 1, ceil(1.0 * 0.5) mod 3 gives 1, the product (0 + 2) * (1 + 2)
    assert constant == 1 + 1 + 6
    assert reg[("x", (0,))] == 0


def test_a_python_override_of_a_child_is_honoured(vm, pd):
    class Doubled(se.MultipleOperator):
        def _substitute(self, var_map, problem_data):
            p = super()._substitute(var_map, problem_data)
            p.add(SubstitutedExpression(coeff={}, constant=p.constant, order=0))
            return p

    i = se.Element("i", num(0), num(3))
    inner = Doubled([i, num(1)], se.MultipleOpeKind.ADD)
    tree = se.ReductionOperator(i, se.TrueCondition(), inner, se.ReductionOpeKind.SUM)
    assert tree.substitute(vm, pd).constant == 2 * (1 + 2 + 3)


def test_a_python_override_of_a_condition_is_honoured(vm, pd):
    class Never(se.ConstraintCondition):
        def _substitute(self, var_map, problem_data):
            return False

    i = se.Element("i", num(0), num(3))
    cond = Never(i, i, se.ConstraintKind.EQUAL)
    tree = se.ReductionOperator(i, cond, num(1), se.ReductionOpeKind.SUM)
    assert tree.substitute(vm, pd).constant == 0
    assert se.ConditionOperator([cond], se.ConditionOperatorKind.OR).substitute(vm, pd) is False


def test_overriding_substitute_itself_is_honoured(vm, pd):
    class Seven(se.UnaryOperator):
        def substitute(self, var_map, problem_data):
            return SubstitutedExpression(coeff={}, constant=7, order=0)

    node = se.MultipleOperator([Seven(num(1), se.UnaryOpeKind.ABS), num(1)], se.MultipleOpeKind.ADD)
    assert node.substitute(vm, pd).constant == 8


def test_a_tree_of_own_types_runs_no_python_code(make_pd, python_calls):
    pd = make_pd({"d": [[float(4 * a + b) for b in range(4)] for a in range(4)]}, i=9)
    vm = VariableMap({}, 0, {}, {})
    tree = model(Native())
    assert python_calls([tree], vm, pd) == []


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_copies_of_a_tree_substitute_like_the_original(make_pd, how):
    import copy
    import pickle

    original = model(Native())
    twin = copy.deepcopy(original) if how == "deepcopy" else pickle.loads(pickle.dumps(original))
    assert str(twin) == str(original)
    results = []
    for tree in (original, twin):
        vm = VariableMap({}, 0, {}, {})
        pd = make_pd({"d": [[float(4 * a + b) for b in range(4)] for a in range(4)]}, i=9)
        p = tree.substitute(vm, pd)
        results.append((dict(p.coeff), p.constant, p.order, registered(vm), dict(pd.indices)))
    assert results[0] == results[1]
