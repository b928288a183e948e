"""eval_poly: the host's arithmetic in the host's order, with the number types
it gives, on the native way and on the reference way alike."""

import fractions
import types
import warnings

import numpy as np
import pytest

from tessarin_transpiler.core.decode.eval_poly import _eval_poly, eval_poly
from tessarin_transpiler.core.substitute import SubstitutedExpression


def poly(coeff, constant=0, order=1):
    return SubstitutedExpression(coeff, constant, order=order)


def reference(deci_var, subs_expr):
    """The algorithm as plain Python."""
    result = subs_expr.constant
    for key, coefficient in subs_expr.coeff.items():
        term_value = 1.0
        for index in key:
            term_value *= deci_var.get(index, 0)
        result += coefficient * term_value
    return result


class ProxyCoeff:
    """A polynomial-like object whose map is no dict (its own items())."""

    def __init__(self, coeff, constant):
        self.coeff = types.MappingProxyType(coeff)
        self.constant = constant


class Sub(SubstitutedExpression):
    """A subclass that replaces `coeff`: read through Python."""

    @property
    def coeff(self):
        return self._c

    @coeff.setter
    def coeff(self, value):
        self._c = value


def native(coeff, constant):
    """Our polynomial with native terms (coeff never read from Python)."""
    p = poly({}, constant, order=0)
    q = poly(coeff, 0)
    p.add(q)  # the terms land in p's storage as copies
    return p


def forms(coeff, constant):
    """The same polynomial stored every way eval_poly reads."""
    yield "dict", poly(dict(coeff), constant)
    product = poly({}, 1, order=0)
    product.mul(poly(dict(coeff), constant))
    yield "native", product
    yield "proxy", ProxyCoeff(dict(coeff), constant)
    yield "duck", types.SimpleNamespace(coeff=dict(coeff), constant=constant)


def same(a, b):
    if type(a) is not type(b):
        return False
    if a != a:  # NaN
        return b != b
    return a == b


@pytest.mark.parametrize("deci_var, coeff, constant, expected", [
    ({}, {}, 3, 3),
    ({5: 4}, {(5,): 2}, 3, 11.0),
    ({2: 3}, {(2, 2): 1.5}, 0, 13.5),
    ({}, {(7,): 2}, 3, 3.0),
    ({}, {(): 2.5}, 0, 2.5),
    ({1: 1, 2: 1, 3: 1}, {(1,): 1e16, (2,): 1.0, (3,): -1e16}, 0, 0.0),
    ({1: 1, 2: 1, 3: 1}, {(1,): 1e16, (3,): -1e16, (2,): 1.0}, 0, 1.0),
    ({9: 5, 1: 2}, {(1,): 1}, 0, 2.0),
])
def test_edge_cases(deci_var, coeff, constant, expected):
    for how, p in forms(coeff, constant):
        got = eval_poly(deci_var, p)
        assert same(got, expected), (how, got)
        assert same(_eval_poly(deci_var, p), expected)


def test_no_terms_gives_the_constant_object():
    constant = 10 ** 30
    for how, p in forms({}, constant):
        if how == "native":
            continue  # the product made a new constant
        assert eval_poly({}, p) is constant and eval_poly({1: 2.0}, p) is constant


NUMBERS = [
    0, 1, -3, 2 ** 53 + 1, 2 ** 62, True, 0.5, -0.0, 1e308, float("inf"), float("nan"),
    np.int64(-7), np.float64(2.25), np.int8(3), np.uint8(200), np.int32(-9),
    np.uint64(2 ** 63 + 11), np.bool_(True), np.float32(1.5), fractions.Fraction(1, 3),
    2 ** 70,
]


def cases(seed, count):
    rnd = np.random.default_rng(seed)
    pick = lambda: NUMBERS[rnd.integers(len(NUMBERS))]
    plain = [n for n in NUMBERS if type(n) in (int, float) and abs(n) < 2 ** 63]
    out = []
    for _ in range(count):
        mixed = rnd.random() < 0.5
        take = pick if mixed else (lambda: plain[rnd.integers(len(plain))])
        coeff = {}
        for _ in range(rnd.integers(1, 6)):
            key = tuple(sorted(int(i) for i in rnd.integers(0, 6, size=rnd.integers(0, 4))))
            coeff[key] = take()
        deci_var = {int(i): take() for i in rnd.integers(0, 7, size=rnd.integers(0, 6))}
        out.append((deci_var, coeff, take()))
    return out


@pytest.mark.parametrize("deci_var, coeff, constant", cases(1, 300))
def test_every_storage_matches_the_plain_algorithm(deci_var, coeff, constant):
    with warnings.catch_warnings(record=True) as expected_warnings:
        warnings.simplefilter("always")
        try:
            expected = reference(deci_var, poly(dict(coeff), constant))
        except Exception as exc:  # noqa: BLE001 - the same error is expected
            expected = exc
    for how, p in forms(coeff, constant):
        if how == "native" and any(type(v) not in (int, float) for v in coeff.values()):
            continue  # the product changes unusual coefficients' types
        with warnings.catch_warnings(record=True) as got_warnings:
            warnings.simplefilter("always")
            if isinstance(expected, Exception):
                with pytest.raises(type(expected)):
                    eval_poly(deci_var, p)
                continue
            got = eval_poly(deci_var, p)
        assert same(got, expected), (how, got, expected)
        assert [str(w.message) for w in got_warnings] == [
            str(w.message) for w in expected_warnings], how


def test_numpy_warnings_come_from_numpy():
    p = poly({(0,): np.float64(1e300)})
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert eval_poly({0: 1e10}, p) == np.inf
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError):
            eval_poly({0: 1e-320}, p := poly({(0,): np.float64(1e-10)}))
    assert eval_poly({0: 1e-320}, p) == np.float64(1e-10) * 1e-320


def test_values_and_polynomial_unchanged():
    coeff = {(0, 1): 2.0, (1,): np.int64(3)}
    p = poly(coeff, 1)
    deci_var = {0: 1.5, 1: 2}
    eval_poly(deci_var, p)
    assert p.coeff is coeff and coeff == {(0, 1): 2.0, (1,): np.int64(3)}
    assert deci_var == {0: 1.5, 1: 2}
    q = native({(0,): 1.0}, 0)
    eval_poly({0: 1.0}, q)
    assert q.coeff == {(0,): 1.0}


@pytest.mark.parametrize("bad", [None, [], type("D", (dict,), {})()])
@pytest.mark.parametrize("fn", [eval_poly, _eval_poly])
def test_deci_var_must_be_exactly_a_dict(fn, bad):
    with pytest.raises(TypeError, match=r"Argument 'deci_var' has incorrect type \(expected dict, got "):
        fn(bad, poly({}, 3, order=0))


def test_failures_of_the_polynomial():
    with pytest.raises(AttributeError):
        eval_poly({}, object())
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        eval_poly({}, types.SimpleNamespace(constant=0, coeff=None))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        eval_poly({}, types.SimpleNamespace(constant=0, coeff=types.SimpleNamespace(items=lambda: [((1,),)])))
    with pytest.raises(TypeError, match="unhashable"):
        eval_poly({}, types.SimpleNamespace(constant=0, coeff={((1,), [2]): 1}))
    with pytest.raises(TypeError):
        eval_poly({0: "a"}, poly({(0,): 1}))
    with pytest.raises(TypeError):
        eval_poly({}, poly({}, 0), 1)
    with pytest.raises(TypeError):
        eval_poly(deci_var={}, subs_expr=poly({}, 0), extra=1)


def test_map_changed_during_the_walk():
    coeff = {}

    class Grow:
        def __mul__(self, other):
            coeff[(len(coeff) + 10,)] = 1
            return 0.0

    coeff[(0,)] = Grow()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        eval_poly({0: 1}, types.SimpleNamespace(constant=0, coeff=coeff))


def test_public_function_looks_up_the_computation_each_call(monkeypatch):
    import importlib

    module = importlib.import_module("tessarin_transpiler.core.decode.eval_poly")
    monkeypatch.setattr(module, "_eval_poly", lambda d, s: ("replaced", d, s))
    p = poly({}, 1, order=0)
    assert module.eval_poly({}, p) == ("replaced", {}, p)


def test_large_polynomial_native_and_reference_agree():
    rnd = np.random.default_rng(5)
    coeff = {}
    for _ in range(5000):
        key = tuple(sorted(int(i) for i in rnd.integers(0, 400, size=2)))
        coeff[key] = float(rnd.normal())
    p = poly(coeff, np.int64(2), order=2)
    deci_var = {i: float(rnd.normal()) for i in range(0, 400, 2)}
    deci_var[3] = np.int8(1)
    got = eval_poly(deci_var, p)
    assert same(got, reference(deci_var, p))
    assert same(eval_poly(deci_var, ProxyCoeff(coeff, np.int64(2))), got)


def test_a_mutable_constant_is_not_changed():
    """`result += ...` on the constant object itself would change a mutable
    constant (a numpy array) in place: the first sum is a new object."""
    constant = np.array(3.0)
    p = poly({(0,): 2.0, (1,): 1.0}, constant)
    got = eval_poly({0: 1.0, 1: 4.0}, p)
    assert got == 9.0 and got is not constant
    assert constant == 3.0 and p.constant is constant


@pytest.mark.parametrize("seed", range(40))
def test_small_polynomial_in_a_large_solution(seed):
    """A solution far larger than the polynomial: indices looked up one by
    one instead of a table over the solution."""
    rnd = np.random.default_rng(seed)
    deci_var_small, coeff, constant = cases(100 + seed, 1)[0]
    deci_var = {i: NUMBERS[rnd.integers(len(NUMBERS))] if seed % 2 else float(rnd.normal())
                for i in range(60)}
    deci_var.update(deci_var_small)
    if seed % 5 == 0:
        deci_var.pop(4, None)
        deci_var[np.int64(4)] = 2.5  # an index key of numpy's int type
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            expected = reference(deci_var, poly(dict(coeff), constant))
        except Exception as exc:  # noqa: BLE001
            expected = exc
        for how, p in forms(coeff, constant):
            if how == "native" and any(type(v) not in (int, float) for v in coeff.values()):
                continue
            if isinstance(expected, Exception):
                with pytest.raises(type(expected)):
                    eval_poly(deci_var, p)
            else:
                got = eval_poly(deci_var, p)
                assert same(got, expected), (how, got, expected)
