"""transpile_as_dimod_cqm, DimodBuilder.get_model and _expr_conversion on the
real dimod.

The builder takes its models from arrays where it can; every model must be
the one the term-by-term construction gives (`reference` in conftest.py):
same variables in the same order with the same vartypes and bounds, labels,
biases, offsets, constraint senses and right-hand sides."""

import fractions
import math
import sys

import dimod
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.dimod import as_dimod
from tessarin_transpiler.core.dimod.as_dimod import DimodBuilder, _expr_conversion, transpile_as_dimod_cqm

from cqm_models import builder_image, cqm_image, hand_made, qm_image

sys.path.insert(0, __file__.rsplit("/tests/", 1)[0] + "/examples")
import models  # noqa: E402

pytestmark = pytest.mark.usefixtures("substitution_way")


def example(name):
    rnd = np.random.default_rng(3)
    if name == "tsp":
        return compile_model(models.tsp(start_at_city_0=True), {"d": rnd.integers(1, 9, size=(5, 5))})
    if name == "knapsack":
        v, w = rnd.integers(1, 99, size=40), rnd.random(40) * 10
        return compile_model(models.knapsack(), {"v": v, "w": w, "W": 50.5})
    edges = np.array([[0, 1], [1, 2], [2, 0], [2, 3]])
    return compile_model(models.colouring(), {"E": edges, "V": 4, "C": 3})


@pytest.mark.parametrize("name", ["tsp", "knapsack", "colouring", "mixed", "mixed_max"])
def test_arrays_give_the_term_by_term_model(name, reference, request):
    compiled = request.getfixturevalue(name) if name.startswith("mixed") else example(name)
    _probe.reset_native_way_counts()
    fast = transpile_as_dimod_cqm(compiled)
    if not name.startswith("mixed"):  # the arrays served every model of an example
        assert _probe.native_way_counts()["cqm_arrays"][1] == 0
    assert builder_image(fast) == builder_image(reference(compiled))
    assert fast.compiled_model is compiled


# Polynomials over b0..b3 (binary), i0, i1 (integer, indices 4, 5): keys with
# repeated and unsorted indices, coefficients and constants of every number
# type (a Fraction and a non-finite coefficient take the term-by-term way).
KEYS = st.lists(st.sampled_from(range(6)), min_size=0, max_size=2).map(tuple) | st.sampled_from(
    [(0, 0), (4, 4), (0, 0, 1), (1, 1, 1), (5, 0), (2, 2, 4)])
NUMBERS = st.one_of(
    st.integers(-5, 5), st.floats(-4, 4, allow_nan=False).map(lambda f: round(f, 2)),
    st.integers(-5, 5).map(np.int64), st.floats(-4, 4, allow_nan=False).map(np.float64),
    st.sampled_from([0, -0.0, 2**60 + 1, fractions.Fraction(1, 3), float("inf")]))
POLYS = st.tuples(st.dictionaries(KEYS, NUMBERS, max_size=6), NUMBERS)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(objective=POLYS, instances=st.lists(POLYS, min_size=0, max_size=3),
       maximize=st.booleans())
def test_generated_polynomials(objective, instances, maximize, reference, kinds):
    from tessarin_transpiler.core.compile.lower_to_subs import ProblemSense

    compiled = hand_made(
        objective,
        constraints=[("c", kinds.EQUAL, {(k,): p for k, p in enumerate(instances)}),
                     ("d", kinds.LESSTHANEQUAL, {(): objective})],
        penalties=[("p", {(k, k): p for k, p in enumerate(instances)}), ("q", {(): objective})],
        integers=[(-2, 3), (0, 7)],
        sense=ProblemSense.MAXIMIZE if maximize else ProblemSense.MINIMIZE)
    # both ways give the same model, or refuse a non-finite number alike
    outcomes = []
    for build in (transpile_as_dimod_cqm, reference):
        try:
            outcomes.append(builder_image(build(compiled)))
        except ValueError as error:
            outcomes.append(str(error))
    assert outcomes[0] == outcomes[1]
    numbers = [v for coeff, constant in [objective, *instances] for v in [*coeff.values(), constant]]
    broken = any(constant_breaks(p, True) for p in instances) or constant_breaks(objective, False)
    assert isinstance(outcomes[0], str) == (
        broken or any(isinstance(v, float) and not np.isfinite(v) for v in numbers))


def constant_breaks(poly, equality):
    """Whether a constraint instance (coeff, constant) is its constant alone
    (no coefficient other than 0) and that breaks `== 0` or `<= 0`."""
    coeff, constant = poly
    if any(v != 0 for v in coeff.values()):
        return False
    return abs(float(constant)) > 1e-9 if equality else float(constant) > 1e-9


def test_variables_labels_and_constraints(mixed):
    builder = transpile_as_dimod_cqm(mixed)
    cqm = builder._model
    assert [(v, cqm.vartype(v).name, cqm.lower_bound(v), cqm.upper_bound(v)) for v in cqm.variables] == [
        (("x", (0,)), "BINARY", 0, 1), (("x", (1,)), "BINARY", 0, 1), (("x", (2,)), "BINARY", 0, 1),
        (("y", ()), "INTEGER", 0, 5), (("z", (0,)), "REAL", -1.5, 2.5), (("z", (1,)), "REAL", -1.5, 2.5)]
    assert [(label, c.sense.value, c.rhs) for label, c in cqm.constraints.items()] == [
        ("one_()", "==", 0), ("cap_(0,)", "<=", 0), ("cap_(1,)", "<=", 0), ("cap_(2,)", "<=", 0),
        ("ge_(0,)", "<=", 0), ("ge_(1,)", "<=", 0)]
    # y + z[k] >= 1 arrives as 1 - (y + z[k]) <= 0
    ge = cqm.constraints["ge_(1,)"].lhs
    assert (ge.get_linear(("y", ())), ge.get_linear(("z", (1,))), ge.offset) == (-1, -1, 1)
    # no objective is set until get_model
    assert cqm.objective.num_variables == 0 and cqm.objective.offset == 0
    assert type(builder) is DimodBuilder
    assert [f.name for f in __import__("dataclasses").fields(DimodBuilder)] == [
        "compiled_model", "_model", "_objective", "custome_penalties"]


def test_objective_and_penalties(mixed, mixed_max):
    objective = transpile_as_dimod_cqm(mixed)._objective
    # 2 x0 + 3 x1 (x1 * x1 is x1) + 2 x2 + 3 y^2 - x0 y + 0.5 z0 - z1 + 7
    assert qm_image(objective)[1:] == (
        [2, 3, 2, 0, 0.5, -1],
        {frozenset({("y", ())}): 3, frozenset({("x", (0,)), ("y", ())}): -1}, 7)
    negated = transpile_as_dimod_cqm(mixed_max)._objective
    assert qm_image(negated)[1:] == (
        [-2, -3, -2, 0, -0.5, 1],
        {frozenset({("y", ())}): -3, frozenset({("x", (0,)), ("y", ())}): 1}, -7)

    penalties = transpile_as_dimod_cqm(mixed_max).custome_penalties
    assert list(penalties) == ["ring", "square", "nothing"]
    ring = qm_image(penalties["ring"])  # the sum of its three instances, signs kept
    assert ring[1:] == ([0.25, 0.25, 0.25], {frozenset({("x", (0,)), ("x", (1,))}): 1,
                                             frozenset({("x", (1,)), ("x", (2,))}): 1,
                                             frozenset({("x", (0,)), ("x", (2,))}): 1}, -3)
    assert qm_image(penalties["square"])[1:] == ([-2], {frozenset({("y", ())}): 1}, 0)
    assert qm_image(penalties["nothing"]) == ([], [], {}, 0.0)
    assert all(type(qm) is dimod.QuadraticModel for qm in penalties.values())


def test_get_model_sets_the_weighted_objective(mixed):
    builder = transpile_as_dimod_cqm(mixed)
    cqm = builder._model
    base = qm_image(builder._objective)
    assert builder.get_model() is cqm
    assert qm_image(cqm.objective)[1:] == base[1:]
    assert builder.get_model({}) is cqm and qm_image(cqm.objective)[1:] == base[1:]

    expected = builder._objective + 0.5 * builder.custome_penalties["ring"]
    builder.get_model({"ring": 2.0})
    assert builder.get_model(penalty_weight={"ring": 0.5}) is cqm  # replaces, never accumulates
    assert qm_image(cqm.objective)[1:] == qm_image(expected)[1:]
    builder.get_model({"square": -1, "ring": 0})
    assert cqm.objective.get_quadratic(("y", ()), ("y", ())) == 3 - 1
    # the stored models never change
    assert qm_image(builder._objective) == base


def test_get_model_unknown_label(mixed):
    builder = transpile_as_dimod_cqm(mixed)
    with pytest.raises(KeyError) as info:
        builder.get_model({"nope": 1.0})
    assert info.value.args == ("nope",)
    assert builder._model.objective.num_variables == 0  # still the empty one
    builder.get_model({"ring": 1.0})
    before = qm_image(builder._model.objective)
    with pytest.raises(KeyError, match="'nope'"):
        builder.get_model({"square": 5.0, "nope": 1.0})
    assert qm_image(builder._model.objective) == before


def test_get_model_without_penalties(kinds):
    builder = transpile_as_dimod_cqm(hand_made(({(0,): 1.5}, 2)))
    assert builder.custome_penalties == {}
    model = builder.get_model({"anything": 3})  # not read without penalties
    assert qm_image(model.objective)[1:] == ([1.5], {}, 2.0)


@pytest.mark.parametrize("bad", [[], (), "w", dict.__new__(type("D", (dict,), {}))])
def test_get_model_penalty_weight_type(mixed, bad):
    builder = transpile_as_dimod_cqm(mixed)
    with pytest.raises(TypeError, match=r"^Argument 'penalty_weight' has incorrect type \(expected dict, got "):
        builder.get_model(bad)


@pytest.mark.parametrize("way", ["arrays", "term by term"])
@pytest.mark.parametrize("where, message", [
    ("objective", "In objective: "),
    ("constraint", "In constraint `c` forall=(1, 2): "),
    ("penalty", "In penalty `p` forall=(0,): "),
])
def test_order_above_two(where, message, way, kinds):
    # a Fraction coefficient sends the polynomial the term-by-term way
    first = fractions.Fraction(1, 2) if way == "term by term" else 1
    cubic = ({(0,): first, (0, 1, 2): 2}, 0)
    polys = {"objective": ({(0,): 1}, 0), where: cubic}
    compiled = hand_made(
        polys["objective"],
        constraints=[("c", kinds.EQUAL, {(1, 2): polys["constraint"]})] if where == "constraint" else (),
        penalties=[("p", {(0,): polys["penalty"]})] if where == "penalty" else ())
    with pytest.raises(ValueError) as info:
        transpile_as_dimod_cqm(compiled)
    assert str(info.value) == message + (
        "the term (0, 1, 2) is of order above 2; a constrained quadratic model holds terms of order 2 at most")


@pytest.mark.parametrize("key, cubic", [
    ((0, 0, 1), False),   # b0 * b0 is b0: quadratic
    ((1, 1, 1), False),
    ((0, 1, 0), True),    # the product of b0 b1 and b0 again: dimod refuses it
    ((4, 4, 4), True),    # an integer cubed
    ((4, 4, 0), True),
])
def test_repeated_factors(key, cubic, reference):
    compiled = hand_made(({key: 2}, 0), integers=[(0, 3)])
    if cubic:
        with pytest.raises(ValueError, match=r"^In objective: the term \(\d, \d, \d\) is of order above 2"):
            transpile_as_dimod_cqm(compiled)
        with pytest.raises(ValueError, match=r"^the term \(\d, \d, \d\) is of order above 2"):
            reference(compiled)
    else:
        assert builder_image(transpile_as_dimod_cqm(compiled)) == builder_image(reference(compiled))


def test_continuous_variables_are_real(reference, kinds):
    compiled = hand_made(({(4,): 2.5, (0,): 1}, 0), reals=[(-2.5, 4.25)],
                         constraints=[("c", kinds.LESSTHANEQUAL, {(): ({(4,): 1, (1,): 1}, -3)})])
    cqm = transpile_as_dimod_cqm(compiled).get_model()
    r = ("r", (0,))
    assert (cqm.vartype(r), cqm.lower_bound(r), cqm.upper_bound(r)) == (dimod.REAL, -2.5, 4.25)
    assert cqm.objective.get_linear(r) == 2.5
    # dimod keeps real variables out of interactions: its own error, both ways
    compiled = hand_made(({(0, 4): 1.0}, 0), reals=[(0, 1)])
    for build in (transpile_as_dimod_cqm, reference):
        with pytest.raises(ValueError, match="REAL variables .* cannot have interactions"):
            build(compiled)


def _unknown_index(kinds):
    return hand_made(({(0,): 1, (9,): 1}, 0))


def _unknown_kind(kinds):
    return hand_made(({}, 0), constraints=[("c", "other", {(): ({(0,): 1}, 0)})])


def _unlowered_label(kinds):
    compiled = hand_made(({}, 0), constraints=[("c", kinds.EQUAL, {(): ({(0,): 1}, 0)})])
    del compiled.problem.constraints["c"]
    return compiled


def _missing_bound(kinds):
    compiled = hand_made(({}, 0), integers=[(0, 3), (0, 3)])
    del compiled.var_map.integer_bound["i"][(1,)]
    return compiled


@pytest.mark.parametrize("make, error, args", [
    (_unknown_index, KeyError, (9,)),             # a term over an index the variable map lacks
    (_unknown_kind, ValueError, ("unknown condition",)),
    (_unlowered_label, KeyError, ("c",)),
    (_missing_bound, KeyError, ((1,),)),
])
def test_inconsistent_instances(make, error, args, kinds, reference):
    for build in (transpile_as_dimod_cqm, reference):
        with pytest.raises(error) as info:
            build(make(kinds))
        assert info.value.args == args


def test_constraint_without_instances(kinds):
    # adds nothing and looks nothing up
    compiled = hand_made(({}, 0), constraints=[("c", kinds.EQUAL, {})])
    del compiled.problem.constraints["c"]
    assert len(transpile_as_dimod_cqm(compiled)._model.constraints) == 0


@pytest.mark.parametrize("integers, reals, message", [
    ([(0, 3), (4, 2)], [], "integer variable `i` (1,) has its lower bound above its upper bound: 4 > 2"),
    ([(math.nan, 3)], [], "integer variable `i` (0,) has a lower bound that is not finite: nan"),
    ([(0, np.float64(math.inf))], [], "integer variable `i` (0,) has an upper bound that is not finite: inf"),
    ([], [(2.5, -1.0)], "continuous variable `r` (0,) has its lower bound above its upper bound: 2.5 > -1.0"),
    ([], [(-math.inf, 1)], "continuous variable `r` (0,) has a lower bound that is not finite: -inf"),
])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_bounds_refused(integers, reals, message, way, reference):
    # also for a variable no polynomial uses
    compiled = hand_made(({(0,): 1}, 0), integers=integers, reals=reals)
    build = transpile_as_dimod_cqm if way == "arrays" else reference
    with pytest.raises(ValueError) as info:
        build(compiled)
    assert str(info.value) == message


@pytest.mark.parametrize("where, poly, message", [
    ("objective", ({(0,): 1, (1, 4): math.nan}, 0),
     "the objective has a coefficient that is not finite: nan under the term (1, 4) (b[1] * i[0])"),
    ("objective", ({(0,): 1}, -math.inf), "the objective has a constant that is not finite: -inf"),
    ("constraint", ({(4, 4): np.float64(math.inf)}, 1),
     "constraint `c` (1, 2) has a coefficient that is not finite: inf under the term (4, 4) (i[0] * i[0])"),
    ("constraint", ({(0,): 1}, np.float64(math.nan)), "constraint `c` (1, 2) has a constant that is not finite: nan"),
    ("penalty", ({(2,): 2, (3,): -math.inf}, 0),
     "penalty `p` (0,) has a coefficient that is not finite: -inf under the term (3,) (b[3])"),
])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_non_finite_numbers_refused(where, poly, message, way, kinds, reference):
    build = transpile_as_dimod_cqm if way == "arrays" else reference
    with pytest.raises(ValueError) as info:
        build(with_polynomial(where, poly, kinds))
    assert str(info.value) == message


def with_polynomial(where, poly, kinds):
    """b[0..3], i[0] in [0, 3]; the objective b0, and `poly` as the objective,
    the instance (1, 2) of the equality `c` or the instance (0,) of the
    penalty `p`."""
    polys = {"objective": ({(0,): 1}, 0), where: poly}
    return hand_made(
        polys["objective"], integers=[(0, 3)],
        constraints=[("c", kinds.EQUAL, {(1, 2): polys["constraint"]})] if where == "constraint" else (),
        penalties=[("p", {(0,): polys["penalty"]})] if where == "penalty" else ())


@pytest.mark.parametrize("where, poly, message", [
    ("objective", ({(0,): 1, (1, 4): 1 + 2j}, 0),
     "the objective has a coefficient that is complex: (1+2j) under the term (1, 4) (b[1] * i[0])"),
    ("objective", ({(0,): 1}, np.complex128(2)), "the objective has a constant that is complex: (2+0j)"),
    ("constraint", ({(4,): np.complex64(1 - 1j)}, 1),
     "constraint `c` (1, 2) has a coefficient that is complex: (1-1j) under the term (4,) (i[0])"),
    ("constraint", ({(0,): 1}, 3j), "constraint `c` (1, 2) has a constant that is complex: 3j"),
    ("penalty", ({(2,): 2, (3,): 0j}, 0), "penalty `p` (0,) has a coefficient that is complex: 0j under the term (3,) (b[3])"),
])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_complex_numbers_refused(where, poly, message, way, kinds, reference, recwarn):
    build = transpile_as_dimod_cqm if way == "arrays" else reference
    with pytest.raises(ValueError) as info:
        build(with_polynomial(where, poly, kinds))
    assert str(info.value) == message
    assert not [w for w in recwarn if issubclass(w.category, np.exceptions.ComplexWarning)]


BIG = 1e308


@pytest.mark.parametrize("objective, penalty, message", [
    # the terms of one variable in one polynomial: b0 and b0 * b0
    (({(0,): BIG, (0, 0): BIG}, 0), None, "the objective has terms on b[0] whose sum is not finite: inf"),
    # the instances of a penalty
    (({(1,): 1}, 0), {(0,): ({(0,): BIG}, 0), (1,): ({(0,): BIG}, 0)},
     "the bias of penalty `p` on b[0] is not finite (inf): the sum overflows when penalty `p` (1,) weighted by 1 "
     "is added"),
    (({(1,): 1}, 0), {(0,): ({(0, 1): -BIG}, 0), (1,): ({(1, 0): -BIG}, 0)},
     "the bias of penalty `p` on b[0] * b[1] is not finite (-inf): the sum overflows when penalty `p` (1,) "
     "weighted by 1 is added"),
    (({(1,): 1}, 0), {(0,): ({}, BIG), (1,): ({(2,): 1}, BIG)},
     "the offset of penalty `p` is not finite (inf): the sum overflows when penalty `p` (1,) weighted by 1 "
     "is added"),
])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_sums_that_overflow_are_refused(objective, penalty, message, way, reference):
    compiled = hand_made(objective, penalties=[("p", penalty)] if penalty else ())
    build = transpile_as_dimod_cqm if way == "arrays" else reference
    with pytest.raises(ValueError) as info:
        build(compiled)
    assert str(info.value) == message


@pytest.mark.parametrize("weights, message", [
    ({"pen": 4.0}, "penalty `pen` () weighted by 4.0 has a bias on x[0] that is not finite: inf"),
    ({"pen": 1.0, "other": 1}, "the bias of the objective on x[0] is not finite (inf): the sum overflows when "
                               "penalty `other` (1,) weighted by 1 is added"),
    ({"pen": -1.0, "other": -2.0}, "penalty `other` (1,) weighted by -2.0 has a bias on x[0] that is not finite: "
                                   "-inf"),
])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_weighted_penalties_that_overflow_are_refused(weights, message, way, reference):
    x = tn.BinaryVar("x", shape=(2,))
    i = tn.Element("i", tn.Range(1, 2))
    p = tn.Problem("p")
    p += x[1]
    p += tn.CustomPenaltyTerm(BIG * x[0], "pen")
    p += tn.CustomPenaltyTerm(BIG * x[0] + x[i], "other", forall=[i])
    builder = (transpile_as_dimod_cqm if way == "arrays" else reference)(compile_model(p, {}))
    before = builder.get_model({"pen": 0.5}).objective.get_linear(("x", (0,)))
    with pytest.raises(ValueError) as info:
        builder.get_model(weights)
    assert str(info.value) == message
    assert builder.get_model().objective.get_linear(("x", (0,))) == 0  # the model is usable again
    assert before == 0.5 * BIG


HALF = 0.6e308  # two of them sum to a float, four do not


@pytest.mark.parametrize("first, second, number", [
    # b0 * b0 is b0 (binary), i0 * i0 an interaction of i0 with itself
    (({(0, 0): HALF}, 0), ({(0,): HALF}, 0), "the bias of the objective on b[0] is not finite (inf)"),
    (({(1, 0): -HALF}, 0), ({(0, 1): -HALF}, 0), "the bias of the objective on b[1] * b[0] is not finite (-inf)"),
    (({(4, 4): HALF, (4,): 1.0}, 0), ({(4, 4): HALF}, 0), "the bias of the objective on i[0] * i[0] is not finite (inf)"),
    # the offset: terms without variables and the constant
    (({(): HALF / 2, (2,): 1.0}, HALF / 2), ({(3,): 1.0}, HALF), "the offset of the objective is not finite (inf)"),
], ids=["binary power", "pair", "integer square", "offset"])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_get_model_names_the_instance_whose_weighted_terms_overflow(first, second, number, way, reference):
    # each number sums to 1.2e308 in the penalty: weighted by 2, the second
    # instance overflows it, once its terms land where the model holds them
    compiled = hand_made(({(2,): 1.0}, 0), integers=[(0, 3)], penalties=[("p", {(0,): first, (1,): second})])
    builder = (transpile_as_dimod_cqm if way == "arrays" else reference)(compiled)
    with pytest.raises(ValueError) as info:
        builder.get_model({"p": 2.0})
    assert str(info.value) == number + ": the sum overflows when penalty `p` (1,) weighted by 2.0 is added"


@pytest.mark.parametrize("weights, served, message", [
    ({}, True, None),
    ({"pen": -2.0, "each": 3}, True, None),  # bounds far below what a float holds: nothing to scan
    ({"pen": 2e307}, False, None),  # a bound that rules nothing out: the sum is checked in the model, and holds
    ({"each": 1e308}, False, "penalty `each` (1,) weighted by 1e+308 has a bias on x[0] * x[1] that is not finite: inf"),
])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_get_model_checks_in_the_model_only_a_sum_its_bound_does_not_rule_out(weights, served, message, way,
                                                                              reference):
    # The bound (the absolute values of the compiled polynomials' numbers,
    # weighted) costs a pass over the terms; the check in the model (its
    # energy at the sample of all ones) a good part of get_model itself.
    x = tn.BinaryVar("x", shape=(3,))
    i = tn.Element("i", tn.Range(1, 3))
    p = tn.Problem("p")
    p += 2 * x[1] - x[2]
    p += tn.CustomPenaltyTerm(3 * x[0] - x[1], "pen")
    p += tn.CustomPenaltyTerm(4 * x[i] * x[0] + x[i], "each", forall=[i])
    builder = (transpile_as_dimod_cqm if way == "arrays" else reference)(compile_model(p, {}))
    _probe.reset_native_way_counts()
    if message is None:
        objective = builder.get_model(weights).objective
        w, e = weights.get("pen", 0.0), weights.get("each", 0.0)
        assert objective.get_linear(("x", (1,))) == 2 - w + e and objective.offset == 0
    else:
        with pytest.raises(ValueError) as info:
            builder.get_model(weights)
        assert str(info.value) == message
    assert _probe.native_way_counts()["cqm_bound"] == ((1, 0) if served else (0, 1))


@pytest.mark.parametrize("kind, constant, holds", [
    ("EQUAL", 0, True), ("EQUAL", 1e-12, True), ("EQUAL", -2, False),
    ("LESSTHANEQUAL", -1.5, True), ("LESSTHANEQUAL", 1e-12, True), ("LESSTHANEQUAL", np.float64(1.5), False),
])
@pytest.mark.parametrize("way", ["arrays", "term by term"])
def test_instances_without_variables(kind, constant, holds, way, kinds, reference):
    # (0,): a constant; (1,): terms whose coefficients are 0; (2,): a row
    compiled = hand_made(({(0,): 1}, 0), constraints=[("c", getattr(kinds, kind), {
        (0,): ({}, constant), (1,): ({(0,): 0, (1, 2): 0.0}, constant), (2,): ({(1,): 1}, -1)})])
    build = transpile_as_dimod_cqm if way == "arrays" else reference
    if holds:
        assert list(build(compiled)._model.constraints) == ["c_(2,)"]
        return
    with pytest.raises(ValueError) as info:
        build(compiled)
    assert str(info.value) == (
        f"In constraint `c` forall (0,): The instance has no variable left (each is fixed or cancels out) and "
        f"its value {constant!r} breaks `{'==' if kind == 'EQUAL' else '<='} 0`; no assignment can satisfy the model.")


@pytest.mark.parametrize("value, refused", [(1.5, True), (-1.5, False)])
def test_a_constraint_on_data_alone(value, refused):
    # A <= 0 with data only: dimod would count it as met whatever A is
    x = tn.BinaryVar("x", shape=(1,))
    a = tn.Placeholder("A")
    p = tn.Problem("p")
    p += x[0]
    p += tn.Constraint(a <= 0, "c")
    compiled = compile_model(p, {"A": value})
    if refused:
        with pytest.raises(ValueError, match=r"^In constraint `c`: The instance has no variable left"):
            transpile_as_dimod_cqm(compiled)
        return
    builder = transpile_as_dimod_cqm(compiled)
    answer = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    result = builder.decode_from_cqm_result(answer)
    assert result.evaluation.constraint_violations == {"c": [0.0, 0.0]}


def test_non_finite_placeholder_data():
    x = tn.BinaryVar("x", shape=(2,))
    c = tn.Placeholder("c", ndim=1)
    i = tn.Element("i", 2)
    p = tn.Problem("nan")
    p += tn.sum(i, c[i] * x[i])
    p += tn.Constraint(x[0] + x[1] <= 1, "one")
    # (the compile refuses a NaN: one put in by hand, as a compiled instance
    # made or changed by hand may hold it)
    compiled = compile_model(p, {"c": [1.0, 2.0]})
    compiled.objective.coeff[(1,)] = math.nan
    with pytest.raises(ValueError, match=r"^the objective has a coefficient that is not finite: nan "
                                         r"under the term \(1,\) \(x\[1\]\)$"):
        transpile_as_dimod_cqm(compiled)


def test_expr_conversion(kinds):
    compiled = hand_made(({}, 0), integers=[(0, 3)], binaries=2)
    table = {0: dimod.Binary(("b", (0,))), 1: dimod.Binary(("b", (1,))),
             2: dimod.Integer(("i", (0,)), lower_bound=0, upper_bound=3)}
    poly = compiled.objective.__class__({(1, 0): 2, (2, 2): -1, (0, 0): 3}, 1.5, order=2)
    qm = _expr_conversion(poly, var_map=table)
    assert type(qm) is dimod.QuadraticModel
    assert qm_image(qm)[1:] == ([3, 0, 0], {frozenset({("b", (0,)), ("b", (1,))}): 2,
                                            frozenset({("i", (0,))}): -1}, 1.5)
    assert poly.coeff == {(1, 0): 2, (2, 2): -1, (0, 0): 3}
    with pytest.raises(TypeError, match=r"^Argument 'var_map' has incorrect type \(expected dict, got NoneType\)$"):
        _expr_conversion(poly, None)
    with pytest.raises(ValueError, match=r"^the term \(0, 1, 2\) is of order above 2"):
        _expr_conversion(compiled.objective.__class__({(0, 1, 2): 1}, 0, order=3), table)


def test_replaced_conversion_is_used(mixed, monkeypatch):
    seen = []
    original = as_dimod._expr_conversion

    def spy(expr, var_map):
        seen.append(expr)
        return original(expr, var_map)

    monkeypatch.setattr(as_dimod, "_expr_conversion", spy)
    transpile_as_dimod_cqm(compiled_model=mixed)
    instances = [p for table in (mixed.constraint, mixed.penalty) for i in table.values() for p in i.values()]
    assert [id(e) for e in seen] == [id(p) for p in instances + [mixed.objective]]


@pytest.mark.parametrize("weight, error, message", [
    ({(0,): 1.0}, TypeError, "the penalty weight of `ring` must be a real number, not dict"),
    ("2", TypeError, "the penalty weight of `ring` must be a real number, not str"),
    (math.nan, ValueError, "the penalty weight of `ring` must be a finite number, got nan"),
    (np.float64(-math.inf), ValueError, "the penalty weight of `ring` must be a finite number, got -inf"),
])
def test_get_model_weight_refused(mixed, weight, error, message):
    builder = transpile_as_dimod_cqm(mixed)
    builder.get_model({"square": 2})
    before = qm_image(builder._model.objective)
    with pytest.raises(error) as info:
        builder.get_model({"square": 1.0, "ring": weight})
    assert str(info.value) == message
    assert qm_image(builder._model.objective) == before  # the model keeps its objective


@pytest.mark.parametrize("weight", [2, 0.5, np.float64(1.5), np.int64(3), fractions.Fraction(1, 2), True])
def test_get_model_real_weights(mixed, weight):
    builder = transpile_as_dimod_cqm(mixed)
    expected = builder._objective + weight * builder.custome_penalties["ring"]
    assert qm_image(builder.get_model({"ring": weight}).objective)[1:] == qm_image(expected)[1:]
