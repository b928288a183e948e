"""Data leaves (number literals, placeholders, lengths, subscripts) and
decision variables."""

import numpy as np
import pytest

import tessarin as tn
from adapter_trees import Unsupported, binvar, cannot, el, length, num, ph, sub, tree

TYPE_FMT = "Argument '{}' has incorrect type (expected {}, got {})"


# --- numbers and placeholders ----------------------------------------------------------

@pytest.mark.parametrize("value", [3, 2.5, np.float64(0.25), np.int32(-4), 10**30])
def test_number_literal_keeps_its_object(ad, se, value):
    lit = tn.NumberLit(value)
    m = {}
    node, out = ad.lower_to_subs(lit, m)
    assert type(node) is se.Number
    assert node.value is lit.value
    assert out is m and m == {}


@pytest.mark.parametrize("ndim", [0, 1, 3])
def test_placeholder(ad, se, ndim):
    m = {}
    node, out = ad.lower_to_subs(tn.Placeholder("data", ndim=ndim), m)
    assert type(node) is se.Placeholder and tree(node) == ph("data", ndim)
    assert out is m


class Name(str):
    pass


@pytest.mark.parametrize("field, value, message", [
    ("ndim", True, "Expected int, got bool"),
    ("ndim", np.int64(1), "Expected int, got numpy.int64"),
    ("ndim", 1.0, "Expected int, got float"),
    ("name", Name("p"), "Expected unicode, got Name"),
    ("name", b"p", "Expected unicode, got bytes"),
    ("name", None, TYPE_FMT.format("name", "str", "NoneType")),
    ("ndim", None, TYPE_FMT.format("ndim", "int", "NoneType")),
])
def test_placeholder_field_types(ad, field, value, message):
    p = tn.Placeholder("p", ndim=1)
    expr = tn.AbsOp(p[0])
    setattr(p, field, value)
    with pytest.raises(TypeError) as info:
        ad.lower_to_subs(expr, {})
    assert str(info.value) == message


def test_missing_attribute_passes_through(ad):
    p = tn.Placeholder("p")
    del p.ndim  # falls back to the class attribute of expressions
    assert tree(ad.lower_to_subs(p, {})[0]) == ph("p", 0)
    lit = tn.NumberLit(1)
    del lit.value
    with pytest.raises(AttributeError):
        ad.lower_to_subs(lit + 1, {})


# --- lengths ----------------------------------------------------------------------

def test_length_of_a_placeholder_and_of_a_subscript(ad, se):
    L = tn.Placeholder("L", ndim=2)
    k = tn.Element("k", belong_to=3)
    m = {}
    node, out = ad.lower_to_subs(L.len_at(1), m)
    assert tree(node) == length(ph("L", 2), 1)
    assert out is m
    node, _ = ad.lower_to_subs(L[k].len_at(0), m)
    assert tree(node) == length(sub(ph("L", 2), el("k", num(0), num(3))), 0)
    assert list(m) == ["k"]


def test_length_of_a_decision_variable_converts(ad, N):
    x = tn.BinaryVar("x", shape=(N, 4))
    node, _ = ad.lower_to_subs(tn.ArrayLength(x, 1), {})
    assert tree(node) == length(binvar("x", ph("N"), num(4)), 1)


def test_length_of_an_element_over_a_range_fails_after_storing_it(ad, se, SubstituteError, N):
    i = tn.Element("i", belong_to=(0, N))
    a = tn.Placeholder("v", ndim=1).len_at(0)
    a.array = i
    a.axis = "never read"
    m = {}
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(a, m)
    assert str(info.value) == (
        f"{a} -> Error: {se.Element} is not supported as array. Please ask to Norv team.")
    assert list(m) == ["i"]


@pytest.mark.parametrize("axis, message", [
    (True, "Expected int, got bool"),
    (np.int64(0), "Expected int, got numpy.int64"),
    (None, TYPE_FMT.format("axis", "int", "NoneType")),
])
def test_length_axis_type(ad, axis, message):
    a = tn.Placeholder("v", ndim=1).len_at(0)
    a.axis = axis
    with pytest.raises(TypeError) as info:
        ad.lower_to_subs(a, {})
    assert str(info.value) == message


# --- subscripts -------------------------------------------------------------------

def test_two_subscripts_convert_before_the_variable(ad, se):
    E = tn.Placeholder("E", ndim=3)
    e = tn.Element("e", belong_to=E)
    i, j = tn.Element("i", belong_to=2), tn.Element("j", belong_to=3)
    m = {}
    node, out = ad.lower_to_subs(e[i, j], m)
    el_e = el("e", num(0), length(ph("E", 3)))
    assert tree(node) == sub(ph("E", 3), el_e, el("i", num(0), num(2)), el("j", num(0), num(3)))
    assert list(m) == ["i", "j", "e"]
    assert out is m


def test_subscript_of_a_subscript_is_flattened(ad, N):
    x = tn.BinaryVar("x", shape=(N, N, N))
    i, j, k = (tn.Element(n, belong_to=N) for n in "ijk")
    outer = x[k]
    inner = x[i, j]
    outer.variable = inner  # the library itself never nests them
    m = {}
    node, _ = ad.lower_to_subs(outer, m)
    E = {n: el(n, num(0), ph("N")) for n in "ijk"}
    assert tree(node) == sub(binvar("x", ph("N"), ph("N"), ph("N")), E["i"], E["j"], E["k"])
    assert list(m) == ["k", "i", "j"]


@pytest.mark.parametrize("subscripts", [[], (), "tuple"])
def test_subscripts_become_a_new_list(ad, subscripts, N):
    x = tn.BinaryVar("x", shape=(N, N))
    i, j = tn.Element("i", belong_to=N), tn.Element("j", belong_to=N)
    s = x[i, j]
    if subscripts == "tuple":
        s.subscripts = (i, j)
        expected = [el("i", num(0), ph("N")), el("j", num(0), ph("N"))]
    else:
        s.subscripts = subscripts
        expected = []
    node, _ = ad.lower_to_subs(s, {})
    assert type(node.subscripts) is list and node.subscripts is not s.subscripts
    assert tree(node) == ("sub", binvar("x", ph("N"), ph("N")), expected)


@pytest.mark.parametrize("variable, name", [
    (lambda N: tn.Element("r", belong_to=(0, N)), "Element"),
    (lambda N: tn.NumberLit(5), "Number"),
    (lambda N: N + 1, "MultipleOperator"),
    (lambda N: tn.Placeholder("v", ndim=1).len_at(0), "ArrayLength"),
])
def test_subscript_of_something_that_cannot_be_indexed(ad, SubstituteError, N, variable, name):
    k = tn.Element("k", belong_to=N)
    s = tn.Placeholder("v", ndim=1)[k]
    s.variable = variable(N)
    m = {}
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(s, m)
    assert str(info.value) == (
        f"{s} -> Error: `{name}` is not supported as variable of `Subscript`. Please ask to Norv team.")
    assert "k" in m
    assert ("r" in m) == (name == "Element")


def test_failing_subscript_stops_before_the_variable(ad, SubstituteError):
    E = tn.Placeholder("E", ndim=4)
    e = tn.Element("e", belong_to=E)
    i, j = tn.Element("i", belong_to=2), tn.Element("j", belong_to=2)
    s = e[i, j, 0]
    u = Unsupported()
    s.subscripts[2] = u
    m = {}
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(s, m)
    assert str(info.value) == f"{s} -> U! -> {cannot(u)}"
    assert list(m) == ["i", "j"]


# --- decision variables -----------------------------------------------------------

def test_scalar_binary_variable(ad, se):
    m = {}
    node, out = ad.lower_to_subs(tn.BinaryVar("b"), m)
    assert type(node) is se.DecisionVariable
    assert node.kind is se.DecisionVarKind.BINARY
    assert node.shape == () and tree(node) == binvar("b")
    assert out is m and m == {}


def test_binary_variable_shape_is_a_tuple_of_nodes(ad):
    N, M = tn.Placeholder("N"), tn.Placeholder("M")
    node, _ = ad.lower_to_subs(tn.BinaryVar("x", shape=(N, M)), {})
    assert tree(node) == binvar("x", ph("N"), ph("M"))


def test_integer_and_continuous_variables(ad, se, N):
    U = tn.Placeholder("U", ndim=1)
    y = tn.IntegerVar("y", shape=(N,), lower_bound=0, upper_bound=U)
    node, _ = ad.lower_to_subs(y, {})
    assert tree(node) == ("int", "y", (ph("N"),), num(0), ph("U", 1))
    assert node.kind is se.DecisionVarKind.INTEGER
    c = tn.ContinuousVar("c", shape=(N, 2), lower_bound=-1.5, upper_bound=N * 2)
    node, _ = ad.lower_to_subs(c, {})
    assert tree(node) == ("cont", "c", (ph("N"), num(2)), num(-1.5), ("mul", [ph("N"), num(2)]))
    assert node.kind is se.DecisionVarKind.CONTINUOUS


def test_a_variable_converts_to_a_new_node_each_time(ad, N):
    x = tn.BinaryVar("x", shape=(N,))
    a, _ = ad.lower_to_subs(x, {})
    b, _ = ad.lower_to_subs(x, {})
    assert a is not b and tree(a) == tree(b)


def _var_with_elements_everywhere():
    """``y`` whose shape and bounds are the elements s, lo and up: the
    library refuses an element in a bound, so the bounds are set afterwards;
    the adapter still converts whatever the attributes hold."""
    s, lo, up = (tn.Element(n, belong_to=3) for n in ("s", "lo", "up"))
    y = tn.IntegerVar("y", shape=(s,), lower_bound=0, upper_bound=1)
    y.lower_bound, y.upper_bound = lo, up
    return y


def test_variable_conversion_order_shape_lower_upper(ad):
    y = _var_with_elements_everywhere()
    m = {}
    ad.lower_to_subs(y, m)
    assert list(m) == ["s", "lo", "up"]


def test_variable_name_checks(ad):
    y = _var_with_elements_everywhere()
    y.name = 5
    m = {}
    with pytest.raises(TypeError) as info:
        ad.lower_to_subs(y, m)
    assert str(info.value) == "Expected unicode, got int"
    assert m == {}
    # None passes the first check and is refused by the node after the conversions
    y.name = None
    with pytest.raises(TypeError) as info:
        ad.lower_to_subs(y, m)
    assert str(info.value) == TYPE_FMT.format("name", "str", "NoneType")
    assert list(m) == ["s", "lo", "up"]
    b = tn.BinaryVar("b")
    b.name = Name("b")
    with pytest.raises(TypeError, match="^Expected unicode, got Name$"):
        ad.lower_to_subs(b, {})


def test_failing_shape_item(ad, SubstituteError, N):
    x = tn.BinaryVar("x", shape=(N, N))
    u = Unsupported()
    x.shape = (N, u)
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(x, {})
    assert str(info.value) == f"x -> U! -> {cannot(u)}"
    x.shape = (None,)
    with pytest.raises(SubstituteError) as info:
        ad.lower_to_subs(x, {})
    assert str(info.value) == f"x -> None -> {cannot(None)}"


def test_decision_variable_guard(ad, SubstituteError):
    import types
    handler = ad._lower_to_subs.registry[tn.BinaryVar]
    fake = types.SimpleNamespace(name="f", shape=[tn.Placeholder("N")])
    with pytest.raises(SubstituteError) as info:
        handler(fake, {})
    assert str(info.value) == f"{type(fake)} is not supported yet. Please ask to Norv team."
    assert info.value.__cause__ is None
