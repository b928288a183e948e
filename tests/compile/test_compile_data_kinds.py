"""Data a compilation refuses before it builds anything from it: decision
variable lengths that are negative or not whole, and placeholder data that is
not real numbers."""

import fractions
import re

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.compile.fragment_compile import fragment_compile

pytestmark = pytest.mark.usefixtures("substitution_way")


def one_hot():
    """x of length N, with sum(x) == 1."""
    N = tn.Placeholder("N")
    x = tn.BinaryVar("x", shape=(2, N))
    i = tn.Element("i", belong_to=(0, N))
    p = tn.Problem("one hot")
    p += tn.sum(i, x[0, i])
    p += tn.Constraint(tn.sum(i, x[0, i]) == 1, "one")
    return p


@pytest.mark.parametrize("n, shown", [(-2, "-2"), (3.7, "3.7"), (np.float64(-0.5), "-0.5"), (np.int32(-1), "-1")])
def test_a_length_below_zero_or_not_whole_is_refused(n, shown):
    with pytest.raises(ValueError) as info:
        compile_model(one_hot(), {"N": n})
    assert str(info.value) == (f"The shape of decision variable `x` has {shown} at axis 1: "
                               "a length must be a whole number, not below zero.")


@pytest.mark.parametrize("n", [3, 3.0, np.int64(3), np.uint8(3), np.float32(3.0)])
def test_whole_lengths_of_any_number_type_are_ints(n):
    ci = compile_model(one_hot(), {"N": n})
    assert ci.deci_var_shape == {"x": (2, 3)} and type(ci.deci_var_shape["x"][1]) is int


def weighted():
    W = tn.Placeholder("W")
    a = tn.Placeholder("a", ndim=1)
    j = tn.Element("j", belong_to=(0, a.len_at(0)))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    p = tn.Problem("weighted")
    p += y * W + tn.sum(j, a[j]) * y
    return p


class Thing:
    def __repr__(self):
        return "<thing>"


class Item:
    def __repr__(self):
        return "<item>"


@pytest.mark.parametrize("data, message", [
    ({"W": "30", "a": [1]}, "`W` must hold real numbers, but its data is a str: '30'"),
    ({"W": 1 + 2j, "a": [1]}, "`W` must hold real numbers, but its data is a complex: (1+2j)"),
    ({"W": np.complex64(1), "a": [1]}, "`W` must hold real numbers, but its data is a complex: (1+0j)"),
    ({"W": 1, "a": [1, 2j]}, "`a` must hold real numbers, but its data holds a complex at a[1]: 2j"),
    ({"W": 1, "a": [1, "2"]}, "`a` must hold real numbers, but its data holds a str at a[1]: '2'"),
    ({"W": 1, "a": np.array([1, 2], dtype=complex)}, "`a` must hold real numbers, but its data holds a complex at a[0]: (1+0j)"),
    ({"W": 1, "a": np.array([1, Thing()], dtype=object)}, "`a` must hold real numbers, but its data holds a Thing at a[1]: <thing>"),
    ({"W": 1, "a": [1, None]}, "`a` must hold real numbers, but its data holds None at a[1]"),
    # the article follows the type's name, capitalised or not
    ({"W": 1, "a": [1, Item()]}, "`a` must hold real numbers, but its data holds an Item at a[1]: <item>"),
    ({"W": 1, "a": [1, ...]}, "`a` must hold real numbers, but its data holds an ellipsis at a[1]: Ellipsis"),
    ({"W": 1, "a": np.zeros(2, dtype=[("f", "i4")])}, "`a` must hold real numbers, but its data is an array of dtype [('f', '<i4')]"),
], ids=["str", "complex", "numpy complex", "complex in a list", "str in a list", "complex array", "object array",
        "None in a list", "capitalised type", "ellipsis", "records"])
def test_data_that_is_not_real_numbers_is_refused_naming_the_placeholder(data, message):
    with pytest.raises(ValueError, match=re.escape("Placeholder " + message + ".")):
        compile_model(weighted(), data)


@pytest.mark.parametrize("jagged, message", [
    ([[1, 2], [3, "x"]], "holds a str at g[1, 1]: 'x'"),
    ([[1, 2], [3j]], "holds a complex at g[1, 0]: 3j"),
    ([np.array([1, 2]), np.array(["a"])], "holds a str at g[1, 0]: 'a'"),
])
def test_the_leaves_of_jagged_data_are_checked(jagged, message):
    g = tn.Placeholder("g", ndim=2)
    i = tn.Element("i", belong_to=g)
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    p = tn.Problem("jagged")
    k = tn.Element("k", belong_to=i)
    p += tn.sum(i, tn.sum(k, k)) * y
    with pytest.raises(ValueError, match=re.escape(f"Placeholder `g` must hold real numbers, but its data {message}.")):
        compile_model(p, {"g": jagged})


def test_real_numbers_of_every_kind_and_jagged_data_are_accepted():
    data = {"W": np.bool_(True), "a": [np.float32(1.5), True, fractions.Fraction(1, 2), np.uint16(2), 2**62]}
    ci = compile_model(weighted(), data)
    assert ci.objective.coeff == {(0,): 1 + 1.5 + 1 + 0.5 + 2 + 2**62}


def test_a_fragment_checks_its_data_too():
    W = tn.Placeholder("W")
    x = tn.BinaryVar("x", shape=(2,))
    with pytest.raises(ValueError, match=re.escape("Placeholder `W` must hold real numbers, but its data is a str: '30'.")):
        fragment_compile(tn.Constraint(x[0] + x[1] <= W, "cap"), {"W": "30"}, {}, VariableMap({}, 0, {}, {}))


def roster(read_names=False):
    """One binary per name of a roster and at most one per group of names: the
    names and the groups are read only for their lengths (unless
    `read_names`, which weighs each binary by its name's entry too)."""
    names = tn.Placeholder("names", ndim=1)
    groups = tn.Placeholder("groups", ndim=2)
    j = tn.Element("j", belong_to=names.len_at(0))
    g = tn.Element("g", belong_to=groups.len_at(0))
    m = tn.Element("m", belong_to=groups[g].len_at(0))
    x = tn.BinaryVar("x", shape=(names.len_at(0),))
    p = tn.Problem("roster")
    p += tn.sum(j, (names[j] if read_names else 1) * x[j])
    p += tn.Constraint(tn.sum(m, x[m]) <= 1, "group", forall=[g])
    return p


@pytest.mark.parametrize("names, groups", [
    (["alice", "bob", "carol"], [["alice", "bob"], ["carol"]]),
    ([None, None, None], [[None, None], [None]]),
    (np.array(["a", "b", "c"]), [np.array(["a", "b"]), ("c",)]),
    ([1j, "b", object()], [[b"a", 2j], [{}]]),
], ids=["names", "None", "arrays of str", "anything"])
def test_data_read_only_for_its_lengths_may_hold_anything(names, groups):
    as_numbers = compile_model(roster(), {"names": [0] * len(names), "groups": [[0] * len(r) for r in groups]})
    ci = compile_model(roster(), {"names": names, "groups": groups})
    assert ci.objective.coeff == as_numbers.objective.coeff and len(ci.objective.coeff) == 3
    assert {f: c.coeff for f, c in ci.constraint["group"].items()} == \
           {f: c.coeff for f, c in as_numbers.constraint["group"].items()}
    assert ci.deci_var_shape == {"x": (3,)}
    vm = VariableMap({}, 0, {}, {})
    fragment = fragment_compile(tn.Constraint(tn.sum(tn.Element("k", belong_to=tn.Placeholder("names", ndim=1)
                                                                   .len_at(0)), 1) <= 5, "few"),
                                {"names": names}, {}, vm)
    assert fragment.constraint["few"][()].constant == 3 - 5


def test_data_read_for_its_values_too_is_checked():
    with pytest.raises(ValueError) as info:
        compile_model(roster(read_names=True), {"names": [1, "bob", 3], "groups": [["alice"]]})
    assert str(info.value) == "Placeholder `names` must hold real numbers, but its data holds a str at names[1]: 'bob'."
    names = tn.Placeholder("names", ndim=1)
    j = tn.Element("j", belong_to=names.len_at(0))
    x = tn.BinaryVar("x", shape=(3,))
    with pytest.raises(ValueError, match=re.escape("Placeholder `names` must hold real numbers, but its data holds "
                                                   "None at names[2].")):
        fragment_compile(tn.sum(j, names[j] * x[j]), {"names": [1, 2, None]}, {}, VariableMap({}, 0, {}, {}))
