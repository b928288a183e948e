"""SubstitutedExpression: record behaviour, arithmetic, number types, aliasing,
serialised form and errors."""

import copy
import dataclasses
import pickle
import re
import warnings

import numpy as np
import pytest

from tessarin_transpiler.core.substitute import SubstitutedExpression as S
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression


def x(i, coeff=1):
    return S(coeff={(i,): coeff}, constant=0, order=1)


def items(p):
    """Keys in order with (type, value) of each coefficient."""
    return [(k, type(v), v) for k, v in p.coeff.items()]


# ---------------------------------------------------------------- record


def test_reexported_class_is_the_module_class():
    assert S is SubstitutedExpression
    assert S.__module__ == "tessarin_transpiler.core.substitute.poly_form"
    assert S.__qualname__ == "SubstitutedExpression"


def test_constructor_by_position_and_keyword_stores_values_unchanged():
    d = {(0,): 1}
    p = S(d, 2, 1)
    q = S(coeff=d, constant=2, order=1)
    assert p.coeff is d and q.coeff is d
    assert (p.constant, p.order) == (2, 1)
    odd = S("not a map", None, [1])  # no conversion or validation
    assert (odd.coeff, odd.constant, odd.order) == ("not a map", None, [1])


def test_repr_lists_the_three_fields():
    p = S({(0,): 1.5}, 2, 1)
    assert repr(p) == "SubstitutedExpression(coeff={(0,): 1.5}, constant=2, order=1)"

    class Sub(S):
        pass

    assert repr(Sub({}, 0, 0)) == "test_repr_lists_the_three_fields.<locals>.Sub(coeff={}, constant=0, order=0)"


def test_equality_compares_maps_and_needs_the_same_class():
    class Sub(S):
        pass

    a = S({(0,): 1, (1,): 2}, 3, 1)
    b = S({(1,): 2, (0,): 1}, 3, 1)
    assert a == b and not (a != b)
    assert a != S({(0,): 1, (1,): 2}, 3, 2)
    assert a != Sub({(0,): 1, (1,): 2}, 3, 1)
    assert Sub({}, 0, 0) == Sub({}, 0, 0)
    assert a != {"coeff": a.coeff}
    assert (a == 1) is False


def test_equality_of_native_results():
    a = x(0)
    a.mul(x(1))
    b = x(1)
    b.mul(x(0))
    assert a == b  # both held natively: compared as maps


def test_no_hash_and_no_ordering():
    p = S({}, 0, 0)
    assert S.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'SubstitutedExpression'"):
        hash(p)
    with pytest.raises(TypeError):
        {p}
    with pytest.raises(TypeError):
        p < p


def test_fields_are_writable_and_deletable():
    p = x(0)
    p.mul(x(1))  # native storage
    p.coeff = {(5,): 1}
    p.constant = 7
    p.order = 9
    assert (p.coeff, p.constant, p.order) == ({(5,): 1}, 7, 9)
    del p.constant
    with pytest.raises(AttributeError, match="constant"):
        p.constant
    p.extra = 1  # instances have a __dict__, like any record
    assert p.extra == 1


def test_unset_fields_raise_attribute_error():
    p = S.__new__(S)
    for name in ("coeff", "constant", "order"):
        with pytest.raises(AttributeError, match=name):
            getattr(p, name)
    with pytest.raises(AttributeError):
        p.add(x(0))


def test_dataclass_helpers_and_copies():
    p = S({(0,): 1}, 2, 1)
    assert [f.name for f in dataclasses.fields(S)] == ["coeff", "constant", "order"]
    assert dataclasses.is_dataclass(p)
    assert dataclasses.asdict(p) == {"coeff": {(0,): 1}, "constant": 2, "order": 1}
    assert dataclasses.replace(p, order=5) == S({(0,): 1}, 2, 5)
    shallow = copy.copy(p)
    assert shallow == p and shallow.coeff is p.coeff
    deep = copy.deepcopy(p)
    assert deep == p and deep.coeff is not p.coeff
    q = x(0)
    q.power(2)
    assert pickle.loads(pickle.dumps(q)) == q


def test_match_args():
    match S({}, 3, 0):
        case S(coeff, constant, order):
            assert (coeff, constant, order) == ({}, 3, 0)


# ------------------------------------------------------------ is_constant


@pytest.mark.parametrize(
    "p, expected",
    [
        (S({}, 5, 0), True),
        (S({(0,): 0}, 0, 0), False),
        (S({}, 0, 1), False),
        (S(None, 0, 1), False),  # order first: coeff is not looked at
    ],
)
def test_is_constant(p, expected):
    assert p.is_constant() is expected


def test_product_with_zero_leaves_order():
    p = x(0)
    p.mul(S({}, 0, 0))
    assert (p.coeff, p.constant, p.order) == ({}, 0, 1)
    assert p.is_constant() is False


# ------------------------------------------------------------------ add


def test_add_appends_new_keys_in_argument_order_and_changes_the_callers_dict():
    d = {(0,): 1, (1,): 2}
    p = S(d, 1, 1)
    p.add(S({(2,): 5, (0,): 3, (3,): 1.5}, 2.5, 2))
    assert p.coeff is d
    assert items(p) == [((0,), int, 4), ((1,), int, 2), ((2,), int, 5), ((3,), float, 1.5)]
    assert (p.constant, p.order) == (3.5, 2)


def test_add_keeps_the_receivers_order_on_a_tie():
    p = S({}, 0, 1)
    p.add(S({}, 0, 1.0))
    assert type(p.order) is int


def test_add_self_doubles():
    p = S({(0,): 1, (1,): 2.5}, 3, 1)
    p.add(p)
    assert items(p) == [((0,), int, 2), ((1,), float, 5.0)]
    assert (p.constant, p.order) == (6, 1)
    n = x(0)
    n.mul(x(1))  # native storage
    n.add(n)
    assert n.coeff == {(0, 1): 2} and n.order == 2


def test_add_into_native_storage_then_read():
    p = x(0)
    p.mul(S({}, 2, 0))
    p.add(S({(1,): 1, (0,): 1}, 1, 1))
    assert items(p) == [((0,), float, 3.0), ((1,), int, 1)]  # 1 * 2 + 0.0, then + 1


def test_add_reads_argument_only():
    d = {(0,): 1}
    q = S(d, 1, 1)
    p = S({(0,): 1}, 0, 0)
    p.add(q)
    assert q.coeff is d and d == {(0,): 1}


def receiver(storage):
    """x0 + 2 x1 + 0.5, its terms native (a product's) or in a dict."""
    p = S({(0,): 1.0, (1,): 2.0}, 0.5, 1)
    if storage == "native":
        p.mul(S({}, 1.0, 0))
    return p


# Writes to the receiver's fields made while an operation runs (each as many
# times as the operation's arithmetic runs Python code), and what the
# receiver then holds.
RECEIVER_WRITES = {
    "constant set": (lambda p: setattr(p, "constant", 5), lambda p: p.constant == 5 and p.order == 1),
    "constant deleted": (lambda p: hasattr(p, "constant") and delattr(p, "constant"), lambda p: not hasattr(p, "constant") and p.order == 1),
    "order deleted": (lambda p: hasattr(p, "order") and delattr(p, "order"), lambda p: p.constant == 0.5 and not hasattr(p, "order")),
}


@pytest.mark.parametrize("write", list(RECEIVER_WRITES))
@pytest.mark.parametrize("storage", ["native", "dict"])
@pytest.mark.parametrize("op", ["add", "mul", "power"])
def test_a_receiver_changed_while_the_operation_runs_is_refused(op, storage, write):
    # a coefficient's arithmetic writes to the receiver (as another thread
    # may while the operation lets it run): the operation installs nothing
    # and names the receiver and itself, whether the write set a field or
    # deleted it
    p = receiver(storage)
    change, after = RECEIVER_WRITES[write]

    class Writes:
        def __init__(self, v):
            self.v = v

        def __radd__(self, other):
            change(p)
            return other + self.v

        def __mul__(self, other):
            change(p)
            return other * self.v

        __rmul__ = __mul__

        def __pow__(self, e):
            change(p)
            return self.v ** e

        def __ne__(self, other):
            return self.v != other

    before = dict(p.coeff)
    with pytest.raises(RuntimeError, match=re.escape(f"SubstitutedExpression changed during {op}(): another thread")):
        if op == "power":
            p.coeff = {**before, (2,): Writes(3.0)}
            before = dict(p.coeff)
            p.power(2)
        else:
            getattr(p, op)(S({(0,): Writes(3.0), (4,): 1.0}, 1.0, 1))
    assert p.coeff == before and after(p)


def test_the_first_error_of_an_add_is_kept_when_its_install_fails_too():
    # the sum of the second term fails; installing the first one then fails
    # too (its key's hash raises from then on): the caller gets the sum's
    # error, the first
    state = {"hash fails": False}

    class Key:
        def __hash__(self):
            if state["hash fails"]:
                raise LookupError("hash after the failed sum")
            return 7

    class Fails:
        def __add__(self, other):
            state["hash fails"] = True
            raise ValueError("the sum of the second term")

    k1, k2 = Key(), Key()
    p = S({k1: 1.0, k2: Fails()}, 0.0, 1)
    with pytest.raises(ValueError, match="the sum of the second term"):
        p.add(S({k1: 2.0, k2: 3.0}, 0.0, 1))
    state["hash fails"] = False
    assert p.coeff[k1] == 1.0 and p.constant == 0.0


@pytest.mark.parametrize("op", ["add", "mul"])
def test_a_read_of_coeff_while_the_operation_runs_sees_the_terms_before_it(op):
    # (the native terms become a dict then: an add writes its sum into that
    # very dict, a mul gives the receiver a new one)
    p = receiver("native")
    seen = []

    class Reads:
        def __radd__(self, other):
            seen.append((p.coeff, dict(p.coeff)))
            return other + 3.0

        def __mul__(self, other):
            seen.append((p.coeff, dict(p.coeff)))
            return other * 3.0

        __rmul__ = __mul__

        def __ne__(self, other):
            return True

    getattr(p, op)(S({(0,): Reads(), (4,): 1.0}, 1.0, 1))
    read, contents = seen[0]
    assert contents == {(0,): 1.0, (1,): 2.0}
    if op == "add":
        assert p.coeff is read and read == {(0,): 4.0, (1,): 2.0, (4,): 1.0} and p.constant == 1.5
    else:
        assert p.coeff is not read and read == contents


# ------------------------------------------------------------------ mul


def test_mul_example_and_float_default():
    p = S({(0,): 1}, 2, 1)
    p.mul(S({(1,): 1}, 3, 1))
    assert items(p) == [((1,), int, 2), ((0,), float, 3.0), ((0, 1), int, 1)]
    assert (p.constant, p.order) == (6, 2)


@pytest.mark.parametrize("a, b, key", [(1, 0, (0, 1)), (0, 0, (0, 0)), (3, 1, (1, 3))])
def test_mul_sorts_keys(a, b, key):
    p = x(a)
    p.mul(x(b))
    assert list(p.coeff) == [key]


def test_terms_whose_keys_are_all_empty():
    # (every stored key empty: the native key comparison sees no key data at all)
    p = S({(): 2}, 1, 0)
    p.mul(S({(): 3}, 0, 0))
    assert items(p) == [((), int, 9)] and p.constant == 0
    p.add(S({(): 1}, 0, 0))
    p.power(2)
    assert items(p) == [((), int, 100)] and (p.constant, p.order) == (0, 0)


def test_mul_with_zero_constant_stores_zero_products():
    p = S({(0,): 0}, 0, 1)
    p.mul(S({(1,): 5}, 0, 1))
    assert items(p) == [((0, 1), int, 0)]


def test_mul_and_power_leave_the_callers_dict_alone():
    d = {(0,): 1}
    p = S(d, 1, 1)
    p.mul(S({(1,): 1}, 1, 1))
    assert d == {(0,): 1} and p.coeff is not d
    e = {(0,): 2}
    q = S(e, 1, 1)
    q.power(2)
    assert e == {(0,): 2} and q.coeff is not e
    f = {(0,): 2}
    r = S(f, 1, 1)
    r.power(0)
    assert f == {(0,): 2} and r.coeff == {} and r.coeff is not f


def test_mul_self_squares():
    p = S({(0,): 1, (1,): 1}, 1, 1)
    q = S({(0,): 1, (1,): 1}, 1, 1)
    p.mul(p)
    q.mul(S({(0,): 1, (1,): 1}, 1, 1))
    assert items(p) == items(q)
    assert (p.constant, p.order) == (1, 2)


def test_nan_constant_counts_as_non_zero():
    p = S({(0,): 1}, float("nan"), 1)
    p.mul(S({(1,): 2}, 0, 1))
    assert list(p.coeff) == [(1,), (0, 1)]


# ---------------------------------------------------------------- power


def test_power_two_of_a_sum():
    p = S({(0,): 1, (1,): 1}, 1, 1)
    p.power(2)
    assert items(p) == [((0,), int, 2), ((0, 1), int, 2), ((0, 0), int, 1), ((1,), int, 2), ((1, 1), int, 1)]
    assert (p.constant, p.order) == (1, 2)


def test_power_two_with_repeated_index():
    p = S({(0,): 1, (0, 0): 3}, 2, 2)
    p.power(2)
    assert items(p) == [((0,), int, 4), ((0, 0, 0), int, 6), ((0, 0), int, 13), ((0, 0, 0, 0), int, 9)]
    assert p.constant == 4 and p.order == 4


def test_power_two_of_a_product_keeps_zero_linear_term():
    p = S({(0, 1): 1}, 0, 2)
    p.power(2)
    assert items(p) == [((0, 1), int, 0), ((0, 0, 1, 1), int, 1)]


def test_power_three_is_square_then_one_product():
    p = S({(0,): 1, (1,): 2}, 3, 1)
    q = S({(0,): 1, (1,): 2}, 3, 1)
    p.power(3)
    q.power(2)
    q.mul(S({(0,): 1, (1,): 2}, 3, 1))
    assert items(p) == items(q)
    assert (p.constant, p.order) == (q.constant, 3)


@pytest.mark.parametrize("exponent", [1, 1.0, np.int64(1)])
def test_power_one_changes_nothing(exponent):
    d = {(0,): 2}
    p = S(d, 3, 1)
    p.power(exponent)
    assert p.coeff is d and (p.constant, p.order) == (3, 1)


@pytest.mark.parametrize("exponent", [0, 0.0, -0.0])
def test_power_zero_gives_integer_one(exponent):
    p = S({(0,): 2}, 3.5, 1)
    p.power(exponent)
    assert p.coeff == {} and p.constant == 1 and type(p.constant) is int
    assert p.order == 0 and type(p.order) is int


@pytest.mark.parametrize(
    "exponent", [2.5, 1.9, 0.5, -0.5, -1, -2.0, 65, 1e300, float("inf"), float("-inf"), float("nan")]
)
def test_power_of_a_polynomial_with_terms_rejects_other_exponents(exponent):
    d = {(0,): 2}
    p = S(d, 3, 1)
    with pytest.raises(ValueError, match="whole exponent from 0 to 64"):
        p.power(exponent)
    assert p.coeff is d and d == {(0,): 2} and (p.constant, p.order) == (3, 1)


def test_power_sixty_four_is_accepted():
    p = x(0)
    p.power(64)
    assert p.coeff[(0,) * 64] == 1 and p.order == 64
    assert all(v == 0 for k, v in p.coeff.items() if k != (0,) * 64)  # zero terms are kept


@pytest.mark.parametrize(
    "constant, exponent, expected",
    [(4, 0.5, 2.0), (2, -1, 0.5), (5, 0, 1.0), (3, 2, 9.0), (np.int64(4), 0.5, np.float64(2.0))],
)
def test_power_without_terms_is_the_float_power(constant, exponent, expected):
    p = S({}, constant, 7)
    p.power(exponent)
    assert p.constant == expected and type(p.constant) is type(expected)
    assert p.order == 7


def test_power_without_terms_passes_host_errors_through():
    p = S({}, 0, 0)
    with pytest.raises(ZeroDivisionError):
        p.power(-1)


@pytest.mark.parametrize("exponent", ["2", None, [2]])
def test_power_exponent_must_be_a_real_number(exponent):
    d = {(0,): 1}
    p = S(d, 1, 1)
    with pytest.raises(TypeError):
        p.power(exponent)
    assert p.coeff is d and p.constant == 1


def test_power_error_in_square_leaves_receiver_unchanged():
    d = {(0,): 1e200}
    p = S(d, 1, 1)
    with pytest.raises(OverflowError):
        p.power(2)
    assert p.coeff is d and p.constant == 1 and p.order == 1


def test_power_result_is_base_class_arithmetic_for_subclass():
    class Sub(S):
        pass

    p = Sub({(0,): 1}, 1, 1)
    p.power(3)
    assert type(p) is Sub
    assert p.coeff == {(0,): 3, (0, 0): 3, (0, 0, 0): 1} and p.constant == 1 and p.order == 3


# --------------------------------------------------------- number types


def test_numpy_scalars_follow_numpy_promotion():
    p = S({(0,): np.int64(2)}, np.float64(0.5), 1)
    p.mul(S({(1,): 3}, 2, 1))
    assert items(p) == [
        ((1,), np.float64, 1.5),
        ((0,), np.float64, 4.0),  # np.int64(2) * 2 + 0.0
        ((0, 1), np.int64, 6),
    ]
    assert type(p.constant) is np.float64


def test_python_int_overflow_gives_big_int():
    p = S({(0,): 2**62}, 0, 1)
    p.mul(S({(1,): 4}, 0, 1))
    assert p.coeff == {(0, 1): 2**64} and type(p.coeff[(0, 1)]) is int


@pytest.mark.parametrize("step, text", [
    (lambda: S({(0,): np.int64(2**62)}, 0, 1).mul(S({(1,): 4}, 0, 1)), "4611686018427387904 * 4 does not fit in int64"),
    (lambda: S({(0,): np.int64(2**62)}, 0, 1).add(S({(0,): 2**62}, 0, 1)), "4611686018427387904 + 4611686018427387904"),
    (lambda: S({(0,): np.int64(-(2**63))}, 0, 1).mul(S({}, -1, 0)), "-9223372036854775808 * -1"),
    (lambda: S({(0,): np.int64(2**32)}, 0, 1).power(2), "4294967296 ** 2 does not fit in int64"),
    (lambda: S({(0,): 1}, np.int64(2**32), 1).power(2), "4294967296 ** 2"),
    (lambda: S({(0,): np.int32(2**30)}, 0, 1).mul(S({}, np.int32(4), 0)), "1073741824 * 4 does not fit in int32"),
    (lambda: S({(0,): np.uint8(200)}, 0, 1).add(S({(0,): np.uint8(100)}, 0, 1)), "200 + 100 does not fit in uint8"),
], ids=["int64 product", "int64 sum", "int64 negation", "int64 square", "int64 constant square", "int32", "uint8"])
def test_integer_overflow_is_refused_not_wrapped(step, text):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # not even numpy's warning first
        with pytest.raises(OverflowError, match="integer overflow: " + re.escape(text)):
            step()


def test_python_ints_overflow_into_big_ints():
    p = S({(0,): 2**62}, 2**63 - 1, 1)
    p.mul(S({}, 4, 0))
    assert p.coeff == {(0,): 2**64} and p.constant == 4 * (2**63 - 1)


def test_numpy_float_overflow_warns_like_numpy():
    p = S({(0,): np.float64(1e200)}, 0, 1)
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        p.mul(S({(1,): 1e200}, 0, 1))
    assert p.coeff[(0, 1)] == np.inf and type(p.coeff[(0, 1)]) is np.float64
    assert [str(w.message) for w in got] == ["overflow encountered in scalar multiply"]
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError):
            S({(0,): np.float64(1e200)}, 0, 1).mul(S({(1,): 1e200}, 0, 1))


def test_other_number_types_use_host_arithmetic():
    from fractions import Fraction

    p = S({(0,): Fraction(1, 3), (1,): True}, Fraction(1, 2), 1)
    p.power(2)
    assert items(p) == [
        ((0,), Fraction, Fraction(1, 3)),
        ((0, 1), Fraction, Fraction(2, 3)),
        ((0, 0), Fraction, Fraction(1, 9)),
        ((1,), Fraction, Fraction(1)),
        ((1, 1), int, 1),
    ]


def test_number_objects_read_are_not_modified():
    v = np.float64(2.0)
    arr = np.array([1.0, 2.0])
    p = S({(0,): v}, arr[0], 1)
    p.add(S({(0,): 1.0}, arr[1], 0))
    assert v == 2.0 and list(arr) == [1.0, 2.0]


# ---------------------------------------------------- generic key path


def test_keys_that_are_not_tuples_of_ints_use_host_dicts():
    p = S({(np.int64(1),): 2, (2.0,): 1}, 1, 1)
    p.mul(S({(0,): 1}, 0, 1))
    assert items(p) == [((0,), int, 1), ((0, np.int64(1)), int, 2), ((0, 2.0), int, 1)]
    q = S({("b",): 1}, 0, 1)
    q.power(2)
    assert list(q.coeff) == [("b",), ("b", "b")]
    r = S({(1,): 1}, 0, 1)
    r.add(S({(1.0,): 2, (True, 3): 1}, 0, 1))  # (1.0,) == (1,) as host keys
    assert list(r.coeff.items()) == [((1,), 3), ((True, 3), 1)]


def test_duck_typed_argument():
    class Poly:
        def __init__(self, coeff, constant, order):
            self.coeff, self.constant, self.order = coeff, constant, order

    p = S({(0,): 1}, 1, 1)
    p.add(Poly({(1,): 2}, 1, 3))
    assert (p.coeff, p.constant, p.order) == ({(0,): 1, (1,): 2}, 2, 3)
    p.mul(Poly({(2,): 1}, 0, 1))
    assert p.coeff == {(2,): 2, (0, 2): 1, (1, 2): 2} and p.order == 4

    class Items:
        def items(self):
            return iter([((5,), 1), [(6,), 2]])

    p.add(Poly(Items(), 0, 0))
    assert list(p.coeff)[-2:] == [(5,), (6,)]
    with pytest.raises(AttributeError):
        p.add(object())


def test_subclass_with_coeff_property_is_read_through_it():
    class Logged(S):
        reads = 0

        @property
        def coeff(self):
            type(self).reads += 1
            return self._c

        @coeff.setter
        def coeff(self, v):
            self._c = v

    p = Logged({(0,): 1}, 1, 1)
    p.mul(S({(1,): 1}, 1, 1))
    assert Logged.reads > 0
    assert p.coeff == {(1,): 1, (0,): 1.0, (0, 1): 1}
    p.power(2)
    assert p.order == 4


def test_coeff_that_is_not_a_map_raises():
    p = S([1, 2], 0, 1)
    with pytest.raises((TypeError, AttributeError)):
        p.mul(x(0))
    with pytest.raises((TypeError, AttributeError)):
        p.add(x(0))
    q = S(5, 0, 1)
    with pytest.raises(TypeError):
        q.power(2)


def test_add_error_part_way_keeps_earlier_terms():
    class Bad:
        def __radd__(self, other):
            raise RuntimeError("no")

    d = {(0,): 1, (1,): 1}
    p = S(d, 0, 0)
    with pytest.raises(RuntimeError):
        p.add(S({(0,): 5, (1,): Bad()}, 1, 1))
    assert d == {(0,): 6, (1,): 1} and p.constant == 0


# --------------------------------------------------------- serialisation


def test_to_serializable():
    p = S({(0, 1): 1.5, (2,): 3}, 4, 2)
    assert p.to_serializable() == {
        "class": "SubstitutedExpression",
        "coeff_key": [[0, 1], [2]],
        "coeff_value": [1.5, 3],
        "constant": 4,
        "order": 2,
    }
    assert list(p.to_serializable()) == ["class", "coeff_key", "coeff_value", "constant", "order"]
    assert S({}, 0, 0).to_serializable()["coeff_key"] == []


@pytest.mark.parametrize("native", [False, True])
def test_round_trip(native):
    p = S({(0,): 1, (1,): np.float64(2.5)}, np.int64(3), 1)
    if native:
        p.power(2)
    back = S.from_serializable(p.to_serializable())
    assert back == p and type(back) is S
    assert all(type(k) is tuple for k in back.coeff)


def test_from_serializable_details():
    class Sub(S):
        pass

    data = {"coeff_key": ([0], (1,), [0]), "coeff_value": [1, 2, 3], "constant": 0, "order": 1, "junk": 1}
    p = Sub.from_serializable(data)
    assert type(p) is Sub
    assert list(p.coeff.items()) == [((0,), 3), ((1,), 2)]
    assert S.from_serializable(data=data) == S({(0,): 3, (1,): 2}, 0, 1)


@pytest.mark.parametrize(
    "data, error, text",
    [
        ({"coeff_value": [], "constant": 0, "order": 0}, KeyError, "coeff_key"),
        ({"coeff_key": [], "constant": 0, "order": 0}, KeyError, "coeff_value"),
        ({"coeff_key": [], "coeff_value": [], "order": 0}, KeyError, "constant"),
        ({"coeff_key": [], "coeff_value": [], "constant": 0}, KeyError, "order"),
        ({"coeff_key": 1, "coeff_value": [], "constant": 0, "order": 0}, TypeError, "not iterable"),
        ({"coeff_key": [1], "coeff_value": [1], "constant": 0, "order": 0}, TypeError, "not iterable"),
        ({"coeff_key": [[[0]]], "coeff_value": [1], "constant": 0, "order": 0}, TypeError, "unhashable"),
        ({"coeff_key": [[0], [1]], "coeff_value": [5], "constant": 0, "order": 0}, ValueError,
         "as many 'coeff_value' entries as 'coeff_key' entries, got 2 keys and 1 values"),
        ({"coeff_key": [[0]], "coeff_value": [5, 6], "constant": 0, "order": 0}, ValueError,
         "got 1 keys and 2 values"),
    ],
)
def test_from_serializable_errors(data, error, text):
    with pytest.raises(error, match=text):
        S.from_serializable(data)


# ---------------------------------------------------- argument convention


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: S.from_serializable(DictSub()), "Argument 'data' has incorrect type (expected dict, got DictSub)"),
        (lambda: S.from_serializable(None), "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (lambda: S.from_serializable(), "from_serializable() takes exactly 2 positional arguments (1 given)"),
        (lambda: S({}, 0, 0).add(), "add() takes exactly 2 positional arguments (1 given)"),
        (lambda: S({}, 0, 0).mul(1, 2), "mul() takes exactly 2 positional arguments (3 given)"),
        (lambda: S({}, 0, 0).power(), "power() takes exactly 2 positional arguments (1 given)"),
        (lambda: S({}, 0, 0).power(exp=2), "power() takes exactly 2 positional arguments (1 given)"),
        (lambda: S({}, 0, 0).power(2, exp=2), "power() got an unexpected keyword argument 'exp'"),
        (lambda: S({}, 0, 0).is_constant(1), "is_constant() takes exactly 1 positional argument (2 given)"),
        (lambda: S({}, 0), "__init__() takes exactly 4 positional arguments (3 given)"),
        (lambda: S({}, 0, 0, coeff={}), "__init__() got multiple values for keyword argument 'coeff'"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_keyword_arguments_and_annotations():
    p = S({}, 2, 0)
    p.add(other=S({}, 1, 0))
    p.mul(other=S({}, 3, 0))
    p.power(exponent=2)
    assert p.constant == 81.0
    assert S.is_constant.__annotations__ == {"return": "bool"}
    assert S.to_serializable.__annotations__ == {"return": "dict"}
    assert S.from_serializable.__annotations__ == {"data": "dict", "return": "'SubstitutedExpression'"}
    assert S.power.__annotations__ == {"exponent": "float"}
