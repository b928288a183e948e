"""The native way through substitution against the generic way: the same
models over the same data must give the same terms in the same order with the
same number types, the same constants and orders, the same variable numbering,
the same bound element values left behind, and the same errors."""

import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core.compile import compile as cc
from tessarin_transpiler.core.substitute import SubstitutedExpression

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import models  # noqa: E402
from outcomes import outcome  # noqa: E402


def typed(poly):
    coeff = [(k, v, type(v)) for k, v in poly.coeff.items()]
    return coeff, poly.constant, type(poly.constant), poly.order, type(poly.order)


def everything(ci):
    """Everything a compile gives, as comparable values."""
    instances = lambda group: {
        label: [(key, typed(p)) for key, p in polys.items()] for label, polys in group.items()
    }
    vm = ci.var_map
    return (typed(ci.objective), instances(ci.constraint), instances(ci.penalty),
            vm.var_map, vm.var_num, vm.integer_bound, vm.continuous_bound,
            list(ci.data.indices.items()), ci.deci_var_shape)


def compiled(problem, data, fixed=None):
    return outcome(cc.compile_model, problem, data, fixed, result=everything, cause=True)


def both_ways(problem, data, fixed=None):
    previous = cc._native_substitution(False)
    try:
        generic = compiled(problem, data, fixed)
        cc._native_substitution(True)
        native = compiled(problem, data, fixed)
    finally:
        cc._native_substitution(previous)
    return generic, native


def rng_data(model, size, kind):
    rnd = np.random.default_rng(size)
    make = (lambda shape: rnd.integers(-3, 9, size=shape)) if kind == "int" else \
        (lambda shape: np.round(rnd.normal(size=shape), 2))
    if model == "tsp":
        return {"d": make((size, size))}
    if model == "knapsack":
        return {"v": make(size), "w": make(size), "W": 3 if kind == "int" else 2.5}
    edges = np.array([(a, b) for a in range(size) for b in range(a + 1, size)][: 2 * size])
    return {"E": edges, "V": size, "C": 3}


@pytest.mark.parametrize("kind", ["int", "float"])
@pytest.mark.parametrize("model,size", [("tsp", 5), ("knapsack", 7), ("colouring", 6)])
def test_example_models(model, size, kind):
    problem = {"tsp": models.tsp, "knapsack": models.knapsack, "colouring": models.colouring}[model]()
    _probe.reset_native_way_counts()
    generic, native = both_ways(problem, rng_data(model, size, kind))
    assert generic[0] == "ok"  # compiled
    assert native == generic
    # the native way served every tree of the native compile
    runs, fallbacks = _probe.native_way_counts()["engine"]
    assert runs > 0 and fallbacks == 0


def test_pinned_start_and_fixed_values():
    problem = models.tsp(start_at_city_0=True)
    data = rng_data("tsp", 4, "int")
    generic, native = both_ways(problem, data, {"x": {(1, 1): 1}})
    assert native == generic


def _odd_data():
    # an int32 array, a jagged list, an object array: read the generic way
    return [
        {"d": np.arange(16, dtype=np.int32).reshape(4, 4)},
        {"d": [[1, 2, 3], [4, 5], [6]]},
        {"d": np.array([[1, 2], [3, 4]], dtype=object)},
        {"d": np.array([[1, 2**62], [2**62, 1]])},  # int64 coefficients that overflow when summed
    ]


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("data", _odd_data())
def test_data_the_native_way_leaves_alone(data):
    d = tn.Placeholder("d", ndim=2)
    n = d.len_at(0)
    i, j = tn.Element("i", n), tn.Element("j", n)
    x = tn.BinaryVar("x", shape=(n, n))
    p = tn.Problem("odd")
    p += tn.sum(i, tn.sum(j, d[i, j] * x[i, j] + d[i, j]))
    generic, native = both_ways(p, data)
    assert native == generic


# ------------------------------------------------------- generated trees

L = 4  # the length of every array of the generated data


@st.composite
def trees(draw):
    """A random expression over arrays `a` (1-d), `b` (2-d), a scalar `s` and
    binary variables `x` (2-d) and `y` (1-d), with sums over elements
    filtered by conditions and subscripts with affine and modular index
    arithmetic (which may step outside the arrays)."""
    a, b, s = tn.Placeholder("a", ndim=1), tn.Placeholder("b", ndim=2), tn.Placeholder("s")
    n = a.len_at(0)
    x = tn.BinaryVar("x", shape=(n, n))
    y = tn.BinaryVar("y", shape=(n,))
    names = iter("ijkl")

    def index(bound):
        e = draw(st.sampled_from(bound))
        shift = draw(st.sampled_from([0, 0, 1, 2, -1]))
        form = draw(st.sampled_from(["plain", "mod", "shift"]))
        if form == "plain" or shift == 0:
            return e
        return (e + shift) % n if form == "mod" else e + shift

    def leaf(bound):
        options = ["const", "s"]
        if bound:
            options += ["a", "b", "x", "y", "elem"]
        pick = draw(st.sampled_from(options))
        if pick == "const":
            return draw(st.sampled_from([0, 1, 2, -3, 0.5, 0.0, -1.25]))
        if pick == "s":
            return s
        if pick == "elem":
            return draw(st.sampled_from(bound))
        if pick == "a":
            return a[index(bound)]
        if pick == "y":
            return y[index(bound)]
        first, second = index(bound), index(bound)
        return b[first, second] if pick == "b" else x[first, second]

    def condition(e, bound, depth):
        pick = draw(st.sampled_from(["!=", "<", "==", "<=", ">", "&", "|", "^"] if depth else ["!=", "<="]))
        if pick in "&|^":
            left, right = condition(e, bound, depth - 1), condition(e, bound, depth - 1)
            return {"&": left & right, "|": left | right, "^": left ^ right}[pick]
        other = draw(st.sampled_from(bound))
        if draw(st.booleans()):
            other = other + draw(st.sampled_from([0, 1]))
        return {"!=": e != other, "<": e < other, "==": e == other, "<=": e <= other, ">": e > other}[pick]

    def expr(bound, depth):
        if depth == 0:
            return leaf(bound)
        pick = draw(st.sampled_from(["leaf", "add", "mul", "sub", "sum", "sum", "pow"]))
        if pick == "leaf":
            return leaf(bound)
        if pick == "sum":
            name = next(names, None)
            if name is None:
                return leaf(bound)
            e = tn.Element(name, n)
            inner = bound + [e]
            body = expr(inner, depth - 1)
            if bound and draw(st.booleans()):
                return tn.sum((e, condition(e, bound, 2)), body)
            return tn.sum(e, body)
        left = expr(bound, depth - 1)
        if pick == "pow":
            return left ** draw(st.sampled_from([1, 2, 3]))
        right = expr(bound, depth - 1)
        return {"add": left + right, "mul": left * right, "sub": left - right}[pick]

    return expr([], draw(st.integers(1, 4)))


@st.composite
def instances(draw):
    kind = draw(st.sampled_from(["int", "float"]))
    values = st.integers(-4, 4) if kind == "int" else st.sampled_from([0.0, -0.0, 1.5, -2.0, 0.1, 3.0])
    a = np.array(draw(st.lists(values, min_size=L, max_size=L)), dtype=np.int64 if kind == "int" else np.float64)
    b = np.array(draw(st.lists(values, min_size=L * L, max_size=L * L)), dtype=a.dtype).reshape(L, L)
    s = draw(st.sampled_from([2, 0, -1, 1.5, np.int64(3), np.float64(0.5)]))
    return {"a": a, "b": b, "s": s}


FIXED = st.sampled_from([
    None,
    {"x": {(0, 1): 1, (2, 2): 1.0}},
    {"y": {(1,): 0, (3,): np.int64(1)}, "x": {(1, 0): 0}},
])


def fixed_in(problem, fixed):
    """The fixed values of the variables the problem has (a fixed value of a
    variable it lacks is refused)."""
    if fixed is None:
        return None
    from tessarin_transpiler.core.compile.lower_to_subs import convert_problem_to_substutitable
    names = cc._decision_variables(convert_problem_to_substutitable(problem))
    return {name: values for name, values in fixed.items() if name in names}


def generated_problem(tree, as_constraint):
    """The generated tree as the objective, or inside a constraint over a forall."""
    p = tn.Problem("generated")
    if as_constraint:
        i = tn.Element("m", tn.Placeholder("a", ndim=1).len_at(0))
        p += tn.Constraint(tree + i <= 3, "c", forall=[i])
    else:
        p += tree
    return p


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=trees(), data=instances(), as_constraint=st.booleans(), fixed=FIXED)
def test_generated_trees(tree, data, as_constraint, fixed):
    p = generated_problem(tree, as_constraint)
    generic, native = both_ways(p, data, fixed_in(p, fixed))
    assert native == generic


@pytest.mark.parametrize("b", [
    np.array([[0.1, 0.2, 0.3], [1e16, 1.0, -1e16], [0.5, -0.0, 2.5]]),  # floats summed under one key
    np.array([[2**52, 2**52, 1], [1, 2, 3], [-(2**52), 5, 2**52]]),    # ints beyond exact doubles
    np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
])
def test_sums_of_sums_adding_under_one_key(b):
    # every x[i] gets a value from each j: the inner sums group the additions
    B = tn.Placeholder("b", ndim=2)
    n = B.len_at(0)
    i, j, k = tn.Element("i", n), tn.Element("j", n), tn.Element("k", n)
    x = tn.BinaryVar("x", shape=(n,))
    p = tn.Problem("grouped")
    p += tn.sum(k, tn.sum(i, tn.sum(j, B[i, j] * x[i] + B[j, i] * 0.5)))
    generic, native = both_ways(p, {"b": b})
    assert native == generic


def _leaf_products():
    """Products of leaves (numbers, elements, array elements, variables) in
    every order, summed over two elements."""
    b = tn.Placeholder("b", ndim=2)
    n = b.len_at(0)
    i, j = tn.Element("i", n), tn.Element("j", n)
    x = tn.BinaryVar("x", shape=(n, n))
    y = tn.BinaryVar("y", shape=(n,))
    return {
        "coefficient first": b[i, j] * x[i, j] * y[(j + 1) % n],
        "variables first": x[i, j] * y[i] * b[j, i],
        "coefficient between": y[j] * b[i, j] * x[j, (i + 2) % n] * 0.5,
        "element factors": i * x[i, j] * j * b[i, i],
        "one variable twice": b[i, j] * y[i] * y[i],
        "constants only": b[i, j] * 2 * j,
        "four variables": x[i, j] * y[i] * y[j] * x[j, i] * b[i, j],
    }


_LEAF_DATA = [
    np.array([[1, -2, 0], [3, 0, 4], [-5, 6, 7]]),
    np.array([[0.5, -0.0, 2.0], [np.inf, 1.0, -np.inf], [np.nan, 0.0, -1.5]]),  # a second term from inf * 0
    np.array([[2**62, 1, -(2**62)], [1, 2, 3], [0, 0, 1]]),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("b", _LEAF_DATA, ids=["ints", "floats with inf and nan", "large ints"])
@pytest.mark.parametrize("form", list(_leaf_products()))
@pytest.mark.parametrize("fixed", [None, {"y": {(1,): 1, (2,): 0}, "x": {(0, 2): 1}}], ids=["free", "fixed"])
def test_products_of_leaves_in_sums(form, b, fixed):
    body = _leaf_products()[form]
    i, j = tn.Element("i", tn.Placeholder("b", ndim=2).len_at(0)), tn.Element("j", tn.Placeholder("b", ndim=2).len_at(0))
    p = tn.Problem("leaves")
    p += tn.sum(i, tn.sum(j, body))
    p += tn.Constraint(tn.sum(j, body) <= 3, "c", forall=[i])
    generic, native = both_ways(p, {"b": b}, fixed_in(p, fixed))
    assert repr(native) == repr(generic)  # (nan is not equal to itself)


# ------------------------------------------- large sums of sums, repeated keys

def _repeating_sum(n, scale):
    """A sum over three elements whose terms fall on far fewer keys than it
    has terms (each key comes back from distant iterations), with a second
    product whose coefficient is a Python number `scale`, and floats under
    keys of their own."""
    c = tn.Placeholder("c", ndim=2)
    i, j, k = tn.Element("i", n), tn.Element("j", n), tn.Element("k", n)
    x = tn.BinaryVar("x", shape=(_LARGE,))
    y = tn.BinaryVar("y", shape=(_LARGE,))
    z = tn.BinaryVar("z", shape=(_LARGE, _LARGE))
    body = c[i, j] * x[(i + k) % n] * y[j] + scale * x[k] * y[(j + 1) % n] + 0.25 * z[i, j] * y[k]
    return tn.sum(i, tn.sum((j, j != i), tn.sum(k, body)))


_LARGE = 24  # 24 * 23 * 24 iterations of two products: many buckets of the merge


@pytest.mark.parametrize("c,scale", [
    (np.arange(_LARGE * _LARGE).reshape(_LARGE, _LARGE) % 7 - 3, 2),             # numpy and Python ints under one key
    (np.arange(_LARGE * _LARGE).reshape(_LARGE, _LARGE) % 5, np.int64(-1)),       # numpy ints only
    (np.linspace(-1, 1, _LARGE * _LARGE).reshape(_LARGE, _LARGE), 2),            # floats repeated under one key
    (np.arange(_LARGE * _LARGE).reshape(_LARGE, _LARGE) % 3, 0.5),               # floats repeated in the second product
    (np.full((_LARGE, _LARGE), 2**50), 1),                                        # ints too large to add in any order
], ids=["mixed ints", "numpy ints", "floats", "ints and floats", "large ints"])
def test_large_sums_with_repeated_keys(c, scale):
    p = tn.Problem("repeating")
    p += _repeating_sum(_LARGE, scale)
    p += tn.Constraint(_repeating_sum(6, scale) <= 3, "small")
    generic, native = both_ways(p, {"c": c})
    assert generic[0] == "ok"
    assert native == generic


def test_large_sum_of_distinct_keys_then_changed():
    # a store filled without its index must still find its keys afterwards
    n = 30
    c = tn.Placeholder("c", ndim=2)
    i, j, t = tn.Element("i", n), tn.Element("j", n), tn.Element("t", n)
    x = tn.BinaryVar("x", shape=(n, n))
    p = tn.Problem("distinct")
    p += tn.sum(i, tn.sum((j, j != i), tn.sum(t, c[i, j] * x[i, t] * x[j, (t + 1) % n])))
    data = {"c": np.arange(n * n).reshape(n, n) + 1}

    def changed(ci):
        obj = ci.objective
        number = ci.var_map.var_map["x"]
        keys = [tuple(sorted((number[(a, t)], number[(b, (t + 1) % n)])))
                for a, b, t in [(0, 1, 0), (3, 2, 7), (29, 28, 29), (5, 9, 13)]] + [(10**6,)]
        obj.add(SubstitutedExpression({k: 1 for k in keys}, 0, 2))  # (before the terms are read)
        obj.mul(SubstitutedExpression({}, 3, 0))
        return typed(obj)

    previous = cc._native_substitution(False)
    try:
        generic = outcome(cc.compile_model, p, data, None, result=changed, cause=True)
        cc._native_substitution(True)
        native = outcome(cc.compile_model, p, data, None, result=changed, cause=True)
    finally:
        cc._native_substitution(previous)
    assert generic[0] == "ok"
    assert native == generic


# ------------------------------------------------- sums built by threads

def with_threads(threads, problem, data, fixed=None):
    """The generic way's outcome, and the native way's with `threads` threads
    on every sum of sums."""
    previous = cc._native_threads(threads)
    try:
        return both_ways(problem, data, fixed)
    finally:
        cc._native_threads(previous)


@pytest.mark.parametrize("threads", [2, 3, 4])
@pytest.mark.parametrize("kind", ["int", "float"])
@pytest.mark.parametrize("model,size", [("tsp", 6), ("knapsack", 9), ("colouring", 7)])
def test_example_models_with_threads(model, size, kind, threads):
    problem = {"tsp": models.tsp, "knapsack": models.knapsack, "colouring": models.colouring}[model]()
    _probe.reset_native_way_counts()
    generic, native = with_threads(threads, problem, rng_data(model, size, kind))
    assert generic[0] == "ok"
    assert native == generic
    runs, fallbacks = _probe.native_way_counts()["engine"]
    assert runs > 0 and fallbacks == 0


@pytest.mark.parametrize("threads", [2, 4])
@pytest.mark.parametrize("c,scale", [
    (np.arange(_LARGE * _LARGE).reshape(_LARGE, _LARGE) % 7 - 3, 2),
    (np.arange(_LARGE * _LARGE).reshape(_LARGE, _LARGE) % 7 + 1, 3),  # no zeros: as many terms each step
    (np.linspace(-1, 1, _LARGE * _LARGE).reshape(_LARGE, _LARGE), 2),
    (np.full((_LARGE, _LARGE), 2**50), 1),
], ids=["mixed ints", "nonzero ints", "floats", "large ints"])
def test_large_sums_with_threads(c, scale, threads):
    p = tn.Problem("repeating")
    p += _repeating_sum(_LARGE, scale)
    generic, native = with_threads(threads, p, {"c": c})
    assert generic[0] == "ok"
    assert native == generic


def _left_to_the_caller():
    """Sums of sums whose later steps meet what only the caller's thread may
    do: variables first met there, loops first entered there, numpy
    arithmetic that warns there (after other terms of the same step), an
    index outside the array there; and sums whose steps the threads take
    whole, with an element read after its loop."""
    b = tn.Placeholder("b", ndim=2)
    n = b.len_at(0)
    i, j, k = tn.Element("i", n), tn.Element("j", n), tn.Element("k", n)
    x = tn.BinaryVar("x", shape=(n, n))
    y = tn.BinaryVar("y", shape=(n,))
    return {
        "new variables each step": tn.sum(i, tn.sum(j, b[i, j] * y[i] * x[j, i])),
        "new variables within a step": tn.sum(i, tn.sum(j, b[i, j] * x[j, (i * j) % n])),
        "inner loop empty at first": tn.sum(i, tn.sum((j, j < i), tn.sum(k, b[j, k] * x[i, k] * y[j]))),
        "outer condition false at first": tn.sum((i, i > 2), tn.sum(j, b[i, j] * x[i, j])),
        "a product the host makes": tn.sum(i, tn.sum(j, b[i, j] * 1e300 * y[j] * x[j, (j + 1) % n])),
        "an index outside the array": tn.sum(i, tn.sum(j, b[i, j + i] * y[j])),
        "not a product of leaves": tn.sum(i, tn.sum(j, b[i, j] * (x[j, j] + y[j]))),
        "element read after its loop": tn.sum(i, tn.sum(j, tn.sum(k, b[j, k] * y[k])) * x[i, j]),
    }


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("threads", [2, 3])
@pytest.mark.parametrize("form", list(_left_to_the_caller()))
@pytest.mark.parametrize("b", [
    np.arange(36).reshape(6, 6) - 7,
    np.linspace(-1e10, 1e10, 36).reshape(6, 6),
    np.tile(10.0 ** (3 * np.arange(6)), (6, 1)),  # overflows from the middle of each step on
], ids=["ints", "floats", "growing floats"])
@pytest.mark.parametrize("fixed", [None, {"x": {(4, 1): 1, (3, 3): 0}, "y": {(5,): 1}}], ids=["free", "fixed"])
def test_steps_left_to_the_caller(form, b, fixed, threads):
    p = tn.Problem("left")
    p += _left_to_the_caller()[form]
    generic, native = with_threads(threads, p, {"b": b}, fixed_in(p, fixed))
    assert repr(native) == repr(generic)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=trees(), data=instances(), as_constraint=st.booleans(), fixed=FIXED, threads=st.sampled_from([2, 3]))
def test_generated_trees_with_threads(tree, data, as_constraint, fixed, threads):
    p = generated_problem(tree, as_constraint)
    generic, native = with_threads(threads, p, data, fixed_in(p, fixed))
    assert native == generic


def test_thread_setting():
    previous = cc._native_threads(3)
    try:
        assert cc._native_threads(0) == 3
        with pytest.raises(ValueError):
            cc._native_threads(-1)
    finally:
        cc._native_threads(previous)


def _rows(first, rest):
    b = np.tile(np.array(rest), (6, 1))
    b[0] = first
    return b


@pytest.mark.parametrize("threads", [2, 3, 4])
@pytest.mark.parametrize("b", [
    _rows([1, 0, 0, 0, 0, 0], [1, 2, 3, 4, 5, 6]),     # later steps make more terms than the first
    _rows([1, 2, 3, 4, 5, 6], [0, 2, 0, 4, 0, 6]),     # and fewer
    np.arange(36).reshape(6, 6) % 4 - 1,               # a few zeros anywhere
    np.arange(36).reshape(6, 6) % 5 + 1,               # as many as the first, every step
    _rows([1.5, 0.0, 0.0, 0.0, 0.0, 0.0], [0.5, 2.0, -1.0, 4.0, 0.25, 6.0]),
], ids=["more", "fewer", "some zeros", "as many", "floats"])
def test_shares_making_other_counts_than_the_first_step(b, threads):
    # (a zero coefficient makes no term, but registers its variables)
    B = tn.Placeholder("b", ndim=2)
    n = B.len_at(0)
    i, j, k = tn.Element("i", n), tn.Element("j", n), tn.Element("k", n)
    x = tn.BinaryVar("x", shape=(n, n))
    y = tn.BinaryVar("y", shape=(n,))
    p = tn.Problem("counts")
    p += tn.sum(i, tn.sum(j, B[i, j] * y[j] * x[j, (j + 1) % n]))
    p += tn.Constraint(tn.sum(i, tn.sum(j, tn.sum(k, B[i, j] * y[k] * x[j, k]))) <= 2, "c")
    generic, native = with_threads(threads, p, {"b": b})
    assert generic[0] == "ok"
    assert native == generic



def _large_shares(first, later, index):
    """Rows of a sum of sums over 150,000 columns: the first row's values
    (the room each share keeps is what it makes) and every later row's
    (more terms than the room, spilled into buffers of several blocks; or
    fewer, leaving much of a large room unused). The variable of row i and
    column j: x[j], x[0], or ("wrap") x[(i + 1) * j % 150,001], whose first
    row registers every variable the steps meet but x[150,000], which each
    later row meets at a place of its own (its thread leaves the rest of that
    step to the caller, dropping what it made of it)."""
    cols = 150_000
    b = np.tile(np.asarray(later, dtype=np.int64), (8, cols // len(later)))
    b[0] = np.tile(np.asarray(first, dtype=np.int64), cols // len(first))
    B = tn.Placeholder("b", ndim=2)
    i, j = tn.Element("i", B.len_at(0)), tn.Element("j", B.len_at(1))
    x = tn.BinaryVar("x", shape=(cols + 1,))
    var = {"j": x[j], "0": x[0], "wrap": x[((i + 1) * j) % (cols + 1)]}[index]
    p = tn.Problem("shares")
    p += tn.sum(i, tn.sum(j, B[i, j] * var))
    return p, {"b": b}


@pytest.mark.parametrize("first,later,index", [
    ([1] + [0] * 99, [1, 2, 3], "wrap"),
    ([1] + [0] * 99, [1, 2, 3], "0"),
    ([1] + [0] * 99, [1, 2, 3], "j"),
    ([1, 2, 3], [0, 0, 0, 5], "j"),
], ids=["spilled, steps left", "spilled, one key", "spilled", "rooms partly used"])
def test_large_shares_give_what_one_thread_gives(first, later, index):
    p, data = _large_shares(first, later, index)
    previous = cc._native_threads(1)
    try:
        one = outcome(cc.compile_model, p, data, None, result=everything, cause=True)
        cc._native_threads(3)
        _probe.reset_native_way_counts()
        three = outcome(cc.compile_model, p, data, None, result=everything, cause=True)
        assert _probe.native_way_counts()["engine"] == (1, 0)
    finally:
        cc._native_threads(previous)
    assert one[0] == "ok"
    assert three == one
