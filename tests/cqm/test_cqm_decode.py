"""DimodBuilder.decode_from_cqm_result on sample sets of the real dimod:
the exact CQM solver's answers and sample sets built with dimod's own
constructors. Violations are checked against dimod's evaluation of the
model's constraints."""

import math

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.dimod import as_dimod
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

pytestmark = pytest.mark.usefixtures("substitution_way")


def offsets_problem(sense=tn.ProblemSense.MINIMIZE):
    """x: binary (2,), y: integer in [0, 3], s: binary scalar; with c = [1, 4]
    the instances of "eq" and "le" are y + x[k] - c[k]."""
    c = tn.Placeholder("c", ndim=1)
    x = tn.BinaryVar("x", shape=(2,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    s = tn.BinaryVar("s")
    k = tn.Element("k", 2)
    p = tn.Problem("offsets", sense=sense)
    p += y - tn.sum(k, x[k]) + 2 * s
    p += tn.Constraint(y + x[k] == c[k], "eq", forall=[k])
    p += tn.Constraint(y + x[k] <= c[k], "le", forall=[k])
    p += tn.Constraint(y + s <= 10, "loose")
    p += tn.CustomPenaltyTerm(x[0] * s, "pen")
    return p


@pytest.fixture(scope="module")
def offsets(substitution_way):
    compiled = compile_model(offsets_problem(), {"c": [1, 4]})
    assert compiled.var_map.var_map == {"y": {(): 0}, "x": {(0,): 1, (1,): 2}, "s": {(): 3}}
    return compiled


@pytest.fixture
def calls(monkeypatch):
    """The solution maps eval_constraint is called with."""
    seen = []
    original = as_dimod.eval_constraint

    def spy(solution, compiled_model):
        seen.append(dict(solution))
        return original(solution, compiled_model)

    monkeypatch.setattr(as_dimod, "eval_constraint", spy)
    return seen


def expected_violation(cqm, compiled, label, sample):
    kind = compiled.problem.constraints[label].condition.kind.name
    values = [cqm.constraints[f"{label}_{forall}"].lhs.energy(sample) for forall in compiled.constraint[label]]
    return sum(abs(v) for v in values) if kind == "EQUAL" else sum(v for v in values if v > 0)


def test_exact_solver_rows(offsets, calls):
    builder = transpile_as_dimod_cqm(offsets)
    cqm = builder.get_model({"pen": 3.0})
    answer = dimod.ExactCQMSolver().sample_cqm(cqm)
    result = builder.decode_from_cqm_result(answer)
    record = answer.record
    labels = list(answer.variables)
    assert type(result) is tn.SampleSet and type(result.measuring_time) is tn.MeasuringTime
    assert not np.all(np.diff(record.energy) >= 0)  # rows are not in energy order
    assert result.record.num_occurrences == record.num_occurrences.tolist()
    assert result.evaluation.energy == record.energy.tolist()
    assert list(result.evaluation.penalty) == ["pen"]
    assert list(result.record.solution) == ["y", "x", "s"]
    assert list(result.evaluation.constraint_violations) == ["eq", "le", "loose"]
    infeasible = 0
    for row in range(len(record)):
        sample = dict(zip(labels, record.sample[row]))
        # the objective and the penalty at the row; the energy weighs the penalty in
        objective = builder._objective.energy(sample)
        penalty = builder.custome_penalties["pen"].energy(sample)
        assert result.evaluation.objective[row] == objective and type(result.evaluation.objective[row]) is float
        assert result.evaluation.penalty["pen"][row] == penalty
        assert record.energy[row] == pytest.approx(objective + 3.0 * penalty)
        for name, shape in offsets.deci_var_shape.items():
            subs, values, got_shape = result.record.solution[name][row]
            assert got_shape is shape
            nonzero = [(key[1], v) for key, v in sample.items() if key[0] == name and v != 0]
            assert list(zip(zip(*subs), values)) == nonzero if shape else values == [v for _, v in nonzero]
        for label, violations in result.evaluation.constraint_violations.items():
            if record.is_feasible[row]:
                assert violations[row] == 0.0 and type(violations[row]) is float
            else:
                assert violations[row] == pytest.approx(expected_violation(cqm, offsets, label, sample))
        infeasible += not record.is_feasible[row]
    assert infeasible == len(calls) > 0


def test_violations_of_an_infeasible_row(offsets, calls):
    cqm = transpile_as_dimod_cqm(offsets).get_model()
    # y = 3, x = (0, 0): eq instances 2 and -1, le the same, loose -7
    samples = [{("y", ()): 3, ("x", (0,)): 0, ("x", (1,)): 0, ("s", ()): 1},
               {("y", ()): 1, ("x", (0,)): 0, ("x", (1,)): 0, ("s", ()): 0}]
    answer = dimod.SampleSet.from_samples_cqm(samples, cqm)
    assert answer.record.is_feasible.tolist() == [False, False]
    result = transpile_as_dimod_cqm(offsets).decode_from_cqm_result(sampleset=answer)
    assert result.evaluation.constraint_violations == {"eq": [3.0, 3.0], "le": [2.0, 0.0], "loose": [0.0, 0.0]}
    assert all(type(v) is np.float64 for vs in result.evaluation.constraint_violations.values() for v in vs)
    # zero values are left out; the scalar s of value 1 is ((), [1], ())
    assert calls == [{0: 3, 3: 1}, {0: 1}]
    assert result.record.solution["s"][0] == ((), [1], ())
    assert result.record.solution["x"] == [(([],), [], (2,)), (([],), [], (2,))]


def test_objective_of_a_maximisation():
    compiled = compile_model(offsets_problem(tn.ProblemSense.MAXIMIZE), {"c": [1, 4]})
    answer = dimod.SampleSet.from_samples(([[0, 0, 0, 1], [1, 0, 1, 2]], [("s", ()), ("x", (0,)), ("x", (1,)), ("y", ())]),
                                          "INTEGER", energy=[-3.0, -1.5], is_feasible=[True, True])
    result = transpile_as_dimod_cqm(compiled).decode_from_cqm_result(answer)
    assert result.evaluation.energy == [-3.0, -1.5]
    # y - x[0] - x[1] + 2 s at each row, not the negated energy
    assert result.evaluation.objective == [1.0, 3.0]


def test_rows_and_values_as_given(offsets, calls):
    labels = [("y", ()), ("x", (1,)), ("w", (0,)), ("x", (0,)), ("s", ())]
    rows = np.array([[2.0, -0.0, 5.0, math.nan, 0.0],
                     [0.0, 1.0, 0.0, 0.0, 0.0],
                     [0.0, 0.0, 0.0, 0.0, 0.0]])
    answer = dimod.SampleSet.from_samples((rows, labels), "INTEGER", energy=[9.0, -1.0, 4.0],
                                          num_occurrences=[3, 1, 2], is_feasible=[True, True, False],
                                          sort_labels=False)
    result = transpile_as_dimod_cqm(offsets).decode_from_cqm_result(answer)
    x = result.record.solution["x"]
    # the NaN is stored, -0.0 and the unknown variable w are not; order of the sample set
    assert x[0][0] == ([0],) and math.isnan(x[0][1][0]) and type(x[0][1][0]) is np.float64
    assert x[1] == (([1],), [1.0], (2,)) and x[2] == (([],), [], (2,))
    assert [result.record.solution["y"][k] for k in range(3)] == [((), [2.0], ()), ((), [], ()), ((), [], ())]
    assert result.record.num_occurrences == [3, 1, 2]
    assert result.evaluation.energy == [9.0, -1.0, 4.0]
    assert calls == [{}]  # only the infeasible row, where every value is 0
    assert result.evaluation.constraint_violations == {"eq": [0.0, 0.0, 5.0], "le": [0.0, 0.0, 0.0],
                                                       "loose": [0.0, 0.0, 0.0]}


def test_no_rows(offsets, calls):
    labels = [("y", ()), ("x", (0,))]
    answer = dimod.SampleSet.from_samples((np.empty((0, 2)), labels), "INTEGER", energy=[], is_feasible=[])
    result = transpile_as_dimod_cqm(offsets).decode_from_cqm_result(answer)
    assert result.record.solution == {"y": [], "x": [], "s": []}
    assert result.record.num_occurrences == [] and result.evaluation.energy == [] == result.evaluation.objective
    assert result.evaluation.constraint_violations == {"eq": [], "le": [], "loose": []}
    assert calls == []


def test_continuous_values_are_decoded_and_evaluated(calls):
    # continuous variables are real dimod variables; their values come back whole
    z = tn.ContinuousVar("z", shape=(2,), lower_bound=-2, upper_bound=3)
    k = tn.Element("k", 2)
    p = tn.Problem("real")
    p += tn.sum(k, z[k])
    p += tn.Constraint(z[0] + z[1] <= 1, "sum")
    compiled = compile_model(p, {})
    cqm = transpile_as_dimod_cqm(compiled).get_model()
    answer = dimod.SampleSet.from_samples_cqm([{("z", (0,)): 1.25, ("z", (1,)): 0.5},
                                               {("z", (0,)): -1.5, ("z", (1,)): 0.0}], cqm)
    result = transpile_as_dimod_cqm(compiled).decode_from_cqm_result(answer)
    assert result.record.solution["z"] == [(([0, 1],), [1.25, 0.5], (2,)), (([0],), [-1.5], (2,))]
    assert result.evaluation.energy == [1.75, -1.5]
    assert result.evaluation.constraint_violations == {"sum": [0.75, 0.0]}
    assert calls == [{0: 1.25, 1: 0.5}]


def test_malformed_labels(offsets):
    builder = transpile_as_dimod_cqm(offsets)
    longer = dimod.SampleSet.from_samples(([[1]], [("x", (0, 1))]), "BINARY", energy=[0.0], is_feasible=[True])
    with pytest.raises(IndexError):
        builder.decode_from_cqm_result(longer)
    unknown = dimod.SampleSet.from_samples(([[1]], [("x", (7,))]), "BINARY", energy=[0.0], is_feasible=[False])
    with pytest.raises(KeyError):
        builder.decode_from_cqm_result(unknown)
    with pytest.raises(TypeError, match=r"^decode_from_cqm_result\(\) takes exactly 2 positional arguments \(3 given\)$"):
        builder.decode_from_cqm_result(longer, None)


# --------------------------------------------------------------- fixed values

def pinned_problem():
    """maximise 3 x[0] + x[1] + z with x[0] + x[1] == 1 and z pinned to 1."""
    x = tn.BinaryVar("x", shape=(2,))
    z = tn.BinaryVar("z")
    p = tn.Problem("pinned", sense=tn.ProblemSense.MAXIMIZE)
    p += 3 * x[0] + x[1] + z
    p += tn.Constraint(x[0] + x[1] == 1, "one")
    p += tn.Constraint(z == 1, "pin")
    return p


def test_pinned_variable_in_every_row(calls):
    compiled = compile_model(pinned_problem(), {})
    assert "z" not in compiled.var_map.var_map
    builder = transpile_as_dimod_cqm(compiled)
    answer = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    result = builder.decode_from_cqm_result(answer)
    assert not answer.record.is_feasible.all()  # infeasible rows are evaluated
    assert result.record.solution["z"] == [((), [1], ())] * len(answer)
    for row, sample in enumerate(answer.samples(sorted_by=None)):
        x0, x1 = sample[("x", (0,))], sample[("x", (1,))]
        assert result.evaluation.objective[row] == 3 * x0 + x1 + 1
        assert result.evaluation.constraint_violations["one"][row] == abs(x0 + x1 - 1)
    assert len(calls) == len(answer) - answer.record.is_feasible.sum()
    assert all(set(c) <= {0, 1} for c in calls)  # no index for z
    feasible = answer.record.is_feasible
    best = int(np.flatnonzero(feasible)[np.argmin(answer.record.energy[feasible])])
    assert result.record.solution["x"][best] == (([0],), [1], (2,)) and result.evaluation.objective[best] == 4.0


def test_fixed_values_follow_the_sample_entries():
    # y[0, 1] = 2 fixed by the caller, y[1, 0] pinned to 3, y[1, 1] fixed to 0
    y = tn.IntegerVar("y", shape=(2, 2), lower_bound=0, upper_bound=3)
    p = tn.Problem("fixed")
    p += y[0, 0] + y[0, 1] + y[1, 0] + y[1, 1]
    p += tn.Constraint(y[0, 0] + y[1, 1] <= 2, "cap")
    p += tn.Constraint(y[1, 0] == 3, "pin")
    compiled = compile_model(p, {}, fixed_variables={"y": {(0, 1): 2, (1, 1): 0}})
    assert list(compiled.fixed_values["y"]) == [(1, 0), (0, 1), (1, 1)]
    builder = transpile_as_dimod_cqm(compiled)
    labels = [("y", (0, 0)), ("y", (0, 1))]  # a column of a fixed variable is left out
    answer = dimod.SampleSet.from_samples(([[1, 7], [0, 7], [3, 7]], labels), "INTEGER", energy=[0.0] * 3,
                                          is_feasible=[True, True, False], sort_labels=False)
    result = builder.decode_from_cqm_result(answer)
    # the row's nonzero entries, then the fixed ones in that order, zeros left out
    assert result.record.solution["y"] == [
        (([0, 1, 0], [0, 0, 1]), [1, 3, 2], (2, 2)),
        (([1, 0], [0, 1]), [3, 2], (2, 2)),
        (([0, 1, 0], [0, 0, 1]), [3, 3, 2], (2, 2))]
    assert result.evaluation.objective == [6.0, 5.0, 8.0]
    assert result.evaluation.constraint_violations == {"cap": [0.0, 0.0, 1.0]}


# ------------------------------------------------ objective and penalties apart

def test_objective_is_not_the_energy():
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("pen")
    p += x[0] + 2 * x[1]
    p += tn.Constraint(x[0] + x[1] == 1, "one")
    p += tn.CustomPenaltyTerm(3 * x[0], "pen")
    builder = transpile_as_dimod_cqm(compile_model(p, {}))
    answer = dimod.SampleSet.from_samples_cqm([{("x", (0,)): 1, ("x", (1,)): 0}], builder.get_model({"pen": 1.0}))
    result = builder.decode_from_cqm_result(answer)
    assert result.evaluation.energy == [4.0]
    assert result.evaluation.objective == [1.0]
    assert result.evaluation.penalty == {"pen": [3.0]}


def test_knapsack_with_a_pair_penalty():
    # items 0 and 1, and 1 and 2, cost 1 when packed together
    v, w = [10, 16, 7, 8, 5, 4], [3, 4, 2, 3, 3, 1]
    i = tn.Element("i", 6)
    x = tn.BinaryVar("x", shape=(6,))
    pairs = tn.Placeholder("pairs", ndim=2)
    k = tn.Element("k", pairs)
    p = tn.Problem("knapsack", sense=tn.ProblemSense.MAXIMIZE)
    vv, ww = tn.Placeholder("v", ndim=1), tn.Placeholder("w", ndim=1)
    p += tn.sum(i, vv[i] * x[i])
    p += tn.Constraint(tn.sum(i, ww[i] * x[i]) <= 9, "capacity")
    p += tn.CustomPenaltyTerm(x[k[0]] * x[k[1]], "pair", forall=[k])
    compiled = compile_model(p, {"v": v, "w": w, "pairs": [[0, 1], [1, 2]]})
    builder = transpile_as_dimod_cqm(compiled)
    answer = dimod.ExactCQMSolver().sample_cqm(builder.get_model({"pair": 1.0}))
    result = builder.decode_from_cqm_result(answer)
    for row, sample in enumerate(answer.samples(sorted_by=None)):
        chosen = [sample[("x", (n,))] for n in range(6)]
        objective = sum(a * b for a, b in zip(v, chosen))
        penalty = chosen[0] * chosen[1] + chosen[1] * chosen[2]
        assert result.evaluation.objective[row] == objective
        assert result.evaluation.penalty["pair"][row] == penalty
        assert answer.record.energy[row] == pytest.approx(-objective + penalty)
    feasible = answer.record.is_feasible
    best = int(np.flatnonzero(feasible)[np.argmin(answer.record.energy[feasible])])
    # the best energy, -31, packs items 0, 1 and 2: objective 33, both pairs penalised
    assert answer.record.energy[best] == -31.0
    assert result.record.solution["x"][best] == (([0, 1, 2],), [1, 1, 1], (6,))
    assert result.evaluation.objective[best] == 33.0 and result.evaluation.penalty["pair"][best] == 2.0
