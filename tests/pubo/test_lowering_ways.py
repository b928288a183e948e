"""transpile_as_pubo's native way (whole constraint instances lowered
natively) against its generic way through the module's names: the same
builder inputs, bit for bit, in the same order."""

import math

import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo import as_pubo, bit_encode, model_kernels
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr

from generic_ways import behind_wrapper
from pubo_helpers import assert_same

pytestmark = pytest.mark.usefixtures("substitution_way")

SP, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


def mixed(sense=tn.ProblemSense.MINIMIZE):
    """Binary and integer variables, several labels, forall tuples of one and
    two elements (one with a condition), equalities, inequalities and
    custom penalties with and without integers."""
    w = tn.Placeholder("w", ndim=1)
    n = w.len_at(0)
    i, j = tn.Element("i", n), tn.Element("j", n)
    x = tn.BinaryVar("x", shape=(n,))
    s = tn.BinaryVar("s", shape=(n, n))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    z = tn.IntegerVar("z", lower_bound=-2, upper_bound=3)
    p = tn.Problem("mixed", sense=sense)
    p += tn.sum(i, w[i] * x[i]) + 2 * y - z
    p += tn.Constraint(tn.sum(i, w[i] * x[i]) + y <= 7, "capacity")
    p += tn.Constraint(x[i] + z <= 2, "le", forall=[i])
    p += tn.Constraint(s[i, j] + x[i] == 1, "pair", forall=[i, (j, j != i)])
    p += tn.Constraint(x[0] + x[1] == 1, "eq")
    p += tn.CustomPenaltyTerm(z * x[0], "pen")
    p += tn.CustomPenaltyTerm(x[i] * s[i, 0], "each", forall=[i])
    return compile_model(p, {"w": [3, 1, 2]})


def colouring():
    """One-hot per vertex, conflicts per edge and colour (no integers)."""
    E = tn.Placeholder("E", ndim=2)
    V, C = tn.Placeholder("V"), tn.Placeholder("C")
    e, v, c = tn.Element("e", E), tn.Element("v", V), tn.Element("c", C)
    x = tn.BinaryVar("x", shape=(V, C))
    p = tn.Problem("colouring")
    p += tn.sum(e, tn.sum(c, x[e[0], c] * x[e[1], c]))
    p += tn.Constraint(tn.sum(c, x[v, c]) == 1, "one colour", forall=[v])
    return compile_model(p, {"E": [[0, 1], [1, 2], [0, 2], [2, 3]], "V": 4, "C": 3})


def maximised():
    return mixed(tn.ProblemSense.MAXIMIZE)


def model_view(m):
    items = list(m.coeff.items())
    return (items, [type(v) for _, v in items], m.constant, type(m.constant), type(m))


def nested(parts, view):
    return [(label, [(forall, view(v)) for forall, v in inner.items()]) for label, inner in parts.items()]


def builder_view(b):
    encoders = list(b.bit_encoder.values())
    enc = encoders[0] if encoders else None
    norm = lambda n: (n, type(n))  # noqa: E731
    return {
        "objective": model_view(b.objective),
        "penalty": nested(b.penalty, model_view),
        "linear": nested(b.linear_penalty, model_view),
        "custom": nested(b.custom_penalty, model_view),
        "bit_encoder": list(b.bit_encoder),
        "one encoder": all(e is enc for e in encoders),
        "var_num": None if enc is None else enc.var_num,
        "encoded_int": None if enc is None else enc.encoded_int,
        "norms": (norm(b.obj_norm), nested(b.const_norm, norm), nested(b.pena_norm, norm)),
        "constraint_expr": b.constraint_expr,
    }


def through_names(monkeypatch):
    """Send every instance through the module's names."""
    behind_wrapper(monkeypatch, as_pubo, "_encode_to_binary")


KWARGS = [
    dict(relax_method=SP, normalize=False),
    dict(relax_method=SP, normalize=True),
    dict(relax_method=AL, normalize=True),
    dict(relax_method=AL, normalize=False, square_penalty={"le": False, "eq": 0}),
    dict(relax_method=SP, normalize=False, convert_to_penalty={"pair": False, "capacity": None},
         square_penalty={"le": True, "eq": False}),
]


def wrapped(module, name):
    return lambda monkeypatch: behind_wrapper(monkeypatch, module, name)


# Each name the native way stands for, replaced on its own.
REPLACED = [through_names, wrapped(as_pubo, "_convert_to_penalty"), wrapped(as_pubo, "_expr_has_integer"),
            wrapped(as_pubo, "subs_ir_to_binary"), wrapped(bit_encode, "binary_multiply_reduction"),
            wrapped(as_pubo, "_square_coeff"), wrapped(BinaryModel, "normalize"),
            wrapped(model_kernels, "max_abs")]


@pytest.mark.parametrize("make", [mixed, maximised, colouring])
@pytest.mark.parametrize("kwargs", KWARGS)
@pytest.mark.parametrize("replace", REPLACED)
def test_native_way_gives_what_the_generic_way_gives(make, kwargs, replace, monkeypatch):
    ci = make()
    native = transpile_as_pubo(ci, **kwargs)
    replace(monkeypatch)
    generic = transpile_as_pubo(ci, **kwargs)
    assert builder_view(native) == builder_view(generic)
    labelled = {"le": 3.0, "pair": {(1, 0): 2.5}} if "le" in ci.constraint else {"one colour": {(2,): 3.0}}
    for weight in (1.0, labelled):
        a, b = native.get_model(penalty_weight=weight), generic.get_model(penalty_weight=weight)
        assert list(a[0].items()) == list(b[0].items()) and a[1] == b[1]


def test_caller_encoders_and_their_order(monkeypatch):
    ci = mixed()
    ways = []
    for replace in (False, True):
        if replace:
            through_names(monkeypatch)
        encoders = {"z": as_pubo.LogEncoder(), "unused": as_pubo.LogEncoder()}
        b = transpile_as_pubo(ci, integer_encoders=encoders, relax_method=SP, normalize=False)
        ways.append((builder_view(b), list(encoders)))
    assert ways[0] == ways[1]
    assert ways[0][1] == ["z", "unused", "y"]


class CountingNumber(subs_expr.Number):
    """A node of a Python subclass: its `extract` counts the searches."""

    calls = 0

    def extract(self, check):
        type(self).calls += 1
        return super().extract(check)


def with_python_node(ci, label):
    """The constraint `label` with its condition's right side replaced by
    right + CountingNumber(0): the same polynomials, another tree."""
    constraint = ci.problem.constraints[label]
    cond = constraint.condition
    right = subs_expr.MultipleOperator([cond.right, CountingNumber(0)], subs_expr.MultipleOpeKind.ADD)
    constraint.condition = subs_expr.ConstraintCondition(cond.left, right, cond.kind)
    return ci


@pytest.mark.parametrize("method", [SP, AL])
def test_a_python_node_takes_the_names_for_its_label_only(method, monkeypatch):
    CountingNumber.calls = 0
    native = transpile_as_pubo(with_python_node(mixed(), "le"), relax_method=method, normalize=False)
    # searched anew for every instance: once for the list of integer
    # variables, once in _encode_to_binary
    assert CountingNumber.calls == 2 * 3
    through_names(monkeypatch)
    generic = transpile_as_pubo(with_python_node(mixed(), "le"), relax_method=method, normalize=False)
    view_n, view_g = builder_view(native), builder_view(generic)
    view_n.pop("constraint_expr"), view_g.pop("constraint_expr")
    assert view_n == view_g


def test_a_name_rebound_on_the_way_is_used_from_then_on(monkeypatch):
    """Python code run by one instance (a Python node's search) rebinds
    _convert_to_penalty: the instances after it call the new one."""
    ci = with_python_node(mixed(), "le")
    seen = []
    own = as_pubo._convert_to_penalty

    class Rebinding(CountingNumber):
        def extract(self, check):
            monkeypatch.setattr(as_pubo, "_convert_to_penalty",
                                lambda *a: seen.append(a[0]) or own(*a))
            return super().extract(check)

    cond = ci.problem.constraints["le"].condition
    cond.right.operands[1] = Rebinding(0)
    b = transpile_as_pubo(ci, relax_method=SP, normalize=False)
    # "le" (3 instances), then "pair" (6) and "eq" (1): every one converted
    # through the rebound name
    assert len(seen) == 3 + 6 + 1
    assert all(type(m).__name__ == "BinaryModel" for m in seen)
    assert list(b.penalty) == ["capacity", "le", "pair", "eq"]


def test_errors_are_the_same_on_both_ways(monkeypatch):
    errors = []
    for replace in (False, True):
        if replace:
            through_names(monkeypatch)
        ci = mixed()
        del ci.problem.constraints["pair"]
        with pytest.raises(KeyError) as info:
            transpile_as_pubo(ci, relax_method=SP)
        errors.append(info.value.args)
    assert errors[0] == errors[1] == ("pair",)


def test_big_constraint_is_lowered_alike(monkeypatch):
    """Many terms in one instance (its reduction waits until needed)."""
    w = tn.Placeholder("w", ndim=1)
    i = tn.Element("i", w.len_at(0))
    x = tn.BinaryVar("x", shape=(w.len_at(0),))
    p = tn.Problem("big", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, w[i] * x[i])
    p += tn.Constraint(tn.sum(i, w[i] * x[i]) <= 5000, "capacity")
    ci = compile_model(p, {"w": [(k * 7919) % 97 + 1 for k in range(5000)]})
    native = transpile_as_pubo(ci, relax_method=SP, normalize=False)
    through_names(monkeypatch)
    generic = transpile_as_pubo(ci, relax_method=SP, normalize=False)
    arrays = native.get_quadratic_arrays(penalty_weight=2.0)
    assert_same(arrays, generic.get_quadratic_arrays(penalty_weight=2.0))
    assert not math.isnan(arrays[3])


def test_models_are_made_as_their_constructor_makes_them(monkeypatch):
    ci = colouring()
    native = transpile_as_pubo(ci, relax_method=SP, normalize=False)
    ref = BinaryModel({}, 0.0)
    made = [native.objective] + [m for parts in (native.penalty, native.linear_penalty)
                                 for inner in parts.values() for m in inner.values()]
    for m in made:
        m.coeff  # worked out when first read (a model's polynomial may wait till then)
        assert type(m) is BinaryModel and type(m._poly) is type(ref._poly) and m._pending is None
        assert (m._scale, type(m._scale)) == (ref._scale, float)
        assert (m._poly.constant, type(m._poly.constant), m._poly.order) == (0, int, 1)
    empty = native.linear_penalty["one colour"][(0,)]
    assert (empty.coeff, empty.constant, type(empty.constant), empty._pending) == ({}, 0.0, float, None)
    # a model whose terms were pending takes a new map as the constructor's would
    again = transpile_as_pubo(ci, relax_method=SP, normalize=False)
    for m in (again.penalty["one colour"][(1,)], again.linear_penalty["one colour"][(1,)]):
        m.coeff = {(7,): 2.0}
        assert (dict(m.coeff), m._poly.constant, m._poly.order) == ({(7,): 2.0}, 0, 1)
        assert (m.normalize(), m.coeff) == (2.0, {(7,): 1.0})
    # a replaced __init__ is called for every model, and the names are taken
    # (the objective's model, and per instance the constraint's own, its
    # square and the empty linear part)
    calls = []
    own = BinaryModel.__init__

    def init(self, coeff, constant):
        calls.append(constant)
        own(self, coeff, constant)

    monkeypatch.setattr(BinaryModel, "__init__", init)
    replaced = transpile_as_pubo(ci, relax_method=SP, normalize=False)
    assert len(calls) == 1 + 3 * 4
    assert builder_view(replaced) == builder_view(native)
