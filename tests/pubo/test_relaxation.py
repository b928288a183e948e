"""Constraint models to penalty parts: the square and the two methods."""

import itertools

import pytest

from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, _convert_to_penalty, _square_coeff
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr

from generic_ways import behind_wrapper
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
    # -3 x1 + x2 + 1 <= 0: L = -3, U = -1, U - L = 2: two slack bits of
    # weights 1, 1. The square is (A - S - L)^2 = (A - S + 3)^2, so the linear
    # coefficient of x1 is 2 * (-3) * 3 + 9 = -9 (and 9 its constant).
    enc = encoder_at(5)
    m = model({(1,): -3.0, (2,): 1.0}, 1.0)
    _, squared = _convert_to_penalty(m, SP, enc, LE)
    assert enc.var_num == 7
    assert m.coeff == {(1,): -3.0, (2,): 1.0, (5,): -1.0, (6,): -1.0}
    assert squared.constant == 9.0
    assert squared.coeff[(1,)] == -9.0
    assert squared.coeff[(2,)] == 7.0


def test_fractional_inequality_keeps_the_term_count_rule(encoder_at):
    # -3 x1 + x2 + 1.5 <= 0 has a fractional constant: L = -3, U = -1.5, two
    # bits (two terms) of step (U - L) / 3 = 1/2
    enc = encoder_at(5)
    m = model({(1,): -3.0, (2,): 1.0}, 1.5)
    _, squared = _convert_to_penalty(m, SP, enc, LE)
    assert enc.var_num == 7
    assert m.coeff == {(1,): -3.0, (2,): 1.0, (5,): -0.5, (6,): -1.0}
    assert squared.constant == 9.0


@pytest.mark.parametrize("terms, bits", [(1, 1), (2, 2), (3, 2), (4, 3), (7, 3), (8, 4)])
def test_slack_bit_count_of_a_fractional_inequality(terms, bits, encoder_at):
    # the bits follow the number of terms, whatever the span
    enc = encoder_at(100)
    _convert_to_penalty(model({(i,): 1.0 for i in range(terms)}, -1.5), SP, enc, LE)
    assert enc.var_num == 100 + bits


@pytest.mark.parametrize("coeff, constant, weights", [
    ({(0,): 1.0, (1,): 1.0, (2,): 1.0}, -1.0, [1.0]),              # at most one of three
    ({(i,): 1.0 for i in range(8)}, -1, [1.0]),                   # the constant an int
    ({(0,): 2.0, (1,): 3.0}, -4.0, [1.0, 2.0, 1.0]),              # U - L = 4: 1, 2, then 4 - 3
    ({(0,): 5.0, (1,): -2.0}, -5.0, [1.0, 2.0, 4.0]),             # U - L = 7: no trimming
    ({(0,): 7.0, (1,): 11.0}, -40.0, [1.0, 2.0, 4.0, 8.0, 16.0, 9.0]),
    ({(0,): 1.0, (1,): -1.0}, 1.0, []),                           # U - L = 0: no slack
    ({(0,): 1e6, (1,): 1.0}, -3e6, [float(2 ** i) for i in range(21)] + [3e6 - 2 ** 21 + 1]),
])
def test_integer_inequality_slack_counts_in_steps_of_one(coeff, constant, weights, encoder_at):
    enc = encoder_at(50)
    m = model(coeff, constant)
    _convert_to_penalty(m, SP, enc, LE)
    assert enc.var_num == 50 + len(weights)
    slack = [(k, v) for k, v in m.coeff.items() if k[0] >= 50]
    assert slack == [((50 + i,), -w) for i, w in enumerate(weights)]
    assert all(type(v) is float for _, v in slack)


def test_normalised_model_is_judged_by_its_constraint(encoder_at):
    # 2 x0 + 4 x1 - 6 <= 0 normalised by 4: its values times 4 are integers,
    # so the slack counts to 6 in steps of 1/4 (as the values were divided)
    m = model({(0,): 2.0, (1,): 4.0}, -6.0)
    assert m.normalize() == 4.0
    enc = encoder_at(2)
    _convert_to_penalty(m, SP, enc, LE)
    assert [v for k, v in m.coeff.items() if k[0] >= 2] == [-0.25, -0.5, -0.75]
    # a model normalised again keeps the product of its norms (8): 1, 2, 4, 5 / 8
    again = model({(0,): 4.0, (1,): 8.0}, -12.0)
    again.normalize(), again.normalize()
    _convert_to_penalty(again, SP, encoder_at(2), LE)
    assert [v for k, v in again.coeff.items() if k[0] >= 2] == [-0.125, -0.25, -0.5, -0.625]
    # terms assigned afterwards are the model's own values again
    m = model({(0,): 2.0, (1,): 4.0}, -4.0)
    m.normalize()
    m.coeff, m.constant = {(0,): 1.0, (1,): 1.0}, -1.0
    enc = encoder_at(2)
    _convert_to_penalty(m, SP, enc, LE)
    assert enc.var_num == 3 and m.coeff[(2,)] == -1.0


@pytest.mark.parametrize("constant", [-2.0 ** 60, 2.0 ** 60])
def test_integer_inequality_too_wide_or_infeasible(constant, encoder_at):
    # a span beyond what doubles count exactly keeps the term-count rule; a
    # constraint that no point meets gets no slack and (A + m)^2
    enc = encoder_at(10)
    m = model({(0,): 1.0, (1,): 1.0}, constant)
    _, squared = _convert_to_penalty(m, SP, enc, LE)
    if constant < 0:
        assert enc.var_num == 12
        assert m.coeff[(10,)] == -(2.0 ** 60) / 3
    else:
        assert enc.var_num == 10 and squared.constant == constant ** 2


@pytest.mark.parametrize("constant, expected", [(-5.0, 0.0), (0.0, 0.0), (5.0, 25.0)])
def test_inequality_without_terms(constant, expected, encoder_at):
    # no terms: no slack; a constant that breaks the inequality keeps a penalty
    enc = encoder_at(3)
    linear, squared = _convert_to_penalty(model({}, constant), SP, enc, LE)
    assert enc.var_num == 3
    assert squared.coeff == {} and squared.constant == expected
    _, eq = _convert_to_penalty(model({}, constant), SP, enc, EQ)
    assert eq.constant == constant ** 2


# Small inequalities. Every one with integer coefficients and constant gets a
# slack of step 1 and a penalty of zero at each of its feasible points; the
# fractional ones keep a step (U - L) / (2^b - 1), b from the number of
# terms, which gives zero only where it divides the values.
INEQUALITIES = [
    ({(0,): 1, (1,): 2}, -3),            # x0 + 2 x1 <= 3
    ({(0,): 1, (1,): 2}, -2),            # <= 2
    ({(0,): 1, (1,): 1, (2,): 1}, -1),   # at most one of three
    ({(0,): 2, (1,): -1}, 0),            # 2 x0 <= x1: L = -1, U = 0
    ({(0,): 3, (1,): -3, (2,): 3}, -3),  # L = -3, U = 3
    ({(0,): 5}, -3),                     # x0 <= 3/5: forces x0 = 0
    ({(0,): 1, (1,): 1}, 3),             # no point is feasible
    ({(0,): -1, (1,): -2, (2,): 4, (3,): 1}, 1),
    ({(0,): 7, (1,): 11, (2,): 13, (3,): 17}, -20),
    ({(0,): 0.5, (1,): 1.5}, -1.5),      # fractional: step 1/2 divides them
    ({(0,): 0.5, (1,): 1.5}, -1.25),     # fractional: step 5/12 does not
    ({(0,): 0.7, (1,): 1.1, (2,): 1.3}, -2.0),
]


def divides(step, values):
    return step > 0 and all(abs(v / step - round(v / step)) < 1e-9 for v in values)


@pytest.mark.parametrize("normalize", [False, True])
@pytest.mark.parametrize("coeff, constant", INEQUALITIES)
def test_squared_inequality_is_zero_exactly_on_feasible_points(coeff, constant, normalize, encoder_at):
    n = len(coeff)
    enc = encoder_at(n)
    m = model({k: float(v) for k, v in coeff.items()}, float(constant))
    scale = m.normalize() if normalize else 1.0
    _, squared = _convert_to_penalty(m, SP, enc, LE)
    slack = range(n, enc.var_num)
    lower = sum(v for v in coeff.values() if v < 0)
    if all(float(v).is_integer() for v in list(coeff.values()) + [constant]):
        exact = True
        assert len(slack) == max(0, int(-constant - lower)).bit_length()
    else:
        bits = n.bit_length()
        step = (-constant - lower) / (2 ** bits - 1)
        exact = divides(step, list(coeff.values()) + [lower])
    for x in assignments(range(n)):
        value = sum(v for (i,), v in coeff.items() if x[i]) + constant
        best = min(energy(squared.coeff, squared.constant, {**x, **s}) for s in assignments(slack))
        assert best >= -1e-9
        if value > 1e-12:
            assert best > 1e-9, (x, best)
        elif exact:
            if normalize:
                assert best == pytest.approx(0.0, abs=1e-12), (x, best)
            else:
                assert best == 0.0, (x, best)
    assert scale > 0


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


@pytest.mark.parametrize("coeff", [
    {(0,): 1.5, (1,): -2.0, (0, 2): 0.5, (3,): 3},  # fractional: the term-count rule
    {(0,): 7, (1,): -2.0, (0, 2): 5.0, (3,): 3},    # integral: steps of one
])
@pytest.mark.parametrize("normalize", [False, True])
@pytest.mark.parametrize("method, condition", [(SP, EQ), (SP, LE), (AL, EQ)])
def test_native_and_generic_ways_agree(method, condition, normalize, coeff, encoder_at, monkeypatch):
    def convert():
        m = model(coeff, -9)
        if normalize:
            m.normalize()
        enc = encoder_at(10)
        return _convert_to_penalty(m, method, enc, condition), m, enc.var_num

    native = convert()
    behind_wrapper(monkeypatch, as_pubo, "_square_coeff")
    generic = convert()
    for a, b in zip(native[0] + native[1:2], generic[0] + generic[1:2]):
        assert list(a.coeff.items()) == list(b.coeff.items())
        assert a.constant == b.constant
    assert native[2] == generic[2]
