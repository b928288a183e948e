"""Forall expansion and the instance passes used on their own: keys,
bindings, what survives a failure."""

import pytest

import tessarin as tn
from tessarin_transpiler.core import InstanceData, VariableMap
from tessarin_transpiler.core.compile.compile import (
    _get_ph_vars, constraint_substitute, eval_deci_var_shape, penalty_substitute)
from tessarin_transpiler.core.compile.expand_forall import expand_forall
from tessarin_transpiler.core.compile.lower_to_subs import convert_problem_to_substutitable
from tessarin_transpiler.exceptions import SubstituteError

from compile_read import numbering

pytestmark = pytest.mark.usefixtures("substitution_way")


def lowered(*items):
    p = tn.Problem("parts")
    for item in items:
        p += item
    return convert_problem_to_substutitable(p)


def data(values, indices=None):
    return InstanceData(values, {}, list(values), indices)


def test_expand_forall_orders_and_filters(vectors):
    N, i, x, *_ = vectors
    j = tn.Element("j", N)
    low = lowered(tn.Constraint(x[i] <= x[j], "c", forall=[i, (j, j != i)]))
    d = data({"N": 3})
    combos = expand_forall(low.constraints["c"].forall, d)
    assert combos == [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]
    assert all(type(v) is int for c in combos for v in c)
    assert d.indices == {}
    assert expand_forall([], d) == [()]


def test_instances_see_only_their_own_bindings(vectors):
    N, i, x, *_ = vectors
    low = lowered(tn.Constraint(x[i] <= 1, "c", forall=[i]))
    bound = {"i": 7, "other": 1}
    d = data({"N": 2}, bound)
    vm = VariableMap({}, 0, {}, {})
    out = constraint_substitute(low.constraints["c"], d, vm)
    assert list(out) == [(0,), (1,)]
    # the binding the caller made under the same name is back
    assert bound == {"i": 7, "other": 1} and d.indices is bound


def test_failure_keeps_earlier_registrations_and_restores_bindings(vectors):
    N, i, x, y, _ = vectors
    a = tn.Placeholder("a", ndim=1)
    low = lowered(tn.CustomPenaltyTerm(x[i] * y[i] * a[i], "p", forall=[i]))
    d = data({"N": 3, "a": [1, 2]})
    vm = VariableMap({}, 0, {}, {})
    with pytest.raises(SubstituteError) as info:
        penalty_substitute(low.penalties["p"], d, vm)
    assert str(info.value).startswith("In penalty `p` forall={'i': 2}: IndexError")
    assert numbering(vm)[:4] == [("x", (0,)), ("y", (0,)), ("x", (1,)), ("y", (1,))]
    assert d.indices == {}


def test_scans_list_placeholders_per_occurrence_and_shapes(vectors):
    N, i, x, *_ = vectors
    w = tn.Placeholder("w", ndim=1)
    M = tn.Placeholder("M")
    big = tn.BinaryVar("big", shape=(M,))
    low = lowered(tn.sum(i, w[i] * x[i]), tn.Constraint(big[0] == 1, "pin"))
    names = [p.name for p in _get_ph_vars(low)]
    assert sorted(set(names)) == ["N", "w"] and names.count("N") >= 2
    d = data({"N": 2, "w": [1, 2], "M": 5})
    assert eval_deci_var_shape(low, d) == {"x": (2,), "big": (5,)}
