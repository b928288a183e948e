"""Reference counts of the bridges: the binary lowering and its builder,
binary decoding, the MIP and CQM builds and decodes, and the evaluation keep
the reference counts of what they are given, hand back results that only the
caller holds, and, called again and again (errors included), leave the
interpreter with no more memory blocks than before."""

import gc
import sys

import dimod
import mip
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode import evaluate
from tessarin_transpiler.core.decode.eval_energy import eval_energy
from tessarin_transpiler.core.decode.eval_poly import eval_poly
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from tessarin_transpiler.core.mip.as_mip import transpile_as_mip
from tessarin_transpiler.core.pubo import as_pubo, pubo_builder
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result

from generic_ways import behind_wrapper

pytestmark = pytest.mark.usefixtures("substitution_way")

SP, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian
N = 12


def quadratic():
    """Binary x and integer y over N, a weighted square in the objective, an
    equality, an inequality per i and a custom penalty."""
    n, w = tn.Placeholder("N"), tn.Placeholder("w", ndim=1)
    i, j = tn.Element("i", n), tn.Element("j", n)
    x = tn.BinaryVar("x", shape=(n,))
    y = tn.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=3)
    p = tn.Problem("quadratic")
    p += tn.sum(i, w[i] * x[i]) + tn.sum(i, tn.sum(j, w[j] * x[i] * x[j])) + tn.sum(i, y[i])
    p += tn.Constraint(tn.sum(i, w[i] * x[i]) == 3, "one")
    p += tn.Constraint(x[i] + y[i] <= 3, "cap", forall=[i])
    p += tn.CustomPenaltyTerm(x[0] * y[1], "pen")
    return p


def linear():
    """The same without products, with continuous z: a MIP model."""
    n, w = tn.Placeholder("N"), tn.Placeholder("w", ndim=1)
    i = tn.Element("i", n)
    x = tn.BinaryVar("x", shape=(n,))
    y = tn.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=3)
    z = tn.ContinuousVar("z", shape=(2,), lower_bound=0, upper_bound=2.5)
    p = tn.Problem("linear", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, w[i] * x[i]) + tn.sum(i, y[i]) + z[0] - z[1]
    p += tn.Constraint(tn.sum(i, x[i]) + z[0] == 1, "one")
    p += tn.Constraint(x[i] + y[i] <= 3, "cap", forall=[i])
    return p


DATA = {"N": N, "w": np.arange(N) * 0.5 + 1}


@pytest.fixture(scope="module")
def quad(substitution_way):
    return compile_model(quadratic(), DATA)


@pytest.fixture(scope="module")
def lin(substitution_way):
    return compile_model(linear(), DATA)


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def parts_of(compiled):
    """A compiled instance and what the bridges read of it."""
    polys = [compiled.objective] + [p for per in (compiled.constraint, compiled.penalty)
                                    for inner in per.values() for p in inner.values()]
    return [compiled, compiled.constraint, compiled.penalty, compiled.var_map, compiled.var_map.var_map,
            compiled.problem, compiled.deci_var_shape, *polys, *(p.coeff for p in polys)]


def builder_parts(b):
    models = [b.objective] + [m for per in (b.penalty, b.linear_penalty, b.custom_penalty)
                              for inner in per.values() for m in inner.values()]
    return [b, b.penalty, b.linear_penalty, b.custom_penalty, b.bit_encoder, *b.bit_encoder.values(), *models]


def assert_steady(run, watched, size, rounds=20):
    """run() once (it may fill caches), then `rounds` times: the watched
    objects keep their reference counts, and the interpreter holds fewer new
    memory blocks than one per term (`size` of them) and call, where leaking
    what a call makes of each term would leave more."""
    run()
    before = counts(watched)
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        run()
    gc.collect()
    assert counts(watched) == before
    assert sys.getallocatedblocks() - blocks < rounds * size


def fresh(call):
    """call()'s result, which only the caller holds."""
    result = call()
    assert sys.getrefcount(result) == 2  # (`result` and the argument)
    return result


def raising(call, error):
    def run():
        with pytest.raises(error):
            call()
    return run


# ---------------------------------------------------------------- binary lowering


def names_replaced(monkeypatch):
    """The lowering through the module's names, and the builder through its
    parts: the same functions behind other objects."""
    behind_wrapper(monkeypatch, as_pubo, "_encode_to_binary")
    behind_wrapper(monkeypatch, pubo_builder, "_weight_of")


WAYS = ["native", "generic"]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kwargs", [dict(relax_method=SP, normalize=False), dict(relax_method=AL),
                                    dict(relax_method=SP, square_penalty={"one": False})])
def test_lowering(quad, way, kwargs, monkeypatch):
    if way == "generic":
        names_replaced(monkeypatch)
    encoders = {}
    fresh(lambda: transpile_as_pubo(quad, integer_encoders=encoders, **kwargs))
    options = [v for v in kwargs.values() if isinstance(v, dict)]
    watched = parts_of(quad) + [encoders, *encoders.values(), *options]
    assert_steady(lambda: transpile_as_pubo(quad, integer_encoders=encoders, **kwargs), watched, N * N)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("form", ["get_model", "get_quadratic_arrays", "get_arrays"])
def test_builder(quad, way, form, monkeypatch):
    if way == "generic":
        names_replaced(monkeypatch)
    b = transpile_as_pubo(quad, relax_method=SP)
    weights = dict(penalty_weight={"one": 2.5, "cap": {(3,): 4.0}}, multipliers={"cap": 0.5},
                   custom_penalty_weight={"pen": {(): np.float64(1.5)}})
    result = fresh(lambda: getattr(b, form)(**weights))
    for item in result:
        if not isinstance(item, float):
            assert sys.getrefcount(item) == 3  # (the tuple, `item` and the argument)
    watched = builder_parts(b) + list(weights.values()) + [weights["penalty_weight"]["cap"]]
    assert_steady(lambda: getattr(b, form)(**weights), watched, N * N)
    bad = dict(penalty_weight={"cap": {(3,): float("nan")}}, custom_penalty_weight={"pen": "2"})
    for key, value in bad.items():
        assert_steady(raising(lambda: getattr(b, form)(**{key: value}), (TypeError, ValueError)),
                      watched + [value], N * N)


def test_binary_decoding(quad):
    b = transpile_as_pubo(quad)
    bits = 1 + max(i for key in b.objective.coeff for i in key)
    samples = [{k: k % 2 for k in range(bits)}, {k: 1 - k % 2 for k in range(bits)}, {}]
    fresh(lambda: decode_from_dict_binary_result(samples, b.bit_encoder, quad))
    watched = parts_of(quad) + [samples, *samples, b.bit_encoder, *b.bit_encoder.values()]
    assert_steady(lambda: decode_from_dict_binary_result(samples, b.bit_encoder, quad), watched, bits)
    bad = [{0: "one"}]  # not 0 or 1
    assert_steady(raising(lambda: decode_from_dict_binary_result(bad, b.bit_encoder, quad), ValueError),
                  watched + [bad, bad[0]], bits)


# ---------------------------------------------------------------- MIP


def test_mip_build_and_decode(lin):
    fresh(lambda: transpile_as_mip(lin))
    assert_steady(lambda: transpile_as_mip(lin), parts_of(lin), 4 * N)
    builder = transpile_as_mip(lin, ["y"])
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    assert status == mip.OptimizationStatus.OPTIMAL
    fresh(lambda: builder.decode_from_mip(status, model))
    watched = parts_of(lin) + [builder, model, status]
    assert_steady(lambda: builder.decode_from_mip(status, model), watched, 4 * N)
    # a model of other variables: x_0 decodes, w_0 is no variable of the instance
    foreign = mip.Model(solver_name="CBC")
    foreign.verbose = 0
    for name in ("x_0", "w_0"):
        foreign.add_var(name, lb=1, ub=1, var_type=mip.BINARY)
    foreign.objective = mip.xsum(foreign.vars)
    assert foreign.optimize() == status
    assert_steady(raising(lambda: builder.decode_from_mip(status, foreign), KeyError), watched + [foreign], 4 * N)


def test_mip_refusal(quad):
    assert_steady(raising(lambda: transpile_as_mip(quad), ValueError), parts_of(quad), N * N)


# ---------------------------------------------------------------- CQM


def test_cqm_build_and_decode(quad):
    fresh(lambda: transpile_as_dimod_cqm(quad))
    assert_steady(lambda: transpile_as_dimod_cqm(quad), parts_of(quad), N * N)
    builder = transpile_as_dimod_cqm(quad)
    weights = {"pen": 2.0}
    cqm = builder.get_model(weights)
    watched = parts_of(quad) + [builder, weights, cqm]
    assert_steady(lambda: builder.get_model(weights), watched, N * N)
    assert_steady(raising(lambda: builder.get_model({"nope": 1.0}), KeyError), watched, N * N)
    answer = dimod.SampleSet.from_samples_cqm(
        [{v: 0 for v in cqm.variables}, {v: 1 for v in cqm.variables}], cqm)
    fresh(lambda: builder.decode_from_cqm_result(answer))
    watched += [answer, answer.record, answer.variables]
    assert_steady(lambda: builder.decode_from_cqm_result(answer), watched, 4 * N)
    unknown = dimod.SampleSet.from_samples(([[1, 1]], [("x", (0,)), ("x", (N,))]), "BINARY", energy=[0.0],
                                           is_feasible=[False])
    assert_steady(raising(lambda: builder.decode_from_cqm_result(unknown), KeyError), watched + [unknown], 4 * N)


# ---------------------------------------------------------------- evaluation


@pytest.mark.parametrize("number", [1, 1.5, np.float64(1.5), np.int64(2)])
def test_evaluation(quad, number):
    size = len(quad.var_map.var_map["x"]) + len(quad.var_map.var_map["y"])
    solution = {k: number for k in range(size)}
    values = {"x": {(k,): 1 for k in range(N)}, "y": {(k,): number for k in range(N)}}
    watched = parts_of(quad) + [solution, values, values["x"], values["y"]]
    fresh(lambda: eval_poly(solution, quad.objective))
    assert_steady(lambda: eval_poly(solution, quad.objective), watched, N * N)
    assert_steady(lambda: eval_energy(values, quad), watched, N * N)
    assert_steady(lambda: evaluate([solution, solution], quad), watched, N * N)
    bad = {0: "one"}
    assert_steady(raising(lambda: eval_poly(bad, quad.objective), TypeError), watched + [bad], N * N)
    assert_steady(raising(lambda: evaluate([bad], quad), TypeError), watched + [bad], N * N)
    unknown = {"q": {(): 1}}
    assert_steady(raising(lambda: eval_energy(unknown, quad), KeyError), watched + [unknown], N * N)
