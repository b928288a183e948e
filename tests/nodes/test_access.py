import numpy as np
import pytest

from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.exceptions import SubstituteError

DV = se.DecisionVariable
K = se.DecisionVarKind
N = se.Number


@pytest.fixture
def d():
    return se.Placeholder("d", 2)


# ------------------------------------------------------------ Subscript


def test_placeholder_access_reads_the_current_binding(poly, vm, pd, d):
    i = se.Element("i", N(0), N(3))
    node = d[i][N(1)]
    pd.indices["i"] = 2
    assert poly(node.substitute(vm, pd)) == ({}, 9, 0)
    pd.indices["i"] = 0
    assert poly(node.substitute(vm, pd)) == ({}, 1, 0)
    np.testing.assert_array_equal(d[N(1)].substitute(vm, pd).constant, [4, 5, 6, 7])
    assert poly(d.__getitem__(N(2.0), N(np.int64(3))).substitute(vm, pd)) == ({}, 11, 0)
    with pytest.raises(SubstituteError, match="^IndexError: "):
        d[N(5)].substitute(vm, pd)


@pytest.mark.parametrize("index, ok", [
    (2.0, True), (np.float64(1.0), True), (np.float32(2.0), True), (np.int32(2), True), (True, True),
    (2.5, False), (np.float64(0.5), False), (np.float32(1.25), False), (-0.5, False),
])
def test_a_subscript_must_be_a_whole_number(poly, vm, pd, d, index, ok):
    # an integral float indexes as its int; one with a fractional part is
    # refused, whatever is indexed, naming the array and the value
    x = DV.create_binaryvar("x", (N(3), N(4)))
    cases = [(d, lambda n: d.__getitem__(N(1), n)), (x, lambda n: se.Subscript(x, [N(0), n])),
             (d, lambda n: se.ArrayLength(d[n], axis=0))]
    for owner, make in cases:
        node = make(N(index))
        if ok:
            node.substitute(vm, pd)
            continue
        with pytest.raises(SubstituteError) as info:
            node.substitute(vm, pd)
        assert str(info.value) == f"Subscripts of `{owner.name}` must be whole numbers, but {index} is {index}"


def test_a_subscript_read_from_data_must_be_a_whole_number(vm, make_pd):
    pd = make_pd({"e": [[0, 1.5], [1, 2.0]]}, k=0)
    e, k = se.Placeholder("e", 2), se.Element("k", N(0), N(2))
    x = DV.create_binaryvar("x", (N(3),))
    node = se.Subscript(x, [e[k][N(1)]])
    with pytest.raises(SubstituteError, match=r"^Subscripts of `x` must be whole numbers, but e\[k, 1\] is 1.5$"):
        node.substitute(vm, pd)
    pd.indices["k"] = 1
    assert node.substitute(vm, pd).coeff == {(0,): 1}
    assert vm.var_map == {"x": {(2,): 0}}


def test_array_variable_partly_fixed(poly, vm, make_pd):
    x = DV.create_binaryvar("x", (N(3),))
    pd = make_pd(fixed={"x": {(1,): 1, (): 9}})
    got = [poly(se.Subscript(x, [N(k)]).substitute(vm, pd)) for k in (0, 1, 2, 0)]
    assert got == [({(0,): 1}, 0, 1), ({}, 1, 0), ({(1,): 1}, 0, 1), ({(0,): 1}, 0, 1)]
    assert vm.var_map == {"x": {(0,): 0, (2,): 1}}


def test_integer_elements_get_their_own_bounds_once(poly, vm, pd, Counted):
    log = []
    ub = se.Placeholder("ub", 2)
    x = DV.create_intvar("x", (N(2), N(3)), Counted(0, log), ub)
    assert poly(se.Subscript(x, [N(1), N(2)]).substitute(vm, pd)) == ({(0,): 1}, 0, 1)
    assert poly(se.Subscript(x, [N(0), N(1)]).substitute(vm, pd)) == ({(1,): 1}, 0, 1)
    assert log == [0, 0]
    # a second occurrence evaluates no bound and registers nothing new
    assert poly(se.Subscript(x, [N(1), N(2)]).substitute(vm, pd)) == ({(0,): 1}, 0, 1)
    assert log == [0, 0]
    rec = vm.integer_bound["x"][(1, 2)]
    assert rec.upper == 6 and type(rec.upper) is np.int64
    assert type(rec.lower) is np.ndarray and rec.lower.ndim == 0 and rec.lower == 0
    assert vm.integer_bound["x"][(0, 1)].upper == 2


def test_continuous_elements_are_registered_with_bounds(poly, vm, pd):
    c = DV.create_contvar("c", (N(2),), N(-1.5), N(2.5))
    assert poly(se.Subscript(c, [N(1)]).substitute(vm, pd)) == ({(0,): 1}, 0, 1)
    rec = vm.continuous_bound["c"][(1,)]
    assert (float(rec.lower), float(rec.upper)) == (-1.5, 2.5) and "c" not in vm.integer_bound


def test_subscripts_are_substituted_before_the_variable_is_examined(vm, pd, Counted):
    log = []
    node = se.Subscript(N(0), [Counted(1, log), Counted(2, log)])
    with pytest.raises(SubstituteError) as err:
        node.substitute(vm, pd)
    assert str(err.value) == "Unknown variable type." and log == [1, 2]
    with pytest.raises(KeyError):
        se.Subscript(N(0), [se.Element("unbound", N(0), N(1))]).substitute(vm, pd)


@pytest.mark.parametrize(
    "kind, message",
    [(1, "Unknown decision variable kind (1)."), (K, "Unknown decision variable kind (<enum 'DecisionVarKind'>).")],
)
def test_unknown_kind_of_a_subscripted_variable(vm, pd, kind, message):
    with pytest.raises(SubstituteError) as err:
        se.Subscript(DV("x", (N(2),), kind, N(0), N(1)), [N(0)]).substitute(vm, pd)
    assert str(err.value) == message


@pytest.mark.parametrize("bad, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_subscript_conversion_errors_pass_through(vm, pd, d, bad, error):
    with pytest.raises(error):
        d[N(bad)].substitute(vm, pd)


def test_bound_array_with_fewer_dimensions_than_subscripts(vm, make_pd):
    pd = make_pd({"u": np.array([3, 4])})
    x = DV.create_intvar("x", (N(2), N(2)), N(0), se.Placeholder("u", 1))
    with pytest.raises(IndexError):
        se.Subscript(x, [N(0), N(1)]).substitute(vm, pd)


# ------------------------------------------- faults that are refused


def _y():
    return DV.create_binaryvar("y", ())


# case: (the node to substitute, given the placeholder d; the message; whether
# nothing at all may be registered, not even the subscripts' variables)
REFUSED = {
    "variable subscript depending on decision variables": (
        lambda d: se.Subscript(DV.create_binaryvar("x", (N(3),)), [_y()]),
        "Subscripts of `x` must be constants, but y depends on decision variables", False),
    "placeholder subscript depending on decision variables": (
        lambda d: d[_y()], "Subscripts of `d` must be constants, but y depends on decision variables", False),
    "negative subscript of a decision variable": (
        lambda d: se.Subscript(DV.create_binaryvar("x", (N(3), N(3))), [N(1), N(-1)]),
        "Subscripts of decision variable `x` must not be negative, got (1, -1)", True),
    "bound that is not a number at the subscripts": (
        lambda d: se.Subscript(DV.create_intvar("x", (N(2), N(3)), N(0), se.Placeholder("ub", 2)), [N(1)]),
        "The upper bound of `x` at (1,) must be a number, but it is an array of shape (3,)", True),
    "bound depending on decision variables": (
        lambda d: se.Subscript(DV.create_intvar("x", (N(2),), _y(), N(3)), [N(0)]),
        "The lower bound of `x` must be a constant, but y depends on decision variables", False),
}


@pytest.mark.parametrize("case", REFUSED)
def test_faults_are_refused_before_anything_is_registered(vm, pd, d, case):
    build, message, nothing = REFUSED[case]
    node = build(d)
    with pytest.raises(SubstituteError) as err:
        node.substitute(vm, pd)
    assert str(err.value) == message
    assert "x" not in vm.var_map
    if nothing:
        assert vm.var_map == {}


# ----------------------------------------------------- building and text


def test_item_access_builds_new_nodes(d):
    i, j = se.Element("i", N(0), N(3)), se.Element("j", N(0), N(4))
    s = d[i]
    assert type(s) is se.Subscript and s.variable is d and s.subscripts == [i]
    two = d.__getitem__(i, j)
    assert two.subscripts == [i, j]
    t = s[j]
    assert t.variable is d and t.subscripts == [i, j] and s.subscripts == [i]
    assert str(t) == "d[i, j]" and str(se.Subscript(d, [])) == "d[]"
    keep = [i]
    node = se.Subscript(d, keep)
    keep.append(j)
    assert node.subscripts is keep and str(node) == "d[i, j]"
    with pytest.raises(TypeError, match=r"Argument 'subscripts' has incorrect type \(expected list, got tuple\)"):
        se.Subscript(d, (i,))


def test_subscript_extract_order(d):
    i = se.Element("i", N(0), se.ArrayLength(d, axis=0))
    x = DV.create_binaryvar("x", (N(3),))
    s = se.Subscript(x, [i, N(1)])
    assert s.extract(lambda n: True) == [s, x, x.lower, x.upper, i, i.start, i.end, d, s.subscripts[1]]
    assert s.extract_type(se.Placeholder) == [d]


# ------------------------------------------------------------ ArrayLength


def test_length_of_placeholder_axes(poly, vm, pd, d):
    a0, a1 = se.ArrayLength(d, axis=0), se.ArrayLength(d, 1)
    r = a0.substitute(vm, pd)
    assert poly(r) == ({}, 3, 0) and r is not a0.substitute(vm, pd)
    assert poly(a1.substitute(vm, pd)) == ({}, 4, 0)


def test_length_of_a_subscripted_placeholder_follows_the_binding(poly, vm, make_pd):
    pd = make_pd({"z": [[1, 2], [3, 4, 5]]}, i=1)
    z = se.Placeholder("z", 2)
    i = se.Element("i", N(0), N(2))
    node = se.ArrayLength(z[i], axis=0)
    assert poly(node.substitute(vm, pd)) == ({}, 3, 0)
    pd.indices["i"] = 0
    assert poly(node.substitute(vm, pd)) == ({}, 2, 0)
    assert poly(se.ArrayLength(z[N(1.0)], axis=0).substitute(vm, pd)) == ({}, 3, 0)
    with pytest.raises(SubstituteError, match="^JaggedArray can not get length of axis 1$"):
        se.ArrayLength(z, axis=1).substitute(vm, pd)


@pytest.mark.parametrize("array", [N(3), se.Element("i", N(0), N(1)), se.Subscript(N(1), [])])
def test_length_of_anything_else_is_refused(vm, pd, array):
    with pytest.raises(SubstituteError) as err:
        se.ArrayLength(array, axis=0).substitute(vm, pd)
    assert str(err.value) == "Unknown variable type." and err.value.__cause__ is None


def test_length_of_decision_variable_comes_from_its_shape(poly, vm, pd):
    x = DV.create_binaryvar("x", (se.ArrayLength(se.Placeholder("d", 2), 0), N(5.0), None))
    assert poly(se.ArrayLength(x, axis=0).substitute(vm, pd)) == ({}, 3, 0)
    r = se.ArrayLength(se.Subscript(x, [N(0)]), axis=0).substitute(vm, pd)
    assert poly(r) == ({}, 5, 0) and type(r.constant) is int
    with pytest.raises(SubstituteError) as err:
        se.ArrayLength(x, axis=2).substitute(vm, pd)
    assert str(err.value) == "The length of axis 2 of decision variable `x` is not known (its shape entry is None)"
    with pytest.raises(SubstituteError) as err:
        se.ArrayLength(se.Subscript(x, [N(0), N(1)]), axis=1).substitute(vm, pd)
    assert str(err.value) == "Axis 1 is out of range for decision variable `x` with 3 dimensions and 2 subscripts"
    assert vm.var_map == {}


def test_array_length_construction_and_extract(d):
    with pytest.raises(TypeError) as err:
        se.ArrayLength(d, axis=True)
    assert str(err.value) == "Argument 'axis' has incorrect type (expected int, got bool)"
    a = se.ArrayLength(d, axis=0)
    assert (a.array, a.axis) == (d, 0)
    assert a.extract(lambda n: True) == [a, d]
    assert a.extract(lambda n: isinstance(n, se.Placeholder)) == [d]
    assert str(a) == "ArrayLength(array=d, axis=0)"
