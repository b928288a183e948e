"""Python subclasses and foreign objects take the Python route, and that route
gives the same results as the C++ one."""

import numpy as np
import pytest

from tessarin_transpiler.core import InstanceData, VariableMap
from tessarin_transpiler.core.substitute import substitutable_expr as se

N = se.Number


class ShiftedPlaceholder(se.Placeholder):
    """A placeholder whose value is read one higher."""

    def _substitute(self, var_map, problem_data):
        p = super()._substitute(var_map, problem_data)
        return (N(p.constant + 1)).substitute(var_map, problem_data)


def test_overridden_placeholder_directly_and_as_a_child(poly, vm, make_pd):
    pd = make_pd({"k": 0, "d": np.arange(12).reshape(3, 4)})
    k = ShiftedPlaceholder("k", 0)
    d = se.Placeholder("d", 2)
    assert poly(k.substitute(vm, pd)) == ({}, 1, 0)
    assert poly(d[k][k].substitute(vm, pd)) == ({}, 5, 0)
    assert poly(se.ArrayLength(d[k], axis=0).substitute(vm, pd)) == ({}, 4, 0)
    x = se.DecisionVariable.create_binaryvar("x", (N(3),))
    assert poly(se.Subscript(x, [k]).substitute(vm, pd)) == ({(0,): 1}, 0, 1)
    assert vm.var_map == {"x": {(1,): 0}}
    assert poly((d[k][k] - k).substitute(vm, pd)) == ({}, 4, 0)


def test_overridden_public_substitute_is_honoured(poly, vm, make_pd):
    class Seven(se.Element):
        def substitute(self, var_map, problem_data):
            return N(7).substitute(var_map, problem_data)

    pd = make_pd({"d": np.arange(24).reshape(3, 8)})
    assert poly(se.Placeholder("d", 2)[N(1)][Seven("i", N(0), N(1))].substitute(vm, pd)) == ({}, 15, 0)


class Lenient(VariableMap):
    """Numbers every registration from 100 and records it."""

    def __init__(self):
        super().__init__({}, 100, {}, {})
        self.seen = []

    def add_variable(self, *, label, subscripts):
        self.seen.append((label, subscripts))
        return super().add_variable(label=label, subscripts=subscripts)


def test_variable_map_subclass_is_called_through_python(poly, make_pd):
    vm = Lenient()
    x = se.DecisionVariable.create_binaryvar("x", (N(2),))
    assert poly(se.Subscript(x, [N(1)]).substitute(vm, make_pd())) == ({(100,): 1}, 0, 1)
    assert vm.seen == [("x", (1,))]


class Plain:
    """Placeholders, fixed variables and bound indices, duck-typed."""

    def __init__(self, data, fixed, indices):
        self.data, self.fixed_variables, self.indices = data, fixed, indices

    def get_value(self, uuid, subscripts):
        v = self.data[uuid]
        return v[subscripts] if subscripts else v

    def get_length(self, name, subscripts, axis):
        return self.data[name][subscripts].shape[axis]


class PlainMap:
    def __init__(self):
        self.var_map, self.integer_bound, self.continuous_bound = {}, {}, {}
        self.n = 0

    def _add(self, label, subscripts, bounds=None, lower=None, upper=None):
        inner = self.var_map.setdefault(label, {})
        if subscripts not in inner:
            inner[subscripts] = self.n
            self.n += 1
            if bounds is not None:
                bounds.setdefault(label, {})[subscripts] = (lower, upper)
        return inner[subscripts]

    def add_variable(self, *, label, subscripts):
        return self._add(label, subscripts)

    def add_int_variable(self, *, label, subscripts, lower, upper):
        return self._add(label, subscripts, self.integer_bound, lower, upper)

    def add_cont_variable(self, *, label, subscripts, lower, upper):
        return self._add(label, subscripts, self.continuous_bound, lower, upper)


def trees():
    d = se.Placeholder("d", 2)
    ub = se.Placeholder("ub", 1)
    i = se.Element("i", N(0), se.ArrayLength(d, 0))
    x = se.DecisionVariable.create_binaryvar("x", (N(3),))
    y = se.DecisionVariable.create_intvar("y", (N(3),), N(0), ub)
    s = se.DecisionVariable.create_intvar("s", (), N(-1), N(2))
    return [d[i][N(2)], se.ArrayLength(d[i], 0), se.Subscript(y, [i]), se.Subscript(x, [i]) - se.Subscript(y, [N(0)]),
            s, se.Subscript(x, [N(1)]), i, d, se.Subscript(y, [i])]


def run(vm, pd):
    out = []
    for node in trees():
        p = node.substitute(vm, pd)
        c = p.constant
        out.append((dict(p.coeff), c.tolist() if isinstance(c, np.ndarray) else c, p.order))
    return out


def test_foreign_variable_map_and_instance_data_give_the_same_results():
    data = {"d": np.arange(12).reshape(3, 4), "ub": np.array([5, 6, 7])}
    fast_vm = VariableMap({}, 0, {}, {})
    fast = run(fast_vm, InstanceData(data, {"x": {(2,): 1}}, ["d", "ub"], indices={"i": 2}))
    slow_vm = PlainMap()
    slow = run(slow_vm, Plain(data, {"x": {(2,): 1}}, {"i": 2}))
    assert fast == slow
    assert fast_vm.var_map == slow_vm.var_map
    assert {k: {s: (r.lower, r.upper) for s, r in v.items()} for k, v in fast_vm.integer_bound.items()} == \
        slow_vm.integer_bound


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_copies_of_trees_substitute_like_the_originals(make_pd, how):
    import copy
    import pickle

    data = {"d": np.arange(12).reshape(3, 4), "ub": np.array([5, 6, 7])}
    originals = trees()
    twins = copy.deepcopy(originals) if how == "deepcopy" else pickle.loads(pickle.dumps(originals))
    results = []
    for nodes in (originals, twins):
        vm = VariableMap({}, 0, {}, {})
        pd = InstanceData(data, {}, ["d", "ub"], indices={"i": 1})
        results.append([(dict(p.coeff), np.asarray(p.constant).tolist(), p.order)
                        for p in (n.substitute(vm, pd) for n in nodes)])
        results.append(vm.var_map)
    assert results[0] == results[2] and results[1] == results[3]
    assert [str(n) for n in twins] == [str(n) for n in originals]


def test_own_types_substitute_without_running_python_code(make_pd, python_calls):
    pd = make_pd({"d": np.arange(12).reshape(3, 4), "ub": np.array([5, 6, 7])}, i=1)
    vm = VariableMap({}, 0, {}, {})
    nodes = trees()
    assert python_calls(nodes, vm, pd) == []
