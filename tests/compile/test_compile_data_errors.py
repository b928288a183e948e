"""Mistakes in the instance data are named at their cause: the placeholder,
what its declaration asks for and what the data gives, before anything is
substituted where the data's shape shows it, and inside the usual "In
objective:" / "In constraint ..." chain where only a lookup shows it."""

import fractions
import re

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.compile.fragment_compile import fragment_compile
from tessarin_transpiler.exceptions import SubstituteError

from compile_read import host_error

pytestmark = pytest.mark.usefixtures("substitution_way")


def knapsack():
    w = tn.Placeholder("w", ndim=1)
    W = tn.Placeholder("W")
    i = tn.Element("i", belong_to=w.len_at(0))
    x = tn.BinaryVar("x", shape=(w.len_at(0),))
    p = tn.Problem("k", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, w[i] * x[i])
    p += tn.Constraint(tn.sum(i, w[i] * x[i]) <= W, "cap")
    return p


def grid():
    M = tn.Placeholder("M", ndim=2)
    r = tn.Element("r", belong_to=M.len_at(0))
    c = tn.Element("c", belong_to=M[r].len_at(0))
    y = tn.BinaryVar("y", shape=(M.len_at(0), 4))
    p = tn.Problem("g")
    p += tn.sum(r, tn.sum(c, M[r, c] * y[r, c]))
    return p


def declared(name, ndim, rest):
    return "^" + re.escape(f"Placeholder `{name}` is declared with ndim={ndim}, but its data {rest}.") + "$"


@pytest.mark.parametrize("model, data, message", [
    # a number where an array belongs, and the other way round
    (knapsack, {"w": [3, 4], "W": [30]}, declared("W", 0, "has 1 dimension: [30]")),
    (knapsack, {"w": 3, "W": 30}, declared("w", 1, "has 0 dimensions: 3")),
    (knapsack, {"w": [[3, 4]], "W": 30}, declared("w", 1, "has 2 dimensions: [[3, 4]]")),
    (knapsack, {"w": np.ones((2, 2)), "W": 30}, declared("w", 1, "has 2 dimensions: " + repr(np.ones((2, 2))))),
    (grid, {"M": 5}, declared("M", 2, "has 0 dimensions: 5")),
    (grid, {"M": [1, 2]}, declared("M", 2, "has 1 dimension: [1, 2]")),
    # None for a placeholder of any ndim
    (knapsack, {"w": None, "W": 30}, declared("w", 1, "is None")),
    (knapsack, {"w": [3, 4], "W": None}, declared("W", 0, "is None")),
    # nested lists (rows of different lengths) nested too little or too much
    (grid, {"M": [[1, 2], 3]}, declared("M", 2, "has 1 dimension at M[1], which holds 3 where a list belongs")),
    (grid, {"M": [[1], [2, [3]]]},
     declared("M", 2, "has more than 2 dimensions at M[1, 1], which holds [3] where a single value belongs")),
    (grid, {"M": [[1], np.array([[2]])]},
     declared("M", 2, "has more than 2 dimensions at M[1], which holds an array of shape (1, 1)")),
])
def test_data_of_the_wrong_dimension_is_refused_before_substitution(model, data, message):
    fixed = {}
    with pytest.raises(ValueError, match=message):
        compile_model(model(), data, fixed)
    assert fixed == {}


@pytest.mark.parametrize("data", [
    {"M": [[1, 2, 3], [4], []]},          # rows of any length
    {"M": [(1, 2), [3]]},                 # tuples are rows too
    {"M": [np.array([1, 2]), [3]]},       # and arrays of one axis
    {"M": np.arange(6).reshape(2, 3)},
    {"M": [[np.int64(1), np.float32(2.5)], [np.float64(3)]]},   # numpy scalars are single values
])
def test_data_that_fits_its_declaration_compiles(data):
    ci = compile_model(grid(), data)
    assert ci.objective.order == 1


def test_a_row_too_short_for_its_subscript_names_the_placeholder_and_the_row():
    E = tn.Placeholder("E", ndim=2)
    e = tn.Element("e", belong_to=E)
    y = tn.BinaryVar("y", shape=(3,))
    p = tn.Problem("edges")
    p += tn.Constraint(tn.sum(e, y[e[0]] * y[e[1]]) <= 1, "pairs")
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"E": [[0, 1], [2]]})
    assert str(info.value) == (
        "In constraint `pairs`: In constraint `pairs` : IndexError: list index out of range "
        "(placeholder `E` read at (1, 1), where E[1] has 1 entry)")
    lookup = info.value.__context__.__cause__
    assert isinstance(lookup.__cause__, IndexError)
    assert isinstance(lookup.__cause__.__cause__, IndexError)   # the host's own


def test_a_value_that_is_no_number_names_the_placeholder_before_substitution():
    s = tn.Placeholder("s", ndim=1)
    i = tn.Element("i", belong_to=s.len_at(0))
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("labels")
    p += tn.CustomPenaltyTerm(s[i] * x[i], "pen", forall=[i])
    with pytest.raises(ValueError) as info:
        compile_model(p, {"s": np.array([1, "ab", 2], dtype=object)})
    assert str(info.value) == "Placeholder `s` must hold real numbers, but its data holds a str at s[1]: 'ab'."


@pytest.mark.parametrize("values", [
    [fractions.Fraction(1, 2), 2, 3],
    np.array([1, 2, 3], dtype=np.int32),
    np.array([0.5, 1.5, 2.5], dtype=np.float32),
    np.array([True, False, True]),
    np.array([1, 2.5, 3], dtype=object),
])
def test_numbers_of_every_kind_are_numbers(values):
    s = tn.Placeholder("s", ndim=1)
    i = tn.Element("i", belong_to=s.len_at(0))
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("kinds")
    p += tn.sum(i, s[i] * x[i]) + s[0]
    ci = compile_model(p, {"s": values})
    assert ci.objective.constant == values[0]


def test_a_constant_that_is_an_array_names_its_shape():
    cells = np.empty(2, dtype=object)
    cells[0], cells[1] = np.array([30]), np.array([1, 2])
    c = tn.Placeholder("c", ndim=1)
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("arrays")
    p += x[0] + c[0]
    with pytest.raises(SubstituteError, match=re.escape(
            "In objective: the constant is an array of shape (1,), not a number: array([30])")):
        compile_model(p, {"c": cells})


@pytest.mark.parametrize("where, message", [
    ("objective", "In objective: the coefficient of x[1, 0] is an array of shape (1,), not a number: array([30])"),
    ("penalty", "In penalty `pen` forall={'i': 0}: the coefficient of x[0, 1] * x[1, 1] is an array of shape (1,), "
                "not a number: array([30])"),
])
def test_a_coefficient_that_is_an_array_names_its_term(where, message):
    cells = np.empty(2, dtype=object)
    cells[0], cells[1] = np.array([30]), np.array([1, 2])
    c = tn.Placeholder("c", ndim=1)
    i = tn.Element("i", belong_to=(0, 2))
    x = tn.BinaryVar("x", shape=(2, 2))
    p = tn.Problem("arrays")
    p += x[0, 0] + (c[0] * x[1, 0] if where == "objective" else 0)
    if where == "penalty":
        p += tn.CustomPenaltyTerm(x[0, 0] + c[i] * x[i, 1] * x[1, 1], "pen", forall=[i])
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"c": cells})
    assert str(info.value) == message + " (a placeholder's data holds an array or a list where a number belongs?)"


def test_fragment_with_an_array_where_a_number_belongs():
    # a fragment is compiled without the check of the data's dimensions:
    # the array still fails where the constraint is substituted
    W = tn.Placeholder("W")
    x = tn.BinaryVar("x", shape=(2,))
    vm = VariableMap({}, 0, {}, {})
    with pytest.raises(SubstituteError) as info:
        fragment_compile(tn.Constraint(x[0] + x[1] <= W, "cap"), {"W": [30]}, {}, vm)
    assert str(info.value).startswith(
        "In constraint `cap`: In constraint `cap` : the constant is an array of shape (1,), "
        "not a number: array([-30])")


def edge_model():
    E = tn.Placeholder("E", ndim=2)
    e = tn.Element("e", belong_to=E)
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("edges")
    p += tn.sum(e, x[e[0]] * x[e[1]])
    return p


def test_fractional_subscripts_are_refused_on_both_ways():
    with pytest.raises(SubstituteError, match=re.escape(
            "In objective: Subscripts of `x` must be whole numbers, but E[e, 1] is 1.5")):
        compile_model(edge_model(), {"E": [[0, 1.5], [1, 2]]})
    i = tn.Element("i", belong_to=3)
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("half")
    p += tn.Constraint(tn.sum(i, x[i / 2]) <= 1, "c")
    with pytest.raises(SubstituteError, match=r"^In constraint `c`: In constraint `c` : Subscripts of `x` "
                                              r"must be whole numbers, but .* is 0.5$"):
        compile_model(p, {})


@pytest.mark.parametrize("edges", [[[0, 1.0], [1, 2.0]], np.array([[0.0, 1.0], [1.0, 2.0]])])
def test_integral_float_subscripts_index_as_their_ints(edges):
    as_ints = compile_model(edge_model(), {"E": [[0, 1], [1, 2]]})
    got = compile_model(edge_model(), {"E": edges})
    assert got.objective.coeff == as_ints.objective.coeff == {(0, 1): 1, (1, 2): 1}
    assert got.var_map.var_map == as_ints.var_map.var_map


@pytest.mark.parametrize("domain, data, error, message", [
    (lambda M, s: M, {"M": float("nan")}, ValueError, "[0, M): its end M is nan"),
    (lambda M, s: (s, 3), {"s": np.float64("nan")}, ValueError, "[s, 3): its start s is nan"),
    (lambda M, s: (0, M * 2 + 1), {"M": np.nan}, ValueError, "[0, ((M*2)+1)): its end ((M*2)+1) is nan"),
    (lambda M, s: tn.Range(s, M), {"s": np.nan, "M": np.nan}, ValueError, "[s, M): its start s is nan"),
    # an infinity is the host's OverflowError, as int() of it is
    (lambda M, s: M, {"M": float("inf")}, OverflowError, "[0, M): its end M is inf"),
    (lambda M, s: (s, 3), {"s": -np.inf}, OverflowError, "[s, 3): its start s is -inf"),
    (lambda M, s: (0, float("inf")), {}, OverflowError, "[0, inf): its end is inf"),
    (lambda M, s: (float("-inf"), M), {"M": 3}, OverflowError, "[-inf, M): its start is -inf"),
], ids=["size", "start", "expression", "both", "infinite", "minus-infinite", "infinite literal",
        "minus-infinite literal"])
@pytest.mark.parametrize("where", ["sum", "forall"])
def test_an_element_over_a_range_not_finite_names_the_element_and_its_range(domain, data, error, message, where):
    M, s = tn.Placeholder("M"), tn.Placeholder("s")
    e = tn.Element("e", belong_to=domain(M, s))
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("nan")
    if where == "sum":
        p += tn.sum(e, x[e])
    else:
        p += tn.Constraint(x[e] <= 1, "c", forall=[e])
    with pytest.raises(error) as info:
        compile_model(p, data)
    assert type(info.value) is error
    named = f"Element `e` cannot run over the range {message}."
    assert str(info.value) == named and info.value.__cause__ is None
    if where == "sum":
        # met inside the objective: the place is a note, like the other errors of its arithmetic
        assert info.value.__notes__ == ["In objective, in `sum_{e}(x[e])`"]


# ------------------------------------ arithmetic of the data, as Python's numbers do it


INT_DIVISION = host_error(lambda: 1 / 0)
FLOAT_DIVISION = host_error(lambda: 1 / 0.0)
INT_MODULO = host_error(lambda: 3 % 0)
FLOAT_MODULO = host_error(lambda: 3.0 % 0)


def arithmetic_problem(where, body):
    """`body(x, s, i)` summed over i in 0..2 in the objective, or in the
    constraint `c` forall i in 0..2 (the instance i = 0 the first to fail)."""
    x = tn.BinaryVar("x", shape=(3,))
    s = tn.Placeholder("s")
    i = tn.Element("i", belong_to=3)
    p = tn.Problem("arith")
    if where == "objective":
        p += x[1] + tn.sum(i, body(x, s, i))
    else:
        p += x[1]
        p += tn.Constraint(body(x, s, i) <= 1, "c", forall=[i])
    return p


@pytest.mark.filterwarnings("error")  # no numpy warning on the way
@pytest.mark.parametrize("body, data, error, text", [
    (lambda x, s, i: x[0] / s, {"s": 0}, INT_DIVISION, "(x[0]*(s POW -1))"),
    (lambda x, s, i: x[0] / s, {"s": 0.0}, FLOAT_DIVISION, "(x[0]*(s POW -1))"),
    (lambda x, s, i: x[0] / s, {"s": np.array(-0.0)}, FLOAT_DIVISION, "(x[0]*(s POW -1))"),
    (lambda x, s, i: (s % 0 + 1) * x[0], {"s": 3}, INT_MODULO, "(((s MOD 0)+1)*x[0])"),
    (lambda x, s, i: (s % 0 + 1) * x[0], {"s": 3.0}, FLOAT_MODULO, "(((s MOD 0)+1)*x[0])"),
    (lambda x, s, i: (3 % s + 1) * x[0], {"s": np.int32(0)}, INT_MODULO, "(((3 MOD s)+1)*x[0])"),
    # over an element
    (lambda x, s, i: x[0] / i, {}, INT_DIVISION, "(x[0]*(i POW -1))"),
    (lambda x, s, i: (s % i) * x[0], {"s": 2}, INT_MODULO, "((s MOD i)*x[0])"),
], ids=["by int data", "by float data", "by -0.0", "int remainder", "float remainder", "remainder of a literal",
        "by an element", "remainder by an element"])
@pytest.mark.parametrize("where", ["objective", "constraint"])
def test_a_division_by_zero_is_the_hosts_error_named_where_it_arises(body, data, error, text, where):
    cls, host_text = error
    with pytest.raises(cls) as info:
        compile_model(arithmetic_problem(where, body), data)
    # the host's own error, its text unchanged, with the place as a note
    assert type(info.value) is cls and str(info.value) == host_text and info.value.__cause__ is None
    if where == "objective":
        assert info.value.__notes__ == [f"In objective, in `(x[1]+sum_{{i}}({text}))`"]
    else:
        assert info.value.__notes__ == [f"In constraint `c` forall={{'i': 0}}, in `({text} - 1)`"]


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("body, data, value", [
    (lambda x, s, i: x[0] / s, {"s": 4}, 0.75),
    (lambda x, s, i: x[0] / s, {"s": np.float64(-0.5)}, -6.0),
    (lambda x, s, i: (s % 4 + 1) * x[0], {"s": -3}, 6),
    (lambda x, s, i: (s % 2.5 + 1) * x[0], {"s": np.int64(7)}, 9.0),
    (lambda x, s, i: (s + 4) ** 0.5 * x[0], {"s": 0}, 6.0),
    (lambda x, s, i: (s - 2) ** 2.0 * x[0], {"s": 0}, 12.0),   # a negative number to a whole power
])
def test_arithmetic_that_is_defined_keeps_its_value(body, data, value):
    ci = compile_model(arithmetic_problem("objective", body), data)
    assert ci.objective.coeff[(1,)] == value


NAN_DATA = [
    ({"s": float("nan"), "t": 1.0}, "the coefficient of x[0] is NaN"),
    ({"s": np.array([1.0, np.nan])[1:2].reshape(()), "t": 1.0}, "the coefficient of x[0] is NaN"),
    ({"s": 2.0, "t": np.nan}, "the constant is NaN"),
    ({"s": 2.0, "t": np.inf}, "the constant is NaN, made by arithmetic on infinite data (inf - inf, 0 * inf)"),
    # an infinite coefficient is refused as such (its constant, inf * 0, is no NaN of the data)
    ({"s": np.inf, "t": 1.0}, "the coefficient of x[0] is inf, from infinite data; a variable's coefficient must "
                              "be finite"),
    ({"s": -np.inf, "t": 1.0}, "the coefficient of x[0] is -inf, from infinite data; a variable's coefficient "
                               "must be finite"),
]
NAN_IDS = ["NaN coefficient", "NaN from an array", "NaN constant", "inf - inf", "infinite coefficient",
           "-infinite coefficient"]


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("data, what", NAN_DATA, ids=NAN_IDS)
@pytest.mark.parametrize("where, prefix, text", [
    ("objective", "In objective: ", "(x[1]+(s*x[0])+t+(-1*t))"),
    ("constraint", "In constraint `c` forall={'i': 1}: ", "(((s*x[0])+t+(-1*t)) - i)"),
    ("penalty", "In penalty `pen` forall={'i': 1}: ", "((s*x[0])+t+(-1*t)+i)"),
])
def test_a_nan_that_reaches_a_polynomial_is_refused_where_it_arises(data, what, where, prefix, text):
    x = tn.BinaryVar("x", shape=(2,))
    s, t = tn.Placeholder("s"), tn.Placeholder("t")
    i = tn.Element("i", belong_to=(1, 3))
    body = s * x[0] + t - t
    p = tn.Problem("nan")
    p += x[1]
    if where == "objective":
        p += body
    elif where == "constraint":
        p += tn.Constraint(body <= i, "c", forall=[i])
    else:
        p += tn.CustomPenaltyTerm(body + i, "pen", forall=[i])
    with pytest.raises(ValueError) as info:
        compile_model(p, data)
    assert str(info.value) == f"{prefix}{what} (in `{text}`)"


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("c, message", [
    ([1.0, np.nan, 2.0], "In constraint `cap` : the coefficient of x[1] is NaN (in `(sum_{i}((c[i]*x[i])) - 1)`)"),
    ([1.0, np.inf, 2.0], "In constraint `cap` : the coefficient of x[1] is inf, from infinite data; a variable's "
                         "coefficient must be finite (in `(sum_{i}((c[i]*x[i])) - 1)`)"),
])
def test_a_nan_from_a_sum_over_data_is_refused_on_the_way_that_made_it(substitution_way, c, message):
    from tessarin_transpiler import _probe

    cp = tn.Placeholder("c", ndim=1)
    i = tn.Element("i", belong_to=cp.len_at(0))
    x = tn.BinaryVar("x", shape=(cp.len_at(0),))
    p = tn.Problem("sum")
    p += x[0]
    p += tn.Constraint(tn.sum(i, cp[i] * x[i]) <= 1, "cap")
    _probe.reset_native_way_counts()
    with pytest.raises(ValueError) as info:
        compile_model(p, {"c": c})
    assert str(info.value) == message
    runs, fallbacks = _probe.native_way_counts()["engine"]
    assert (runs > 0, fallbacks) == (substitution_way == "native", 0)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("data, what", NAN_DATA, ids=NAN_IDS)
@pytest.mark.parametrize("fragment, prefix, text", [
    ("objective", "In objective: ", "((s*x[0])+t+(-1*t))"),
    ("constraint", "In constraint `c` : ", "(((s*x[0])+t+(-1*t)) - 1)"),
])
def test_a_nan_in_a_fragment_is_refused(data, what, fragment, prefix, text):
    x = tn.BinaryVar("x", shape=(2,))
    s, t = tn.Placeholder("s"), tn.Placeholder("t")
    body = s * x[0] + t - t
    part = body if fragment == "objective" else tn.Constraint(body == 1, "c")
    with pytest.raises(ValueError) as info:
        fragment_compile(part, data, {}, VariableMap({}, 0, {}, {}))
    assert str(info.value) == f"{prefix}{what} (in `{text}`)"


@pytest.mark.filterwarnings("error")
def test_infinite_data_stays_as_it_is():
    # an infinite capacity: no limit
    x = tn.BinaryVar("x", shape=(2,))
    W = tn.Placeholder("W")
    p = tn.Problem("cap")
    p += x[0] + x[1]
    p += tn.Constraint(x[0] + 2 * x[1] <= W, "cap")
    ci = compile_model(p, {"W": np.inf})
    assert ci.constraint["cap"][()].constant == -np.inf
    assert ci.constraint["cap"][()].coeff == {(0,): 1, (1,): 2}
    # so is a product of data that overflows, as with Python's floats (without numpy's warning)
    q = tn.Problem("big")
    q += x[0]
    q += tn.Constraint(x[0] <= W * W, "cap")
    big = compile_model(q, {"W": np.float64(1e200)}).constraint["cap"][()]
    assert big.constant == -np.inf and type(big.constant) is np.float64


@pytest.mark.parametrize("M, error, message", [
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (np.nan, ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
])
@pytest.mark.parametrize("where, prefix, text", [
    ("objective", "In objective", "x[M]"),
    ("constraint", "In constraint `c` forall={'i': 0}", "((x[M]*x[i]) - 1)"),
])
def test_a_subscript_not_finite_is_named_where_it_is_read(M, error, message, where, prefix, text):
    x = tn.BinaryVar("x", shape=(3,))
    Mp = tn.Placeholder("M")
    i = tn.Element("i", belong_to=2)
    p = tn.Problem("sub")
    if where == "objective":
        p += x[Mp]
    else:
        p += x[0]
        p += tn.Constraint(x[Mp] * x[i] <= 1, "c", forall=[i])
    with pytest.raises(error) as info:
        compile_model(p, {"M": M})
    assert type(info.value) is error
    assert str(info.value) == message and info.value.__cause__ is None
    assert info.value.__notes__ == [f"{prefix}, in `{text}`"]
