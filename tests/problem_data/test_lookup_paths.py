"""The nodes read an exact InstanceData's attributes and run its own lookups
directly, remembering what they read while the instance and its class are
unchanged; a subclass goes through ordinary attribute access and its methods.
Each change below, made between two substitutions, must be seen the same way
by both."""

import numpy as np
import pytest

from tessarin_transpiler.core import InstanceData, VariableMap
from tessarin_transpiler.core.substitute import substitutable_expr as se

from outcomes import outcome


class SubData(InstanceData):
    pass


def tree():
    i = se.Element("i", se.Number(0), se.Number(3))
    x = se.DecisionVariable.create_binaryvar("x", (se.Number(3),))
    d = se.Placeholder("d", 2)
    return se.MultipleOperator([
        se.Subscript(d, [i, se.Number(1)]),
        se.Subscript(x, [i]),
        se.ArrayLength(se.Subscript(d, [i]), 0),
        i,
    ], se.MultipleOpeKind.ADD)


def substituted(node, vm, pd):
    got = outcome(node.substitute, vm, pd, result=lambda p: (dict(p.coeff), p.constant))
    if got[0] == "err":  # (the subclass's name aside)
        got = (*got[:2], got[2].replace("SubData", "InstanceData"))
    return got


def set_indices(pd, cls):
    pd.indices = {"i": 2}


def bind_in_place(pd, cls):
    pd.indices["i"] = 0


def set_tensor(pd, cls):
    pd.tensor_data = {"d": np.arange(100, 112).reshape(3, 4)}


def tensor_in_place(pd, cls):
    pd.tensor_data["d"] = np.arange(100, 112).reshape(3, 4)


def array_in_place(pd, cls):
    pd.tensor_data["d"][1, 1] = 77


def set_fixed(pd, cls):
    pd.fixed_variables = {"x": {(1,): 7}}


def fix_in_place(pd, cls):
    pd.fixed_variables["x"] = {(1,): 8}


def drop_indices(pd, cls):
    del pd.indices


def shadow_method(pd, cls):
    pd.get_value = lambda name, subs: 1000


def shadow_length(pd, cls):
    pd.get_length = lambda name, subs, axis: 50


def class_method(pd, cls, monkeypatch):
    monkeypatch.setattr(cls, "get_value", lambda self, name, subs: -1)


def class_property(pd, cls, monkeypatch):
    monkeypatch.setattr(cls, "indices", property(lambda self: {"i": 0}), raising=False)


def class_getattribute(pd, cls, monkeypatch):
    def getattribute(self, name):
        if name == "tensor_data":
            return {"d": np.zeros((3, 4))}
        return object.__getattribute__(self, name)

    monkeypatch.setattr(cls, "__getattribute__", getattribute, raising=False)


CHANGES = [set_indices, bind_in_place, set_tensor, tensor_in_place, array_in_place, set_fixed, fix_in_place, drop_indices, shadow_method,
           shadow_length]
CLASS_CHANGES = [class_method, class_property, class_getattribute]


def run(cls, change, monkeypatch=None):
    node = tree()
    vm = VariableMap({}, 0, {}, {})
    pd = cls({"d": np.arange(12).reshape(3, 4)}, {}, ["d"], {"i": 1})
    seen = [substituted(node, vm, pd), substituted(node, vm, pd)]
    if monkeypatch is None:
        change(pd, cls)
    else:
        change(pd, cls, monkeypatch)
    seen.append(substituted(node, vm, pd))
    seen.append(substituted(node, vm, pd))
    return seen, dict(vm.var_map)


@pytest.mark.parametrize("change", CHANGES)
def test_instance_changes_are_seen(change):
    assert run(InstanceData, change) == run(SubData, change)
    seen, _ = run(InstanceData, change)
    assert seen[2] != seen[0]


@pytest.mark.parametrize("change", CLASS_CHANGES)
def test_class_changes_are_seen(change):
    with pytest.MonkeyPatch.context() as mp:
        exact = run(InstanceData, change, mp)
    with pytest.MonkeyPatch.context() as mp:
        sub = run(SubData, change, mp)
    assert exact == sub
    assert exact[0][2] != exact[0][0]
