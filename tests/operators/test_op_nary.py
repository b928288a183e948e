"""MultipleOperator: sums, products, maxima and minima of operands."""

import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression
from tessarin_transpiler.exceptions import SubstituteError

from opnodes import Given, Spy, binvar, num, poly, registered

K = se.MultipleOpeKind


def test_sum_and_product_fold_into_the_first_operands_result(vm, pd):
    x, y = binvar("x"), binvar("y")
    p = se.MultipleOperator([x, num(2), y], K.ADD).substitute(vm, pd)
    assert poly(p) == ({(0,): 1, (1,): 1}, 2, 1)
    q = se.MultipleOperator([x, y, num(3)], K.MUL).substitute(vm, pd)
    assert poly(q) == ({(0, 1): 3}, 0, 2)


@pytest.mark.parametrize("kind, helper", [(K.ADD, "add"), (K.MUL, "mul")])
def test_the_result_is_the_first_operands_own_object(vm, pd, kind, helper):
    first = SubstitutedExpression(coeff={(0,): 1}, constant=2, order=1)
    second = SubstitutedExpression(coeff={}, constant=3, order=0)
    expected = SubstitutedExpression(coeff={(0,): 1}, constant=2, order=1)
    getattr(expected, helper)(SubstitutedExpression(coeff={}, constant=3, order=0))
    out = se.MultipleOperator([Given(first), Given(second)], kind).substitute(vm, pd)
    assert out is first
    assert poly(out) == poly(expected)
    alone = SubstitutedExpression(coeff={(4,): 2}, constant=1, order=1)
    assert se.MultipleOperator([Given(alone)], kind).substitute(vm, pd) is alone
    assert poly(alone) == ({(4,): 2}, 1, 1)


@pytest.mark.parametrize("kind, constant", [(K.ADD, 0), (K.MUL, 1), (K.MAX, 0), (K.MIN, 0)])
def test_no_operands(vm, pd, kind, constant):
    p = se.MultipleOperator([], kind).substitute(vm, pd)
    assert poly(p) == ({}, constant, 0)
    assert type(p.constant) is int


@pytest.mark.parametrize("kind, values, expected", [
    (K.MAX, [1, 5, 3], 5),
    (K.MIN, [4, -1.5, 2], -1.5),
    (K.MAX, [2, 2.0], 2),      # of equal values the first is kept, with its type
    (K.MIN, [3.0, 3], 3.0),
])
def test_extrema_of_constants(vm, pd, kind, values, expected):
    p = se.MultipleOperator([num(v) for v in values], kind).substitute(vm, pd)
    assert poly(p) == ({}, expected, 0)
    assert type(p.constant) is type(expected)


@pytest.mark.parametrize("kind", [K.MAX, K.MIN])
def test_extremum_of_a_decision_variable_is_refused_after_registering_it(vm, pd, kind):
    node = se.MultipleOperator([binvar("x"), num(1)], kind)
    with pytest.raises(SubstituteError, match=f"^{kind.name} needs constant operands, but x depends on decision variables$"):
        node.substitute(vm, pd)
    assert registered(vm) == {("x", ()): 0}


def test_unknown_kind_substitutes_every_operand_first(vm, pd):
    log = []
    node = se.MultipleOperator([Spy("a", 1, log), binvar("x"), Spy("b", 2, log)], 1)
    with pytest.raises(SubstituteError, match="^Unknown MultipleOpeKind$"):
        node.substitute(vm, pd)
    assert log == ["a", "b"]
    assert registered(vm) == {("x", ()): 0}


def test_operands_are_substituted_in_list_order(vm, pd):
    node = se.MultipleOperator([binvar("b"), binvar("a"), binvar("b")], K.MAX)
    with pytest.raises(SubstituteError):
        node.substitute(vm, pd)
    assert registered(vm) == {("b", ()): 0, ("a", ()): 1}


class ListSub(list):
    pass


@pytest.mark.parametrize("bad", [(), None, ListSub()])
def test_operands_must_be_exactly_a_list(bad):
    msg = f"Argument 'operands' has incorrect type (expected list, got {type(bad).__name__})"
    with pytest.raises(TypeError) as e:
        se.MultipleOperator(bad, K.ADD)
    assert str(e.value) == msg


def test_fields_keep_the_given_objects():
    ops = [num(1)]
    node = se.MultipleOperator(operands=ops, kind=K.MIN)
    assert node.operands is ops and node.kind is K.MIN


@pytest.mark.parametrize("kind, values, expected", [
    (K.ADD, [], 0), (K.ADD, [1, 2.5, 3], 6.5), (K.MUL, [], 1), (K.MUL, [2, 3, 4], 24),
])
def test_operation(kind, values, expected):
    r = se.MultipleOperator([], kind).operation(values)
    assert r == expected and type(r) is type(expected)


@pytest.mark.parametrize("kind", [K.MAX, K.MIN, 1])
def test_operation_of_other_kinds_is_not_implemented(kind):
    with pytest.raises(NotImplementedError):
        se.MultipleOperator([], kind).operation([1, 2])


def test_operation_values_must_be_a_list():
    with pytest.raises(TypeError, match=r"^Argument 'values' has incorrect type \(expected list, got tuple\)$"):
        se.MultipleOperator([], K.ADD).operation((1, 2))


def test_extract_lists_the_node_then_each_operands_subtree():
    x, y = se.Placeholder("x", 0), se.Placeholder("y", 0)
    inner = se.MultipleOperator([x, y], K.MUL)
    c = num(3)
    node = se.MultipleOperator([inner, c, x], K.ADD)
    assert node.extract(lambda n: True) == [node, inner, x, y, c, x]
    seen = []
    assert node.extract(lambda n: seen.append(n)) == []
    assert seen[0] is node and len(seen) == 6
    assert node.extract(lambda n: isinstance(n, se.Number)) == [c]


@pytest.mark.parametrize("kind, texts, expected", [
    (K.ADD, ["x", "y", "z"], "(x+y+z)"),
    (K.MUL, ["x", "y", "z"], "(x*y*z)"),
    (K.ADD, [], "()"),
    (K.MAX, ["x", "y"], "MAX(x, y)"),
    (K.MIN, ["x", "y"], "MIN(x, y)"),
    (K.MAX, [], "MAX()"),
])
def test_text(kind, texts, expected):
    assert str(se.MultipleOperator([Spy(t) for t in texts], kind)) == expected
