"""The two ways of DimodBuilder.decode_from_cqm_result give the same sample
set: the native way (the sample array's buffer, the polynomials evaluated
eight rows at a time, violations summed as numpy sums them) and the
reference way (rows read one by one, eval_constraint per infeasible row),
which `decode_both` in conftest.py forces by replacing eval_constraint.
Values are compared with their types, NaN and signed zeros included."""

import fractions
import math

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode.evaluate import evaluate
from tessarin_transpiler.core.dimod import as_dimod
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

from cqm_models import hand_made, mixed_problem, sampleset_image

pytestmark = pytest.mark.usefixtures("substitution_way")


def decoder(compiled):
    """A builder that only decodes: the build refuses a compiled instance
    whose instances without terms break their constraints, which the
    decoding still evaluates."""
    return as_dimod.DimodBuilder(compiled, dimod.ConstrainedQuadraticModel(), dimod.QuadraticModel(), {})


def same(decode_both, builder, sampleset):
    fast, slow = decode_both(builder, sampleset)
    assert sampleset_image(fast) == sampleset_image(slow)
    return fast


def small_problem():
    """x: binary (3,), y: integer in [-1, 2]; constraints of both kinds, one
    of them pinning x[2]; a penalty with several instances."""
    x = tn.BinaryVar("x", shape=(3,))
    y = tn.IntegerVar("y", lower_bound=-1, upper_bound=2)
    i = tn.Element("i", 2)
    p = tn.Problem("small", sense=tn.ProblemSense.MAXIMIZE)
    p += 1.5 * x[0] - 0.25 * x[1] * y + y * y + 3 * x[2]
    p += tn.Constraint(x[0] + x[1] + y == 1, "eq")
    p += tn.Constraint(x[i] * y <= 0.5, "le", forall=[i])
    p += tn.Constraint(x[2] == 1, "pin")
    p += tn.CustomPenaltyTerm(x[i] * x[i + 1] - 0.1 * y, "pair", forall=[i])
    return p


def test_exact_solver(decode_both):
    builder = transpile_as_dimod_cqm(compile_model(small_problem(), {}))
    answer = dimod.ExactCQMSolver().sample_cqm(builder.get_model({"pair": 2.0}))
    result = same(decode_both, builder, answer)
    assert not answer.record.is_feasible.all() and answer.record.is_feasible.any()
    assert result.record.solution["x"][0][1][-1] == 1  # the pinned x[2] in every row


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.int32, np.uint32, np.int64, np.uint64,
                                   np.float64, np.float32, bool])
def test_sample_array_types(dtype, decode_both):
    builder = transpile_as_dimod_cqm(compile_model(small_problem(), {}))
    rng = np.random.default_rng(7)
    rows = rng.integers(0, 2, size=(20, 4)).astype(dtype)
    labels = [("y", ()), ("x", (0,)), ("x", (1,)), ("w", (3,))]
    answer = dimod.SampleSet.from_samples((rows, labels), "INTEGER", energy=rng.random(20),
                                          is_feasible=rng.integers(0, 2, 20).astype(bool), sort_labels=False)
    assert answer.record.sample.dtype == np.dtype(dtype)
    same(decode_both, builder, answer)


def test_real_values(decode_both):
    # NaN, infinities, signed zeros and fractions of real variables
    compiled = compile_model(mixed_problem(), {})
    builder = transpile_as_dimod_cqm(compiled)
    cqm = builder.get_model({"ring": 0.5, "square": 1.0})
    rng = np.random.default_rng(3)
    samples = []
    for k in range(30):
        sample = {v: float(rng.integers(0, 2)) for v in cqm.variables}
        sample[("y", ())] = float(rng.integers(0, 6))
        sample[("z", (0,))] = [math.nan, -0.0, 1.25, -1.5, math.inf, 2.5e-300][k % 6]
        sample[("z", (1,))] = float(rng.normal())
        samples.append(sample)
    answer = dimod.SampleSet.from_samples_cqm(samples, cqm)
    with np.errstate(all="ignore"):
        result = same(decode_both, builder, answer)
    assert math.isnan(result.evaluation.objective[0])


def long_constraints(n, rows, kinds, integral=False):
    """Binary x[0..n]; "eq" and "le" with n instances r_k x_k + s_k x_{k+1} - t_k
    each, some instances without terms; random rows."""
    rng = np.random.default_rng(n)
    numbers = (lambda size: rng.integers(-3, 4, size)) if integral else (lambda size: rng.normal(size=size) * 1e3)
    r, s, t = numbers(n), numbers(n), numbers(n)

    def instance(k):
        if k % 37 == 5:  # no terms: a plain constant
            return ({}, int(t[k]) if integral else float(t[k]))
        return ({(k,): r[k].item(), (k + 1,): s[k].item()}, -t[k].item())

    compiled = hand_made(({(k,): 1.0 for k in range(n + 1)}, 0.5), binaries=n + 1, constraints=[
        ("eq", kinds.EQUAL, {(k,): instance(k) for k in range(n)}),
        ("le", kinds.LESSTHANEQUAL, {(k, 0): instance(k) for k in range(n)})])
    labels = [("b", (k,)) for k in range(n + 1)]
    samples = rng.integers(0, 2, size=(rows, n + 1)).astype(np.int8)
    answer = dimod.SampleSet.from_samples((samples, labels), "BINARY", energy=np.zeros(rows),
                                          is_feasible=np.zeros(rows, dtype=bool))
    return compiled, answer


@pytest.mark.parametrize("n", [3, 7, 8, 9, 64, 127, 128, 129, 300, 1100])
def test_violations_summed_as_numpy_sums(n, decode_both, kinds):
    compiled, answer = long_constraints(n, rows=11, kinds=kinds)
    fast = same(decode_both, decoder(compiled), answer)
    # every violation is the numpy sum of the row's instance values
    from tessarin_transpiler.core.decode.evaluate import eval_constraint
    labels = list(answer.variables)
    for row in range(len(answer)):
        point = {k: 1 for k, v in enumerate(answer.record.sample[row]) if v}
        assert labels == [("b", (k,)) for k in range(n + 1)]
        values = eval_constraint(point, compiled)
        eq, le = np.array(list(values["eq"].values())), np.array(list(values["le"].values()))
        assert fast.evaluation.constraint_violations["eq"][row] == np.sum(np.abs(eq))
        assert fast.evaluation.constraint_violations["le"][row] == np.sum(le[le > 0])


def test_instances_without_terms(decode_both, kinds):
    # a label whose instances are all constants: numpy's sum of ints
    compiled = hand_made(({(0,): 2}, 0), binaries=2, constraints=[
        ("ints", kinds.EQUAL, {(0,): ({}, 3), (1,): ({}, -2)}),
        ("none", kinds.LESSTHANEQUAL, {}),
        ("mixed", kinds.LESSTHANEQUAL, {(0,): ({(1,): 1.5}, 0), (1,): ({}, 4)})],
        penalties=[("p", {(): ({}, -1), (1,): ({(0,): 1}, 0)})])
    answer = dimod.SampleSet.from_samples(([[1, 0], [1, 1], [0, 0]], [("b", (0,)), ("b", (1,))]), "BINARY",
                                          energy=[0.0] * 3, is_feasible=[False, True, False])
    result = same(decode_both, decoder(compiled), answer)
    assert result.evaluation.constraint_violations["ints"] == [5, 0.0, 5]
    assert type(result.evaluation.constraint_violations["ints"][0]) is np.int64
    assert result.evaluation.constraint_violations["none"] == [0.0, 0.0, 0.0]
    assert result.evaluation.constraint_violations["mixed"] == [4.0, 0.0, 4.0]
    assert result.evaluation.penalty == {"p": [0.0, 0.0, -1.0]}
    assert result.evaluation.objective == [2.0, 2.0, 0.0]


def test_polynomials_of_other_numbers(decode_both, kinds):
    # a Fraction coefficient: evaluated by the host's arithmetic on both ways
    compiled = hand_made(({(0,): fractions.Fraction(1, 3), (1,): 1}, fractions.Fraction(1, 2)), binaries=2,
                         constraints=[("c", kinds.EQUAL, {(): ({(0,): fractions.Fraction(1, 2)}, 0)})])
    answer = dimod.SampleSet.from_samples(([[1, 1], [0, 1]], [("b", (0,)), ("b", (1,))]), "BINARY",
                                          energy=[0.0, 0.0], is_feasible=[False, True])
    result = same(decode_both, transpile_as_dimod_cqm(compiled), answer)
    assert result.evaluation.objective == [float(fractions.Fraction(11, 6)), 1.5]


def test_columns_of_other_labels(decode_both, monkeypatch):
    # unknown names are ignored; a known name with unknown subscripts fails an
    # infeasible row with a nonzero value there, on both ways
    builder = transpile_as_dimod_cqm(compile_model(small_problem(), {}))
    labels = [("q", ()), ("x", (0,)), ("x", (1,)), ("y", ()), ("x", (2,))]  # x[2] is pinned: left out
    rows = [[4, 1, 0, 2, 0], [0, 0, 1, -1, 0]]
    answer = dimod.SampleSet.from_samples((rows, labels), "INTEGER", energy=[0.0, 0.0],
                                          is_feasible=[True, False], sort_labels=False)
    result = same(decode_both, builder, answer)
    assert [s[0] for s in result.record.solution["x"]] == [([0, 2],), ([1, 2],)]
    bad = dimod.SampleSet.from_samples(([[1, 1]], [("x", (0,)), ("x", (9,))]), "INTEGER", energy=[0.0],
                                       is_feasible=[False])
    with pytest.raises(KeyError) as info:
        builder.decode_from_cqm_result(bad)
    assert info.value.args == ((9,),)
    monkeypatch.setattr(as_dimod, "eval_constraint", lambda *args: pytest.fail("reached"))
    with pytest.raises(KeyError) as info:
        builder.decode_from_cqm_result(bad)
    assert info.value.args == ((9,),)
    bad.record.is_feasible[:] = True  # a feasible row is not evaluated
    assert builder.decode_from_cqm_result(bad).record.solution["x"] == [(([0, 9, 2],), [1, 1, 1], (3,))]


def test_empty_sample_set(decode_both):
    builder = transpile_as_dimod_cqm(compile_model(small_problem(), {}))
    answer = dimod.SampleSet.from_samples((np.empty((0, 2), dtype=np.int8), [("y", ()), ("x", (0,))]), "INTEGER",
                                          energy=[], is_feasible=np.empty(0, dtype=bool))
    result = same(decode_both, builder, answer)
    assert result.evaluation.objective == [] and result.evaluation.penalty == {"pair": []}


def test_numpy_acting_on_underflow(decode_both):
    # numpy set to raise on underflow: the reference way's arithmetic, whose
    # results are the same where nothing underflows
    builder = transpile_as_dimod_cqm(compile_model(small_problem(), {}))
    answer = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    plain = builder.decode_from_cqm_result(answer)
    with np.errstate(under="raise"):
        fast, slow = decode_both(builder, answer)
    assert sampleset_image(fast) == sampleset_image(slow) == sampleset_image(plain)


def test_values_shared_between_rows():
    # the native way makes one value object per distinct value of the array
    builder = transpile_as_dimod_cqm(compile_model(small_problem(), {}))
    answer = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    ones = [v for subs, values, _ in builder.decode_from_cqm_result(answer).record.solution["x"] for v in values
            if v == 1 and type(v) is not int]
    assert len(ones) > 2 and all(v is ones[0] for v in ones)


@pytest.mark.parametrize("energy, occurrences", [
    (np.float64, np.int64),  # read in place
    (np.float32, np.int32),  # through tolist()
])
def test_energies_and_occurrences_as_plain_numbers(energy, occurrences, decode_both):
    builder = transpile_as_dimod_cqm(compile_model(small_problem(), {}))
    energies = np.array([1.5, -2.25, 1.5, 1e30], dtype=energy)
    counts = np.array([3, 1, 2**31 - 1, 7], dtype=occurrences)
    answer = dimod.SampleSet.from_samples(([[0, 1, 1]] * 4, [("x", (0,)), ("x", (1,)), ("y", ())]), "INTEGER",
                                          energy=energies, num_occurrences=counts,
                                          is_feasible=[True, False, True, False])
    assert answer.record.energy.dtype == energy and answer.record.num_occurrences.dtype == occurrences
    result = same(decode_both, builder, answer)
    assert [(type(e), e) for e in result.evaluation.energy] == [(float, e) for e in energies.tolist()]
    assert [(type(n), n) for n in result.record.num_occurrences] == [(int, n) for n in counts.tolist()]


# ------------------------------------------------- sample sets without flags


def binary_problem():
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("binary")
    p += x[0] + 2 * x[1] - x[2]
    p += tn.Constraint(x[0] + x[1] + x[2] == 1, "one")
    p += tn.Constraint(x[0] + x[2] <= 1, "le")
    return p


def without_flags(builder, source):
    """A sample set of the builder's model that has no `is_feasible` column."""
    cqm = builder.get_model()
    if source == "from_samples":
        rows = dimod.ExactCQMSolver().sample_cqm(cqm)
        return dimod.SampleSet.from_samples((rows.record.sample, rows.variables), "BINARY", energy=rows.record.energy)
    # a binary sampler on the binary model dimod makes of it (slack
    # variables included)
    bqm, _ = dimod.cqm_to_bqm(cqm, lagrange_multiplier=0.5)
    return dimod.ExactSolver().sample(bqm)


@pytest.mark.parametrize("source", ["from_samples", "binary sampler"])
def test_sample_sets_without_feasibility_flags(source, decode_both):
    # every row is evaluated, as a row flagged infeasible is
    builder = transpile_as_dimod_cqm(compile_model(binary_problem(), {}))
    answer = without_flags(builder, source)
    assert "is_feasible" not in answer.record.dtype.names
    result = same(decode_both, builder, answer)
    flagged = dimod.SampleSet.from_samples((answer.record.sample, answer.variables), "BINARY",
                                           energy=answer.record.energy, is_feasible=np.zeros(len(answer), bool))
    expected = same(decode_both, builder, flagged)
    assert result.evaluation.constraint_violations == expected.evaluation.constraint_violations
    assert any(v > 0 for v in result.evaluation.constraint_violations["one"])


def test_model_without_variables(decode_both):
    # every variable fixed: a model without variables, whose sample sets
    # have no flags
    compiled = compile_model(binary_problem(), {}, fixed_variables={"x": {(0,): 0, (1,): 0, (2,): 1}})
    builder = transpile_as_dimod_cqm(compiled)
    solved = dimod.ExactCQMSolver().sample_cqm(builder.get_model())  # no row at all
    assert "is_feasible" not in solved.record.dtype.names
    result = same(decode_both, builder, solved)
    assert result.evaluation.constraint_violations == {"one": [], "le": []}
    one_row = dimod.SampleSet.from_samples((np.empty((1, 0)), []), "BINARY", energy=[0.0])
    result = same(decode_both, builder, one_row)
    assert result.evaluation.constraint_violations == {"one": [0.0], "le": [0.0]}
    assert result.evaluation.objective == [-1.0]
    assert result.record.solution == {"x": [(([2],), [1], (3,))]}


@pytest.mark.parametrize("flags", ["none", "all infeasible"])
def test_a_nan_constraint_value_is_a_nan_violation(flags, decode_both, kinds):
    # as evaluate counts it: a NaN instance value keeps no bound, so the row
    # is not feasible (an instance with terms, and one that is a NaN constant)
    nan = math.nan
    compiled = hand_made(({(4,): 1.0}, 0.0), binaries=4, reals=[(-10.0, 10.0)], constraints=[
        ("le", kinds.LESSTHANEQUAL, {(0,): ({(4,): 1.0}, -1.0), (1,): ({(4,): -1.0}, 0.5), (2,): ({(0,): 1.0}, 0)}),
        ("eq", kinds.EQUAL, {(): ({(4,): 2.0}, 0.0)}),
        ("constant", kinds.LESSTHANEQUAL, {(0,): ({}, nan), (1,): ({}, -1.0)})])
    rows = [[nan, 1.0], [3.0, 0.0], [-2.0, 1.0], [0.25, 0.0]]
    extra = {} if flags == "none" else {"is_feasible": np.zeros(len(rows), dtype=bool)}
    answer = dimod.SampleSet.from_samples((np.array(rows), [("r", (0,)), ("b", (0,))]), "REAL",
                                          energy=np.zeros(len(rows)), **extra)
    result = same(decode_both, decoder(compiled), answer)
    violations = result.evaluation.constraint_violations
    le = violations["le"]
    assert math.isnan(le[0]) and le[1:] == [2.0, 3.5, 0.25]
    assert math.isnan(violations["eq"][0])
    assert all(math.isnan(v) for v in violations["constant"])
    assert not any(result.is_feasible(k) for k in range(len(rows)))
    # the same as evaluate's
    solutions = [{4: r, 0: b} for r, b in rows]
    expected = evaluate(solutions, compiled).constraint_violations
    image = lambda table: {label: ["nan" if v != v else v for v in vs] for label, vs in table.items()}
    assert image(violations) == image(expected)
