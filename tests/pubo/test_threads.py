"""The large passes of the lowering and the builder on several threads give
what they give on one: the same arrays in the same order, bit for bit, the
same dicts, the same errors."""

import math
import os
import pickle
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo import model_kernels
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, _encode_to_binary, transpile_as_pubo
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel
from tessarin_transpiler.core.pubo.pubo_builder import PuboBuilder
from tessarin_transpiler.core.substitute import SubstitutedExpression

from pubo_helpers import NoIntegers, assert_same, model, pending_square

pytestmark = pytest.mark.usefixtures("substitution_way")

THREADS = (2, 3, 4, 7)


def with_threads(count, make):
    previous = model_kernels._worker_threads(count)
    try:
        return make()
    finally:
        model_kernels._worker_threads(previous)


def every_form(b, **weights):
    """The builder's three forms (an error as its text), to be compared."""
    out = []
    for form in (b.get_quadratic_arrays, b.get_arrays, b.get_model):
        try:
            out.append(form(**weights))
        except ValueError as e:
            out.append(str(e))
    return out


def unreduced(coeff, constant=0.0):
    """A model the lowering leaves unreduced (the builder reads it as it is
    when it is the objective)."""
    m = _encode_to_binary(SubstitutedExpression(dict(coeff), constant, 2), None, NoIntegers())
    assert type(m._pending) is tuple
    return m


def pair_terms(rng, count, top, extra=()):
    """Terms of one or two indices below `top`, in both orders and with
    x * x, so that many fall onto one key; floats, ints, numpy floats,
    negative numbers and signed zeros; `extra` values placed last."""
    coeff = {}
    for a, b, v in zip(rng.integers(0, top, count).tolist(), rng.integers(0, top, count).tolist(),
                       (rng.normal(size=count) * 10.0 ** rng.integers(-6, 6, count)).tolist()):
        coeff[(a, b) if a % 5 else (a,)] = v
    keys = list(coeff)
    for k, v in zip(keys[:60], [-0.0, 0.0, 3, -2, np.float64(0.5), np.float64(-0.0), 0, -7.25, np.int64(4)] * 7):
        coeff[k] = v
    for k, v in zip(reversed(keys), extra):
        coeff[k] = v
    return coeff


def generated_builder(seed, objective_kind, custom_values=float):
    """An objective of many terms, two constraint labels with several
    instances of pending squares (ints, floats, negative and zero
    coefficients), their linear parts and custom penalties of plain terms."""
    rng = np.random.default_rng(seed)
    top = 400
    obj = pair_terms(rng, 9000, top)
    objective = {"unreduced": lambda: unreduced(obj, 1.5),
                 "reduced": lambda: model({k: float(v) for k, v in obj.items()}, 1.5)}[objective_kind]()
    squared, linear = {}, {}
    for label, instances in (("a", 12), ("b", 5)):
        squared[label], linear[label] = {}, {}
        for f in range(instances):
            size = int(rng.integers(1, 60))
            idx = rng.permutation(top)[:size].tolist()
            vals = rng.normal(size=size).tolist()
            coeff = {(i,): v for i, v in zip(idx, vals)}
            for k, v in zip(list(coeff)[:4], [0, -3, np.float64(0.25), -0.0]):
                coeff[k] = v
            squared[label][(f,)] = pending_square(coeff, -float(f % 3))
            linear[label][(f,)] = model(coeff, -1.0)
    custom = {"p": {(q,): model({k: custom_values(v) for k, v in pair_terms(rng, 300, top).items()
                                 if not isinstance(v, np.generic)}, 0.0) for q in range(3)}}
    return PuboBuilder(objective=objective, linear_penalty=linear, penalty=squared, custom_penalty=custom,
                       bit_encoder={}, constraint_expr={}, obj_norm=1.0, const_norm=1.0, pena_norm=1.0)


WEIGHTS = [dict(penalty_weight=1.0),
           dict(penalty_weight={"a": 2.5, "b": {(0,): 0.0, (1,): -1.5, (3,): 7}},
                multipliers={"a": -0.5}, custom_penalty_weight={"p": {(1,): 0.0, (2,): 3}})]


@pytest.mark.parametrize("weights", WEIGHTS)
@pytest.mark.parametrize("objective_kind", ["unreduced", "reduced"])
def test_builder_on_threads_matches_one_thread(objective_kind, weights):
    single = with_threads(1, lambda: every_form(generated_builder(3, objective_kind), **weights))
    for count in THREADS:
        many = with_threads(count, lambda: every_form(generated_builder(3, objective_kind), **weights))
        assert_same(many, single)


def test_values_of_any_type_and_longer_terms_on_threads():
    """Parts that threads cannot read (numbers that are Python objects, terms
    of three variables) and squares that need checks: the same result."""
    def make():
        b = generated_builder(8, "unreduced", custom_values=Fraction)
        b.custom_penalty["q"] = {(): model({(1, 2, 3): 2.0, (4,): 1.0}, 0.0)}
        b.penalty["c"] = {(0,): pending_square({(1,): 1e154, (3,): 1e155}, 0.0)}
        return [every_form(b), every_form(b, penalty_weight={"c": 0.0}),
                every_form(b, penalty_weight={"c": 0.0}, custom_penalty_weight={"q": 0.0})]

    single = with_threads(1, make)
    assert "not finite" in single[0][0] and "has order 3" in single[1][0]
    assert isinstance(single[2][0], tuple)
    for count in THREADS:
        assert_same(with_threads(count, make), single)


def split_by_order(rows, cols, values):
    """What get_arrays gives for orders 1 and 2, made from the quadratic arrays."""
    diagonal = rows == cols
    out = {}
    if diagonal.any():
        out[1] = (rows[diagonal].reshape(-1, 1), values[diagonal])
    if (~diagonal).any():
        out[2] = (np.stack([rows[~diagonal], cols[~diagonal]], axis=1), values[~diagonal])
    return out


def spread_builder(spread, keep=lambda key: True):
    """An objective of many terms and a pending square, their indices
    multiplied by `spread` (far sparser than the terms for a large one)."""
    rng = np.random.default_rng(9)
    obj = {tuple(spread * i for i in k): float(v) for k, v in pair_terms(rng, 9000, 400).items() if keep(k)}
    square = {(spread * i,): v for i, v in zip(rng.permutation(400)[:50].tolist(), rng.normal(size=50).tolist())}
    return PuboBuilder(objective=model(obj, 0.5), linear_penalty={},
                       penalty={"c": {(0,): pending_square(square, -1.0)}}, custom_penalty={}, bit_encoder={},
                       constraint_expr={}, obj_norm=1.0, const_norm=1.0, pena_norm=1.0)


BY_ORDER = {
    "dense": lambda: generated_builder(5, "unreduced"),
    "dense, reduced": lambda: generated_builder(5, "reduced"),
    "sparse": lambda: spread_builder(1_000_003),
    "pairs only": lambda: spread_builder(1, keep=lambda k: len(set(k)) == 2),
}


@pytest.mark.parametrize("threads", (1,) + THREADS)
@pytest.mark.parametrize("kind", list(BY_ORDER))
def test_arrays_by_order_are_the_quadratic_arrays_split(kind, threads):
    """get_arrays gives, bit for bit, the terms of get_quadratic_arrays parted
    by order, in the same order, however the terms were merged."""
    weights = dict(penalty_weight=2.5, multipliers=-0.5)

    def make():
        b = BY_ORDER[kind]()
        return b.get_arrays(**weights), b.get_quadratic_arrays(**weights)

    (by_order, constant), (rows, cols, values, q_constant) = with_threads(threads, make)
    assert list(by_order) == list(split_by_order(rows, cols, values))
    assert_same(by_order, split_by_order(rows, cols, values))
    assert repr(constant) == repr(q_constant)


def test_arrays_of_longer_terms_by_order():
    """Terms of three and more variables: one array per order, the terms in
    the order of the model's keys, after the orders 1 and 2."""
    b = generated_builder(6, "reduced")
    b.custom_penalty["q"] = {(): model({(1, 2, 3): 2.0, (0, 5, 6, 9): 1.0, (3, 2, 1): 0.5, (4, 7, 8): -1.0,
                                        (0, 1, 2, 3): 3.0}, 0.0)}
    coeff, constant = b.get_model()
    by_order, again = b.get_arrays()
    assert list(by_order) == [1, 2, 3, 4] and again == constant
    for order, (idx, vals) in by_order.items():
        expected = [(k, v) for k, v in coeff.items() if len(k) == order]
        assert idx.dtype == np.int64 and idx.shape == (len(expected), order)
        assert [tuple(k) for k in idx.tolist()] == [k for k, _ in expected]
        assert vals.tolist() == [v for _, v in expected]


@pytest.mark.parametrize("bad", [(398,), (1, 2), (0,)])
def test_overflow_found_alike_on_threads(bad):
    """The check of the assembled values in shares on threads finds the
    same first value that is not finite as on one thread, wherever it is."""
    def make():
        b = generated_builder(3, "reduced")
        b.custom_penalty["q"] = {(7,): model({bad: 1e308}, 0.0)}
        return every_form(b, custom_penalty_weight={"q": -4.0})

    single = with_threads(1, make)
    assert single == [f"penalty `q` (7,) weighted by -4.0 has a coefficient that is not finite: -inf under the term "
                      f"{bad}"] * 3
    for count in THREADS:
        assert with_threads(count, make) == single


@pytest.mark.parametrize("extra", [(), (1e300, 1e300), (math.nan,), (Fraction(1, 3),), (2 ** 40,)])
def test_lowering_on_threads_matches_one_thread(extra):
    """The packing of a large model in shares: the same model (its terms,
    types, norm and arrays), with a value in the last share that makes the
    sums unsafe to read unreduced, or that the packing does not take."""
    rng = np.random.default_rng(21)
    coeff = pair_terms(rng, 20000, 3000, extra)

    def make():
        m = unreduced(coeff, 0.5) if not extra or isinstance(extra[0], float) else _encode_to_binary(
            SubstitutedExpression(dict(coeff), 0.5, 2), None, NoIntegers())
        b = PuboBuilder(objective=m, linear_penalty={}, penalty={}, custom_penalty={}, bit_encoder={},
                        constraint_expr={}, obj_norm=1.0, const_norm=1.0, pena_norm=1.0)
        forms = every_form(b)
        items = list(m.coeff.items())
        return forms, items, [type(v) for _, v in items], m.normalize()

    single = with_threads(1, make)
    for count in THREADS:
        many = with_threads(count, make)
        assert_same(many[0], single[0])
        assert repr(many[1]) == repr(single[1]) and many[2] == single[2]
        assert repr(many[3]) == repr(single[3])


def tsp_and_knapsack():
    d = tn.Placeholder("d", ndim=2)
    n = d.len_at(0)
    i, j, t = tn.Element("i", n), tn.Element("j", n), tn.Element("t", n)
    x = tn.BinaryVar("x", shape=(n, n))
    y = tn.BinaryVar("y", shape=(n,))
    w = tn.Placeholder("w", ndim=1)
    p = tn.Problem("tour")
    p += tn.sum(i, tn.sum((j, j != i), tn.sum(t, d[i, j] * x[i, t] * x[j, (t + 1) % n])))
    p += tn.Constraint(tn.sum(t, x[i, t]) == 1, "each city once", forall=[i])
    p += tn.Constraint(tn.sum(i, x[i, t]) == 1, "one city per step", forall=[t])
    p += tn.Constraint(tn.sum(i, w[i] * y[i]) <= 40, "capacity")
    p += tn.CustomPenaltyTerm(tn.sum(i, y[i] * x[i, 0]), "start")
    return p


@pytest.mark.parametrize("method", [RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian])
@pytest.mark.parametrize("normalize", [False, True])
def test_compiled_model_on_threads_matches_one_thread(method, normalize):
    rng = np.random.default_rng(4)
    n = 22
    dist = rng.integers(1, 50, (n, n)) + 0.5 * (rng.random((n, n)) < 0.3)
    ci = compile_model(tsp_and_knapsack(), {"d": dist, "w": rng.integers(1, 9, n)})
    weights = dict(penalty_weight={"each city once": 30.0, "capacity": 4},
                   multipliers={"one city per step": -2.0})

    def make():
        b = transpile_as_pubo(ci, relax_method=method, normalize=normalize)
        return every_form(b, **weights)

    single = with_threads(1, make)
    for count in THREADS:
        assert_same(with_threads(count, make), single)


def small_builder(objective, squares, weight):
    return PuboBuilder(objective=model(objective, 0.5), linear_penalty={},
                       penalty={"c": {(q,): pending_square(c, -1.0) for q, c in enumerate(squares)}},
                       custom_penalty={}, bit_encoder={}, constraint_expr={}, obj_norm=1.0,
                       const_norm=1.0, pena_norm=1.0), dict(penalty_weight=weight)


@pytest.mark.parametrize("objective, squares, weight", [
    ({}, [], 1.0),
    ({(0,): 1.0}, [], 1.0),
    ({}, [{(1,): 2.0}], 3.0),
    ({(0, 1): -1.0, (1,): 0.0}, [{(0,): 1.0, (1,): -1}, {(1,): 0.5}], 2.0),
    ({(0, 1): 4.0}, [{(0,): 1.0, (1,): 1.0}], 0.0),
])
def test_models_smaller_than_the_threads(objective, squares, weight):
    """More threads than rows or terms: every range of rows may be empty."""
    def make():
        b, weights = small_builder(objective, squares, weight)
        return every_form(b, **weights)

    single = with_threads(1, make)
    for count in THREADS:
        assert_same(with_threads(count, make), single)


def test_thread_setting():
    previous = model_kernels._worker_threads(3)
    try:
        assert model_kernels._worker_threads(0) == 3
        with pytest.raises(ValueError, match="from 0 to 64"):
            model_kernels._worker_threads(-1)
    finally:
        model_kernels._worker_threads(previous)


# Many squared penalties over the same variables: each part's square holds
# size (size + 1) / 2 terms, all of them on the same keys, so the merged
# model holds the terms of one square, while the terms of all the parts
# together would need gigabytes. With `far`, the objective also holds that
# many more variables, so that a row's terms are no longer bounded by the
# variables after it: the merge on one thread counts each row's merged
# terms first. (exec'd in the test and in its child)
OVERLAPPING = """
def overlapping_builder(squares, size, far):
    w = tn.Placeholder('w', ndim=2)
    k, i = tn.Element('k', squares), tn.Element('i', size)
    x = tn.BinaryVar('x', shape=(size,))
    p = tn.Problem('p')
    p += tn.sum(i, x[i])
    if far:
        y = tn.BinaryVar('y', shape=(far,))
        j = tn.Element('j', far)
        p += tn.sum(j, -y[j])
    p += tn.Constraint(tn.sum(i, w[k, i] * x[i]) == 1, 'c', forall=[k])
    data = {'w': np.random.default_rng(7).integers(1, 10, size=(squares, size))}
    return transpile_as_pubo(compile_model(p, data), relax_method=RelaxationMethod.SquaredPenalty, normalize=False)
"""
OVERLAP_SQUARES, OVERLAP_SIZE = 150, 2000  # 300 million terms in the parts, 2 million merged
OVERLAP_HEADROOM = 1 << 30  # the child's address space above what it maps before the merge

ONE_CORE_CHILD = """
import os, pickle, resource, sys
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
import numpy as np
import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model, _native_substitution
from tessarin_transpiler.core.pubo import model_kernels
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
_native_substitution({native})
exec({setup!r})
b = overlapping_builder({squares}, {size}, {far})
with open('/proc/self/status') as f:
    mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith('VmSize:'))
resource.setrlimit(resource.RLIMIT_AS, (mapped + {headroom}, resource.getrlimit(resource.RLIMIT_AS)[1]))
forms = [b.get_quadratic_arrays(penalty_weight=2.0), b.get_arrays(penalty_weight=2.0)]
with open({path!r}, 'wb') as f:
    pickle.dump(forms, f)
print(*model_kernels._merge_rooms())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or not os.path.exists("/proc/self/status"),
                    reason="a child kept to one core, its mapped memory read from /proc")
@pytest.mark.parametrize("far, sizing", [(0, "bounded"), (300_000, "counted")])
def test_overlapping_squares_merge_on_one_core(tmp_path, substitution_way, far, sizing):
    """On one core (the child keeps to one, so the merge chooses one thread
    itself), in an address space that cannot hold the parts' terms all at
    once, the merge gives what it gives on several threads, bit for bit;
    here, on one thread (set) and on several, the sizing of the one-thread
    merge is the one the model calls for, and the merge on several threads
    does not size that way."""
    import resource
    if resource.getrlimit(resource.RLIMIT_AS)[1] != resource.RLIM_INFINITY:
        pytest.skip("the address space is limited already")
    path = tmp_path / "forms.pickle"
    code = ONE_CORE_CHILD.format(native=substitution_way == "native", setup=OVERLAPPING, squares=OVERLAP_SQUARES,
                                 size=OVERLAP_SIZE, far=far, headroom=OVERLAP_HEADROOM, path=str(path))
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    with open(path, "rb") as f:
        alone = pickle.load(f)
    assert child.stdout.split() == (["2", "0"] if sizing == "bounded" else ["0", "2"]), child.stdout

    names = {}
    exec(OVERLAPPING, globals(), names)
    b = names["overlapping_builder"](OVERLAP_SQUARES, OVERLAP_SIZE, far)

    def forms():
        return [b.get_quadratic_arrays(penalty_weight=2.0), b.get_arrays(penalty_weight=2.0)]

    rooms = model_kernels._merge_rooms()
    many = with_threads(3, forms)
    assert model_kernels._merge_rooms() == rooms
    one = with_threads(1, forms)
    grown = [after - before for after, before in zip(model_kernels._merge_rooms(), rooms)]
    assert grown == ([2, 0] if sizing == "bounded" else [0, 2])
    assert_same(alone, many)
    assert_same(one, many)
    # the merged model: the terms of one square (and the far variables' own)
    rows, cols, _, _ = many[0]
    assert np.count_nonzero(rows != cols) == OVERLAP_SIZE * (OVERLAP_SIZE - 1) // 2
    assert np.count_nonzero(rows == cols) == OVERLAP_SIZE + far
