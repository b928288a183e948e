"""Constraint models to penalty parts: the square and the two methods."""

import itertools

import pytest

from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, _convert_to_penalty, _square_coeff
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr

from pubo_helpers import FakeCondition, assignments, energy, model

EQ = FakeCondition(subs_expr.ConstraintKind.EQUAL)
LE = FakeCondition(subs_expr.ConstraintKind.LESSTHANEQUAL)
SP, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


def test_relaxation_method_enum():
    assert [m.value for m in RelaxationMethod] == ["SquaredPenalty", "AugmentedLagrangian"]
    assert RelaxationMethod.__doc__ == (
        "Relaxation method.\n\n    - SquaredPenalty: Squared penalty method\n"
        "    - AugmentedLagirangian: Augmented Lagrangian method (default)\n    ")
    assert as_pubo.transpile_as_pubo.__kwdefaults__["relax_method"] is AL


def test_square_coeff():
    coeff = {(1,): 1, (2,): 1, (1, 2): 1}
    sq, const = _square_coeff(coeff, 0)
    assert list(sq.items()) == [((1,), 0.0), ((1, 2), 2), ((1, 1, 2), 2), ((1, 1), 1), ((2,), 0.0),
                                ((1, 2, 2), 2), ((2, 2), 1), ((1, 1, 2, 2), 1)]
    assert const == 0.0 and type(const) is float
    assert coeff == {(1,): 1, (2,): 1, (1, 2): 1}
    empty = {}
    out, c = _square_coeff(empty, 3)
    assert out is empty and c == 9.0


def test_square_coeff_errors():
    with pytest.raises(TypeError, match="Argument 'coeff' has incorrect type"):
        _square_coeff([], 1.0)
    with pytest.raises(TypeError):  # the constant is converted first
        _square_coeff([], "1")


@pytest.mark.parametrize("coeff, constant, expected", [
    ({(1,): 2.0, (2,): -1.0}, -1.0, [((1,), 0.0), ((1, 2), -4.0), ((2,), 3.0)]),
    ({(1,): 1.0, (2,): 1.0, (1, 2): 1.0}, 0.0, [((1,), 1.0), ((1, 2), 7.0), ((2,), 1.0)]),
])
def test_squared_penalty_equality(coeff, constant, expected, encoder_at):
    enc = encoder_at(9)
    linear, squared = _convert_to_penalty(model(coeff, constant), SP, enc, EQ)
    assert list(squared.coeff.items()) == expected
    assert squared.constant == constant ** 2
    assert linear.coeff == {} and linear.constant == 0.0
    assert enc.var_num == 9


def test_squared_penalty_inequality_with_slack(encoder_at):
    # A = x1, m = -1: L = 0, U = 1, one slack bit of step 1 -> (x1 - s9)^2
    enc = encoder_at(9)
    m = model({(1,): 1.0}, -1.0)
    linear, squared = _convert_to_penalty(m, SP, enc, LE)
    assert m.coeff == {(1,): 1.0, (9,): -1.0}
    assert enc.var_num == 10
    assert list(squared.coeff.items()) == [((1,), 1.0), ((1, 9), -2.0), ((9,), 1.0)]
    assert squared.constant == 0.0
    assert linear.coeff == {} and linear.constant == 0.0


def test_inequality_penalty_constant_is_minus_the_negative_sum(encoder_at):
    # -3 x1 + x2 + 1 <= 0: L = -3, U = -1, 2 bits, step 2/3. The square is
    # (A - S - L)^2 = (A - S + 3)^2, so the linear coefficient of x1 is
    # 2 * (-3) * 3 + 9 = -9 (and 9 its constant).
    enc = encoder_at(5)
    m = model({(1,): -3.0, (2,): 1.0}, 1.0)
    _, squared = _convert_to_penalty(m, SP, enc, LE)
    assert enc.var_num == 7
    assert m.coeff == pytest.approx({(1,): -3.0, (2,): 1.0, (5,): -2 / 3, (6,): -4 / 3})
    assert squared.constant == 9.0
    assert squared.coeff[(1,)] == pytest.approx(-9.0)
    assert squared.coeff[(2,)] == pytest.approx(7.0)


@pytest.mark.parametrize("terms, bits", [(1, 1), (2, 2), (3, 2), (4, 3), (7, 3), (8, 4)])
def test_slack_bit_count(terms, bits, encoder_at):
    enc = encoder_at(100)
    _convert_to_penalty(model({(i,): 1.0 for i in range(terms)}, -1.0), SP, enc, LE)
    assert enc.var_num == 100 + bits


@pytest.mark.parametrize("constant, expected", [(-5.0, 0.0), (0.0, 0.0), (5.0, 25.0)])
def test_inequality_without_terms(constant, expected, encoder_at):
    # no terms: no slack; a constant that breaks the inequality keeps a penalty
    enc = encoder_at(3)
    linear, squared = _convert_to_penalty(model({}, constant), SP, enc, LE)
    assert enc.var_num == 3
    assert squared.coeff == {} and squared.constant == expected
    _, eq = _convert_to_penalty(model({}, constant), SP, enc, EQ)
    assert eq.constant == constant ** 2


# Small inequalities with integer coefficients whose slack step
# (U - L) / (2^b - 1) divides them.
INEQUALITIES = [
    ({(0,): 1, (1,): 2}, -3),            # x0 + 2 x1 <= 3: step 1
    ({(0,): 1, (1,): 2}, -2),            # <= 2: step 2/3 does not divide 1 -> only soundness checked
    ({(0,): 1, (1,): 1, (2,): 1}, -1),   # at most one of three: step 1/3
    ({(0,): 2, (1,): -1}, 0),            # 2 x0 <= x1: L = -1, U = 0, step 1/3
    ({(0,): 3, (1,): -3, (2,): 3}, -3),  # L = -3, U = 3: step 2
    ({(0,): 5}, -3),                     # x0 <= 3/5: forces x0 = 0
    ({(0,): 1, (1,): 1}, 3),             # no point is feasible
    ({(0,): -1, (1,): -2, (2,): 4, (3,): 1}, 1),
]


def divides(step, values):
    return step > 0 and all(abs(v / step - round(v / step)) < 1e-9 for v in values)


@pytest.mark.parametrize("coeff, constant", INEQUALITIES)
def test_squared_inequality_is_zero_exactly_on_feasible_points(coeff, constant, encoder_at):
    n = len(coeff)
    enc = encoder_at(n)
    m = model({k: float(v) for k, v in coeff.items()}, float(constant))
    _, squared = _convert_to_penalty(m, SP, enc, LE)
    slack = range(n, enc.var_num)
    lower = sum(v for v in coeff.values() if v < 0)
    bits = n.bit_length()
    step = (-constant - lower) / (2 ** bits - 1)
    exact = divides(step, list(coeff.values()) + [lower])
    for x in assignments(range(n)):
        value = sum(v for (i,), v in coeff.items() if x[i]) + constant
        best = min(energy(squared.coeff, squared.constant, {**x, **s}) for s in assignments(slack))
        assert best >= -1e-9
        if value > 0:
            assert best > 1e-9, (x, best)
        elif exact:
            assert best == pytest.approx(0.0, abs=1e-9), (x, best)


def test_augmented_lagrangian(encoder_at):
    enc = encoder_at(4)
    m = model({(1,): 2.0}, -1.0)
    for condition in (EQ, LE):
        linear, squared = _convert_to_penalty(m, AL, enc, condition)
        assert linear.coeff == {(1,): 2.0} and linear.constant == -1.0
        assert linear.coeff is not m.coeff
        linear.coeff[(5,)] = 1.0
        assert m.coeff == {(1,): 2.0}
        assert squared.coeff == {(1,): 0.0} and squared.constant == 1.0
    assert enc.var_num == 4


def test_unsupported_method(encoder_at):
    with pytest.raises(TypeError, match="^method SquaredPenalty is not supported.$"):
        _convert_to_penalty(model({}, 0.0), "SquaredPenalty", encoder_at(0), EQ)
    with pytest.raises(AttributeError):
        _convert_to_penalty(model({}, 0.0), SP, encoder_at(0), object())


@pytest.mark.parametrize("method, condition", [(SP, EQ), (SP, LE), (AL, EQ)])
def test_native_and_generic_roads_agree(method, condition, encoder_at, monkeypatch):
    coeff = {(0,): 1.5, (1,): -2.0, (0, 2): 0.5, (3,): 3}
    native = _convert_to_penalty(model(coeff, -1), method, encoder_at(10), condition)
    # a replaced _square_coeff (the same function behind another object)
    monkeypatch.setattr(as_pubo, "_square_coeff", lambda c, k: _square_coeff(c, k))
    generic = _convert_to_penalty(model(coeff, -1), method, encoder_at(10), condition)
    for a, b in zip(native, generic):
        assert list(a.coeff.items()) == list(b.coeff.items())
        assert a.constant == b.constant
