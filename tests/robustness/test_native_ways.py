"""Which way ran. The native ways (the native way through substitution, the
binary lowering's native way, the builder's native assembly, the CQM's
arrays, the bound of the CQM get_model's weighted sum) fall back silently, and count in the internals record how often they
served and how often their fallback was taken: the example models take every
native way at every stage, a native way made to fall back is counted so, and
under strict fallbacks (the suite's setting) an exception that reaches a
fallback is kept for the test to fail on."""

import sys
from pathlib import Path

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core import InstanceData, VariableMap
from tessarin_transpiler.core.compile.compile import compile_model, constraint_substitute
from tessarin_transpiler.core.compile.lower_to_subs import convert_problem_to_substutitable
from tessarin_transpiler.core.dimod import as_dimod
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from tessarin_transpiler.core.pubo import as_pubo, pubo_builder
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo

from generic_ways import behind_wrapper

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import models  # noqa: E402
import roads  # noqa: E402

pytestmark = pytest.mark.usefixtures("substitution_way")

NOTHING = {"engine": (0, 0), "lowering": (0, 0), "assembly": (0, 0), "cqm_arrays": (0, 0), "cqm_bound": (0, 0)}


def examples():
    """name -> (problem, data, whether the native way's engine can take it:
    it knows binary decision variables only)."""
    rnd = np.random.default_rng(7)
    return {
        "tsp": (models.tsp(), {"d": rnd.integers(1, 9, size=(5, 5))}, True),
        "tsp from city 0": (models.tsp(start_at_city_0=True), {"d": rnd.random((4, 4))}, True),
        "knapsack": (*roads.knapsack(), True),
        "colouring": (models.colouring(), {"E": [[0, 1], [1, 2], [0, 2], [2, 3]], "V": 4, "C": 3}, True),
        "production": (*roads.production(), False),
    }


@pytest.fixture
def counts():
    """counts() -> the native ways' counts since the test began or the last
    call: {name: (runs, fallbacks)}."""
    _probe.reset_native_way_counts()

    def read():
        seen = _probe.native_way_counts()
        _probe.reset_native_way_counts()
        return seen

    return read


@pytest.mark.parametrize("name", list(examples()))
def test_the_example_models_take_every_native_way(name, substitution_way, counts):
    problem, data, engine = examples()[name]
    compiled = compile_model(problem, data)
    seen = counts()
    if substitution_way == "generic":
        assert seen == NOTHING  # (the engine is not even asked)
    elif engine:
        runs, fallbacks = seen.pop("engine")
        assert runs > 0 and fallbacks == 0
        assert seen == {k: v for k, v in NOTHING.items() if k != "engine"}
    for method in RelaxationMethod:
        builder = transpile_as_pubo(compiled, relax_method=method)
        assert counts() == {**NOTHING, "lowering": (1, 0)}
        builder.get_model(penalty_weight=2.0)
        builder.get_quadratic_arrays()
        builder.get_arrays(multipliers=0.5)
        assert counts() == {**NOTHING, "assembly": (3, 0)}
    transpile_as_dimod_cqm(compiled).get_model()
    runs, fallbacks = counts()["cqm_arrays"]
    assert runs == 1 + sum(map(len, compiled.constraint.values())) + len(compiled.penalty)
    assert fallbacks == 0


def with_integers():
    """A binary x and an integer y: the engine knows no integer variables, so
    it takes the penalty only."""
    x = tn.BinaryVar("x", shape=(2,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    p = tn.Problem("ints")
    p += x[0] + 2 * x[1] + y
    p += tn.Constraint(x[0] + y <= 2, "cap")
    p += tn.CustomPenaltyTerm(x[0] * x[1], "pen")
    return compile_model(p, {})


def test_each_fallback_is_counted(substitution_way, counts, monkeypatch):
    compiled = with_integers()
    assert counts() == {**NOTHING, "engine": (1, 2) if substitution_way == "native" else (0, 0)}
    behind_wrapper(monkeypatch, as_pubo, "_encode_to_binary")
    builder = transpile_as_pubo(compiled)
    runs, fallbacks = counts()["lowering"]
    assert runs == 0 and fallbacks >= 3  # (the objective, the constraint, the penalty)
    behind_wrapper(monkeypatch, pubo_builder, "_weight_of")
    builder.get_model()
    builder.get_arrays()
    assert counts() == {**NOTHING, "assembly": (0, 2)}
    behind_wrapper(monkeypatch, as_dimod, "_expr_conversion")
    transpile_as_dimod_cqm(compiled)
    assert counts() == {**NOTHING, "cqm_arrays": (0, 3)}


@pytest.fixture
def broken():
    """A constraint (3 x[i] <= 1 for i < 2) whose number 1 has lost its value,
    with its instance data and variable map."""
    n, i = tn.Placeholder("N"), tn.Element("i", tn.Placeholder("N"))
    x = tn.BinaryVar("x", shape=(n,))
    p = tn.Problem("broken")
    p += tn.Constraint(x[i] * 3 <= 1, "c", forall=[i])
    constraint = convert_problem_to_substutitable(p).constraints["c"]
    del constraint.condition.right.value
    return constraint, InstanceData({"N": 2}, {}, ["N"], {}), VariableMap({}, 0, {}, {})


@pytest.mark.parametrize("strict", [True, False])
def test_strict_fallbacks_keep_an_error_that_reached_a_fallback(broken, strict, substitution_way, counts):
    previous = _probe.strict_fallbacks(strict)
    try:
        # the engine meets the error while it plans, and leaves the tree to
        # the generic way, which raises it
        with pytest.raises(AttributeError, match="'Number' object has no attribute 'value'"):
            constraint_substitute(*broken)
    finally:
        _probe.strict_fallbacks(previous)
    native = substitution_way == "native"
    assert counts() == {**NOTHING, "engine": (0, 1 if native else 0)}
    kept = ["engine: AttributeError(\"'Number' object has no attribute 'value'\")"]
    assert _probe.unexpected_fallbacks() == (kept if strict and native else [])
    assert _probe.unexpected_fallbacks() == []  # (taken)


def test_a_tree_the_engine_does_not_know_is_no_unexpected_fallback(substitution_way, counts):
    # its own "not supported here": counted, not kept
    with_integers()
    assert _probe.unexpected_fallbacks() == []
    assert counts()["engine"] == ((1, 2) if substitution_way == "native" else (0, 0))


def test_the_setting_reads_back():
    assert _probe.strict_fallbacks(False) is True  # (the suite's setting)
    try:
        assert _probe.strict_fallbacks(True) is False
    finally:
        _probe.strict_fallbacks(True)
