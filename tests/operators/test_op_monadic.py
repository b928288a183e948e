"""UnaryOperator: functions of one real number applied to a constant."""

import math

import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.exceptions import SubstituteError

from opnodes import Spy, binvar, num, poly, registered

K = se.UnaryOpeKind


@pytest.mark.parametrize("kind, value, expected", [
    (K.CEIL, 2.1, 3), (K.CEIL, -2.1, -2), (K.FLOOR, -2.1, -3), (K.FLOOR, 7, 7),
    (K.ROUND, 2.5, 2), (K.ROUND, 3.5, 4), (K.ROUND, -2.5, -2), (K.ROUND, 0.5, 0), (K.ROUND, 2.6, 3),
    (K.ABS, -3, 3.0), (K.ABS, -0.0, 0.0),
    (K.LN, 1, 0.0), (K.LN, math.e, 1.0), (K.LOG10, 100, 2.0), (K.LOG2, 8, 3.0),
    (K.LN, math.inf, math.inf), (K.LOG2, math.inf, math.inf),
])
def test_operation(kind, value, expected):
    r = se.UnaryOperator(num(0), kind).operation(value)
    assert r == expected
    assert type(r) is (int if kind in (K.CEIL, K.FLOOR, K.ROUND) else float)


def test_integer_results_are_exact_for_large_values():
    r = se.UnaryOperator(num(0), K.CEIL).operation(1e300)
    assert r == int(1e300) and len(str(r)) == 301


def test_operation_of_nan_under_a_logarithm_is_nan():
    assert math.isnan(se.UnaryOperator(num(0), K.LN).operation(math.nan))


@pytest.mark.parametrize("kind, value, error", [
    (K.CEIL, math.inf, OverflowError), (K.FLOOR, -math.inf, OverflowError), (K.ROUND, math.nan, ValueError),
    (K.LN, 0, ValueError), (K.LOG10, -1, ValueError), (K.LOG2, -math.inf, ValueError),
    (K.ABS, 1j, TypeError), (K.ABS, 10**400, OverflowError), (K.ABS, "1", TypeError),
])
def test_operation_errors_are_the_hosts(kind, value, error):
    with pytest.raises(error):
        se.UnaryOperator(num(0), kind).operation(value)


@pytest.mark.parametrize("kind, value, message", [
    (K.LN, 0, "`ln(x)` is not defined: its operand is 0, and a logarithm needs a number above 0."),
    (K.LOG2, -math.inf, "`log2(x)` is not defined: its operand is -inf, and a logarithm needs a number above 0."),
    (K.ROUND, math.nan, "`round(x)` is not defined: its operand is nan, which has no whole-number value."),
])
def test_domain_errors_name_the_node_and_the_value(kind, value, message):
    with pytest.raises(ValueError) as info:
        se.UnaryOperator(Spy("x"), kind).operation(value)
    assert str(info.value) == message


@pytest.mark.parametrize("kind", [1, se.BinaryOpeKind.POW])
def test_operation_of_an_unknown_kind_is_not_implemented(kind):
    with pytest.raises(NotImplementedError):
        se.UnaryOperator(num(0), kind).operation(1.0)


@pytest.mark.parametrize("kind, value, expected", [
    (K.CEIL, 2.5, 3), (K.FLOOR, 2.5, 2), (K.ROUND, 2.5, 2), (K.ABS, -4, 4.0), (K.LOG2, 4, 2.0),
])
def test_substitution_is_a_new_constant_polynomial(vm, pd, kind, value, expected):
    node = se.UnaryOperator(num(value), kind)
    p = node.substitute(vm, pd)
    assert poly(p) == ({}, expected, 0)
    assert type(p.constant) is type(expected)
    assert node.substitute(vm, pd) is not p


@pytest.mark.parametrize("kind", list(K))
def test_an_operand_with_decision_variables_is_refused(vm, pd, kind):
    operand = se.MultipleOperator([binvar("x"), num(2)], se.MultipleOpeKind.ADD)
    name = kind.name.lower()
    with pytest.raises(SubstituteError, match=rf"^{name} needs a constant operand, but \(x\+2\) depends on decision variables$"):
        se.UnaryOperator(operand, kind).substitute(vm, pd)
    assert registered(vm) == {("x", ()): 0}


def test_errors_of_the_function_come_after_the_operand_registered(vm, pd):
    log = []
    with pytest.raises(ValueError):
        se.UnaryOperator(Spy("zero", 0, log), K.LN).substitute(vm, pd)
    assert log == ["zero"]
    with pytest.raises(NotImplementedError):
        se.UnaryOperator(Spy("one", 1, log), 1).substitute(vm, pd)
    assert log == ["zero", "one"]


def test_a_subclass_operation_is_honoured(vm, pd):
    class Twice(se.UnaryOperator):
        def operation(self, value):
            return 2 * value

    node = se.MultipleOperator([Twice(num(5), K.ABS), num(1)], se.MultipleOpeKind.ADD)
    assert poly(node.substitute(vm, pd)) == ({}, 11, 0)


def test_extract_lists_the_node_before_its_operand():
    x = se.Placeholder("x", 0)
    node = se.UnaryOperator(x, K.ABS)
    assert node.extract(lambda n: True) == [node, x]
    assert node.extract(lambda n: False) == []
    assert node.extract(lambda n: n is x) == [x]


@pytest.mark.parametrize("kind", list(K))
def test_text(kind):
    assert str(se.UnaryOperator(Spy("x"), kind)) == f"{kind.name.lower()}(x)"
