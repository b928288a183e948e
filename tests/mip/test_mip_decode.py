"""Decoding models solved by CBC into sample sets: known optima, the
evaluation computed from the solutions, empty outcomes and foreign models."""

import mip
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode.decode import dict_to_record
from tessarin_transpiler.core.decode.evaluate import calc_expr, eval_constraint, evaluate
from tessarin_transpiler.core.mip.as_mip import MIPBuilder, transpile_as_mip

import models  # examples/models.py, on the path from conftest.py

pytestmark = pytest.mark.usefixtures("substitution_way")

OPTIMAL = mip.OptimizationStatus.OPTIMAL


def arrays(values):
    """constraint_values with plain lists in place of arrays."""
    return [{label: a.tolist() for label, a in per.items()} for per in values]


LP_X3 = 16 / 35  # the fractional item of the knapsack's linear relaxation


@pytest.mark.parametrize("model, relax, solution, objective, violations, values", [
    ("knapsack", None, {"x": [(([0, 3],), [1.0, 1.0], (6,))]}, [41.0],
     {"capacity": [0.0]}, [{"capacity": [-1.0]}]),
    ("cover", None, {"y": [(([1],), [3.0], (2,))]}, [25.0],
     {"demand": [0.0]}, [{"demand": [-1.0]}]),
    ("blend", None, {"z": [(([0, 1],), [2.0, 1.5], (2,))]}, [4.0],
     {"total": [0.0], "cap_first": [0.0]}, [{"total": [0.0], "cap_first": [0.0]}]),
    # every label relaxed: a linear programme
    ("knapsack", ["x"], {"x": [(([0, 2, 3],), [1.0, 1.0, LP_X3], (6,))]}, [28 + 31 * LP_X3],
     {"capacity": [0.0]}, [{"capacity": [0.0]}]),
    ("cover", ["y"], {"y": [(([1],), [2.75], (2,))]}, [23.75],
     {"demand": [0.0]}, [{"demand": [0.0]}]),
])
def test_known_optima(request, model, relax, solution, objective, violations, values, solve):
    ci = request.getfixturevalue(model)
    builder = transpile_as_mip(ci, relax)
    status, solved = solve(builder)
    assert status == OPTIMAL
    sample_set = builder.decode_from_mip(status, solved)

    assert isinstance(sample_set, tn.SampleSet)
    record = sample_set.record
    assert record.num_occurrences == [1]
    for name, expected in solution.items():
        (subs, got_values, shape), = record.solution[name]
        (want_subs, want_values, want_shape), = expected
        assert subs == want_subs and shape == want_shape
        assert got_values == pytest.approx(want_values)
    ev = sample_set.evaluation
    assert ev.objective == pytest.approx(objective)
    assert ev.objective == pytest.approx([solved.objective_value])  # no penalty: the same value
    assert {k: pytest.approx(v, abs=1e-9) for k, v in ev.constraint_violations.items()} == violations
    assert [{k: pytest.approx(v, abs=1e-9) for k, v in per.items()} for per in arrays(ev.constraint_values)] == values
    assert list(ev.constraint_forall) == list(ci.constraint)
    assert isinstance(sample_set.measuring_time, tn.MeasuringTime)


def test_objective_includes_the_constant_of_a_maximisation(solve):
    x = tn.BinaryVar("x", shape=(1,))
    p = tn.Problem("m", sense=tn.ProblemSense.MAXIMIZE)
    p += 10 + 5 * x[0]
    builder = transpile_as_mip(compile_model(p, {}))
    status, solved = solve(builder)
    sample_set = builder.decode_from_mip(status, solved)
    assert solved.objective_value == 15
    assert sample_set.evaluation.objective == [15]


def _pinned_by_a_constraint():
    """min x0 + x1 with x[0] == 1 and x0 + x1 >= 2: x = (1, 1), objective 2."""
    x = tn.BinaryVar("x", shape=(2,))
    i = tn.Element("i", 2)
    p = tn.Problem("pinned")
    p += tn.sum(i, x[i])
    p += tn.Constraint(x[0] == 1, "first")
    p += tn.Constraint(tn.sum(i, x[i]) >= 2, "at least two")
    return compile_model(p, {}), {"x": (([1, 0],), [1.0, 1], (2,))}, 2.0, {"at least two": [0.0]}


def _fixed_by_the_caller():
    """The knapsack with item 1 fixed in by the caller: x0, x2 join it (41)."""
    data = {"v": [10, 13, 18, 31, 7, 15], "w": [11, 15, 20, 35, 10, 33], "W": 47}
    ci = compile_model(models.knapsack(), data, {"x": {(1,): 1}})
    return ci, {"x": (([0, 2, 1],), [1.0, 1.0, 1], (6,))}, 41.0, {"capacity": [0.0]}


@pytest.mark.parametrize("case", [_pinned_by_a_constraint, _fixed_by_the_caller],
                         ids=lambda f: f.__name__.strip("_"))
def test_fixed_values_show_in_the_solution(case, solve):
    ci, solution, objective, violations = case()
    builder = transpile_as_mip(ci)
    status, solved = solve(builder)
    assert status == OPTIMAL
    sample_set = builder.decode_from_mip(status, solved)
    assert {name: sols[0] for name, sols in sample_set.record.solution.items()} == solution
    ev = sample_set.evaluation
    assert ev.objective == [objective]
    assert {label: [float(v) for v in vs] for label, vs in ev.constraint_violations.items()} == violations
    # the fixed values are part of the answer: the objective's value at it
    assert evaluate([{i: v.x for i, v in enumerate(solved.vars)}], ci).objective == [objective]


def test_constraint_values_are_computed_from_the_solution(blend, solve):
    builder = transpile_as_mip(blend)
    status, solved = solve(builder)
    solution = {blend.var_map.var_map["z"][(k,)]: v.x for k, v in enumerate(solved.vars)}
    ev = builder.decode_from_mip(status, solved).evaluation

    exact = eval_constraint(solution, blend)
    assert arrays(ev.constraint_values) == [
        {label: [float(v) for v in per.values()] for label, per in exact.items()}]
    assert ev.constraint_violations == {"total": [abs(float(exact["total"][()]))],
                                        "cap_first": [max(0.0, float(exact["cap_first"][(0,)]))]}
    assert ev.constraint_forall["cap_first"].tolist() == [[0]]
    assert ev.constraint_forall["total"].shape == (1, 0)


def test_violations_are_computed_not_assumed(cover):
    """An optimal model whose solution breaks a constraint of the compiled
    instance (the caller dropped it from the model) reports the violation."""
    builder = transpile_as_mip(cover)
    model = builder.get_model()
    model.verbose = 0
    model.remove(model.constr_by_name("demand_"))
    assert model.optimize() == OPTIMAL
    ev = builder.decode_from_mip(OPTIMAL, model).evaluation
    assert ev.objective == [10.0]
    assert ev.constraint_violations == {"demand": [11.0]}
    assert arrays(ev.constraint_values) == [{"demand": [11.0]}]


@pytest.mark.parametrize("status", [OPTIMAL, mip.OptimizationStatus.FEASIBLE])
def test_a_nan_constraint_value_is_a_nan_violation(status):
    """A solution whose value makes a constraint instance NaN (as a model's
    own solver never reports, a stand-in model here) is not feasible: its
    violation is NaN, as evaluate counts it, whatever the status."""
    import types

    z = tn.ContinuousVar("z", shape=(2,), lower_bound=-5, upper_bound=5)
    k = tn.Element("k", 2)
    p = tn.Problem("p")
    p += z[0] + z[1]
    p += tn.Constraint(z[k] <= 1, "le", forall=[k])
    p += tn.Constraint(z[0] - z[1] == 0, "eq")
    ci = compile_model(p, {})
    builder = transpile_as_mip(ci)
    values = {"z_0": float("nan"), "z_1": 3.0}
    given = types.SimpleNamespace(
        vars=[types.SimpleNamespace(name=v.name, x=values[v.name]) for v in builder.get_model().vars],
        num_solutions=1, num_int=0)
    result = builder.decode_from_mip(status, given)
    violations = result.evaluation.constraint_violations
    assert np.isnan(violations["le"][0]) and np.isnan(violations["eq"][0])
    assert not result.is_feasible(0)
    solution = {ci.var_map.var_map["z"][(i,)]: values[f"z_{i}"] for i in range(2)}
    assert np.isnan(evaluate([solution], ci).constraint_violations["le"][0])


def test_other_statuses_go_through_evaluate(cover, solve):
    builder = transpile_as_mip(cover)
    status, model = solve(builder)
    sample_set = builder.decode_from_mip(mip.OptimizationStatus.FEASIBLE, model)
    solution = {i: v.x for i, v in enumerate(model.vars)}
    assert status == OPTIMAL
    assert sample_set.evaluation == evaluate([solution], cover)
    assert sample_set.record == dict_to_record([solution], cover)


def test_every_solution_of_the_pool_is_read(knapsack, solve):
    """Solution 0 is read with x, solution k after it with xi(k); each
    objective is the polynomial's value at that solution. (CBC as built here
    keeps one solution in its pool.)"""
    builder = transpile_as_mip(knapsack)
    status, solved = solve(builder)
    count = solved.num_solutions
    assert count >= 1
    index = knapsack.var_map.var_map["x"]
    expected = [{index[(j,)]: (v.x if k == 0 else v.xi(k)) for j, v in enumerate(solved.vars)}
                for k in range(count)]
    sample_set = builder.decode_from_mip(status, solved)
    assert sample_set.record == dict_to_record(expected, knapsack)
    assert sample_set.evaluation.objective == [calc_expr(s, knapsack).objective for s in expected]
    assert len(sample_set.evaluation.constraint_values) == count


# ---------------------------------------------------------------- empty outcomes


def infeasible():
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("impossible")
    p += x[0] + x[1]
    p += tn.Constraint(x[0] + x[1] >= 3, "too_many")
    return compile_model(p, {})


@pytest.mark.parametrize("relax", [None, ["x"]])  # ["x"]: a linear programme
@pytest.mark.parametrize("solve_first, status", [
    (True, None),  # the status the solver gives
    (False, None),  # never solved: the model's own status
    (False, OPTIMAL),  # never solved, claimed optimal
])
def test_no_solution_gives_an_empty_sample_set(relax, solve_first, status):
    ci = infeasible()
    builder = transpile_as_mip(ci, relax)
    model = builder.get_model()
    model.verbose = 0
    if solve_first:
        assert model.optimize() == mip.OptimizationStatus.INFEASIBLE
    sample_set = builder.decode_from_mip(status or model.status, model)
    assert len(sample_set) == 0
    assert sample_set.record.solution == {"x": []}
    ev = sample_set.evaluation
    assert ev.objective == [] and ev.constraint_violations == {"too_many": []}
    assert ev.constraint_values == []


# ---------------------------------------------------------------- names


@pytest.fixture
def scalar_and_vector():
    """A scalar binary y and a binary vector x[3], compiled."""
    y, x = tn.BinaryVar("y"), tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("p")
    p += y + x[0] + x[1] + x[2]
    return compile_model(p, {})


def solved_model(*names):
    """A model of its own, with binary variables of these names all fixed to 1, solved."""
    model = mip.Model(solver_name="CBC")
    model.verbose = 0
    for name in names:
        model.add_var(name, lb=1, ub=1, var_type=mip.BINARY)
    model.objective = mip.xsum(model.vars)
    assert model.optimize() == OPTIMAL
    return model


@pytest.mark.parametrize("name, variable", [
    ("y_", ("y", ())), ("y", ("y", ())), ("y__1", ("y", ())), ("x_2", ("x", (2,))),
])
def test_names_decode_to_label_and_subscripts(scalar_and_vector, name, variable):
    builder = transpile_as_mip(scalar_and_vector)
    sample_set = builder.decode_from_mip(OPTIMAL, solved_model(name))
    index = scalar_and_vector.var_map.var_map[variable[0]][variable[1]]
    assert sample_set.record == dict_to_record([{index: 1.0}], scalar_and_vector)


@pytest.mark.parametrize("name, missing, note", [
    ("w_0", "w", "The MIP variable `w_0` is no variable of the compiled instance (no decision variable `w`)"),
    ("x_7", (7,), "The MIP variable `x_7` is no variable of the compiled instance (the decision variable `x` "
                  "has no subscripts (7,))"),
    ("x_1_2", (1, 2), "The MIP variable `x_1_2` is no variable of the compiled instance (the decision variable "
                      "`x` has no subscripts (1, 2))"),
])
def test_foreign_names_give_the_missing_key_with_a_note(scalar_and_vector, name, missing, note):
    builder = transpile_as_mip(scalar_and_vector)
    with pytest.raises(KeyError) as err:
        builder.decode_from_mip(OPTIMAL, solved_model("x_0", name))
    assert err.value.args == (missing,)
    assert err.value.__notes__ == [
        note + "; decode the model that transpile_as_mip built for this compiled instance."]


def test_foreign_names_that_are_no_subscripts_are_refused(scalar_and_vector):
    builder = transpile_as_mip(scalar_and_vector)
    with pytest.raises(ValueError, match=r"^invalid literal for int\(\) with base 10: 'a'$"):
        builder.decode_from_mip(OPTIMAL, solved_model("x_0", "x_a"))


def test_decode_argument_count(knapsack):
    builder = transpile_as_mip(knapsack)
    with pytest.raises(TypeError, match=r"^decode_from_mip\(\) takes exactly 3 positional arguments \(2 given\)$"):
        builder.decode_from_mip(OPTIMAL)


def test_forall_rows_and_value_arrays_are_per_instance(blend, solve):
    """constraint_forall holds one row per instance; each solution's values
    are new float arrays."""
    builder = transpile_as_mip(blend)
    status, solved = solve(builder)
    ev = builder.decode_from_mip(status, solved).evaluation
    (per,) = ev.constraint_values
    assert all(isinstance(a, np.ndarray) and a.dtype == float for a in per.values())
    assert [len(a) for a in per.values()] == [len(ev.constraint_forall[k]) for k in per]


# ---------------------------------------------------------------- custom penalties


def priced_pair(sense, penalty):
    """Binary x[2]; cost (1, 2) minimised under x0 + x1 >= 1, or value
    (1, 2) maximised under x0 + x1 <= 1, with the custom penalty given."""
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("pair", sense=sense)
    p += x[0] + 2 * x[1]
    if sense == tn.ProblemSense.MINIMIZE:
        p += tn.Constraint(x[0] + x[1] >= 1, "one")
    else:
        p += tn.Constraint(x[0] + x[1] <= 1, "one")
    p += penalty(x)
    return compile_model(p, {})


MIN, MAX = tn.ProblemSense.MINIMIZE, tn.ProblemSense.MAXIMIZE


@pytest.mark.parametrize("sense, penalty, chosen, objective, penalty_total, solver_objective", [
    # minimising: the penalty 5 x0 makes x1 (cost 2) the cheaper choice
    (MIN, lambda x: tn.CustomPenaltyTerm(5 * x[0], "pen"), [0.0, 1.0], 2.0, 0.0, 2.0),
    # a constant of the penalty counts in the solver's objective
    (MIN, lambda x: tn.CustomPenaltyTerm(5 * x[0] + 3, "pen"), [0.0, 1.0], 2.0, 3.0, 5.0),
    # maximising: the penalty 5 x1 counts against the value 2 of x1
    (MAX, lambda x: tn.CustomPenaltyTerm(5 * x[1], "pen"), [1.0, 0.0], 1.0, 0.0, 1.0),
    (MAX, lambda x: tn.CustomPenaltyTerm(5 * x[1] + 3, "pen"), [1.0, 0.0], 1.0, 3.0, -2.0),
    # one instance per forall value; each one counts
    (MIN, lambda x: tn.CustomPenaltyTerm(4 * x[tn.Element("i", 2)], "pen",
                                         forall=[tn.Element("i", 2)]), [1.0, 0.0], 1.0, 4.0, 5.0),
])
def test_custom_penalties_count_against_the_objective(sense, penalty, chosen, objective, penalty_total,
                                                       solver_objective, solve):
    ci = priced_pair(sense, penalty)
    builder = transpile_as_mip(ci)
    status, solved = solve(builder)
    assert status == OPTIMAL
    sample_set = builder.decode_from_mip(status, solved)
    assert {v.name: v.x for v in solved.vars} == pytest.approx({"x_0": chosen[0], "x_1": chosen[1]})
    ev = sample_set.evaluation
    # the decoded objective is the objective's own value; the penalty apart
    assert ev.objective == pytest.approx([objective])
    assert ev.penalty == {"pen": pytest.approx([penalty_total])}
    assert solved.objective_value == pytest.approx(solver_objective)


@pytest.mark.parametrize("problem_sense, model_sense", [
    (MAX, mip.MINIMIZE), (MIN, mip.MAXIMIZE), (MAX, mip.MAXIMIZE), (MIN, mip.MINIMIZE)])
def test_a_given_model_keeps_its_sense_and_finds_the_optimum(problem_sense, model_sense):
    """Maximise x0 + 2 x1 under x0 + x1 <= 1 (optimum 2 at x1), or minimise
    x0 + 2 x1 + 5 under x0 + x1 >= 1 (optimum 6 at x0), in a model of either
    sense; a penalty 3 x0 counts against the objective in both."""
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("p", sense=problem_sense)
    if problem_sense == MAX:
        p += x[0] + 2 * x[1]
        p += tn.Constraint(x[0] + x[1] <= 1, "one")
        p += tn.CustomPenaltyTerm(3 * x[1], "pen")  # the optimum moves to x0: 1
        chosen, objective, total = {"x_0": 1, "x_1": 0}, 1.0, 1.0
    else:
        p += x[0] + 2 * x[1] + 5
        p += tn.Constraint(x[0] + x[1] >= 1, "one")
        p += tn.CustomPenaltyTerm(3 * x[0], "pen")  # the optimum moves to x1: 7
        chosen, objective, total = {"x_0": 0, "x_1": 1}, 7.0, 7.0
    ci = compile_model(p, {})
    given = mip.Model(name="mine", sense=model_sense, solver_name="CBC")
    given.verbose = 0
    builder = transpile_as_mip(ci, mip_model=given)
    assert given.sense == model_sense and given.name == "mine"
    status = given.optimize()
    assert status == OPTIMAL
    assert {v.name: v.x for v in given.vars} == pytest.approx(chosen)
    ev = builder.decode_from_mip(status, given).evaluation
    assert ev.objective == pytest.approx([objective])
    # the solver's own value: objective and penalty in the model's sense
    own_sense = mip.MINIMIZE if problem_sense == MIN else mip.MAXIMIZE
    assert given.objective_value == pytest.approx(total if model_sense == own_sense else -total)


# ---------------------------------------------------------------- nothing to solve


def all_fixed(fixed):
    """Minimise 2 x0 + x1 + 1 under x0 + x1 <= 1 with the penalty x1, every
    variable fixed: a compiled instance without variables."""
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("p")
    p += 2 * x[0] + x[1] + 1
    p += tn.Constraint(x[0] + x[1] <= 1, "c")
    p += tn.CustomPenaltyTerm(x[1], "pen")
    return compile_model(p, {}, fixed_variables={"x": fixed})


@pytest.mark.parametrize("status", [None, OPTIMAL, mip.OptimizationStatus.INFEASIBLE])
def test_a_model_without_variables_decodes_to_its_one_answer(status):
    builder = transpile_as_mip(all_fixed({(0,): 1, (1,): 0}))
    model = builder.get_model()
    model.verbose = 0
    solved = model.optimize()  # the solver has nothing to solve
    result = builder.decode_from_mip(solved if status is None else status, model)
    assert result.record.solution == {"x": [(([0],), [1], (2,))]}
    assert result.evaluation.objective == [3]
    assert result.evaluation.constraint_violations == {"c": [0.0]}
    assert arrays(result.evaluation.constraint_values) == [{"c": [0.0]}]
    assert result.evaluation.penalty == {"pen": [0.0]}


def test_a_model_without_variables_whose_constant_breaks_a_constraint_is_refused():
    # the build refuses such an instance: a builder made by hand decodes it
    compiled = all_fixed({(0,): 1, (1,): 1})
    builder = MIPBuilder(compiled, mip.Model(solver_name="CBC"))
    with pytest.raises(ValueError) as err:
        builder.decode_from_mip(mip.OptimizationStatus.OTHER, builder.model)
    assert str(err.value) == (
        "In constraint `c`: The instance has no variable left (each is fixed or cancels out) and its value 1 "
        "breaks `<= 0`; no assignment can satisfy the model.")
