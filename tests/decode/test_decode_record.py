"""dict_to_record: solution maps to sparse solutions per decision variable."""

import copy

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.decode.decode import dict_to_record


def test_sparse_solutions_per_variable(small):
    nan = float("nan")
    v = np.int8(1)
    solutions = [{2: 1, 0: 1.0, 3: 4}, {}, {1: 0, 3: 0.0, 0: -0.0, 2: v}, {3: nan}]
    before = copy.deepcopy(solutions)
    record = dict_to_record(solutions, small)
    assert isinstance(record, tn.Record)
    assert list(record.solution) == ["x", "y"]
    xs, ys = record.solution["x"], record.solution["y"]
    assert xs[0] == (([2, 0],), [1, 1.0], (3,))
    assert ys[0] == ((), [4], ())
    assert xs[1] == (([],), [], (3,)) and ys[1] == ((), [], ())
    assert xs[2] == (([2],), [v], (3,)) and xs[2][1][0] is v
    assert ys[2] == ((), [], ())
    assert ys[3][1][0] is nan
    shape = small.deci_var_shape["x"]
    assert all(entry[2] is shape for entry in xs)
    assert record.num_occurrences == [1, 1, 1, 1]
    assert solutions == before[:3] + [solutions[3]]


def test_empty_list(small):
    record = dict_to_record([], small)
    assert record.solution == {"x": [], "y": []} and record.num_occurrences == []


def test_two_dimensional_subscripts():
    from tessarin_transpiler.core.compile.compile import compile_model

    x = tn.BinaryVar("x", shape=(2, 3))
    p = tn.Problem("grid")
    p += x[0, 1] + x[1, 2] + x[1, 0]
    compiled = compile_model(p, {})
    index = compiled.var_map.var_map["x"]
    record = dict_to_record([{index[(1, 2)]: 2, index[(0, 1)]: 1}], compiled)
    assert record.solution["x"] == [(([1, 0], [2, 1]), [2, 1], (2, 3))]


def test_unknown_index_is_named(small):
    with pytest.raises(KeyError, match="variable index 17"):
        dict_to_record([{0: 1}, {17: 1}], small)


@pytest.mark.parametrize("solutions, match", [
    ({0: 1}, "list of solution maps"),
    ([{0: "a"}], "variable index 0"),
    ([[(0, 1)]], "solution 0 must be a dict"),
])
def test_bad_input(small, solutions, match):
    with pytest.raises(TypeError, match=match):
        dict_to_record(solutions, small)


def test_missing_field_is_named(small):
    with pytest.raises(AttributeError, match="no field 'deci_var_shape'"):
        dict_to_record([{}], object())


def test_indices_of_other_int_types_and_names_without_shape(small):
    """A numpy int index finds its variable; a variable map name that
    deci_var_shape lacks is left out."""
    import types

    record = dict_to_record([{np.int64(3): 2, np.uint8(1): 1.5}], small)
    assert record.solution["y"] == [((), [2], ())]
    assert record.solution["x"] == [(([1],), [1.5], (3,))]

    partial = types.SimpleNamespace(var_map=small.var_map, deci_var_shape={"y": ()})
    assert dict_to_record([{0: 1, 3: 5}], partial).solution == {"y": [((), [5], ())]}


def test_subscripts_that_do_not_fit_the_shape(small):
    import types

    wrong = types.SimpleNamespace(var_map=small.var_map, deci_var_shape={"x": (3, 3), "y": ()})
    with pytest.raises(ValueError, match=r"variable index 1 is x\(1,\), which does not fit the shape \(3, 3\)"):
        dict_to_record([{1: 1}], wrong)


def test_zero_values_of_every_kind_are_left_out(small):
    zeros = {0: 0, 1: 0.0, 2: -0.0, 3: np.float32(0)}
    record = dict_to_record([zeros, {0: False, 3: np.int8(0)}], small)
    assert record.solution == {"x": [(([],), [], (3,))] * 2, "y": [((), [], ())] * 2}


def test_fixed_values_follow_each_samples_own_entries():
    """Pinned and caller-fixed values show in every sample, after the
    sample's own entries and in the order of fixed_values; zeros stay out."""
    from tessarin_transpiler.core.compile.compile import compile_model

    x = tn.BinaryVar("x", shape=(4,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    z = tn.BinaryVar("z")
    i = tn.Element("i", 4)
    p = tn.Problem("fixed")
    p += tn.sum(i, x[i]) + y
    p += tn.Constraint(x[0] == 1, "start")
    p += tn.Constraint(z == 1, "only pinned")  # z occurs nowhere else
    ci = compile_model(p, {}, {"x": {(3,): 1, (2,): 0}})
    assert ci.var_map.var_map == {"x": {(1,): 0}, "y": {(): 1}}
    assert list(ci.fixed_values["x"].items()) == [((0,), 1), ((3,), 1), ((2,), 0)]

    record = dict_to_record([{0: 1, 1: 2}, {}], ci)
    assert list(record.solution) == ["x", "y", "z"]
    assert record.solution["x"] == [(([1, 0, 3],), [1, 1, 1], (4,)), (([0, 3],), [1, 1], (4,))]
    assert record.solution["y"] == [((), [2], ()), ((), [], ())]
    assert record.solution["z"] == [((), [1], ()), ((), [1], ())]


def test_fixed_values_of_a_hand_made_instance(small):
    """A sample's own entry for a fixed pair wins (even a zero one); a fixed
    name without a shape is left out; fixed values keep their objects."""
    import types

    seven = np.int64(7)
    made = types.SimpleNamespace(
        var_map=small.var_map, deci_var_shape=small.deci_var_shape,
        fixed_values={"w": {(1,): 1}, "x": {(0,): 5, (2,): 0.0}, "y": {(): seven}})
    record = dict_to_record([{0: 1}, {3: 0}, {}], made)
    assert record.solution["x"] == [(([0],), [1], (3,)), (([0],), [5], (3,)), (([0],), [5], (3,))]
    assert record.solution["y"] == [((), [seven], ()), ((), [], ()), ((), [seven], ())]
    assert record.solution["y"][0][1][0] is seven
    assert "w" not in record.solution

    wrong = types.SimpleNamespace(var_map=small.var_map, deci_var_shape=small.deci_var_shape,
                                  fixed_values={"x": {(0, 1): 1}})
    with pytest.raises(ValueError, match=r"fixed value of x\(0, 1\) does not fit the shape \(3,\) of 'x'"):
        dict_to_record([{}], wrong)
