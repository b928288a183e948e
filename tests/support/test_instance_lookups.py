"""The C++ lookups that the expression nodes use on instance data (tt::instance), reached
through the private probe module: same results and errors as the Python methods, with
overrides honoured."""

import numpy as np
import pytest

from tessarin_transpiler import _probe as probe
from tessarin_transpiler.core.problem_data import InstanceData
from tessarin_transpiler.exceptions import SubstituteError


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


def outcome(fn, *args):
    """What a call gives: ("ok", type, value) or ("err", type, text, type of cause)."""
    try:
        r = fn(*args)
    except Exception as e:  # noqa: BLE001 - every failure is compared
        return ("err", type(e), str(e), type(e.__cause__))
    if isinstance(r, np.ndarray):
        return ("ok", np.ndarray, r.dtype, r.shape, r.tolist())
    return ("ok", type(r), r)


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
    assert outcome(probe.instance_get_value, pd, name, subs) == outcome(pd.get_value, name, subs)


LENGTH_CASES = [
    ("y", (), 0), ("y", (), 1), ("y", (), -1), ("y", (), -2), ("y", (), 2), ("y", (), -3),
    ("y", (1,), 0), ("y", (-1,), -1), ("y", (1,), 1), ("y", (2,), 0), ("y", (0, 0), 0),
    ("t", (1,), 1), ("t", (0, 2), 0), ("t", (0, 2), -1), ("x", (), 0), ("y", (True,), 0),
    ("z", (), 0), ("z", (0,), 0), ("z", (), 1), ("z", (), -1), ("z", (5,), 0),
    ("nope", (), 0), ("nope", (), 2), ("y", (), 10**30),
]


@pytest.mark.parametrize("name, subs, axis", LENGTH_CASES)
def test_get_length_matches_the_method(pd, name, subs, axis):
    assert outcome(probe.instance_get_length, pd, name, subs, axis) == outcome(pd.get_length, name, subs, axis)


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
