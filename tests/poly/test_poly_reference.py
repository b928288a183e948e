"""The native arithmetic of SubstitutedExpression against a plain-Python
implementation of the same algorithms (bench/reference_poly.py): keys in
order, values, exact value types and the warnings the host arithmetic gives;
where numpy's int64 arithmetic would wrap around, an OverflowError instead."""

import warnings

import numpy as np
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from tessarin_transpiler.core.substitute import SubstitutedExpression as S

from reference_poly import RefPoly as Ref


def numbers(small=False):
    bound = 30 if small else 1000
    ints = st.integers(-bound, bound)
    floats = st.floats(-bound, bound, allow_nan=False, allow_infinity=False)
    return st.one_of(
        ints,
        floats,
        ints.map(np.int64),
        floats.map(np.float64),
        st.sampled_from([0, 0.0, -0.0, np.int64(0), np.float64(0.0)]),
    )


def keys(host_keys):
    elem = st.integers(0, 4)
    if host_keys:  # some keys that are not tuples of plain ints
        elem = st.one_of(elem, elem.map(np.int64))
    return st.lists(elem, min_size=1, max_size=3).map(tuple)


@st.composite
def polys(draw, max_terms=5, small=False, host_keys=False):
    coeff = draw(st.dictionaries(keys(host_keys), numbers(small), max_size=max_terms))
    return coeff, draw(numbers(small)), draw(st.integers(0, 3))


def same(p, r):
    got = [(k, type(v), repr(v)) for k, v in p.coeff.items()]
    want = [(k, type(v), repr(v)) for k, v in r.coeff.items()]
    assert got == want
    assert (type(p.constant), repr(p.constant)) == (type(r.constant), repr(r.constant))
    assert (type(p.order), p.order) == (type(r.order), r.order)


def run(ops, make):
    """Apply ops to fresh objects built by `make`; collect the warnings and
    the error of the host arithmetic, if any (the receiver as it is then)."""
    error = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = make(*ops[0])
        try:
            for op, arg, read in ops[1:]:
                if op == "power":
                    first.power(arg)
                else:
                    getattr(first, op)(make(*arg) if arg is not None else first)
                if read:
                    first.coeff  # hands the terms to a Python dict from here on
        except (OverflowError, ZeroDivisionError, FloatingPointError) as e:
            error = (type(e), str(e))
        first.coeff
    return first, [(w.category, str(w.message)) for w in caught] + [error]


def build_s(coeff, constant, order):
    return S(dict(coeff), constant, order)


def build_ref(coeff, constant, order):
    return Ref(dict(coeff), constant, order)


# Upper bound on the work of one program (term pairs visited): products and
# powers multiply term counts, so without a bound a few chained powers make
# the plain-Python side run for minutes.
WORK_BOUND = 20_000


@st.composite
def programs(draw, host_keys=False):
    ops = [draw(polys(host_keys=host_keys))]
    terms = max(len(ops[0][0]), 1)
    for _ in range(draw(st.integers(1, 3))):
        op = draw(st.sampled_from(["add", "mul", "mul", "power"]))
        if op == "power":
            arg = draw(st.sampled_from([2, 3, 4, 2.0, np.int64(2)]))
            grown = terms ** int(arg)
            if grown * terms > WORK_BOUND:
                continue
            terms = grown
            ops.append((op, arg, draw(st.booleans())))
        else:
            self_arg = draw(st.integers(0, 5)) == 0
            arg = None if self_arg else draw(polys(host_keys=host_keys))
            other = terms if self_arg else max(len(arg[0]), 1)
            grown = terms + other if op == "add" else terms * other + terms + other
            if op == "mul" and terms * other > WORK_BOUND:
                continue
            terms = grown
            ops.append((op, arg, draw(st.booleans())))
    return ops


class Wrapped(OverflowError):
    """Where numpy's int64 arithmetic would wrap around."""


class Int64:
    """numpy.int64 as the arithmetic treats it: exact, and refused (Wrapped)
    where a result leaves the int64 range; with a float, numpy's float64."""

    __slots__ = ("v",)
    __array_ufunc__ = None  # numpy's operators hand over to ours

    def __init__(self, v):
        self.v = int(v)

    def _op(self, other, f):
        if isinstance(other, Int64):
            other = other.v
        elif isinstance(other, (float, np.floating)):
            return f(np.float64(self.v), other)
        elif not isinstance(other, int):
            return NotImplemented
        elif not -(2**63) <= other < 2**63:
            raise OverflowError("Python int out of the int64 range")
        r = f(self.v, other)
        if not -(2**63) <= r < 2**63:
            raise Wrapped
        return Int64(r)

    def __add__(self, o):
        return self._op(o, lambda a, b: a + b)

    def __radd__(self, o):
        return self._op(o, lambda a, b: b + a)

    def __mul__(self, o):
        return self._op(o, lambda a, b: a * b)

    def __rmul__(self, o):
        return self._op(o, lambda a, b: b * a)

    def __pow__(self, e):
        return self._op(self, lambda a, b: a * b) if type(e) is int and e == 2 else np.float64(self.v) ** e

    def __ne__(self, o):
        return self.v != o

    def __hash__(self):
        return hash(self.v)


def wraps(ops):
    """Whether numpy's int64 arithmetic wraps around somewhere in the program
    (run on the reference with checked int64s)."""

    def checked(v):
        return Int64(v) if type(v) is np.int64 else v

    def build(coeff, constant, order):
        return Ref({k: checked(v) for k, v in coeff.items()}, checked(constant), order)

    error = run(ops, build)[1][-1]
    return error is not None and error[0] is Wrapped


def compare(ops):
    p, pw = run(ops, build_s)
    if wraps(ops):
        # refused where it would wrap (the receiver then holds partial results)
        assert pw[-1][0] is OverflowError and pw[-1][1].startswith("integer overflow: "), pw
        return
    r, rw = run(ops, build_ref)
    same(p, r)
    assert pw == rw


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs())
def test_sequences_match_reference(ops):
    compare(ops)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(programs(host_keys=True))
def test_sequences_with_host_keys_match_reference(ops):
    compare(ops)


@settings(max_examples=200, deadline=None)
@given(polys(max_terms=6, small=True), st.sampled_from([2, 3, 4]))
# the platform pow rounds this square differently from x * x
@example(({(0,): 5.544596057851549e-116}, 0, 0), 2)
@example(({(0,): np.float64(5.544596057851549e-116)}, 0, 0), 2)
def test_power_matches_reference(p, n):
    compare([p, ("power", n, False)])


@settings(max_examples=200, deadline=None)
@given(polys(max_terms=6), polys(max_terms=6))
def test_mul_matches_reference(a, b):
    compare([a, ("mul", b, False)])


@settings(max_examples=100, deadline=None)
@given(
    st.lists(
        st.one_of(
            st.integers(-(2**63), 2**63 - 1),
            st.integers(-(2**63), 2**63 - 1).map(np.int64),
            st.floats(allow_nan=False).map(np.float64),
            st.floats(),
        ),
        min_size=2,
        max_size=4,
    )
)
def test_extreme_values_match_reference(values):
    """Overflow into big ints, numpy int64 overflow refused, infinities."""
    coeff = {(i,): v for i, v in enumerate(values[1:])}
    compare([(coeff, values[0], 1), ("mul", (coeff, values[-1], 1), False), ("add", (coeff, values[0], 0), False)])
