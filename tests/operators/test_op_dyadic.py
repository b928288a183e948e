"""BinaryOperator: powers of polynomials and remainders of constants."""

import math

import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression
from tessarin_transpiler.exceptions import SubstituteError

from opnodes import Given, Spy, binvar, num, poly, registered

K = se.BinaryOpeKind


def test_power_raises_the_left_result_in_place(vm, pd):
    left = SubstitutedExpression(coeff={(0,): 1}, constant=1, order=1)
    out = se.BinaryOperator(Given(left), num(2), K.POW).substitute(vm, pd)
    assert out is left
    expected = SubstitutedExpression(coeff={(0,): 1}, constant=1, order=1)
    expected.power(2)
    assert poly(out) == poly(expected)


def test_power_of_a_decision_variable(vm, pd):
    p = se.BinaryOperator(binvar("x"), num(2), K.POW).substitute(vm, pd)
    assert registered(vm) == {("x", ()): 0}
    expected = SubstitutedExpression(coeff={(0,): 1}, constant=0, order=1)
    expected.power(2)
    assert poly(p) == poly(expected)


def test_power_of_constants(vm, pd):
    assert poly(se.BinaryOperator(num(4), num(0.5), K.POW).substitute(vm, pd)) == ({}, 2.0, 0)


@pytest.mark.parametrize("exponent", [0.5, -1, 65, 2.5])
def test_power_without_polynomial_result_is_a_substitution_error(vm, pd, exponent):
    # (it then gets the context of the objective or constraint it is in)
    with pytest.raises(SubstituteError) as info:
        se.BinaryOperator(binvar("x"), num(exponent), K.POW).substitute(vm, pd)
    assert str(info.value) == (f"(x POW {exponent}): power() of a polynomial with terms needs a whole exponent "
                               f"from 0 to 64, got {float(exponent)!r}")
    assert type(info.value.__cause__) is ValueError


def test_exponent_with_decision_variables_is_refused(vm, pd):
    with pytest.raises(SubstituteError, match="^POW needs a constant exponent, but y depends on decision variables$"):
        se.BinaryOperator(binvar("x"), binvar("y"), K.POW).substitute(vm, pd)
    assert registered(vm) == {("x", ()): 0, ("y", ()): 1}


@pytest.mark.parametrize("left, right, expected", [(7, -3, -2), (-7, 3, 2), (7.5, 2, 1.5), (9, 3, 0)])
def test_remainder_takes_the_sign_of_the_divisor(vm, pd, left, right, expected):
    p = se.BinaryOperator(num(left), num(right), K.MOD).substitute(vm, pd)
    assert poly(p) == ({}, expected, 0)
    assert type(p.constant) is type(expected)


def test_remainder_by_zero(vm, pd):
    with pytest.raises(ZeroDivisionError):
        se.BinaryOperator(num(5), num(0), K.MOD).substitute(vm, pd)


@pytest.mark.parametrize("left, right, culprit", [("x", 3, "x"), (3, "x", "x")])
def test_remainder_with_decision_variables_is_refused(vm, pd, left, right, culprit):
    def node(v):
        return binvar(v) if isinstance(v, str) else num(v)

    with pytest.raises(SubstituteError, match=f"^MOD needs constant operands, but {culprit} depends on decision variables$"):
        se.BinaryOperator(node(left), node(right), K.MOD).substitute(vm, pd)
    assert registered(vm) == {("x", ()): 0}


def test_unknown_kind_substitutes_both_operands_left_first(vm, pd):
    log = []
    with pytest.raises(SubstituteError, match="^Unknown BinaryOpeKind$"):
        se.BinaryOperator(Spy("l", 1, log), Spy("r", 2, log), se.MultipleOpeKind.ADD).substitute(vm, pd)
    assert log == ["l", "r"]


@pytest.mark.parametrize("left, right, expected", [
    (2.0, 3.0, 8.0), (2.0, 0.5, math.sqrt(2)), (-2.0, 3.0, -8.0), (-2.0, 2, 4.0),
    (-8.0, -1, -0.125), (0.0, -1.0, math.inf), (-0.0, -1.0, math.inf), (4, 0.5, 2.0),
])
def test_operation_power_of_reals_is_real(left, right, expected):
    r = se.BinaryOperator(num(0), num(0), K.POW).operation(left, right)
    assert type(r) is float and r == pytest.approx(expected)


@pytest.mark.parametrize("left, right", [(-8.0, 1 / 3), (-2.0, 0.5), (-1, 1.5), (-0.5, -2.5)])
def test_operation_power_of_a_negative_base_with_a_fractional_exponent_is_complex(left, right):
    r = se.BinaryOperator(num(0), num(0), K.POW).operation(left, right)
    assert type(r) is complex and r == float(left) ** float(right)   # the host's own value
    if (left, right) == (-8.0, 1 / 3):
        assert r == pytest.approx(1 + 1.7320508075688772j)


@pytest.mark.parametrize("left, right, expected", [(7.0, -3.0, 1.0), (-7.0, 3.0, -1.0), (7, 2, 1.0)])
def test_operation_remainder_truncates(left, right, expected):
    r = se.BinaryOperator(num(0), num(0), K.MOD).operation(left, right)
    assert type(r) is float and r == expected


def test_operation_remainder_by_zero_is_nan():
    assert math.isnan(se.BinaryOperator(num(0), num(0), K.MOD).operation(5.0, 0.0))


@pytest.mark.parametrize("args, error", [((1j, 1.0), TypeError), ((10**400, 1.0), OverflowError)])
def test_operation_conversion_errors(args, error):
    with pytest.raises(error):
        se.BinaryOperator(num(0), num(0), K.POW).operation(*args)


def test_operation_of_an_unknown_kind_is_not_implemented():
    with pytest.raises(NotImplementedError):
        se.BinaryOperator(num(0), num(0), 2).operation(1.0, 2.0)


def test_extract_and_text():
    x, two = se.Placeholder("x", 0), num(2)
    node = se.BinaryOperator(x, two, K.POW)
    assert node.extract(lambda n: True) == [node, x, two]
    assert str(node) == "(x POW 2)"
    assert str(se.BinaryOperator(x, two, K.MOD)) == "(x MOD 2)"
