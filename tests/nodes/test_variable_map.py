import copy
import pickle

import numpy as np
import pytest

from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.variable_map import VariableBound


def new_map():
    return VariableMap({}, 0, {}, {})


def test_indices_follow_first_registration_across_kinds():
    vm = VariableMap({}, var_num=0, integer_bound={}, continuous_bound={})
    assert vm.add_variable(label="x", subscripts=(1,)) == 0
    assert vm.add_int_variable(label="n", subscripts=(), lower=0, upper=5) == 1
    assert vm.add_variable(label="x", subscripts=(0,)) == 2
    assert vm.add_cont_variable(label="c", subscripts=(0, 1), lower=-1.5, upper=2.5) == 3
    # repeated registrations give the same index and hand out nothing
    assert vm.add_variable(label="x", subscripts=(1,)) == 0
    assert vm.add_int_variable(label="n", subscripts=(), lower=0, upper=5) == 1
    assert vm.add_variable(label="y", subscripts=()) == 4
    assert vm.var_map == {"x": {(1,): 0, (0,): 2}, "n": {(): 1}, "c": {(0, 1): 3}, "y": {(): 4}}
    assert list(vm.var_map) == ["x", "n", "c", "y"]
    assert list(vm.var_map["x"]) == [(1,), (0,)]
    assert vm.var_num == 5


def test_bound_records_hold_the_given_objects_and_keep_the_first():
    vm = new_map()
    lo, up = object(), object()
    vm.add_int_variable(label="n", subscripts=(2,), lower=lo, upper=up)
    vm.add_int_variable(label="n", subscripts=(2,), lower=1, upper=2)
    rec = vm.integer_bound["n"][(2,)]
    assert rec.lower is lo and rec.upper is up
    vm.add_cont_variable(label="c", subscripts=(), lower=0.5, upper=1.5)
    assert vm.continuous_bound == {"c": {(): VariableBound(lower=0.5, upper=1.5)}}
    assert "n" not in vm.continuous_bound and "c" not in vm.integer_bound
    assert repr(VariableBound(1, 2)) == "VariableBound(lower=1, upper=2)"
    assert VariableBound(1, 2) != VariableBound(1, 3)


def test_given_maps_are_the_storage_and_var_num_is_the_next_index():
    outer, ib = {"a": {(): 7}}, {}
    vm = VariableMap(outer, 8, ib, {})
    assert vm.var_map is outer and vm.integer_bound is ib
    assert vm.add_int_variable(label="m", subscripts=(), lower=0, upper=1) == 8
    assert outer["m"] == {(): 8} and ib["m"][()].upper == 1
    assert vm.add_variable(label="a", subscripts=()) == 7


def test_separate_maps_share_nothing():
    a, b = new_map(), new_map()
    a.add_variable(label="x", subscripts=())
    assert b.var_map == {} and b.add_variable(label="z", subscripts=()) == 0


@pytest.mark.parametrize(
    "first, second, message",
    [
        ("bin", "int", "Decision variable `v` is a binary variable and cannot also be an integer variable."),
        ("int", "bin", "Decision variable `v` is an integer variable and cannot also be a binary variable."),
        ("int", "cont", "Decision variable `v` is an integer variable and cannot also be a continuous variable."),
    ],
)
def test_a_label_keeps_one_kind(first, second, message):
    vm = new_map()
    add = {
        "bin": lambda s: vm.add_variable(label="v", subscripts=s),
        "int": lambda s: vm.add_int_variable(label="v", subscripts=s, lower=0, upper=1),
        "cont": lambda s: vm.add_cont_variable(label="v", subscripts=s, lower=0, upper=1),
    }
    add[first]((0,))
    for subs in [(0,), (1,)]:
        with pytest.raises(ValueError) as err:
            add[second](subs)
        assert str(err.value) == message
    assert vm.var_num == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (([], 0, {}, {}), "Argument 'var_map' has incorrect type (expected dict, got list)"),
        (({}, True, {}, {}), "Argument 'var_num' has incorrect type (expected int, got bool)"),
        (({}, 0, None, {}), "Argument 'integer_bound' has incorrect type (expected dict, got NoneType)"),
        (({}, 0, {}), "__init__() takes exactly 5 positional arguments (4 given)"),
    ],
)
def test_constructor_checks_its_arguments(args, message):
    with pytest.raises(TypeError) as err:
        VariableMap(*args)
    assert str(err.value) == message


def test_registration_takes_keywords_of_exact_types():
    vm = new_map()
    with pytest.raises(TypeError):
        vm.add_variable("x", ())
    with pytest.raises(TypeError, match=r"Argument 'subscripts' has incorrect type \(expected tuple, got list\)"):
        vm.add_variable(label="x", subscripts=[0])
    with pytest.raises(TypeError, match=r"Argument 'label' has incorrect type \(expected str, got int\)"):
        vm.add_int_variable(label=1, subscripts=(), lower=0, upper=1)
    assert vm.var_num == 0 and vm.var_map == {}


def test_maps_can_only_be_replaced_by_dicts():
    vm = new_map()
    with pytest.raises(TypeError):
        vm.var_map = []
    vm.var_map = {"x": {(): 0}}
    vm.var_num = 1
    assert vm.add_variable(label="y", subscripts=()) == 1


def test_equality_repr_and_copies():
    vm = new_map()
    vm.add_int_variable(label="n", subscripts=(0,), lower=0, upper=3)
    assert repr(vm) == (
        "VariableMap(var_map={'n': {(0,): 0}}, var_num=1, "
        "integer_bound={'n': {(0,): VariableBound(lower=0, upper=3)}}, continuous_bound={})"
    )
    for twin in (pickle.loads(pickle.dumps(vm)), copy.deepcopy(vm)):
        assert twin == vm and twin.var_map is not vm.var_map
        twin.add_variable(label="x", subscripts=())
        assert twin != vm
    assert vm != new_map()


class _PlainMap:
    """Binary registration as plain dicts do it: the reference for the
    native index of a VariableMap, whatever happened to its dicts between
    registrations."""

    def __init__(self):
        self.var_map, self.var_num = {}, 0

    def add_variable(self, *, label, subscripts):
        inner = self.var_map.get(label)
        if inner is not None and subscripts in inner:
            return inner[subscripts]
        if inner is None:
            inner = self.var_map[label] = {}
        inner[subscripts] = index = self.var_num
        self.var_num += 1
        return index


def _apply(m, ops):
    out = []
    for op, *args in ops:
        if op == "add":
            out.append(m.add_variable(label=args[0], subscripts=args[1]))
        elif op == "del":
            del m.var_map[args[0]][args[1]]
        elif op == "set":
            m.var_map[args[0]][args[1]] = args[2]
        elif op == "inner":
            m.var_map[args[0]] = dict(m.var_map[args[0]])
        elif op == "drop":
            del m.var_map[args[0]]
        elif op == "map":
            m.var_map = {k: dict(v) for k, v in m.var_map.items()}
        elif op == "num":
            m.var_num = args[0]
    return out, [(k, [(s, type(s[0]) if s else None, i) for s, i in v.items()]) for k, v in m.var_map.items()], m.var_num


_A = [("add", "x", (0, 1)), ("add", "x", (1, 0)), ("add", "y", ()), ("add", "x", (0, 1))]


@pytest.mark.parametrize(
    "ops",
    [
        _A,
        _A + [("del", "x", (0, 1)), ("add", "x", (0, 1)), ("add", "x", (1, 0))],
        _A + [("set", "x", (1, 0), 40), ("add", "x", (1, 0)), ("add", "x", (2, 2))],
        _A + [("inner", "x"), ("add", "x", (0, 1)), ("add", "x", (5,)), ("add", "x", (5,))],
        _A + [("drop", "x"), ("add", "x", (1, 0)), ("add", "y", ())],
        _A + [("map",), ("add", "x", (1, 0)), ("add", "z", (1,)), ("add", "z", (1,))],
        _A + [("num", 10), ("add", "x", (3, 3)), ("add", "x", (0, 1))],
        _A + [("set", "x", (True, 0), 9), ("add", "x", (1, 0)), ("add", "x", (2, 0))],
        _A + [("add", "x", (True, 1)), ("add", "x", (1, 1)), ("add", "x", (2**70,)), ("add", "x", (2**70,))],
        _A + [("set", "x", (np.int64(3),), 7), ("add", "x", (3,)), ("add", "x", (4,)), ("add", "x", (0, 1))],
        [("add", "x", tuple(range(20))), ("add", "x", tuple(range(20))), ("add", "x", (-1, -2))] + _A,
    ],
)
def test_binary_registrations_match_plain_dicts(ops):
    assert _apply(new_map(), ops) == _apply(_PlainMap(), ops)
