"""Writes that land while the binary lowering or the builder's assembly
runs (as another thread's would while the call lets it run): a coefficient
held as a Python object runs the write from inside the call, at a point the
test knows. The call never crashes; it gives what it gives for the state
before the write or for the state after it (the same builder, the same
model), or a named error."""

import copy
from fractions import Fraction

import pytest

import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel
from tessarin_transpiler.core.substitute import SubstitutedExpression

from generic_ways import behind_wrapper

pytestmark = pytest.mark.usefixtures("substitution_way")


class Trigger(Fraction):
    """A coefficient whose first use in arithmetic (or as a float) runs the
    write armed on the class, once."""

    armed = None

    def _fire(self):
        write, Trigger.armed = Trigger.armed, None
        if write is not None:
            write()

    def __add__(self, other):
        self._fire()
        return Fraction(self) + other

    def __radd__(self, other):
        self._fire()
        return other + Fraction(self)

    def __mul__(self, other):
        self._fire()
        return Fraction(self) * other

    def __rmul__(self, other):
        self._fire()
        return other * Fraction(self)

    def __float__(self):
        self._fire()
        return float(Fraction(self))


def problem():
    x = tn.BinaryVar("x", shape=(6,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    i = tn.Element("i", 3)
    p = tn.Problem("p")
    p += tn.sum(i, x[i] * x[i + 1]) + y
    p += tn.Constraint(x[i] + x[i + 3] <= 1, "le", forall=[i])
    p += tn.Constraint(tn.sum(i, x[i]) + y == 2, "eq")
    p += tn.CustomPenaltyTerm(x[i] * x[5], "pen", forall=[i])
    return p


def compiled(trigger):
    """A compiled instance; with `trigger`, the first instance of "le" holds
    a Trigger coefficient (its lowering runs the write), the instances after
    it not yet lowered."""
    ci = compile_model(problem(), {})
    if trigger:
        ci.constraint["le"][(0,)].coeff[(0,)] = Trigger(1)
    return ci


def poly(coeff, constant=0.0):
    return SubstitutedExpression(dict(coeff), constant, 1)


# Writes to each input of the lowering that later steps read.
LOWERING_WRITES = {
    "instance replaced": lambda ci: ci.constraint["le"].__setitem__((2,), poly({(5,): 2.0}, -1.0)),
    "instance added to in place": lambda ci: ci.constraint["le"][(1,)].add(poly({(5,): 2.0, (1,): 1.0}, 1.0)),
    "coeff dict written": lambda ci: ci.constraint["eq"][()].coeff.__setitem__((4,), 3.0),
    "instance added": lambda ci: ci.constraint["le"].__setitem__((7,), poly({(4,): 1.0}, -1.0)),
    "instance removed": lambda ci: ci.constraint["le"].pop((2,)),
    "label removed": lambda ci: ci.constraint.pop("eq"),
    "label's map replaced by a subclass": lambda ci: ci.constraint.__setitem__(
        "eq", type("Instances", (dict,), {})({(): poly({(2,): 1.0}, -1.0)})),
    "label's map replaced by a list": lambda ci: ci.constraint.__setitem__("eq", [1, 2]),
    "penalty instance replaced": lambda ci: ci.penalty["pen"].__setitem__((1,), poly({(1, 2): 4.0})),
    "penalty map emptied": lambda ci: ci.penalty.clear(),
    "objective added to in place": lambda ci: ci.objective.add(poly({(3,): 5.0})),
    "record of the label being lowered changed": lambda ci: setattr(
        ci.problem.constraints["le"], "condition",
        type(ci.problem.constraints["le"].condition)(ci.problem.constraints["le"].condition.left,
                                                     ci.problem.constraints["le"].condition.right,
                                                     ci.problem.constraints["eq"].condition.kind)),
    "penalty record changed": lambda ci: setattr(ci.problem.penalties["pen"], "expression",
                                                 ci.problem.constraints["eq"].condition.left),
    "constraint record changed": lambda ci: setattr(
        ci.problem.constraints["eq"], "condition",
        type(ci.problem.constraints["eq"].condition)(ci.problem.constraints["eq"].condition.left,
                                                     ci.problem.constraints["eq"].condition.right,
                                                     ci.problem.constraints["le"].condition.kind)),
    "variable map's integer bounds cleared": lambda ci: ci.var_map.integer_bound.clear(),
    "module name rebound": lambda ci: setattr(as_pubo, "_convert_to_penalty",
                                              (lambda own: lambda *a: own(*a))(as_pubo._convert_to_penalty)),
}


def outcome(call):
    """What a call gives, as something to compare: its result, or the type
    and text of its error."""
    try:
        return ("result", call())
    except (ValueError, TypeError, KeyError, RuntimeError, AttributeError) as e:
        return ("error", type(e).__name__, str(e))


def builder_view(b):
    def parts(m):
        return [(label, [(f, sorted(v.coeff.items()), v.constant) for f, v in inner.items()])
                for label, inner in m.items()]
    coeff, constant = b.get_model(penalty_weight=2.0)
    return (sorted(coeff.items()), constant, parts(b.penalty), parts(b.linear_penalty), parts(b.custom_penalty),
            sorted(b.objective.coeff.items()), b.objective.constant)


@pytest.fixture(params=["fast", "generic"])
def lowering_way(request, monkeypatch):
    """The lowering's native way, or its generic way through the module's names."""
    if request.param == "generic":
        behind_wrapper(monkeypatch, as_pubo, "_encode_to_binary")
    return request.param


@pytest.mark.parametrize("method", [RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian])
@pytest.mark.parametrize("write", list(LOWERING_WRITES))
def test_a_write_mid_lowering_gives_the_state_before_or_after(write, method, lowering_way, monkeypatch):
    # (every rebinding of a module name is undone after the test)
    monkeypatch.setattr(as_pubo, "_convert_to_penalty", as_pubo._convert_to_penalty)
    lower = lambda ci: outcome(lambda: builder_view(transpile_as_pubo(ci, relax_method=method,  # noqa: E731
                                                                      normalize=False)))
    before = lower(compiled(True))
    later = compiled(True)
    LOWERING_WRITES[write](later)
    after = lower(later)
    monkeypatch.setattr(as_pubo, "_convert_to_penalty", as_pubo._convert_to_penalty)

    ci = compiled(True)
    Trigger.armed = lambda: LOWERING_WRITES[write](ci)
    _probe.reset_native_way_counts()
    during = lower(ci)
    assert Trigger.armed is None, "the write did not run inside the call"
    assert during in (before, after)


def models():
    """The builder's parts of a lowering, fresh each time."""
    return transpile_as_pubo(compile_model(problem(), {}), relax_method=RelaxationMethod.AugmentedLagrangian,
                             normalize=False)


# Writes to each map and model the builder's assembly reads.
BUILDER_WRITES = {
    "squared part replaced": lambda b: b.penalty["le"].__setitem__((2,), BinaryModel({(5,): 3.0}, 1.0)),
    "label's squared parts replaced by a subclass": lambda b: b.penalty.__setitem__(
        "le", type("Parts", (dict,), {})(b.penalty["le"])),
    "label's squared parts replaced by a number": lambda b: b.penalty.__setitem__("eq", 3),
    "label removed": lambda b: b.penalty.pop("eq"),
    "linear parts removed": lambda b: b.linear_penalty.clear(),
    "linear part replaced by a subclass map": lambda b: b.linear_penalty.__setitem__(
        "le", type("Parts", (dict,), {})(b.linear_penalty["le"])),
    "custom penalty model's coeff written": lambda b: b.custom_penalty["pen"][(2,)].coeff.__setitem__((0, 4), 5.0),
    "custom penalties replaced": lambda b: setattr(b, "custom_penalty", {}),
    "objective replaced": lambda b: setattr(b, "objective", BinaryModel({(0,): -1.0}, 0.0)),
}


@pytest.mark.parametrize("form", ["get_model", "get_quadratic_arrays"])
@pytest.mark.parametrize("write", list(BUILDER_WRITES))
def test_a_write_mid_assembly_gives_the_state_before_or_after(write, form):
    # the penalty weight of one instance is a Trigger: the builder's weight
    # rule reads it in the middle of the walk over the maps
    weights = lambda: dict(penalty_weight={"le": {(0,): Trigger(2)}, "eq": 1.5},  # noqa: E731
                           custom_penalty_weight=0.5)

    def view(b):
        r = getattr(b, form)(**weights())
        if form == "get_model":
            return sorted(r[0].items()), r[1]
        return [a.tolist() for a in r[:3]], r[3]

    before = outcome(lambda: view(models()))
    later = models()
    BUILDER_WRITES[write](later)
    after = outcome(lambda: view(later))

    b = models()
    Trigger.armed = lambda: BUILDER_WRITES[write](b)
    during = outcome(lambda: view(b))
    assert Trigger.armed is None, "the write did not run inside the call"
    assert during in (before, after)


def test_the_walks_read_copies_of_the_maps():
    """A write that lands mid-walk is not seen by the walk: the lowering
    gives the state before a write to a later instance, and the builder the
    state before a write to a later map (not a mix of the two)."""
    before = builder_view(transpile_as_pubo(compiled(True), normalize=False))
    ci = compiled(True)
    Trigger.armed = lambda: ci.constraint["le"].__setitem__((2,), poly({(5,): 2.0}, -1.0))
    assert builder_view(transpile_as_pubo(ci, normalize=False)) == before
    assert Trigger.armed is None

    b = models()
    expected = b.get_model(penalty_weight={"le": {(0,): 2.0}})
    b = models()
    Trigger.armed = lambda: b.penalty.__setitem__("le", type("Parts", (dict,), {})())
    assert b.get_model(penalty_weight={"le": {(0,): Trigger(2)}}) == expected
    assert Trigger.armed is None


@pytest.mark.parametrize("method", [RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian])
def test_a_name_rebound_by_a_number_mid_lowering_is_used_from_then_on(method, monkeypatch):
    """The arithmetic of a number held as a Python object runs Python code:
    a name it rebinds is used by every instance after it, as after any
    other Python code (the names are checked again)."""
    seen = []
    own = as_pubo._convert_to_penalty
    monkeypatch.setattr(as_pubo, "_convert_to_penalty", own)
    ci = compiled(True)
    Trigger.armed = lambda: setattr(as_pubo, "_convert_to_penalty", lambda *a: seen.append(a[0]) or own(*a))
    b = transpile_as_pubo(ci, relax_method=method, normalize=False)
    assert Trigger.armed is None
    # "le" (1,) and (2,), then "eq"
    assert len(seen) == 3
    monkeypatch.setattr(as_pubo, "_convert_to_penalty", own)
    assert builder_view(b) == builder_view(transpile_as_pubo(compiled(True), relax_method=method, normalize=False))
