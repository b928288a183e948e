"""evaluate, eval_constraint and calc_expr on a small compiled model, checked
against values worked out by hand (see conftest.py for the model)."""

import copy
import importlib
import subprocess
import sys

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.decode.evaluate import (
    calc_expr, eval_constraint, evaluate)

# (solution, objective, {label: instance values}, violations, penalty total)
CASES = [
    # feasible: x = (1, 0, 0), y = 2
    ({0: 1, 3: 2}, 4.0,
     {"one": [0.0], "cap": [0.0, -1.0, -1.0], "ge": [0.0]},
     {"one": 0.0, "cap": 0.0, "ge": 0.0}, 0.0),
    # x = (1, 1, 0), y = 3: two ones, two caps exceeded, the pair penalised
    ({0: 1, 1: 1, 3: 3}, 7.0,
     {"one": [1.0], "cap": [1.0, 1.0, 0.0], "ge": [-1.0]},
     {"one": 1.0, "cap": 2.0, "ge": 0.0}, 1.0),
    # nothing set: every index counts as 0
    ({}, 0.0,
     {"one": [-1.0], "cap": [-3.0, -3.0, -3.0], "ge": [2.0]},
     {"one": 1.0, "cap": 0.0, "ge": 2.0}, 0.0),
    # float values, y below its bound in the ">=" constraint
    ({1: 1.0, 2: 1, 3: 0.5}, 4.5,
     {"one": [1.0], "cap": [-2.5, -1.5, -1.5], "ge": [1.5]},
     {"one": 1.0, "cap": 0.0, "ge": 1.5}, 0.0),
]
FORALL = {"one": [()], "cap": [(0,), (1,), (2,)], "ge": [()]}


@pytest.mark.parametrize("solution, objective, values, _v, penalty", CASES)
def test_calc_expr_and_eval_constraint(small, solution, objective, values, _v, penalty):
    before = copy.deepcopy(solution)
    got = calc_expr(solution, small)
    assert got.objective == objective and type(got.objective) is float
    expected = {label: dict(zip(FORALL[label], vals)) for label, vals in values.items()}
    assert got.constraint == expected
    assert list(got.constraint) == ["one", "cap", "ge"]
    assert got.penalty == {"pair": {(): penalty}}
    assert eval_constraint(solution, small) == expected
    assert solution == before


def test_evaluate_whole_list(small):
    solutions = [case[0] for case in CASES]
    before = copy.deepcopy(solutions)
    ev = evaluate(solutions, small)
    assert isinstance(ev, tn.Evaluation)
    assert ev.objective == [case[1] for case in CASES]
    assert ev.constraint_violations == {
        label: [case[3][label] for case in CASES] for label in FORALL}
    assert ev.constraint_forall == FORALL
    assert len(ev.constraint_values) == len(CASES)
    for got, case in zip(ev.constraint_values, CASES):
        assert list(got) == list(FORALL)
        for label, vals in case[2].items():
            assert got[label].dtype == np.float64
            np.testing.assert_array_equal(got[label], vals)
    assert ev.penalty == {"pair": [case[4] for case in CASES]}
    assert ev.energy == []
    assert solutions == before


def test_evaluate_empty_list(small):
    ev = evaluate([], small)
    assert ev.objective == [] and ev.constraint_values == []
    assert ev.constraint_violations == {"one": [], "cap": [], "ge": []}
    assert ev.penalty == {"pair": []}


def test_violation_rules_per_kind(small):
    # The "cap" instances at 2.0, -1.0, 0.5 (a less-or-equal constraint) and
    # the same values read as an equality.
    ev = evaluate([{0: 1, 1: 1, 3: 4}], small)
    assert ev.constraint_violations["cap"] == [2.0 + 2.0 + 1.0]
    ev = evaluate([{3: 2.5, 0: 1}], small)   # cap: 0.5, -0.5, -0.5
    assert ev.constraint_violations["cap"] == [0.5]
    assert ev.constraint_violations["ge"] == [0.0]   # 2 - 2.5 < 0


@pytest.fixture
def with_nan(small):
    """with_nan(label, forall, where) -> `small` with its instance `label`
    `forall` holding a NaN (the compile refuses one; a compiled instance made
    or changed by hand may hold it), in the coefficient of x1 or in the
    constant; put back after the test."""
    from tessarin_transpiler.core.substitute import SubstitutedExpression

    changed = []

    def make(label, forall, where):
        poly = small.constraint[label][forall]
        coeff = dict(poly.coeff)
        constant = poly.constant
        if where == "coefficient":
            coeff[(1,)] = float("nan")
        else:
            constant = np.float64("nan")
        changed.append((label, forall, poly))
        small.constraint[label][forall] = SubstitutedExpression(coeff=coeff, constant=constant, order=poly.order)
        return small

    yield make
    for label, forall, poly in changed:
        small.constraint[label][forall] = poly


@pytest.mark.parametrize("where", ["coefficient", "constant"])
@pytest.mark.parametrize("label, forall", [("cap", (1,)), ("one", ())], ids=["less-equal", "equality"])
def test_a_nan_constraint_value_is_never_satisfied(small, with_nan, label, forall, where):
    solutions = [{0: 1, 3: 2}, {0: 1, 1: 1, 3: 2}]   # x1 = 0 (feasible as compiled), x1 = 1
    plain = evaluate(solutions, small).constraint_violations
    assert plain["cap"] == [0.0, 0.0] and plain["one"] == [0.0, 1.0]
    ev = evaluate(solutions, with_nan(label, forall, where))
    violations = ev.constraint_violations
    # (a NaN coefficient makes the value NaN also where its variable is 0)
    assert [v != v for v in violations[label]] == [True, True]
    decoded = tn.SampleSet(evaluation=ev)
    assert not decoded.is_feasible(0) and not decoded.is_feasible(1)
    # the other constraints are read as before
    assert {k: v for k, v in violations.items() if k != label} == {k: v for k, v in plain.items() if k != label}


def test_an_infinite_capacity_is_no_limit(substitution_way):
    from tessarin_transpiler.core.compile.compile import compile_model

    x = tn.BinaryVar("x", shape=(2,))
    W = tn.Placeholder("W")
    p = tn.Problem("cap")
    p += x[0] + x[1]
    p += tn.Constraint(3 * x[0] + 2 * x[1] <= W, "le")
    p += tn.Constraint(x[0] + x[1] >= -W, "ge")
    ev = evaluate([{}, {0: 1, 1: 1}], compile_model(p, {"W": np.inf}))
    assert ev.constraint_violations == {"le": [0.0, 0.0], "ge": [0.0, 0.0]}


@pytest.mark.parametrize("solution, match, exc", [
    ([(0, 1)], "not 'list'", TypeError),
    ({0: "1"}, r"variable index 0 .*'1'", TypeError),
    ({0: None}, "variable index 0", TypeError),
    ({"a": 1}, "variable index 'a'", TypeError),
])
def test_bad_solutions_are_named(small, solution, match, exc):
    for call in (lambda: evaluate([solution], small),
                 lambda: calc_expr(solution, small),
                 lambda: eval_constraint(solution, small)):
        with pytest.raises(exc, match=match):
            call()


def test_solutions_must_be_a_list(small):
    with pytest.raises(TypeError, match="list of solution maps"):
        evaluate({0: 1}, small)


@pytest.mark.parametrize("missing", ["objective", "constraint", "penalty", "problem"])
def test_missing_field_is_named(small, missing):
    class Partial:
        pass

    partial = Partial()
    for name in ("objective", "constraint", "penalty", "problem", "var_map",
                 "deci_var_shape"):
        if name != missing:
            setattr(partial, name, getattr(small, name))
    with pytest.raises(AttributeError, match=f"no field '{missing}'"):
        evaluate([{}], partial)


def test_package_binds_the_functions_and_keeps_eval_poly_and_eval_energy_modules():
    code = """
import importlib, types
import tessarin_transpiler.core.decode.evaluate
import tessarin_transpiler.core.decode.decode
import tessarin_transpiler.core.decode.eval_poly as poly_module
import tessarin_transpiler.core.decode.eval_energy as energy_module
import tessarin_transpiler.core.decode as pkg
from tessarin_transpiler.core.decode import evaluate, dict_to_record
assert isinstance(evaluate, types.FunctionType), evaluate
for name, module in (("eval_poly", poly_module), ("eval_energy", energy_module)):
    assert isinstance(module, types.ModuleType), module
    assert module is importlib.import_module("tessarin_transpiler.core.decode." + name)
    assert getattr(pkg, name) is module and callable(getattr(module, name)), name
assert callable(poly_module._eval_poly)
assert pkg.evaluate is evaluate and pkg.dict_to_record is dict_to_record
mod = importlib.import_module("tessarin_transpiler.core.decode.evaluate")
assert isinstance(mod, types.ModuleType) and mod.evaluate is evaluate
for name in ("eval_constraint", "calc_expr"):
    assert isinstance(getattr(pkg, name), types.FunctionType) and getattr(pkg, name) is getattr(mod, name)
assert pkg.dict_to_record is importlib.import_module(
    "tessarin_transpiler.core.decode.decode").dict_to_record
assert {"evaluate", "dict_to_record", "eval_poly", "eval_energy", "eval_constraint",
        "calc_expr"} <= set(dir(pkg))
for name in dir(pkg):
    if not name.startswith("_"):
        getattr(pkg, name)
"""
    # A fresh interpreter: the order of the imports is what is tested.
    for first in ("import tessarin_transpiler.core.decode.evaluate",
                  "import tessarin_transpiler.core.decode.eval_poly",
                  "from tessarin_transpiler.core.decode import eval_energy",
                  "from tessarin_transpiler.core.decode import eval_poly, calc_expr",
                  "from tessarin_transpiler.core.decode import evaluate"):
        subprocess.run([sys.executable, "-c", first + "\n" + code], check=True)
    pkg = importlib.import_module("tessarin_transpiler.core.decode")
    assert callable(pkg.evaluate) and pkg.evaluate is evaluate


def test_constraint_unknown_to_the_problem_is_named(small):
    import types

    problem = types.SimpleNamespace(constraints={"one": small.problem.constraints["one"]})
    partial = types.SimpleNamespace(objective=small.objective, penalty={}, problem=problem,
                                    constraint={"one": small.constraint["one"], "cap": small.constraint["cap"]})
    with pytest.raises(KeyError, match="constraint 'cap' is not a constraint"):
        evaluate([{}], partial)
    problem.constraints["cap"] = types.SimpleNamespace(condition=types.SimpleNamespace(kind="odd"))
    with pytest.raises(ValueError, match="constraint 'cap' has the condition kind 'odd'"):
        evaluate([{}], partial)
