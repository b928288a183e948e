"""The PUBO builder: the energy it builds, its forms and its refusals."""

import math
from fractions import Fraction

import numpy as np
import pytest

from tessarin_transpiler.core.pubo.int_encoder import BinaryModel
from tessarin_transpiler.core.pubo import pubo_builder
from tessarin_transpiler.core.pubo.pubo_builder import PuboBuilder

from generic_ways import behind_wrapper
from pubo_helpers import NoIntegers, assert_same, assignments, energy, model, pending_square


def builder(objective=None, linear=None, squared=None, custom=None):
    lin = linear or {"c": {(0,): model({(0,): 1.0, (1,): 1.0}, -1.0)}}
    sq = squared or {"c": {(0,): model({(0,): -1.0, (0, 1): 2.0, (1,): -1.0}, 1.0)}}
    return PuboBuilder(objective=objective or model({(0,): 2.0, (1,): 3.0}, 0.5),
                       linear_penalty=lin, penalty=sq,
                       custom_penalty=custom or {"p": {(): model({(0, 1, 2): 1.0}, 0.0)}},
                       bit_encoder={}, constraint_expr={}, obj_norm=1.0,
                       const_norm={"c": {(0,): 1.0}}, pena_norm={"p": {(): 1.0}})


def parts_energy(b, x, weight, multiplier, custom):
    def val(m):
        return energy(m.coeff, m.constant, x)
    return (val(b.objective) + weight * val(b.penalty["c"][(0,)])
            + multiplier * val(b.linear_penalty["c"][(0,)]) + custom * val(b.custom_penalty["p"][()]))


@pytest.mark.parametrize("weight, multiplier, custom", [(1.0, None, 1.0), (7.0, 2.5, 0.5),
                                                          ({"c": 3.0}, {"c": {(0,): -1.0}}, {"p": 2.0})])
def test_energy(weight, multiplier, custom):
    b = builder()
    coeff, constant = b.get_model(weight, multiplier, custom)
    w = weight if isinstance(weight, float) else 3.0
    lam = 0.0 if multiplier is None else (multiplier if isinstance(multiplier, float) else -1.0)
    g = custom if isinstance(custom, float) else 2.0
    for x in assignments(range(3)):
        assert energy(coeff, constant, x) == pytest.approx(parts_energy(b, x, w, lam, g))
    assert all(list(k) == sorted(set(k)) for k in coeff)


def test_unsquared_constraint_takes_the_weight():
    b = builder(squared={"c": {(0,): BinaryModel({}, 0.0)}})
    coeff, constant = b.get_model(penalty_weight=4.0)
    assert coeff[(0,)] == 2.0 + 4.0 and coeff[(1,)] == 3.0 + 4.0 and constant == 0.5 - 4.0


def test_quadratic_form_refuses_higher_order():
    b = builder()
    with pytest.raises(ValueError, match="has order 3"):
        b.get_quadratic_arrays()
    rows, cols, values, constant = builder(custom={"p": {(): model({(2,): 1.0}, 0.0)}}).get_quadratic_arrays()
    assert rows.dtype == np.int64 and values.dtype == np.float64
    assert np.all(rows <= cols)
    by_order, _ = b.get_arrays()
    assert by_order[3][0].tolist() == [[0, 1, 2]] and by_order[3][1].tolist() == [1.0]


@pytest.mark.parametrize("where, bad", [
    ("constraint `c` \\(0,\\) \\(squared part\\) has a coefficient that is not finite: inf under the term \\(1, 3\\)",
     lambda: builder(squared={"c": {(0,): pending_square({(1,): 1e154, (3,): 1e155}, 0.0)}})),
    ("constraint `c` \\(0,\\) \\(squared part\\) has a coefficient that is not finite: inf under the term \\(3,\\)",
     lambda: builder(squared={"c": {(0,): pending_square({(3,): 1e200}, 0.0)}})),
    ("objective", lambda: builder(objective=model({(0,): math.nan}, 0.0))),
    ("constraint `c` \\(0,\\) \\(squared part\\)",
     lambda: builder(squared={"c": {(0,): model({(1,): math.inf}, 0.0)}})),
    ("penalty `p` \\(\\)", lambda: builder(custom={"p": {(): model({(2,): -math.inf}, 0.0)}})),
    ("objective has a constant", lambda: builder(objective=model({(0,): 1.0}, math.nan))),
])
def test_non_finite_numbers_are_refused(where, bad):
    with pytest.raises(ValueError, match=where):
        bad().get_model()


@pytest.mark.parametrize("way", ["native", "parts"])
@pytest.mark.parametrize("bad, message", [
    (lambda: builder(objective=model({(0,): 2.0, (1,): 1 + 2j}, 0.5)),
     "the objective has a coefficient that is complex: (1+2j) under the term (1,)"),
    (lambda: builder(objective=model({(0,): np.complex128(2)}, 0.5)),
     "the objective has a coefficient that is complex: np.complex128(2+0j) under the term (0,)"),
    (lambda: builder(objective=model({(0,): 1.0}, np.complex64(1))),
     "the objective has a constant that is complex: np.complex64(1+0j)"),
    (lambda: builder(squared={"c": {(0,): model({(1,): 2j}, 0.0)}}),
     "constraint `c` (0,) (squared part) has a coefficient that is complex: 2j under the term (1,)"),
    (lambda: builder(linear={"c": {(0,): model({(0,): 1.0}, -1 + 1j)}}),
     "constraint `c` (0,) (linear part) has a constant that is complex: (-1+1j)"),
    (lambda: builder(custom={"p": {(): model({(0, 1, 2): 1 + 0j}, 0.0)}}),
     "penalty `p` () has a coefficient that is complex: (1+0j) under the term (0, 1, 2)"),
    # a complex term leaves a complex constant (its product with 0): the term is named
    (lambda: builder(objective=model({(0,): 2.0, (1,): 1 + 2j}, 0j)),
     "the objective has a coefficient that is complex: (1+2j) under the term (1,)"),
    (lambda: builder(custom={"p": {(): model({(2,): 1.0, (0, 2): np.complex128(3)}, np.complex128(0))}}),
     "penalty `p` () has a coefficient that is complex: np.complex128(3+0j) under the term (0, 2)"),
])
def test_complex_numbers_are_refused(bad, message, way, monkeypatch, recwarn):
    if way == "parts":
        behind_wrapper(monkeypatch, pubo_builder, "_weight_of")
    with pytest.raises(ValueError) as err:
        bad().get_model(multipliers=1.0)
    assert str(err.value) == message
    assert not [w for w in recwarn if issubclass(w.category, np.exceptions.ComplexWarning)]


BIG = 1e308


@pytest.mark.parametrize("make, weights, message", [
    # a weight times a finite coefficient
    (lambda: builder(), dict(penalty_weight=BIG),
     "constraint `c` (0,) (squared part) weighted by 1e+308 has a coefficient that is not finite: inf "
     "under the term (0, 1)"),
    # finite weighted values whose sum overflows
    (lambda: builder(objective=model({(0,): BIG}, 0.0), custom={"p": {(): model({(0,): BIG}, 0.0)}}), {},
     "the coefficient of the binary model under the term (0,) is not finite (inf): the sum overflows when "
     "penalty `p` () weighted by 1.0 is added"),
    (lambda: builder(objective=model({(0, 1, 2): -BIG}, 0.0)), dict(custom_penalty_weight=-BIG),
     "the coefficient of the binary model under the term (0, 1, 2) is not finite (-inf): the sum overflows when "
     "penalty `p` () weighted by -1e+308 is added"),
    # the square the lowering leaves pending
    (lambda: builder(squared={"c": {(0,): pending_square({(1,): 1.0, (3,): 1.0}, 0.0)}}),
     dict(penalty_weight={"c": {(0,): BIG}}),
     "constraint `c` (0,) (squared part) weighted by 1e+308 has a coefficient that is not finite: inf "
     "under the term (1, 3)"),
    # constants
    (lambda: builder(custom={"p": {(): model({(2,): 1.0}, 3.0)}}), dict(custom_penalty_weight=BIG),
     "penalty `p` () weighted by 1e+308 has a constant that is not finite: inf"),
    (lambda: builder(objective=model({(0,): 1.0}, BIG), custom={"p": {(): model({(2,): 1.0}, BIG)}}), {},
     "the constant of the binary model is not finite (inf): the sum overflows when penalty `p` () weighted by "
     "1.0 is added"),
])
def test_what_is_assembled_is_checked(make, weights, message):
    """Finite parts and finite weights can still give a binary model whose
    numbers are not: every form refuses it, naming the part, its forall
    tuple, its weight and the term."""
    b = make()
    for form in (b.get_model, b.get_quadratic_arrays, b.get_arrays):
        with pytest.raises(ValueError) as info:
            form(**weights)
        assert str(info.value) == message


def test_non_finite_data_is_named_by_its_term():
    """A NaN coefficient (with it the constant NaN): the coefficient is named
    first, under its term. (The compile refuses a NaN: it is put in by hand,
    as a compiled instance made or changed by hand may hold it.)"""
    import tessarin as tn
    from tessarin_transpiler.core.compile.compile import compile_model
    from tessarin_transpiler.core.pubo.as_pubo import transpile_as_pubo

    c = tn.Placeholder("c", ndim=1)
    i = tn.Element("i", c.len_at(0))
    x = tn.BinaryVar("x", shape=(c.len_at(0),))
    p = tn.Problem("p")
    p += tn.sum(i, c[i] * x[i])
    p += tn.Constraint(tn.sum(i, x[i]) <= 1, "one")
    ci = compile_model(p, {"c": [1.0, 3.0, 2.0]})
    assert ci.var_map.var_map["x"][(1,)] == 1
    ci.objective.coeff[(1,)] = math.nan
    ci.objective.constant = math.nan
    for normalize in (True, False):
        with pytest.raises(ValueError, match=r"^the objective has a coefficient that is not finite: nan under "
                                             r"the term \(1,\)$"):
            transpile_as_pubo(ci, normalize=normalize).get_model()


def test_non_finite_weight_is_refused():
    with pytest.raises(ValueError, match="penalty weight of `c`"):
        builder().get_model(penalty_weight={"c": math.nan})
    with pytest.raises(TypeError, match="must be a real number"):
        builder().get_model(penalty_weight="1")


def test_pending_squares_read_like_worked_out_ones(encoder_at):
    """The lowering leaves the square of a linear constraint pending; the
    builder's arrays, the model's dict and its norm are those of the square
    worked out term by term."""
    from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, _convert_to_penalty, _square_coeff
    from tessarin_transpiler.core.pubo.bit_encode import binary_multiply_reduction
    from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr
    from pubo_helpers import FakeCondition

    eq = FakeCondition(subs_expr.ConstraintKind.EQUAL)
    coeff = {(4,): 1.5, (1,): -2, (7,): np.float64(0.25)}
    _, squared = _convert_to_penalty(model(coeff, -1.0), RelaxationMethod.SquaredPenalty, encoder_at(9), eq)
    sq, const = _square_coeff(dict(coeff), -1.0)
    expected = binary_multiply_reduction(sq)
    b = builder(squared={"c": {(0,): squared}}, custom={"p": {(): model({(2,): 1.0}, 0.0)}})
    arrays = b.get_quadratic_arrays(penalty_weight=3.0)
    assert list(squared.coeff.items()) == list(expected.items())
    assert [type(v) for v in squared.coeff.values()] == [type(v) for v in expected.values()]
    assert squared.constant == const
    # the same builder over the worked-out model gives the same arrays
    assert_same(b.get_quadratic_arrays(penalty_weight=3.0), arrays)
    _, other = _convert_to_penalty(model(coeff, -1.0), RelaxationMethod.SquaredPenalty, encoder_at(9), eq)
    assert other.normalize() == max(abs(v) for v in expected.values())


def fused(a, b, c):
    """a * b + c rounded once, as a fused multiply-add gives it."""
    return float(Fraction(a) * Fraction(b) + Fraction(c))


# (sum of V[i] x_i + C) squared, weighted by W, over an objective OBJ + K
V, OBJ = [0.1, 0.7, 1 / 3, 2.2, -0.3], [0.9, -1.1, 0.2, 5.3, 0.6]
C, W, K = 0.7, 1.7, 0.5


@pytest.mark.parametrize("realized", [False, True])
def test_products_and_sums_round_apart_as_the_host_does(realized):
    """Every product and every sum is its own rounding, as in Python: a
    product added to a sum is never rounded once with it (a fused
    multiply-add), in the square's coefficients, the weighted sums of the
    parts or the constant."""
    own = [v * v + 2 * v * C for v in V]
    total = [o + W * s for o, s in zip(OBJ, own)]
    # (the numbers are such that a fused multiply-add gives other results)
    assert any(fused(v, v, 2 * v * C) != s for v, s in zip(V, own))
    assert any(fused(W, s, o) != t for o, s, t in zip(OBJ, own, total))
    assert fused(W, C * C, K) != K + W * (C * C)

    squared = pending_square({(i,): v for i, v in enumerate(V)}, C)
    if realized:
        assert [squared.coeff[(i,)] for i in range(len(V))] == own
    b = builder(objective=model({(i,): o for i, o in enumerate(OBJ)}, K),
                linear={"c": {}}, squared={"c": {(0,): squared}}, custom={"p": {}})
    coeff, constant = b.get_model(penalty_weight=W)
    assert [coeff[(i,)] for i in range(len(V))] == total
    assert coeff[(0, 1)] == W * (2 * V[0] * V[1])
    assert constant == K + W * (C * C)
    rows, cols, values, constant = b.get_quadratic_arrays(penalty_weight=W)
    assert values[rows == cols].tolist() == total
    assert constant == K + W * (C * C)


def test_large_assembly_sums_every_part():
    rng = np.random.default_rng(5)
    parts = []
    for _ in range(4):
        keys = [tuple(sorted(set(k))) for k in rng.integers(0, 200, (3000, 2)).tolist()]
        parts.append(model({k: float(v) for k, v in zip(keys, rng.normal(size=3000).tolist())}, 0.0))
    b = builder(objective=parts[0], squared={"c": {(0,): parts[1]}}, linear={"c": {(0,): parts[2]}},
                custom={"p": {(): parts[3]}})
    coeff, constant = b.get_model(penalty_weight=2.0, multipliers=-0.5, custom_penalty_weight=3.0)
    expected = {}
    for m, w in zip(parts, (1.0, 2.0, -0.5, 3.0)):
        for k, v in m.coeff.items():
            expected[k] = expected.get(k, 0.0) + w * v
    assert coeff == pytest.approx(expected)
    rows, cols, values, _ = b.get_quadratic_arrays(penalty_weight=2.0, multipliers=-0.5, custom_penalty_weight=3.0)
    assert list(zip(rows.tolist(), cols.tolist())) == sorted(zip(rows.tolist(), cols.tolist()))


@pytest.mark.parametrize("trailing_squares", [False, True])
@pytest.mark.parametrize("spread", [1, 1_000_003])
def test_dense_and_sparse_indices_merge_alike(spread, trailing_squares):
    """Indices about as many as the terms are merged row by row (squares that
    close the list of parts made row by row too), far sparser ones by
    sorting: both give the same keys in the same order and the same sums,
    bit for bit (the contributions to a key added in part order)."""
    rng = np.random.default_rng(11)
    parts = []
    for _ in range(4):
        keys = [tuple(sorted(set(k))) for k in rng.integers(0, 300, (4000, 2)).tolist()]
        values = (rng.normal(size=4000) * 10.0 ** rng.integers(-8, 8, 4000)).tolist()
        parts.append({k: v for k, v in zip(keys, values)})
    squares = []
    for size in (60, 1, 45):
        coeff = {(int(i),): float(v) for i, v in zip(rng.permutation(300)[:size], rng.normal(size=size))}
        for k, v in zip(list(coeff)[:4], [-0.0, 3, np.float64(0.25), -2]):
            coeff[k] = v
        squares.append(coeff)

    def build(f):
        def m(coeff, constant=0.0):
            return model({tuple(f * i for i in k): v for k, v in coeff.items()}, constant)
        sq = {(q,): pending_square({tuple(f * i for i in k): v for k, v in c.items()}, -0.5 * q)
              for q, c in enumerate(squares)}
        lin = {(q,): m(parts[1]) for q in range(len(squares))}
        custom = {"p": {}} if trailing_squares else {"p": {(): m(parts[2])}, "q": {(): m(parts[3])}}
        return builder(objective=m(parts[0]), squared={"c": sq}, linear={"c": lin}, custom=custom)

    weights = dict(penalty_weight={"c": {(0,): 1.7, (1,): 1.0, (2,): 0.3}},
                   multipliers=None if trailing_squares else -0.3, custom_penalty_weight=2.9)

    rows, cols, values, constant = build(1).get_quadratic_arrays(**weights)
    sparse = build(spread).get_quadratic_arrays(**weights)
    assert_same(sparse, (rows * spread, cols * spread, values, constant))
    keys = list(zip(rows.tolist(), cols.tolist()))
    assert keys == sorted(set(keys))
    coeff, _ = build(spread).get_model(**weights)
    assert list(coeff) == [(r * spread,) if r == c else (r * spread, c * spread) for r, c in keys]
    assert_same(np.array(list(coeff.values())), values)


def many_terms(rng, extra=()):
    """Over 4096 terms of one or two indices, in both orders and with x * x,
    so that many of them reduce onto one key; floats, ints, numpy floats and
    signed zeros."""
    coeff = {}
    for a, b, v in zip(rng.integers(0, 120, 7000).tolist(), rng.integers(0, 120, 7000).tolist(),
                       rng.normal(size=7000).tolist()):
        coeff[(a, b) if a % 7 else (a,)] = v
    keys = list(coeff)
    for k, v in zip(keys[:40], [-0.0, 0.0, 3, -2, np.float64(0.5), np.float64(-0.0)] * 7):
        coeff[k] = v
    for k, v in zip(keys[40:], extra):
        coeff[k] = v
    return coeff


@pytest.mark.parametrize("extra", [(), (1e300, 1e300), (math.nan,)])
def test_many_terms_unreduced_until_needed_read_like_reduced_ones(extra):
    """A large model is left unreduced by the lowering and worked out when
    first needed; the builder reads an objective left so directly. Every
    form, the dict, the norm and the errors are those of the model reduced
    at once; a later change of the polynomial does not reach the model."""
    from tessarin_transpiler.core.pubo.as_pubo import _encode_to_binary
    from tessarin_transpiler.core.substitute import SubstitutedExpression

    rng = np.random.default_rng(17)
    coeff = many_terms(rng, extra)
    other = {k: float(v) for k, v in many_terms(rng).items()}

    def models():
        p = SubstitutedExpression(dict(coeff), 1.25, 2)
        lazy = _encode_to_binary(p, None, NoIntegers())
        assert type(lazy._pending) is tuple  # the way under test
        p.add(SubstitutedExpression({(0, 1): 100.0, (5, 9): 1.0}, 0, 2))
        return lazy, BinaryModel(binary_multiply_reduction(dict(coeff)), 1.25)

    def forms(objective, custom):
        b = builder(objective=objective, custom={"p": {(): custom}})
        out = []
        for form in (b.get_quadratic_arrays, b.get_model, b.get_arrays):
            try:
                out.append(form(penalty_weight=1.5, custom_penalty_weight=1.0))
            except ValueError as e:
                out.append(str(e))
        return repr(out)

    from tessarin_transpiler.core.pubo.bit_encode import binary_multiply_reduction
    lazy, eager = models()
    assert forms(lazy, model(other, 0.0)) == forms(eager, model(other, 0.0))
    lazy, eager = models()
    assert forms(model(other, 0.0), lazy) == forms(model(other, 0.0), eager)
    lazy, eager = models()
    assert lazy.normalize() == eager.normalize()
    assert repr(list(lazy.coeff.items())) == repr(list(eager.coeff.items()))
    assert [type(v) for v in lazy.coeff.values()] == [type(v) for v in eager.coeff.values()]


@pytest.mark.parametrize("make, labels", [
    (lambda: builder(custom={"p": {(): model({(2,): 1.0}, 0.0)}}), [0, 1, 2]),
    # indices that occur in no term are no variables of the model
    (lambda: builder(objective=model({(5,): 2.0, (9, 5): -1.0}, 0.25), squared={"c": {(0,): model({}, 0.0)}},
                     linear={"c": {(0,): model({(0,): 1.0, (5,): 0.5}, -1.0)}},
                     custom={"p": {(): model({(12,): 1.0, (0, 12): 3.0}, 0.0)}}), [0, 5, 9, 12]),
    (lambda: builder(objective=model({}, 1.5), squared={"c": {(0,): model({}, 0.0)}},
                     linear={"c": {(0,): model({}, 0.0)}}, custom={"p": {(): model({}, 0.0)}}), []),
])
def test_bqm_is_the_binary_model(make, labels):
    """get_bqm gives dimod the model that get_model gives: the same energy
    at every assignment, its variables the indices that occur, by index."""
    import dimod

    b = make()
    weights = dict(penalty_weight=3.0, multipliers=0.5, custom_penalty_weight=2.0)
    bqm = b.get_bqm(**weights)
    coeff, constant = b.get_model(**weights)
    assert bqm.vartype is dimod.BINARY and list(bqm.variables) == labels
    assert all(type(v) is int for v in bqm.variables) and bqm.offset == constant
    for x in assignments(labels):
        assert bqm.energy(x) == pytest.approx(energy(coeff, constant, x))


def test_bqm_refuses_higher_order_and_unknown_labels():
    b = builder()
    with pytest.raises(ValueError, match=r"^the binary model has order 3; a dimod.BinaryQuadraticModel holds terms "
                                         r"of order 2 at most"):
        b.get_bqm()
    with pytest.raises(KeyError, match="nothing"):
        b.get_bqm(penalty_weight={"nothing": 1.0})
