"""transpile_as_pubo: what the builder receives."""

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel, IntegerEncoder, LogEncoder
from tessarin_transpiler.core.pubo.pubo_builder import PuboBuilder

from generic_ways import behind_wrapper
from pubo_helpers import assignments, energy

pytestmark = pytest.mark.usefixtures("substitution_way")

SP = RelaxationMethod.SquaredPenalty


@pytest.fixture
def two_constraints():
    x = tn.BinaryVar("x", shape=(3,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    z = tn.IntegerVar("z", lower_bound=0, upper_bound=2)
    i = tn.Element("i", 3)
    p = tn.Problem("p")
    p += tn.sum(i, x[i] * x[i])
    p += tn.Constraint(x[i] + y <= 2, "le", forall=[i])
    p += tn.Constraint(x[0] + x[1] == 1, "eq")
    p += tn.CustomPenaltyTerm(z * x[0], "pen")
    return compile_model(p, {})


def test_parts_and_orders(two_constraints):
    b = transpile_as_pubo(two_constraints)
    assert type(b) is PuboBuilder
    assert list(b.penalty) == list(b.linear_penalty) == list(b.const_norm) == ["le", "eq"]
    assert list(b.penalty["le"]) == [(0,), (1,), (2,)]
    assert list(b.custom_penalty) == list(b.pena_norm) == ["pen"]
    assert list(b.bit_encoder) == ["y", "z"]
    enc = b.bit_encoder["y"]
    assert type(enc) is IntegerEncoder and b.bit_encoder["z"] is enc
    assert b.constraint_expr is two_constraints.problem.constraints
    # the objective x_i * x_i is reduced to x_i
    assert b.objective.coeff == {(0,): 1.0, (1,): 1.0, (2,): 1.0}
    assert two_constraints.objective.coeff == {(0, 0): 1, (1, 1): 1, (2, 2): 1}


def test_flag_maps(two_constraints):
    b = transpile_as_pubo(two_constraints, relax_method=SP, normalize=False,
                          convert_to_penalty={"eq": 0, "nothing": False, "pen": False},
                          square_penalty={"le": False})
    assert list(b.penalty) == ["le"]
    for forall, linear in b.linear_penalty["le"].items():
        assert linear.coeff and b.penalty["le"][forall].coeff == {}
        assert b.penalty["le"][forall].constant == 0.0
    assert list(b.custom_penalty) == ["pen"]
    # no slack bits were taken: "le" was kept unsquared
    enc = b.bit_encoder["y"]
    assert enc.var_num == 3 + 2 + 2 + 2  # variables x0..x2, y, z, then y's and z's bits
    assert all(n == 1.0 and type(n) is float for n in b.const_norm["le"].values())
    assert b.obj_norm == 1.0


def test_slack_bits_follow_every_variable_bit(two_constraints):
    b = transpile_as_pubo(two_constraints, relax_method=SP)
    enc = b.bit_encoder["y"]
    bits = {bit for entry in enc.encoded_int.values() for bit in entry[0]}
    slack = set()
    for instance in b.penalty["le"].values():
        slack |= {i for k in instance.coeff for i in k} - bits - {0, 1, 2}
    assert min(slack) > max(bits) and enc.var_num == max(slack) + 1


def test_maximisation_negates_the_coefficients_only():
    x = tn.BinaryVar("x")
    p = tn.Problem("m", sense=tn.ProblemSense.MAXIMIZE)
    p += 3 * x + 5
    ci = compile_model(p, {})
    b = transpile_as_pubo(ci, normalize=False)
    assert b.objective.coeff == {(0,): -3.0} and b.objective.constant == 5
    assert ci.objective.coeff == {(0,): 3}
    b = transpile_as_pubo(ci)
    assert b.obj_norm == 3.0 and b.objective.coeff == {(0,): -1.0}


def test_integer_encoders_map_is_completed_in_place(two_constraints):
    mine = LogEncoder()
    given = {"z": mine, "other": "kept"}
    b = transpile_as_pubo(two_constraints, integer_encoders=given)
    assert list(given) == ["z", "other", "y"]
    assert given["z"] is mine and type(given["y"]) is LogEncoder
    enc = b.bit_encoder["y"]
    z_index = two_constraints.var_map.var_map["z"][()]
    assert enc.encoder_decoder[z_index] is mine


def test_empty_constraint_label_and_no_constraints():
    x = tn.BinaryVar("x", shape=(2,))
    y = tn.IntegerVar("y", lower_bound=1, upper_bound=4)
    i = tn.Element("i", 2)
    p = tn.Problem("p")
    p += x[0] + y
    p += tn.Constraint(x[i] <= 1, "never", forall=[(i, i > 5)])
    b = transpile_as_pubo(compile_model(p, {}))
    assert b.penalty == {"never": {}} and b.linear_penalty == {"never": {}} and b.const_norm == {"never": {}}
    assert list(b.bit_encoder) == ["y"]


@pytest.mark.parametrize("kwargs, error", [
    ({"normalize": 1}, TypeError),
    ({"relax_method": "SquaredPenalty"}, TypeError),
    ({"integer_encoders": type("D", (dict,), {})()}, TypeError),
    ({"convert_to_penalty": []}, TypeError),
    ({"square_penalty": type("D", (dict,), {})()}, TypeError),
    ({"unknown": 1}, TypeError),
])
def test_argument_errors(two_constraints, kwargs, error):
    with pytest.raises(error):
        transpile_as_pubo(two_constraints, **kwargs)


def test_argument_errors_messages(two_constraints):
    with pytest.raises(TypeError, match="^compiled_model must be CompiledInstance, not object$"):
        transpile_as_pubo(object())
    with pytest.raises(TypeError, match=r"Argument 'square_penalty' has incorrect type \(expected dict, got list\)"):
        transpile_as_pubo(two_constraints, square_penalty=[])
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        transpile_as_pubo(two_constraints, True)


@pytest.mark.parametrize("kwargs, message", [
    # a type of another module is shown with its module, so that numpy's
    # bool is not mistaken for the bool it must be
    ({"normalize": np.bool_(True)}, f"normalize must be bool, not numpy.{type(np.bool_(True)).__qualname__}"),
    ({"normalize": 1}, "normalize must be bool, not int"),
    ({"integer_encoders": None, "relax_method": SP.value}, "relax_method must be RelaxationMethod, not str"),
    ({"relax_method": RelaxationMethod}, "relax_method must be RelaxationMethod, not enum.EnumType"),
])
def test_argument_type_errors_name_the_argument_and_the_full_type(two_constraints, kwargs, message):
    with pytest.raises(TypeError) as info:
        transpile_as_pubo(two_constraints, **kwargs)
    assert str(info.value) == message


def test_type_check_vars_names_every_expected_type():
    from tessarin_transpiler.core.utils import type_check_vars

    type_check_vars(("a", 1, int), ("b", None, (dict, type(None))))
    with pytest.raises(TypeError) as info:
        type_check_vars(("a", 1, int), ("b", np.float64(1.0), (dict, type(None))))
    assert str(info.value) == "b must be dict or NoneType, not numpy.float64"


@pytest.mark.parametrize("lower, upper, message", [
    (0, float("inf"), "needs finite bounds"),
    (3, 1, "lower bound 3 above its upper bound 1"),
    (0.2, 0.8, "no integer value between"),
])
def test_integer_bounds_that_cannot_be_encoded(lower, upper, message):
    y = tn.IntegerVar("y", shape=(2,), lower_bound=lower, upper_bound=upper)
    p = tn.Problem("p")
    p += y[1]
    with pytest.raises(ValueError, match=r"`y\[1\]`.*" + message):
        transpile_as_pubo(compile_model(p, {}))


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("value, text", [(1 + 2j, "(1+2j)"), (np.complex128(2), "np.complex128(2+0j)")])
def test_complex_coefficients_pass_the_lowering_to_be_refused_with_their_term(value, text, normalize, recwarn):
    # Normalising takes the largest absolute coefficient: a complex one must
    # not be turned into its real part there (nor fail without its term).
    from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression

    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("p")
    p += x[0] + 2 * x[1]
    compiled = compile_model(p, {})
    compiled.objective = SubstitutedExpression({(0,): 1.0, (1,): value}, 0.0, 1)
    builder = transpile_as_pubo(compiled, normalize=normalize)
    with pytest.raises(ValueError) as err:
        builder.get_model()
    assert str(err.value) == f"the objective has a coefficient that is complex: {text} under the term (1,)"
    assert not [w for w in recwarn if issubclass(w.category, np.exceptions.ComplexWarning)]


@pytest.mark.parametrize("names", [False, True], ids=["native", "names"])
@pytest.mark.parametrize("method, normalize", [(SP, False), (SP, True), (RelaxationMethod.AugmentedLagrangian, True)])
@pytest.mark.parametrize("sense", ["<=", "=="])
@pytest.mark.parametrize("where, message", [
    ("x", "has a coefficient that is complex: (1+2j) under the term (1,)"),
    ("y", "has a coefficient that is complex: (1+2j) under the term (2,)"),  # an integer variable
    ("constant", "has a constant that is complex: (-2+1j)"),
])
def test_complex_numbers_in_a_constraint_are_refused_naming_the_instance_and_term(
        where, message, sense, method, normalize, names, monkeypatch, recwarn):
    # Its slack and its squares take real numbers: no TypeError naming
    # nothing, no real part kept; a complex term (whose product with 0 made
    # the constant 0j) is named, not the constant.
    from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression

    x = tn.BinaryVar("x", shape=(2,))
    y = tn.IntegerVar("y", lower_bound=1, upper_bound=3)
    i = tn.Element("i", belong_to=(0, 2))
    p = tn.Problem("p")
    p += x[0]
    body = x[i] + 2 * x[1] + y
    p += tn.Constraint(body <= 2 if sense == "<=" else body == 2, "c", forall=[i])
    compiled = compile_model(p, {})
    instance = compiled.constraint["c"][(1,)]
    assert instance.coeff == {(1,): 3, (2,): 1} and instance.constant == -2  # x[1] and y
    coeff, constant = {(1,): 3.0, (2,): 1.0}, -2.0
    if where == "constant":
        constant = -2 + 1j
    else:
        coeff[(1,) if where == "x" else (2,)] = 1 + 2j
        constant = -2 + 0j
    compiled.constraint["c"][(1,)] = SubstitutedExpression(coeff, constant, 1)
    if names:
        through_names(monkeypatch)
    with pytest.raises(ValueError) as err:
        transpile_as_pubo(compiled, relax_method=method, normalize=normalize)
    assert str(err.value) == "constraint `c` (1,) " + message
    assert not [w for w in recwarn if issubclass(w.category, np.exceptions.ComplexWarning)]


def test_objective_without_integers_is_never_encoded(two_constraints, monkeypatch):
    calls = []
    real = as_pubo.IntegerEncoder

    class Spy(real):
        def encode(self, coeff, constant):
            calls.append(dict(coeff))
            return super().encode(coeff, constant)

    monkeypatch.setattr(as_pubo, "IntegerEncoder", Spy)
    transpile_as_pubo(two_constraints)
    # three "le" instances and the penalty hold integers; objective and "eq" do not
    assert len(calls) == 4
    assert {(0, 0): 1, (1, 1): 1, (2, 2): 1} not in calls


def knapsack(w, W):
    v, wp, cap = tn.Placeholder("v", ndim=1), tn.Placeholder("w", ndim=1), tn.Placeholder("W")
    i = tn.Element("i", v.len_at(0))
    x = tn.BinaryVar("x", shape=(v.len_at(0),))
    p = tn.Problem("knapsack", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, v[i] * x[i])
    p += tn.Constraint(tn.sum(i, wp[i] * x[i]) <= cap, "capacity")
    return compile_model(p, {"v": list(range(1, len(w) + 1)), "w": w, "W": W})


def through_names(monkeypatch):
    """Every instance through the module's names."""
    behind_wrapper(monkeypatch, as_pubo, "_encode_to_binary")


def penalty_minima(squared, n):
    """For every selection of the n items, the least penalty over the slack bits."""
    slack = sorted({i for key in squared.coeff for i in key} - set(range(n)))
    minima = {}
    for x in assignments(range(n)):
        minima[tuple(x.values())] = min(energy(squared.coeff, squared.constant, {**x, **s})
                                        for s in assignments(slack))
    return slack, minima


@pytest.mark.parametrize("names", [False, True], ids=["native", "names"])
@pytest.mark.parametrize("normalize", [False, True])
@pytest.mark.parametrize("w, W", [([7, 11, 13, 17, 19, 23], 40),
                                  ([7.0, 11.0, 13.0, 17.0, 19.0, 23.0], 40.0),  # integral floats
                                  (np.array([7, 11, 13, 17, 19, 23]), np.int64(40))])
def test_integer_knapsack_penalty_is_zero_exactly_at_feasible_selections(w, W, normalize, names, monkeypatch):
    ci = knapsack(w, W)
    if names:
        through_names(monkeypatch)
    b = transpile_as_pubo(ci, relax_method=SP, normalize=normalize)
    slack, minima = penalty_minima(b.penalty["capacity"][()], 6)
    assert len(slack) == 6  # steps of one up to 40: 1, 2, 4, 8, 16 and a trimmed 9
    for x, best in minima.items():
        if sum(wi * xi for wi, xi in zip([7, 11, 13, 17, 19, 23], x)) <= 40:
            assert best == (pytest.approx(0.0, abs=1e-12) if normalize else 0.0), x
        else:
            assert best > 1e-6, x


@pytest.mark.parametrize("names", [False, True], ids=["native", "names"])
@pytest.mark.parametrize("normalize", [False, True])
def test_fractional_knapsack_keeps_the_term_count_slack(normalize, names, monkeypatch):
    w = [0.7, 1.1, 1.3, 1.7, 1.9, 2.3]
    ci = knapsack(w, 4.0)
    if names:
        through_names(monkeypatch)
    b = transpile_as_pubo(ci, relax_method=SP, normalize=normalize)
    squared = b.penalty["capacity"][()]
    # three bits (six terms) of step 4 / 7: the square of A - S with S in
    # steps of 4/7 (in units of the norm 2.3 when normalised)
    norm = 2.3 if normalize else 1.0
    step = 4.0 / norm / 7
    terms = {(i,): wi / norm for i, wi in enumerate(w)}
    terms.update({(6 + k,): -step * 2 ** k for k in range(3)})
    expected = {}
    for (a,), ca in terms.items():
        expected[(a,)] = ca * ca
        for (c,), cc in terms.items():
            if c > a:
                expected[(a, c)] = 2 * ca * cc
    assert squared.constant == 0.0
    assert squared.coeff.keys() == expected.keys()
    assert list(squared.coeff.values()) == pytest.approx(list(expected.values()), rel=1e-12)


@pytest.mark.parametrize("names", [False, True], ids=["native", "names"])
@pytest.mark.parametrize("where, label", [
    ("objective", r"f\[0\]"),  # minimise -2 f over f in [0, 3]: no one bit stands for it
    ("constraint", r"g\[1\]"),
    ("penalty", r"f\[0\]"),
])
def test_continuous_variable_is_refused_by_name(where, label, names, monkeypatch):
    f = tn.ContinuousVar("f", shape=(1,), lower_bound=0, upper_bound=3)[0]
    g = tn.ContinuousVar("g", shape=(2,), lower_bound=0, upper_bound=1.5)
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("p")
    p += -2 * f if where == "objective" else x[0] + x[1]
    if where == "constraint":
        p += tn.Constraint(x[0] + g[1] <= 1, "c")
    if where == "penalty":
        p += tn.CustomPenaltyTerm(f * x[0], "pen")
    ci = compile_model(p, {})
    if names:
        through_names(monkeypatch)
    encoders = {}
    with pytest.raises(ValueError, match=f"continuous variable `{label}`"):
        transpile_as_pubo(ci, integer_encoders=encoders, relax_method=SP)
    assert encoders == {}  # refused before any work
