"""The C++ lookups that the expression nodes use on instance data (tt::instance), reached
through the private probe module: same results and errors as the Python methods, with
overrides honoured."""

import numpy as np
import pytest

from tessarin_transpiler import _probe as probe
from tessarin_transpiler.core.problem_data import InstanceData
from tessarin_transpiler.exceptions import SubstituteError

from outcomes import outcome


@pytest.fixture
def pd():
    return InstanceData(
        {
            "x": 3,
            "f": 2.5,
            "y": np.arange(6).reshape(2, 3),
            "t": np.arange(24.0).reshape(2, 3, 4),
            "z": [[1, 2], [3]],
        },
        {"v": {(0,): 1}},
        [],
        {"i": 2},
    )


def typed(r):
    if isinstance(r, np.ndarray):
        return np.ndarray, r.dtype, r.shape, r.tolist()
    return type(r), r


def lookup(fn, *args):
    """What a lookup gives: ("ok", (type, value)) or ("ok", (ndarray, dtype,
    shape, items)), or ("err", type, text, type and text of the cause)."""
    return outcome(fn, *args, result=typed, cause=True)


VALUE_CASES = [
    ("x", ()), ("f", ()), ("y", ()), ("y", (1,)), ("y", (1, 2)), ("y", (-1, -3)), ("y", (-2, 0)),
    ("t", (1, 2, 3)), ("t", (-1, 0, -1)), ("t", (1, -1)),
    ("y", (2, 0)), ("y", (0, 3)), ("y", (0, -4)), ("y", (0, 0, 0)), ("y", (10**30, 0)),
    ("y", (True, 0)), ("y", (np.int64(1), 2)), ("y", (1.0, 0)), ("y", (slice(None), 1)),
    ("z", ()), ("z", (1, 0)), ("z", (1, 1)), ("z", (0, 0, 0)), ("z", ("a",)),
    ("nope", ()),
]


@pytest.mark.parametrize("name, subs", VALUE_CASES)
def test_get_value_matches_the_method(pd, name, subs):
    assert lookup(probe.instance_get_value, pd, name, subs) == lookup(pd.get_value, name, subs)


LENGTH_CASES = [
    ("y", (), 0), ("y", (), 1), ("y", (), -1), ("y", (), -2), ("y", (), 2), ("y", (), -3),
    ("y", (1,), 0), ("y", (-1,), -1), ("y", (1,), 1), ("y", (2,), 0), ("y", (0, 0), 0),
    ("t", (1,), 1), ("t", (0, 2), 0), ("t", (0, 2), -1), ("x", (), 0), ("y", (True,), 0),
    ("z", (), 0), ("z", (0,), 0), ("z", (), 1), ("z", (), -1), ("z", (5,), 0),
    ("nope", (), 0), ("nope", (), 2), ("y", (), 10**30),
]


@pytest.mark.parametrize("name, subs, axis", LENGTH_CASES)
def test_get_length_matches_the_method(pd, name, subs, axis):
    assert lookup(probe.instance_get_length, pd, name, subs, axis) == lookup(pd.get_length, name, subs, axis)


def test_results_are_the_stored_objects(pd):
    assert probe.instance_get_value(pd, "z", ()) is pd.jagged_data["z"]
    assert probe.instance_indices(pd) is pd.indices
    assert probe.instance_fixed_variables(pd) is pd.fixed_variables
    pd.indices = {"j": 0}
    assert probe.instance_indices(pd) is pd.indices


def test_errors_are_wrapped_with_their_cause(pd):
    with pytest.raises(SubstituteError, match="^IndexError: index 2 is out of bounds for axis 0 with size 2$") as info:
        probe.instance_get_value(pd, "y", (2, 0))
    assert type(info.value.__cause__) is IndexError
    assert info.value.__context__ is info.value.__cause__


@pytest.mark.parametrize(
    "args, message",
    [
        (("y", [0]), "Argument 'subscripts' has incorrect type (expected tuple, got list)"),
        ((1, ()), "Argument 'uuid' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_checks_are_those_of_the_method(pd, args, message):
    with pytest.raises(TypeError) as info:
        probe.instance_get_value(pd, *args)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="expected int, got bool"):
        probe.instance_get_length(pd, "y", (), True)


class Doubling(InstanceData):
    def get_value(self, uuid, subscripts):
        return ("sub", super().get_value(uuid, subscripts))

    def get_length(self, name, subscripts, axis):
        return -1


class Plain(InstanceData):
    pass


class TensorProperty(InstanceData):
    @property
    def tensor_data(self):
        return {"y": np.zeros((4, 5))}

    @tensor_data.setter
    def tensor_data(self, value):
        pass


def test_overrides_in_subclasses_are_called():
    pd = Doubling({"x": 1}, {}, [])
    assert probe.instance_get_value(pd, "x", ()) == ("sub", 1)
    assert probe.instance_get_length(pd, "x", (), 0) == -1
    plain = Plain({"y": [[1, 2]]}, {}, [])
    assert probe.instance_get_value(plain, "y", (0, 1)) == 2
    prop = TensorProperty({}, {}, [])
    assert probe.instance_get_length(prop, "y", (), 1) == 5
    assert probe.instance_get_value(prop, "y", (3, 4)) == 0.0


def test_replaced_methods_are_called(monkeypatch, pd):
    pd.get_value = lambda uuid, subs: ("instance", uuid)
    assert probe.instance_get_value(pd, "x", ()) == ("instance", "x")
    other = InstanceData({"x": 1}, {}, [])
    monkeypatch.setattr(InstanceData, "get_length", lambda self, *a: ("class", a))
    assert probe.instance_get_length(other, "x", (), 0) == ("class", ("x", (), 0))


def test_duck_typed_instance_data_is_used_through_python():
    class Duck:
        indices = {"i": 1}
        fixed_variables = {}

        def get_value(self, uuid, subscripts):
            return (uuid, subscripts)

        def get_length(self, name, subscripts, axis):
            return 7

    d = Duck()
    assert probe.instance_get_value(d, "a", [1]) == ("a", [1])
    assert probe.instance_get_length(d, "a", (), 3) == 7
    assert probe.instance_indices(d) is Duck.indices
    with pytest.raises(AttributeError):
        probe.instance_get_value(object(), "a", ())



class SubArray(np.ndarray):
    pass


ARRAYS = {
    "int8": np.arange(12, dtype=np.int8).reshape(3, 4),
    "uint64": np.arange(12, dtype=np.uint64).reshape(3, 4),
    "float16": np.arange(12, dtype=np.float16).reshape(3, 4),
    "float32_big_endian": np.arange(12, dtype=">f4").reshape(3, 4),
    "complex": np.arange(12).reshape(3, 4) + 1j,
    "nan": np.full((3, 4), np.nan),
    "bool": np.arange(12).reshape(3, 4) % 2 == 0,
    "object": np.array([[object(), "a", 1, None]] * 3, dtype=object),
    "str": np.arange(12).reshape(3, 4).astype(str),
    "bytes": np.arange(12).reshape(3, 4).astype(bytes),
    "datetime": np.arange(12).reshape(3, 4).astype("datetime64[D]"),
    "structured": np.zeros((3, 4), dtype=[("a", "i4"), ("b", "f8")]),
    "reversed_view": np.arange(24).reshape(3, 8)[::-1, ::-2],
    "transposed": np.asfortranarray(np.arange(12).reshape(4, 3)).T,
    "readonly_broadcast": np.broadcast_to(np.arange(4.0), (3, 4)),
    "empty_axis": np.zeros((3, 0)),
    "zero_d": np.array(7.5),
    "zero_d_object": np.array({"k": 1}, dtype=object),
    "subclass": np.arange(12).reshape(3, 4).view(SubArray),
}
SUBSCRIPTS = [(), (0,), (1, 1), (-1, -1), (2, 3), (-3, 0), (3, 0), (0, -5), (0, 0, 0), (1, 1.5), (True, 0)]


def numpy_reference(arr, subs, axis=None):
    """The lookup written out in Python on numpy's own indexing."""
    try:
        item = arr[subs]
        return item if axis is None else item.shape[axis]
    except IndexError as e:
        raise SubstituteError("IndexError: " + str(e)) from e


def same(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == "err":
        return a == b
    (ta, *ra), (tb, *rb) = a[1], b[1]
    if ta is not tb:
        return False
    if ta is np.ndarray:
        return ra[:2] == rb[:2] and repr(ra[2]) == repr(rb[2])
    return ra[0] is rb[0] or repr(ra[0]) == repr(rb[0])


@pytest.mark.parametrize("name", list(ARRAYS))
def test_array_lookups_equal_numpy_indexing(name):
    arr = ARRAYS[name]
    pd = InstanceData({}, {}, [])
    pd.tensor_data = {name: arr}
    for subs in SUBSCRIPTS:
        got = lookup(probe.instance_get_value, pd, name, subs)
        assert same(got, lookup(numpy_reference, arr, subs)), subs
        if arr.dtype == object and got[0] == "ok" and got[1][0] is not np.ndarray:
            assert got[1][1] is arr[subs]
        for axis in (0, 1, -1, -2, 2):
            got = lookup(probe.instance_get_length, pd, name, subs, axis)
            assert same(got, lookup(numpy_reference, arr, subs, axis)), (subs, axis)
