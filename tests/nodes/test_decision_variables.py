import numpy as np
import pytest

from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.exceptions import SubstituteError

DV = se.DecisionVariable
K = se.DecisionVarKind
N = se.Number


class RecordingMap(VariableMap):
    def __init__(self):
        super().__init__({}, 0, {}, {})
        self.calls = []

    def add_variable(self, *, label, subscripts):
        self.calls.append(("bin", label, subscripts))
        return super().add_variable(label=label, subscripts=subscripts)

    def add_int_variable(self, *, label, subscripts, lower, upper):
        self.calls.append(("int", label, subscripts, lower, upper))
        return super().add_int_variable(label=label, subscripts=subscripts, lower=lower, upper=upper)


def test_kinds_are_numbered_from_one():
    assert [(m.name, m.value) for m in K] == [("BINARY", 1), ("INTEGER", 2), ("CONTINUOUS", 3)]


def test_class_constructors():
    b = DV.create_binaryvar("x", ())
    assert (b.name, b.ndim, b.shape, b.kind) == ("x", 0, (), K.BINARY)
    assert type(b.lower) is N and (b.lower.value, b.upper.value) == (0, 1)
    assert list(b.__dict__) == ["shape", "kind", "lower", "upper", "name", "ndim"]
    lo, up, s = N(1), N(4), (N(2), N(3))
    i = DV.create_intvar("y", s, lo, up)
    assert (i.kind, i.lower, i.upper, i.shape, i.ndim) == (K.INTEGER, lo, up, s, 2)
    assert DV.create_contvar("c", (), lower=lo, upper=up).kind == K.CONTINUOUS

    class Sub(DV):
        pass

    assert type(Sub.create_binaryvar("x", ())) is Sub and type(Sub.create_intvar("x", (), lo, up)) is Sub
    assert str(i) == "y"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: DV.create_binaryvar("x", [1]), "Argument 'shape' has incorrect type (expected tuple, got list)"),
        (lambda: DV.create_intvar(None, (), N(0), N(1)), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: DV("x", None, K.BINARY, N(0), N(1)), "Argument 'shape' has incorrect type (expected tuple, got NoneType)"),
        (lambda: DV.create_binaryvar("x"), "create_binaryvar() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_constructors_check_their_arguments(make, message):
    with pytest.raises(TypeError) as err:
        make()
    assert str(err.value) == message


def test_extract_gives_the_variable_then_its_bounds_not_its_shape():
    shape = (se.Placeholder("n", 0),)
    v = DV.create_intvar("x", shape, N(0), se.Placeholder("u", 0))
    assert v.extract(lambda n: True) == [v, v.lower, v.upper]
    assert v.extract_type(se.Placeholder) == [v.upper]


def test_scalar_variables_are_numbered_in_order_of_first_appearance(poly, make_pd, Counted):
    vm = RecordingMap()
    pd = make_pd()
    log = []
    x, y = DV.create_binaryvar("x", (N(4),)), DV.create_binaryvar("y", ())
    n = DV.create_intvar("n", (), Counted(-1, log), Counted(5, log))
    results = [poly(v.substitute(vm, pd)) for v in (y, n, x, y, n)]
    assert [r[0] for r in results] == [{(0,): 1}, {(1,): 1}, {(2,): 1}, {(0,): 1}, {(1,): 1}]
    assert all(r[1:] == (0, 1) for r in results)
    # a binary registers on every occurrence; a scalar integer evaluates its
    # bounds (lower first) and registers on every occurrence
    assert vm.calls == [("bin", "y", ()), ("int", "n", (), -1, 5), ("bin", "x", ()), ("bin", "y", ()),
                        ("int", "n", (), -1, 5)]
    assert log == [-1, 5, -1, 5]
    assert vm.integer_bound["n"][()].lower == -1


@pytest.mark.parametrize("kind", [K.BINARY, K.INTEGER, K.CONTINUOUS, 7])
def test_fixed_scalar_variable_is_its_value_whatever_its_kind(poly, vm, make_pd, kind):
    v = DV("x", (), kind, N(0), N(1))
    p = v.substitute(vm, make_pd(fixed={"x": {(): 2.5}}))
    assert poly(p) == ({}, 2.5, 0) and vm.var_num == 0


def test_name_in_fixed_map_without_the_scalar_index_is_registered(poly, vm, make_pd):
    pd = make_pd(fixed={"x": {(0,): 1}})
    assert poly(DV.create_binaryvar("x", ()).substitute(vm, pd)) == ({(0,): 1}, 0, 1)
    assert vm.var_map == {"x": {(): 0}}


# case: (the scalar variable, the message, the labels that may be registered)
REFUSED = {
    "continuous": (lambda: DV("x", (), K.CONTINUOUS, N(0), N(1)), "Continuous variables are not supported yet.",
                   set()),
    "unknown kind 1": (lambda: DV("x", (), 1, N(0), N(1)), "Unknown decision variable kind (1).", set()),
    "unknown kind text": (lambda: DV("x", (), "BINARY", N(0), N(1)), "Unknown decision variable kind (BINARY).",
                          set()),
    "bound with decision-variable terms": (
        lambda: DV.create_intvar("n", (), N(0), DV.create_binaryvar("y", ())),
        "The upper bound of `n` must be a constant, but y depends on decision variables", {"y"}),
    "bound lookup error": (lambda: DV.create_intvar("n", (), N(0), se.Placeholder("u", 0)), "KeyError: 'u'", set()),
}


@pytest.mark.parametrize("case", REFUSED)
def test_scalar_substitution_errors_register_nothing(vm, make_pd, case):
    build, message, registered = REFUSED[case]
    node = build()
    with pytest.raises(SubstituteError) as err:
        node.substitute(vm, make_pd())
    assert str(err.value) == message
    assert set(vm.var_map) <= registered and vm.var_num == len(vm.var_map)


def test_numpy_bounds_are_passed_unconverted(vm, make_pd):
    pd = make_pd({"u": np.int64(7)})
    DV.create_intvar("n", (), N(0.5), se.Placeholder("u", 0)).substitute(vm, pd)
    rec = vm.integer_bound["n"][()]
    assert rec.lower == 0.5 and type(rec.upper) is np.int64 and rec.upper == 7


class PlainSubclassMap(VariableMap):
    pass


@pytest.mark.parametrize(
    "fixed, outside",
    [
        ({}, None),
        ({"x": {(1, 0): 7}}, None),
        ({"y": {(0, 0): 5}}, None),
        ({}, ("x", (5, 5))),
        ({}, ("z", (0,))),
    ],
)
def test_repeated_elements_agree_between_exact_and_subclassed_maps(poly, make_pd, fixed, outside):
    # an element met again is found from its int subscripts in the exact map;
    # a subclass goes through add_variable every time: both must agree
    x = DV.create_binaryvar("x", (N(3), N(3)))
    order = [(0, 0), (1, 0), (0, 0), (2, 1), (1, 0), (2, 1), (0, 2), (0, 0)]
    results = []
    for cls in (VariableMap, PlainSubclassMap):
        vm = cls({}, 0, {}, {})
        pd = make_pd({}, fixed)
        got = []
        for n, (i, j) in enumerate(order):
            if outside and n == 3:
                label, s = outside
                vm.var_map.setdefault(label, {})[s] = vm.var_num
                vm.var_num += 1
            got.append(poly(se.Subscript(x, [N(i), N(j)])._substitute(vm, pd)))
        results.append((got, {k: list(v.items()) for k, v in vm.var_map.items()}, vm.var_num))
    assert results[0] == results[1]


class _SubclassedPlaceholder(se.Placeholder):
    pass


@pytest.mark.parametrize(
    "values",
    [
        np.array([2, 0, 5], dtype=np.int64),
        np.array([2, 0, 5], dtype=np.int8),
        np.array([2, 0, 5], dtype=np.uint8),
        np.array([2, 0, 5], dtype=np.int16),
        np.array([2, 0, 5], dtype=np.uint32),
        np.array([2, 0, 5], dtype=np.longlong),
        np.array([2, 0, 5], dtype=np.uint64),
        np.array([2, 0, 5], dtype=">i8"),
        np.array([2.7, 0.0, 5.2]),
        np.array([True, False, True]),
        np.array([2, 0, 5], dtype=object),
        np.array([[2, 0, 5]], dtype=np.int32)[:, ::-1][0],
        np.array([2, -1, 5], dtype=np.int32),
        np.array([2, 0, 2**63 + 5], dtype=np.uint64),
        [2, 0, 5],
    ],
    ids=lambda v: str(getattr(v, "dtype", type(v).__name__)),
)
def test_indices_read_from_data_agree_between_exact_and_subclassed_placeholders(poly, make_pd, values):
    # an element of an integer array used as a subscript becomes the int
    # directly for an exact placeholder; a subclass goes through its value
    x = DV.create_binaryvar("x", (N(8),))
    outcomes = []
    for cls in (se.Placeholder, _SubclassedPlaceholder):
        vm = VariableMap({}, 0, {}, {})
        pd = make_pd({"E": values})
        got = []
        for k in (0, 1, 2, 0, -1, 3):
            try:
                got.append(poly(se.Subscript(x, [se.Subscript(cls("E", 1), [N(k)])])._substitute(vm, pd)))
            except Exception as e:  # noqa: BLE001 - the same error either way
                got.append((type(e), str(e)))
        keys = [(label, [(s, [type(i) for i in s]) for s in inner]) for label, inner in vm.var_map.items()]
        outcomes.append((got, keys, vm.var_num))
    assert outcomes[0] == outcomes[1]
