"""The package's argument convention (tt functions), seen through InstanceData's methods:
positional-or-keyword parameters, counts that include self, exact-type checks and the
TypeError texts."""

import collections
import re

import numpy as np
import pytest

import tessarin_transpiler.core.problem_data as problem_data_module
from tessarin_transpiler.core.problem_data import InstanceData

COUNT_FMT = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
TYPE_FMT = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
UNEXPECTED_FMT = "%s() got an unexpected keyword argument '%U'"
MULTIPLE_FMT = "%s() got multiple values for keyword argument '%U'"


def fmt_regex(fmt):
    """A regex matching whatever the C format can produce."""
    pieces = re.split(r"(%(?:\.\d+)?(?:s|zd|U))", fmt)
    out = []
    for piece in pieces:
        m = re.fullmatch(r"%(?:\.(\d+))?(s|zd|U)", piece)
        if not m:
            out.append(re.escape(piece))
        elif m.group(2) == "zd":
            out.append(r"-?\d+")
        else:
            out.append(".{0,%s}" % m.group(1) if m.group(1) else ".*")
    return "^" + "".join(out) + "$"


def raised(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.fixture
def pd():
    return InstanceData({"x": 1, "v": [[1, 2], [3]]}, {}, [])


def bound(pd, name):
    return InstanceData if name == "__init__" else getattr(pd, name)


# --- counts -------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("__init__", (), {}, "__init__() takes at least 4 positional arguments (1 given)"),
        ("__init__", ({},), {}, "__init__() takes at least 4 positional arguments (2 given)"),
        ("__init__", ({}, {}), {}, "__init__() takes at least 4 positional arguments (3 given)"),
        ("__init__", ({}, {}, [], None, 1), {}, "__init__() takes at most 5 positional arguments (6 given)"),
        # a required parameter missing after keywords: counted up to it
        ("__init__", (), {"problem_data": {}, "ph_names": []}, "__init__() takes at least 4 positional arguments (2 given)"),
        ("__init__", ({},), {"fixed_vars": {}, "indices": {}}, "__init__() takes at least 4 positional arguments (3 given)"),
        ("get_value", (), {}, "get_value() takes exactly 3 positional arguments (1 given)"),
        ("get_value", ("x",), {}, "get_value() takes exactly 3 positional arguments (2 given)"),
        ("get_value", ("x", (), 0), {}, "get_value() takes exactly 3 positional arguments (4 given)"),
        ("get_value", (), {"subscripts": ()}, "get_value() takes exactly 3 positional arguments (1 given)"),
        ("get_length", ("x", ()), {}, "get_length() takes exactly 4 positional arguments (3 given)"),
        ("get_length", ("x", (), 0, 0), {}, "get_length() takes exactly 4 positional arguments (5 given)"),
        # too many positionals are reported before keywords are looked at
        ("get_length", ("x", (), 0, 0), {"bogus": 1}, "get_length() takes exactly 4 positional arguments (5 given)"),
    ],
)
def test_wrong_counts(pd, method, args, kwargs, message):
    got = raised(bound(pd, method), *args, **kwargs)
    assert got == message
    assert re.match(fmt_regex(COUNT_FMT), got)


def test_unbound_calls_count_self_like_bound_ones(pd):
    assert raised(InstanceData.get_value) == "get_value() takes exactly 3 positional arguments (0 given)"
    assert raised(InstanceData.get_value, pd, "x") == "get_value() takes exactly 3 positional arguments (2 given)"
    assert InstanceData.get_value(pd, "x", ()) == 1


# --- keywords -----------------------------------------------------------------


@pytest.mark.parametrize(
    "method, args, kwargs, message, fmt",
    [
        ("__init__", ({}, {}, []), {"foo": 1}, "__init__() got an unexpected keyword argument 'foo'", UNEXPECTED_FMT),
        ("__init__", ({}, {}, []), {"self": 1}, "__init__() got multiple values for keyword argument 'self'", MULTIPLE_FMT),
        ("__init__", ({}, {}, []), {"problem_data": {}}, "__init__() got multiple values for keyword argument 'problem_data'", MULTIPLE_FMT),
        ("__init__", ({}, {}, [], None), {"indices": {}}, "__init__() got multiple values for keyword argument 'indices'", MULTIPLE_FMT),
        ("get_value", ("x",), {"uuid": "x", "subscripts": ()}, "get_value() got multiple values for keyword argument 'uuid'", MULTIPLE_FMT),
        ("get_length", ("x", ()), {"axis": 0, "Axis": 0}, "get_length() got an unexpected keyword argument 'Axis'", UNEXPECTED_FMT),
    ],
)
def test_keyword_errors(pd, method, args, kwargs, message, fmt):
    got = raised(bound(pd, method), *args, **kwargs)
    assert got == message
    assert re.match(fmt_regex(fmt), got)


def test_every_parameter_can_be_given_by_keyword():
    fixed, idx = {}, {}
    pd = InstanceData(indices=idx, ph_names=["v"], fixed_vars=fixed, problem_data={"v": [[1, 2], [3]]})
    assert pd.fixed_variables is fixed and pd.indices is idx
    assert pd.get_value(subscripts=(1, 0), uuid="v") == 3
    assert pd.get_length(axis=0, name="v", subscripts=(0,)) == 2
    assert pd.get_length("v", axis=0, subscripts=()) == 2
    # keyword names built at run time (not interned) are found as well
    assert pd.get_value(**{"".join(["uu", "id"]): "v", "subscripts": ()}) is pd.jagged_data["v"]


# --- exact types --------------------------------------------------------------


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("__init__", (collections.OrderedDict(), {}, []), "Argument 'problem_data' has incorrect type (expected dict, got collections.OrderedDict)"),
        ("__init__", ({}, collections.defaultdict(dict), []), "Argument 'fixed_vars' has incorrect type (expected dict, got collections.defaultdict)"),
        ("__init__", ({}, None, []), "Argument 'fixed_vars' has incorrect type (expected dict, got NoneType)"),
        ("__init__", (None, {}, []), "Argument 'problem_data' has incorrect type (expected dict, got NoneType)"),
        ("__init__", ({}, {}, ("x",)), "Argument 'ph_names' has incorrect type (expected list, got tuple)"),
        ("__init__", ({}, {}, None), "Argument 'ph_names' has incorrect type (expected list, got NoneType)"),
        ("__init__", ({}, {}, [], []), "Argument 'indices' has incorrect type (expected dict, got list)"),
        # the first refused parameter is reported
        ("__init__", ([], None, ()), "Argument 'problem_data' has incorrect type (expected dict, got list)"),
        ("get_value", ("x", [0]), "Argument 'subscripts' has incorrect type (expected tuple, got list)"),
        ("get_value", ("x", None), "Argument 'subscripts' has incorrect type (expected tuple, got NoneType)"),
        ("get_value", (MyStr("x"), ()), "Argument 'uuid' has incorrect type (expected str, got MyStr)"),
        ("get_value", (b"x", ()), "Argument 'uuid' has incorrect type (expected str, got bytes)"),
        ("get_length", ("x", (), True), "Argument 'axis' has incorrect type (expected int, got bool)"),
        ("get_length", ("x", (), np.int64(0)), "Argument 'axis' has incorrect type (expected int, got numpy.int64)"),
        ("get_length", ("x", (), 0.0), "Argument 'axis' has incorrect type (expected int, got float)"),
        ("get_length", ("x", (), None), "Argument 'axis' has incorrect type (expected int, got NoneType)"),
        ("get_length", (1, [], None), "Argument 'name' has incorrect type (expected str, got int)"),
    ],
)
def test_exact_type_refusals(pd, method, args, message):
    got = raised(bound(pd, method), *args)
    assert got == message
    assert re.match(fmt_regex(TYPE_FMT), got)


def test_refused_arguments_stop_before_any_work(monkeypatch):
    converted = []

    class Spy:
        def array(self, value):
            converted.append(value)
            return np.array(value)

    monkeypatch.setattr(problem_data_module, "np", Spy())
    pd = InstanceData.__new__(InstanceData)
    with pytest.raises(TypeError, match="'fixed_vars'"):
        pd.__init__({"x": 1}, None, ["x"])
    assert converted == [] and pd.__dict__ == {}


def test_tuple_entries_and_list_entries_are_not_type_tested(pd):
    # ph_names entries and subscripts entries are used as they are
    assert list(InstanceData({1: 2}, {}, [1]).tensor_data) == [1]
    with pytest.raises(TypeError, match="list indices"):
        pd.get_value("v", ("0",))


# --- introspection -----------------------------------------------------------


@pytest.mark.parametrize(
    "name, annotations, defaults",
    [
        (
            "__init__",
            {"problem_data": "dict", "fixed_vars": "dict", "ph_names": "list[str]", "indices": "typ.Optional[dict]", "return": "None"},
            (None,),
        ),
        ("get_value", {"uuid": "str", "subscripts": "tuple[int, ...]", "return": "float"}, None),
        ("get_length", {"name": "str", "subscripts": "tuple[int, ...]", "axis": "int", "return": "int"}, None),
    ],
)
def test_method_metadata(name, annotations, defaults):
    f = vars(InstanceData)[name]
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)
    assert f.__defaults__ == defaults
    assert f.__name__ == name and f.__qualname__ == f"InstanceData.{name}"
    assert f.__module__ == "tessarin_transpiler.core.problem_data"
    assert isinstance(f.__doc__, str) and f.__doc__
    assert InstanceData.__module__ == "tessarin_transpiler.core.problem_data"
