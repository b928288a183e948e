"""InstanceData: validation of the user's instance data and placeholder lookups."""

import typing as typ

import numpy as np
import pytest

import tessarin_transpiler.core.problem_data as problem_data_module
from tessarin_transpiler.core.problem_data import InstanceData
from tessarin_transpiler.exceptions import SubstituteError

RAGGED = [[1, 2], [3]]


@pytest.fixture
def pd():
    """x: a number, y: a 2x3 array, z: ragged lists [[1, 2], [3]], w: [[1, 2, 3], [4]]."""
    return InstanceData(
        {"x": 3, "y": np.arange(6).reshape(2, 3), "z": [[1, 2], [3]], "w": [[1, 2, 3], [4]]}, {}, []
    )


class Spy:
    """Stands in for the module's `np` and records what it is asked to convert."""

    def __init__(self):
        self.converted = []

    def array(self, value):
        self.converted.append(value)
        return np.array(value)

    def __getattr__(self, name):  # the rest of numpy (its types) unrecorded
        return getattr(np, name)


# --- construction: which map, which order, which objects ---------------------


def test_values_split_into_tensor_and_jagged_maps():
    y = np.arange(4.0)
    z = [[1, 2], [3]]
    data = {"x": 2.5, "y": y, "z": z, 7: "dropped"}
    pd = InstanceData(data, {}, ["z"])
    assert list(pd.tensor_data) == ["x", "y"]
    assert list(pd.jagged_data) == ["z"]
    assert pd.jagged_data["z"] is z
    x = pd.tensor_data["x"]
    assert isinstance(x, np.ndarray) and x.ndim == 0 and x[()] == 2.5
    assert pd.tensor_data["y"] is not y
    np.testing.assert_array_equal(pd.tensor_data["y"], y)
    # the caller's objects are left as they were
    assert data == {"x": 2.5, "y": y, "z": [[1, 2], [3]], 7: "dropped"}
    assert list(pd.__dict__) == ["tensor_data", "jagged_data", "fixed_variables", "indices"]


def test_required_names_come_first_in_first_occurrence_order():
    data = {"a": 1, "b": [[1], [2, 3]], "c": 3, "d": [[4], []]}
    pd = InstanceData(data, {}, ["d", "c", "d", "b"])
    assert list(pd.tensor_data) == ["c", "a"]
    assert list(pd.jagged_data) == ["d", "b"]
    again = InstanceData(data, {}, ["d", "c", "b"])
    assert list(again.tensor_data) == list(pd.tensor_data)
    assert list(again.jagged_data) == list(pd.jagged_data)


class Name(str):
    pass


def test_only_string_keys_are_taken_unless_required():
    key = Name("s")
    pd = InstanceData({1: 10, key: 20, (0,): 30, 2: [[1], []]}, {}, [])
    assert list(pd.tensor_data) == ["s"] and list(pd.jagged_data) == []
    assert type(next(iter(pd.tensor_data))) is Name
    required = InstanceData({1: 10, "s": 20, 2: [[1], []]}, {}, [2, 1])
    assert list(required.tensor_data) == [1, "s"]
    assert list(required.jagged_data) == [2]


def test_empty_input_gives_empty_maps():
    pd = InstanceData({}, {}, [])
    assert pd.tensor_data == {} and pd.jagged_data == {}


@pytest.mark.parametrize(
    "names, missing", [(["x", "y"], "x"), (["y", "a", "b"], "a"), ([3], "3"), ([None], "None")]
)
def test_missing_placeholder_is_reported_first(monkeypatch, names, missing):
    spy = Spy()
    monkeypatch.setattr(problem_data_module, "np", spy)
    bad_fixed = {"v": {(0,): "not a number"}}
    with pytest.raises(ValueError) as info:
        InstanceData({"y": 1, "z": 2}, bad_fixed, names)
    assert str(info.value) == f"Placeholder `{missing}` is needed in problem_data."
    assert info.value.__cause__ is None
    assert spy.converted == []


def test_arrays_are_built_with_the_modules_np_before_fixed_vars_are_checked(monkeypatch):
    spy = Spy()
    monkeypatch.setattr(problem_data_module, "np", spy)
    z = [[1], []]
    with pytest.raises(TypeError, match="fixed_vars"):
        InstanceData({"x": 1, "z": z, "y": 2}, {"v": {(0,): "a"}}, ["y", "z"])
    # every name of ph_names once, then the rest; a jagged value is tried again
    assert spy.converted == [2, z, z, 1]


def test_fixed_vars_are_checked_against_the_declared_type(monkeypatch):
    calls = []
    monkeypatch.setattr(problem_data_module, "raise_type_error", lambda *a: calls.append(a) or "ignored")
    fixed = {"v": {(0,): 1}}
    pd = InstanceData({}, fixed, [])
    pd2 = InstanceData({}, fixed, [])
    [(label, value, tp), (_, _, tp2)] = calls
    assert label == "fixed_vars" and value is fixed
    assert tp == dict[str, dict[tuple[int, ...], typ.Union[float, int]]]
    assert typ.get_args(typ.get_args(typ.get_args(tp)[1])[1]) == (float, int)
    assert tp2 is not tp  # built at each call
    assert pd.fixed_variables is fixed and pd2.fixed_variables is fixed


@pytest.mark.parametrize("fixed", [{"v": {(0,): "a"}}, {"v": [1]}, {1: {}}, {"v": {"0": 1}}])
def test_nonconforming_fixed_vars_fail_and_assign_nothing(fixed):
    pd = InstanceData.__new__(InstanceData)
    with pytest.raises(TypeError, match="fixed_vars"):
        pd.__init__({"x": 1}, fixed, ["x"])
    assert pd.__dict__ == {}


@pytest.mark.parametrize("fixed", [{}, {"v": {(0, 1): 1, (): 2.5}}, {"v": {(np.int64(1),): np.float64(2)}}])
def test_conforming_fixed_vars_are_accepted(fixed):
    assert InstanceData({}, fixed, []).fixed_variables is fixed


class ShapeError(ValueError):
    pass


@pytest.mark.parametrize(
    "raised, jagged", [(ValueError("ragged"), True), (ShapeError("ragged"), True), (RuntimeError("boom"), False)]
)
def test_only_value_errors_of_numpy_make_jagged_data(monkeypatch, raised, jagged):
    class Refusing:
        def array(self, value):
            raise raised

    monkeypatch.setattr(problem_data_module, "np", Refusing())
    value = [[1], [2, 3]]
    if jagged:
        assert InstanceData({"z": value}, {}, []).jagged_data["z"] is value
    else:
        with pytest.raises(RuntimeError, match="boom"):
            InstanceData({"z": value}, {}, [])


def test_indices_default_is_a_new_dict_per_instance_and_given_one_is_kept():
    a, b = InstanceData({}, {}, []), InstanceData({}, {}, [], None)
    assert a.indices == {} and b.indices == {} and a.indices is not b.indices
    given = {"i": 1}
    assert InstanceData({}, {}, [], given).indices is given


def test_fixed_variables_are_shared_with_the_caller():
    fixed = {"x": {(0,): 1}}
    pd = InstanceData({}, fixed, [])
    fixed["y"] = {(): 2}
    pd.fixed_variables["z"] = {(1,): 0}
    assert pd.fixed_variables is fixed and list(fixed) == ["x", "y", "z"]


def test_attributes_are_writable_and_class_is_plain():
    assert InstanceData.__bases__ == (object,)
    assert not hasattr(InstanceData, "__slots__")
    assert not {"tensor_data", "jagged_data", "fixed_variables", "indices"} & set(vars(InstanceData))
    pd = InstanceData({}, {}, [])
    pd.fixed_variables = {"a": {}}
    pd.extra = 1
    assert pd.fixed_variables == {"a": {}} and pd.extra == 1
    assert "indices" in InstanceData.__doc__ and "compilation" in InstanceData.__doc__
    assert "ValueError" in InstanceData.__init__.__doc__


def test_subclass_overrides_are_honoured():
    class Doubling(InstanceData):
        def get_value(self, uuid, subscripts):
            return 2 * super().get_value(uuid, subscripts)

    pd = Doubling({"x": 4}, {}, [])
    assert pd.get_value("x", ()) == 8 and isinstance(pd, InstanceData)


# --- get_value ----------------------------------------------------------------


@pytest.mark.parametrize(
    "name, subs, expected",
    [
        ("x", (), np.int64(3)),
        ("y", (1, 2), np.int64(5)),
        ("y", (-1, -1), np.int64(5)),
        ("y", (0, -3), np.int64(0)),
        ("z", (1, 0), 3),
        ("z", (-2, -1), 2),
    ],
)
def test_get_value_reads_elements(pd, name, subs, expected):
    got = pd.get_value(name, subs)
    assert got == expected and type(got) is type(expected)


def test_get_value_returns_sub_arrays_and_the_stored_objects(pd):
    np.testing.assert_array_equal(pd.get_value("y", (1,)), [3, 4, 5])
    np.testing.assert_array_equal(pd.get_value("y", ()), pd.tensor_data["y"])
    assert pd.get_value("z", ()) is pd.jagged_data["z"]
    assert pd.get_value("z", (0,)) is pd.jagged_data["z"][0]
    floats = InstanceData({"f": [0.5, 1.5]}, {}, [])
    assert type(floats.get_value("f", (1,))) is np.float64


@pytest.mark.parametrize(
    "name, subs, prefix, cause",
    [
        ("y", (2, 0), "IndexError: ", IndexError),
        ("y", (0, 0, 0), "IndexError: ", IndexError),
        ("z", (1, 1), "IndexError: ", IndexError),
        ("z", (5,), "IndexError: ", IndexError),
        ("nope", (), "KeyError: ", KeyError),
    ],
)
def test_get_value_wraps_lookup_errors(pd, name, subs, prefix, cause):
    with pytest.raises(SubstituteError) as info:
        pd.get_value(name, subs)
    err = info.value
    assert type(err.__cause__) is cause
    assert str(err) == prefix + str(err.__cause__)
    assert err.__context__ is err.__cause__ and err.__suppress_context__


def test_wrapped_error_chains_like_raise_from_inside_a_handler(pd):
    try:
        raise RuntimeError("outer")
    except RuntimeError as handled:
        outer = handled
        with pytest.raises(SubstituteError) as info:
            pd.get_value("nope", ())
        with pytest.raises(SubstituteError) as jagged:
            pd.get_length("z", (), 1)
    err = info.value
    assert err.__context__ is err.__cause__ and err.__cause__.__context__ is outer
    assert jagged.value.__cause__ is None and jagged.value.__context__ is outer


def test_unknown_name_message_quotes_the_name(pd):
    with pytest.raises(SubstituteError, match=r"^KeyError: 'nope'$"):
        pd.get_value("nope", ())
    with pytest.raises(SubstituteError, match=r"^IndexError: index 2 is out of bounds for axis 0 with size 2$"):
        pd.get_value("y", (2, 0))


@pytest.mark.parametrize("subs, error", [((0, 0, 0), "'int' object is not subscriptable"), ((1.0,), "list indices")])
def test_get_value_passes_other_errors_unchanged(pd, subs, error):
    with pytest.raises(TypeError, match=error):
        pd.get_value("z", subs)


class Both(IndexError, KeyError):
    pass


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, key):
        raise self.exc


@pytest.mark.parametrize(
    "exc, prefix",
    [(Both("both"), "IndexError: "), (KeyError("k"), "KeyError: "), (type("SubIndex", (IndexError,), {})("s"), "IndexError: ")],
)
def test_index_error_is_tested_before_key_error(exc, prefix):
    pd = InstanceData({}, {}, [])
    pd.jagged_data = {"r": [Raising(exc)]}
    with pytest.raises(SubstituteError) as info:
        pd.get_value("r", (0, 0))
    assert str(info.value) == prefix + str(exc) and info.value.__cause__ is exc


def test_error_class_is_read_from_the_module_at_each_call(monkeypatch, pd):
    class Replaced(SubstituteError):
        pass

    monkeypatch.setattr(problem_data_module, "SubstituteError", Replaced)
    with pytest.raises(Replaced):
        pd.get_value("nope", ())
    with pytest.raises(Replaced, match="JaggedArray"):
        pd.get_length("z", (), 1)


def test_lookups_follow_reassigned_attributes(pd):
    pd.tensor_data = {"t": np.ones((2, 2))}
    pd.jagged_data = {"x": [7, 8]}
    assert pd.get_value("x", (1,)) == 8
    assert pd.get_length("t", (), 1) == 2


# --- get_length ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name, subs, axis, expected",
    [
        ("y", (), 0, 2),
        ("y", (), 1, 3),
        ("y", (), -1, 3),
        ("y", (), -2, 2),
        ("y", (0,), 0, 3),
        ("y", (-1,), -1, 3),
        ("w", (), 0, 2),
        ("w", (0,), 0, 3),
        ("w", (1,), 0, 1),
        ("w", (-1,), 0, 1),
    ],
)
def test_get_length(pd, name, subs, axis, expected):
    got = pd.get_length(name, subs, axis)
    assert got == expected and type(got) is int


@pytest.mark.parametrize(
    "name, subs, axis, message",
    [
        ("y", (), 2, "IndexError: tuple index out of range"),
        ("y", (0, 0), 0, "IndexError: tuple index out of range"),
        ("y", (2,), 0, "IndexError: index 2 is out of bounds for axis 0 with size 2"),
        ("w", (2,), 0, "IndexError: list index out of range (placeholder `w` read at (2,), where w has 2 entries)"),
        ("nope", (), 0, "KeyError: 'nope'"),
    ],
)
def test_get_length_wraps_lookup_errors(pd, name, subs, axis, message):
    with pytest.raises(SubstituteError) as info:
        pd.get_length(name, subs, axis)
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, (IndexError, KeyError))


@pytest.mark.parametrize("name, axis", [("w", 1), ("w", -1), ("nope", 2), ("x", 10**30)])
def test_jagged_data_has_length_only_along_axis_0(name, axis):
    pd = InstanceData({"w": [[1, 2, 3], [4]]}, {}, [])
    with pytest.raises(SubstituteError) as info:
        pd.get_length(name, (), axis)
    assert str(info.value) == f"JaggedArray can not get length of axis {axis}"
    assert info.value.__cause__ is None


def test_get_length_of_an_unsized_item_is_a_type_error(pd):
    with pytest.raises(TypeError, match=r"object of type 'int' has no len\(\)"):
        pd.get_length("w", (0, 0), 0)


class Shaped:
    def __init__(self, shape):
        self.shape = shape

    def __getitem__(self, subs):
        return self


@pytest.mark.parametrize("extent, got", [(2.0, "float"), (np.int64(2), "numpy.int64"), (True, "bool")])
def test_get_length_result_must_be_an_int(pd, extent, got):
    pd.tensor_data["s"] = Shaped((extent,))
    with pytest.raises(TypeError, match=rf"^Expected int, got {got}$"):
        pd.get_length("s", (), 0)
