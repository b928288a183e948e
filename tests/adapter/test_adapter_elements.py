"""Elements over ranges, scalars and arrays, the element map they write, and
the sums and products over them."""

import types

import numpy as np
import pytest

import tessarin as tn
from adapter_trees import Unsupported, binvar, cond_tree, el, length, num, ph, sub, tree


# --- what an element becomes ------------------------------------------------------

def test_range_element_is_stored_under_its_name(ad, se, N):
    i = tn.Element("i", belong_to=(1, N))
    m = {}
    node, out = ad.lower_to_subs(i, m)
    assert out is m
    assert tree(node) == el("i", num(1), ph("N"))
    assert m == {"i": node}


@pytest.mark.parametrize("domain, end", [
    (lambda: tn.Placeholder("N"), ph("N")),
    (lambda: 5, num(5)),
    (lambda: tn.Placeholder("N") - 1, ("add", [ph("N"), num(-1)])),
    (lambda: tn.Placeholder("L", ndim=1).len_at(0), length(ph("L", 1))),
    (lambda: tn.Placeholder("L", ndim=2)[0, 1], sub(ph("L", 2), num(0), num(1))),
])
def test_scalar_element_runs_from_zero(ad, domain, end):
    i = tn.Element("i", belong_to=domain())
    m = {}
    node, _ = ad.lower_to_subs(i, m)
    assert tree(node) == el("i", num(0), end)
    assert m["i"] is node


def test_array_element_is_the_entry_at_its_position(ad, se, vec):
    v, i, _ = vec
    m = {}
    node, out = ad.lower_to_subs(i, m)
    el_i = el("i", num(0), length(ph("v", 1)))
    assert tree(node) == sub(ph("v", 1), el_i)
    assert out is m and list(m) == ["i"]
    assert node.subscripts[0] is m["i"]
    assert type(m["i"]) is se.Element
    assert type(m["i"].end) is se.ArrayLength and m["i"].end.array is node.variable


def test_array_element_reuses_its_entry_while_range_element_replaces_it(ad, vec, N):
    _, i, _ = vec
    m = {}
    first, _ = ad.lower_to_subs(i, m)
    second, _ = ad.lower_to_subs(i, m)
    assert first is not second
    assert first.subscripts[0] is second.subscripts[0] is m["i"]

    k = tn.Element("k", belong_to=N)
    a, _ = ad.lower_to_subs(k, m)
    b, _ = ad.lower_to_subs(k, m)
    assert a is not b and m["k"] is b
    assert list(m) == ["i", "k"]


def test_element_over_an_element_over_an_array(ad):
    L = tn.Placeholder("L", ndim=2)
    i = tn.Element("i", belong_to=L)
    j = tn.Element("j", belong_to=i)
    m = {}
    ad.lower_to_subs(i, m)
    node, _ = ad.lower_to_subs(j, m)
    el_i = el("i", num(0), length(ph("L", 2)))
    el_j = el("j", num(0), length(sub(ph("L", 2), el_i)))
    assert tree(node) == sub(ph("L", 2), el_i, el_j)
    assert node.subscripts[0] is m["i"] and node.subscripts[1] is m["j"]
    assert list(m) == ["i", "j"]


def test_element_over_a_subscript_of_an_array(ad):
    L = tn.Placeholder("L", ndim=2)
    k = tn.Element("k", belong_to=3)
    j = tn.Element("j", belong_to=L[k])
    m = {}
    node, _ = ad.lower_to_subs(j, m)
    el_k = el("k", num(0), num(3))
    assert tree(node) == sub(ph("L", 2), el_k, el("j", num(0), length(sub(ph("L", 2), el_k))))
    assert list(m) == ["k", "j"]


def test_array_element_keeps_an_entry_already_there(ad, vec, N):
    v, i, _ = vec
    ranged = tn.Element("i", belong_to=N)
    m = {}
    r, _ = ad.lower_to_subs(ranged, m)
    node, _ = ad.lower_to_subs(i, m)
    assert tree(node) == sub(ph("v", 1), el("i", num(0), ph("N")))
    assert node.subscripts[0] is r and m == {"i": r}
    # not tested to be an Element either
    m = {"i": "owner's"}
    node, _ = ad.lower_to_subs(i, m)
    assert node.subscripts == ["owner's"] and m == {"i": "owner's"}


@pytest.mark.parametrize("make_var", [
    lambda N: tn.BinaryVar("x", shape=(N,)),
    lambda N: tn.IntegerVar("y", shape=(N,), lower_bound=0, upper_bound=3),
])
def test_element_over_an_indexable_decision_variable_fails(ad, SubstituteError, N, make_var):
    i = tn.Element("i", belong_to=tn.Placeholder("v", ndim=1))
    i.belong_to = make_var(N)  # the library refuses it in the constructor
    m = {}
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(i, m)
    assert str(info.value) == (
        "i -> Error in Algebric expression conversion. Please check expression or ask to Norv team.")
    assert info.value.__context__.__cause__ is None
    assert m == {}


def test_element_over_a_continuous_variable_is_a_scalar_domain(ad, N):
    i = tn.Element("i", belong_to=tn.Placeholder("v", ndim=1))
    i.belong_to = tn.ContinuousVar("c", shape=(N,), lower_bound=0, upper_bound=1.5)
    node, _ = ad.lower_to_subs(i, {})
    assert tree(node) == el("i", num(0), ("cont", "c", (ph("N"),), num(0), num(1.5)))


def test_element_name_must_be_a_str_and_passes_unprefixed(ad, N, vec):
    i = tn.Element("i", belong_to=N)
    i.name = 7
    m = {}
    with pytest.raises(TypeError) as info:
        ad.lower_to_subs(i + 1, m)
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got int)"
    assert m == {}
    # an array element found in the map builds no Element, so its name is not tested
    _, arr_i, _ = vec
    arr_i.name = 7
    m = {7: "kept"}
    node, _ = ad.lower_to_subs(arr_i, m)
    assert node.subscripts == ["kept"]


# --- is_scalar ----------------------------------------------------------------------

class Odd:
    def __eq__(self, other):
        return "odd answer"


def with_ndim(obj, ndim):
    obj.ndim = ndim
    return obj


@pytest.mark.parametrize("make, expected", [
    (lambda: tn.Placeholder("p"), True),
    (lambda: tn.Placeholder("p", ndim=2), False),
    (lambda: tn.NumberLit(4), True),
    (lambda: tn.ContinuousVar("c", shape=(3,), lower_bound=0, upper_bound=1), True),
    (lambda: tn.BinaryVar("x", shape=(3,)), False),
    (lambda: tn.BinaryVar("x"), True),
    (lambda: tn.IntegerVar("y", shape=(2, 2), lower_bound=0, upper_bound=1), False),
    (lambda: tn.Element("i", belong_to=3), True),
    (lambda: tn.Element("e", belong_to=tn.Placeholder("E", ndim=2)), False),
    (lambda: tn.Placeholder("L", ndim=2)[0], False),
    (lambda: tn.Placeholder("L", ndim=2)[0, 1], True),
    (lambda: tn.Placeholder("L", ndim=1).len_at(0), True),
    (lambda: tn.Placeholder("a") + 1, True),
    (lambda: object(), True),
    (lambda: with_ndim(tn.Placeholder("p"), 0.0), True),
    (lambda: with_ndim(tn.Placeholder("p"), 1.5), False),
    (lambda: with_ndim(tn.Placeholder("p"), np.int64(0)), np.True_),
])
def test_is_scalar(ad, make, expected):
    result = ad.is_scalar(make())
    assert result == expected and type(result) is type(expected)


def test_is_scalar_returns_the_comparison_unchanged(ad):
    assert ad.is_scalar(with_ndim(tn.Placeholder("p"), Odd())) == "odd answer"


def test_a_truthy_is_scalar_answer_makes_a_scalar_domain(ad):
    x = with_ndim(tn.BinaryVar("x", shape=(3,)), Odd())
    i = tn.Element("i", belong_to=tn.Placeholder("v", ndim=1))
    i.belong_to = x
    node, _ = ad.lower_to_subs(i, {})
    assert tree(node) == el("i", num(0), binvar("x", num(3)))


# --- sums and products --------------------------------------------------------------

def test_sum_over_a_range_element(ad, se, N):
    i = tn.Element("i", belong_to=N)
    x = tn.BinaryVar("x", shape=(N,))
    m = {}
    node, out = ad.lower_to_subs(tn.sum(i, x[i]), m)
    el_i = el("i", num(0), ph("N"))
    assert tree(node) == ("sum", el_i, True, sub(binvar("x", ph("N")), el_i))
    assert out is m
    # the operand converted the element anew, and that one is the map's entry
    assert node.index is not node.operand.subscripts[0]
    assert m == {"i": node.operand.subscripts[0]}
    assert type(node.condition) is se.TrueCondition
    assert node.kind is se.ReductionOpeKind.SUM


def test_sum_over_an_array_element_shares_its_index(ad, vec):
    v, i, _ = vec
    m = {}
    node, _ = ad.lower_to_subs(tn.prod(i, i), m)
    el_i = el("i", num(0), length(ph("v", 1)))
    assert tree(node) == ("prod", el_i, True, sub(ph("v", 1), el_i))
    assert node.operand.subscripts[0] is node.index is m["i"]


def test_sum_converts_index_operand_condition_in_order(ad, N):
    i, j, k = (tn.Element(n, belong_to=N) for n in "ijk")
    x = tn.BinaryVar("x", shape=(N, N))
    m = {}
    node, _ = ad.lower_to_subs(tn.sum(i, x[j, i], k != i), m)
    assert list(m) == ["i", "j", "k"]
    assert cond_tree(node.condition) == ("!=", el("k", num(0), ph("N")), el("i", num(0), ph("N")))


def test_nested_sums_over_one_name_keep_their_own_index(ad, N):
    i = tn.Element("i", belong_to=N)
    inner_i = tn.Element("i", belong_to=(0, 2))
    expr = tn.sum(i, tn.sum(inner_i, inner_i) + i)
    m = {}
    node, _ = ad.lower_to_subs(expr, m)
    inner = node.operand.operands[0]
    assert tree(node.index) == el("i", num(0), ph("N"))
    assert tree(inner.index) == el("i", num(0), num(2))
    assert node.index is not inner.index
    # the last conversion of the name wins
    assert m["i"] is node.operand.operands[1]


def test_failing_condition_keeps_the_elements_before_it(ad, SubstituteError, N):
    i, j = tn.Element("i", belong_to=N), tn.Element("j", belong_to=(0, N))
    x = tn.BinaryVar("x", shape=(N,))
    cond = x[j] == 1
    s = tn.sum(i, x[j], cond)
    u = Unsupported()
    cond.right = u
    m = {}
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(s, m)
    assert str(info.value) == (
        f"{s} -> {cond} -> U! -> Cannot convert {type(u)} to substitutable expression.")
    assert list(m) == ["i", "j"]


def test_sum_index_entry_that_is_not_an_element(ad, SubstituteError, vec):
    _, i, x = vec
    s = tn.sum(i, x[i])
    m = {"i": 42}
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(s, m)
    assert str(info.value) == f"{s} -> Error: int is not supported as index. Please ask to Norv team."
    assert info.value.__context__.__cause__ is None


def test_sum_whose_index_is_not_an_element_raises_key_error(ad, N):
    i = tn.Element("i", belong_to=N)
    s = tn.sum(i, i)
    s.index = tn.Placeholder("P")  # converts without writing the map
    with pytest.raises(KeyError) as info:
        ad.lower_to_subs(s, {})
    assert info.value.args == ("P",)


def test_reduction_guard_after_converting_everything(ad, SubstituteError, N):
    handler = ad._lower_to_subs.registry[tn.SumOp]
    i = tn.Element("i", belong_to=N)
    m = {}
    fake = types.SimpleNamespace(index=i, operand=tn.Element("j", belong_to=N), condition=None)
    with pytest.raises(SubstituteError) as info:
        handler(fake, m)
    assert str(info.value) == f"{type(fake)} is not supported. Please ask to Norv team."
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert list(m) == ["i", "j"]
