"""The arithmetic of the data as Python's numbers do it, whatever form the
data has and however the model is written: a division is a true division, the
host's errors reach the caller as they are (the place as a note), and an
infinite coefficient of a variable is refused, named for what made it."""

import math

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.compile.fragment_compile import fragment_compile

from compile_read import host_error

pytestmark = pytest.mark.usefixtures("substitution_way")


def plain(v):
    """A numpy number as the Python number of its value."""
    return v.item() if isinstance(v, np.generic) else v


# The data of `C` and `w` in each form: scalar placeholders (a Python number
# or a numpy one), or the element 0 of arrays given as lists or numpy arrays.
FORMS = {
    "scalars": lambda C, w: ({"C": C, "w": w}, False),
    "numpy scalars": lambda C, w: ({"C": np.asarray(C)[()], "w": np.asarray(w)[()]}, False),
    "lists": lambda C, w: ({"C": [C], "w": [w]}, True),
    "arrays": lambda C, w: ({"C": np.array([C]), "w": np.array([w])}, True),
}


def compile_part(how, body, form, C, w):
    """The objective `body(C, w, x)` compiled from the data of `form`, as a
    whole model ("model", inside a sum over the arrays' element) or as a
    fragment ("fragment")."""
    data, arrays = FORMS[form](C, w)
    x = tn.BinaryVar("x", shape=(2,))
    if arrays:
        Cp, wp = tn.Placeholder("C", ndim=1), tn.Placeholder("w", ndim=1)
        i = tn.Element("i", belong_to=Cp.len_at(0))
        expr = tn.sum(i, body(Cp[i], wp[i], x))
    else:
        expr = body(tn.Placeholder("C"), tn.Placeholder("w"), x)
    if how == "fragment":
        return fragment_compile(expr, data, {}, VariableMap({}, 0, {}, {})).objective
    p = tn.Problem("q")
    p += expr
    return compile_model(p, data).objective


# ------------------------------------------------------------------ division

# what each expression leaves where, and Python's value of it
DIVISIONS = {
    "C / w": (lambda C, w, x: C / w + x[1], "constant", lambda C, w: C / w),
    "floor(C / w)": (lambda C, w, x: tn.floor(C / w) + x[1], "constant", lambda C, w: math.floor(C / w)),
    "C // w": (lambda C, w, x: C // w + x[1], "constant", lambda C, w: C // w),
    "(C / w) x": (lambda C, w, x: (C / w) * x[0], "coefficient", lambda C, w: C / w),
    "x C / w": (lambda C, w, x: x[0] * C / w, "coefficient", lambda C, w: C / w),
    "1 / w x": (lambda C, w, x: 1 / w * x[0], "coefficient", lambda C, w: 1 / w),
    "(x + C) / w": (lambda C, w, x: (x[0] + C) / w, "coefficient", lambda C, w: 1 / w),
}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("C, w", [(49, 49), (98, 49), (103, 103), (3, 0.1), (7.5, -2), (-7, 2), (1, 3)])
@pytest.mark.parametrize("expr", DIVISIONS)
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("how", ["model", "fragment"])
def test_a_division_of_data_gives_pythons_quotient(how, form, expr, C, w):
    body, where, python = DIVISIONS[expr]
    got = compile_part(how, body, form, C, w)
    value = got.constant if where == "constant" else got.coeff[(0,)]
    want = python(C, w)
    assert value == want, (value, want)
    if expr == "C // w":
        # a float quotient stays a float, as Python's // gives it (29.0 for 3 // 0.1)
        assert isinstance(value, float) == isinstance(want, float)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("C, w", [(1, 0), (1.0, 0.0), (2, -0.0)])
@pytest.mark.parametrize("expr, python", [
    ("C / w", lambda C, w: C / w), ("C // w", lambda C, w: C // w), ("(C / w) x", lambda C, w: C / w),
])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("how", ["model", "fragment"])
def test_a_division_by_zero_is_pythons_zero_division(how, form, expr, python, C, w):
    cls, text = host_error(lambda: python(plain(C), plain(w)))
    with pytest.raises(cls) as info:
        compile_part(how, DIVISIONS[expr][0], form, C, w)
    assert type(info.value) is cls and str(info.value) == text


# --------------------------------------------------- errors of the host, noted


def over_a():
    """A problem with the objective y[0] over data a (and a scalar s): the
    problem, a, s, its element i and y."""
    a, s = tn.Placeholder("a", ndim=1), tn.Placeholder("s")
    i = tn.Element("i", belong_to=a.len_at(0))
    y = tn.BinaryVar("y", shape=(a.len_at(0),))
    p = tn.Problem("p")
    p += y[0]
    return p, a, s, i, y


def pinned_remainder():
    p, a, s, i, y = over_a()
    p += tn.Constraint(y[i] == a[i] % s, "pin", forall=[i])
    return p


def condition_of(part):
    def build():
        p, a, s, i, y = over_a()
        if part == "constraint remainder":
            p += tn.Constraint(y[i] <= 1, "c", forall=[(i, a[i] % s > 0)])
        else:
            p += tn.CustomPenaltyTerm(y[i], "pen", forall=[(i, tn.log(s) < a[i])])
        return p
    return build


def shape_quotient():
    n, s = tn.Placeholder("n"), tn.Placeholder("s")
    y = tn.BinaryVar("y", shape=(n / s,))
    p = tn.Problem("p")
    p += y[0]
    return p


def pinned_nan_subscript():
    s = tn.Placeholder("s")
    y = tn.BinaryVar("y", shape=(3,))
    p = tn.Problem("p")
    p += y[0]
    p += tn.Constraint(y[s] == 1, "pin")
    return p


def nan_int():
    int(float("nan"))


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("build, data, host, notes", [
    (pinned_remainder, {"a": [1, 2], "s": 0}, lambda: 1 % 0,
     ["In pinning constraint `pin` forall={'i': 0}, in `(a[i] MOD s)`"]),
    (pinned_remainder, {"a": np.array([1.5, 2.0]), "s": 0}, lambda: 1.5 % 0,
     ["In pinning constraint `pin` forall={'i': 0}, in `(a[i] MOD s)`"]),
    (condition_of("constraint remainder"), {"a": [1, 2], "s": 0}, lambda: 1 % 0,
     ["In the forall condition at forall={'i': 0}, in `(0 < (a[i] MOD s))`", "In constraint `c`"]),
    (shape_quotient, {"n": 4, "s": 0}, lambda: 4 / 0,
     ["In the shape of decision variable `y` at axis 0, in `(n*(s POW -1))`"]),
    (pinned_nan_subscript, {"s": float("nan")}, None, ["In pinning constraint `pin`, in `s`"]),
], ids=["pinned remainder", "pinned float remainder", "forall condition", "shape", "NaN pinned subscript"])
def test_the_hosts_error_passes_unchanged_with_its_place_as_a_note(build, data, host, notes):
    if host is None:
        try:
            nan_int()
        except ValueError as e:
            cls, text = ValueError, str(e)
    else:
        cls, text = host_error(host)
    with pytest.raises(cls) as info:
        compile_model(build(), data)
    assert type(info.value) is cls and str(info.value) == text
    assert info.value.__cause__ is None and info.value.__notes__ == notes


def test_a_domain_error_in_a_penalty_condition_is_noted():
    with pytest.raises(ValueError) as info:
        compile_model(condition_of("penalty log")(), {"a": [1, 2], "s": 0})
    assert info.value.__cause__ is None
    assert info.value.__notes__ == ["In the forall condition at forall={'i': 0}, in `(ln(s) < a[i])`",
                                    "In penalty `pen`"]


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("part, note", [
    ("objective", "In objective, in `(x[0]*(s POW -1))`"),
    ("constraint", "In constraint `c`, in `((x[0]*(s POW -1)) - 1)`"),
])
def test_a_fragments_host_error_is_noted(part, note):
    x, s = tn.BinaryVar("x", shape=(2,)), tn.Placeholder("s")
    expr = x[0] / s if part == "objective" else tn.Constraint(x[0] / s <= 1, "c")
    with pytest.raises(ZeroDivisionError) as info:
        fragment_compile(expr, {"s": 0}, {}, VariableMap({}, 0, {}, {}))
    assert str(info.value) == "division by zero" and info.value.__notes__ == [note]


# ---------------------------------------------------- infinite coefficients

OVERFLOW = "the arithmetic of finite data overflowed the float range"
INFINITE = "from infinite data"

PRODUCTS = {
    "a a x": lambda a, i, x: a[i] * a[i] * x[i],
    "x a a": lambda a, i, x: x[i] * a[i] * a[i],
    "a x a": lambda a, i, x: a[i] * x[i] * a[i],
    "a (x + 1)": lambda a, i, x: a[i] * (x[i] + 1),
    "a ** 2 x": lambda a, i, x: a[i] ** 2 * x[i],
    "x a ** 2": lambda a, i, x: x[i] * a[i] ** 2,
}

DATA_FORMS = {
    "list": lambda v: [v, 1.0],
    "array": lambda v: np.array([v, 1.0]),
    "jagged lists": lambda v: [[v], [1.0, 2.0]],   # (Python floats: no array is made of them)
    "2-d array": lambda v: np.array([[v], [1.0]]),
}


def infinite_model(expr, form, where):
    nested = form in ("jagged lists", "2-d array")
    a = tn.Placeholder("a", ndim=2 if nested else 1)
    i = tn.Element("i", belong_to=a.len_at(0))
    x = tn.BinaryVar("x", shape=(a.len_at(0),))

    class Row:  # a[i] reads a[i, 0] of the nested forms
        def __getitem__(self, k):
            return a[k, 0] if nested else a[k]

    body = PRODUCTS[expr](Row(), i, x)
    p = tn.Problem("inf")
    p += x[1]
    if where == "objective":
        p += tn.sum(i, body)
    elif where == "constraint":
        p += tn.Constraint(body <= 1, "c", forall=[i])
    else:
        p += tn.CustomPenaltyTerm(body, "pen", forall=[i])
    return p


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("value, why", [(1e200, OVERFLOW), (-1e200, OVERFLOW), (np.inf, INFINITE),
                                        (-np.inf, INFINITE)])
@pytest.mark.parametrize("expr", PRODUCTS)
@pytest.mark.parametrize("form", DATA_FORMS)
@pytest.mark.parametrize("where", ["objective", "constraint", "penalty"])
def test_an_infinite_coefficient_is_refused_whatever_the_order_and_the_data_form(where, form, expr, value, why):
    if value in (1e200, -1e200) and expr == "a (x + 1)":
        value = value * 1e200  # (a product of two finite numbers: the overflow is made by the data's arithmetic)
        why = INFINITE
    with pytest.raises(ValueError) as info:
        compile_model(infinite_model(expr, form, where), {"a": DATA_FORMS[form](value)})
    text = str(info.value)
    assert "the coefficient of x[0] is " in text and why in text, text
    assert "NaN" not in text


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("expr, data, why", [
    (lambda W, x: W * W * x[0], {"W": 1e200}, OVERFLOW),
    (lambda W, x: x[0] * W * W, {"W": np.float64(1e200)}, OVERFLOW),
    (lambda W, x: W * (x[0] + 1), {"W": float("inf")}, INFINITE),
])
@pytest.mark.parametrize("part", ["objective", "constraint"])
def test_an_infinite_coefficient_in_a_fragment_is_refused(expr, data, why, part):
    x, W = tn.BinaryVar("x", shape=(2,)), tn.Placeholder("W")
    body = expr(W, x)
    fragment = body if part == "objective" else tn.Constraint(body <= 1, "c")
    with pytest.raises(ValueError, match=why) as info:
        fragment_compile(fragment, data, {}, VariableMap({}, 0, {}, {}))
    assert "NaN" not in str(info.value)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("form", DATA_FORMS)
@pytest.mark.parametrize("value", [1e200, np.inf])
def test_an_infinite_constant_compiles_from_every_data_form(form, value):
    """A capacity without limit, given or overflowed, stays a constant: the
    power of a float beyond the float range is inf in lists as in arrays."""
    nested = form in ("jagged lists", "2-d array")
    a = tn.Placeholder("a", ndim=2 if nested else 1)
    x = tn.BinaryVar("x", shape=(2,))
    first = a[0, 0] if nested else a[0]
    p = tn.Problem("cap")
    p += x[0]
    p += tn.Constraint(x[0] + x[1] <= first ** 2, "cap")
    got = compile_model(p, {"a": DATA_FORMS[form](value)}).constraint["cap"][()]
    assert got.constant == -math.inf and got.coeff == {(0,): 1, (1,): 1}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("dividend, C, w, native", [
    (None, [49, 98, 3, 7], [49, 49, 0.1, -2], True),
    (None, np.array([49, 98, 103, -7]), np.array([49, 49, 103, 2]), True),
    # an int beyond 2**53 is divided by the host (exactly for Python's ints), on the generic way
    (2**53 + 1, np.array([0, 0]), np.array([3, 7]), False),
], ids=["lists", "int arrays", "beyond 2**53"])
def test_the_engine_divides_in_its_loops(substitution_way, dividend, C, w, native):
    from tessarin_transpiler import _probe

    Cp, wp = tn.Placeholder("C", ndim=1), tn.Placeholder("w", ndim=1)
    i = tn.Element("i", belong_to=Cp.len_at(0))
    x = tn.BinaryVar("x", shape=(Cp.len_at(0),))
    top = Cp[i] if dividend is None else dividend
    p = tn.Problem("div")
    p += tn.sum(i, top / wp[i] * x[i] + (x[i] + Cp[i]) / wp[i])
    _probe.reset_native_way_counts()
    got = compile_model(p, {"C": C, "w": w}).objective
    runs, fallbacks = _probe.native_way_counts()["engine"]
    assert (runs > 0, fallbacks > 0) == ((substitution_way == "native", False) if native else
                                         (False, substitution_way == "native"))
    for k in range(len(w)):
        c = C[k] if dividend is None else dividend
        assert got.coeff[(k,)] == c / w[k] + 1 / w[k]
    assert got.constant == sum(C[k] / w[k] for k in range(len(w)))


@pytest.mark.parametrize("expr, constant", [
    (lambda w, x: w ** -1 + x[0], 0.25),                # a power that is no factor of a product
    (lambda w, x: tn.max(w ** -1, 0.1) + x[0], 0.25),
    (lambda w, x: tn.min(3, w ** -1) + x[0], 0.25),
    (lambda w, x: (w - 2) ** -1 * w + x[0], 2.0),       # a factor: 4 / (4 - 2)
])
@pytest.mark.parametrize("how", ["model", "fragment"])
def test_only_a_products_factor_divides(how, expr, constant):
    got = compile_part(how, lambda C, w, x: expr(w, x), "scalars", 1, 4)
    assert got.constant == constant
