"""eval_energy: objective + squared constraint values + penalty values, from
a solution given by name and subscripts."""

import importlib
import types

import numpy as np
import pytest

from tessarin_transpiler.core.decode.eval_energy import eval_energy

module = importlib.import_module("tessarin_transpiler.core.decode.eval_energy")


@pytest.fixture
def fake_calc(monkeypatch):
    """Replaces calc_expr with one that returns `result` and records calls."""
    calls = []
    state = types.SimpleNamespace(calls=calls, result=None)

    def calc_expr(solution, compiled):
        calls.append((solution, compiled))
        return state.result

    monkeypatch.setattr(module, "calc_expr", calc_expr)
    return state


def values(objective, constraint, penalty):
    return types.SimpleNamespace(objective=objective, constraint=constraint, penalty=penalty)


@pytest.mark.parametrize("constraint, penalty, expected", [
    ({"a": {(0,): 1, (1,): -3}}, {"p": {(): 0.5}}, 12.0),
    ({"a": {(): 1}, "b": {(): -3}}, {"p": {(): 0.5}}, 12.0),
    ({"a": {(): -2}}, {}, 1.5 + 4),
    ({}, {"p": {(): -2}}, 1.5 - 2),
])
def test_energy_sums_in_order(small, fake_calc, constraint, penalty, expected):
    fake_calc.result = values(1.5, constraint, penalty)
    assert eval_energy({}, small) == expected
    assert fake_calc.calls == [({}, small)]


def test_objective_alone_is_returned_as_is(small, fake_calc):
    objective = object()
    fake_calc.result = values(objective, {}, {"p": {}})
    assert eval_energy({}, small) is objective


def test_solution_translated_to_indices(small, fake_calc):
    fake_calc.result = values(0, {}, {})
    eval_energy({"x": {(2,): 1, (0,): 1.0}, "y": {(): 3}}, small)
    assert fake_calc.calls[0][0] == {2: 1, 0: 1.0, 3: 3}
    assert list(fake_calc.calls[0][0]) == [2, 0, 3]


@pytest.mark.parametrize("solution, missing", [
    ({"z": {(): 1}}, "'z'"), ({"x": {(5,): 1}}, r"\(5,\)"), ({"x": {0: 1}}, "0"),
])
def test_unknown_variables_raise_before_calc_expr(small, fake_calc, solution, missing):
    with pytest.raises(KeyError, match=missing):
        eval_energy(solution, small)
    assert fake_calc.calls == []


@pytest.mark.parametrize("bad", [None, type("D", (dict,), {})(), []])
def test_solution_must_be_exactly_a_dict(small, bad):
    with pytest.raises(TypeError, match=r"Argument 'var_value' has incorrect type \(expected dict, got "):
        eval_energy(bad, small)


def test_none_maps(small, fake_calc):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        eval_energy({"x": None}, small)
    fake_calc.result = values(0, {"a": None}, {})
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'values'"):
        eval_energy({}, small)
    fake_calc.result = values(0, {}, None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        eval_energy({}, small)


def test_energy_of_a_compiled_model(small):
    # x = (1, 1, 0), y = 3: objective 7, "one" 1, "cap" 1, 1, 0, "ge" -1, "pair" 1
    assert eval_energy({"x": {(0,): 1, (1,): 1}, "y": {(): 3}}, small) == 7 + 1 + 1 + 1 + 0 + 1 + 1
    # nothing set: objective 0.0, "one" -1, "cap" -3 each, "ge" 2
    assert eval_energy({}, small) == 0 + 1 + 27 + 4


def test_signature():
    assert eval_energy.__annotations__ == {
        "var_value": "dict[str, dict[tuple[int, ...], float]]",
        "compiled_instance": "CompiledInstance", "return": "float"}
    with pytest.raises(TypeError):
        eval_energy({})


def test_a_mutable_objective_is_not_changed(small, fake_calc):
    objective = np.array(1.5)
    fake_calc.result = values(objective, {"a": {(): 2}}, {"p": {(): 0.5}})
    assert eval_energy({}, small) == 6.0
    assert objective == 1.5
