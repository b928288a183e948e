"""Reading `coeff` of a polynomial with native terms makes the dict that is its
storage from then on; the terms stay beside it as a snapshot that the native
readers (lowering, evaluation, bridges, arithmetic) use while the dict is
unchanged. Whatever is done to the dict afterwards, every reader gives what
it gives for a polynomial that was handed a copy of that dict, and the dict
stays the polynomial's own."""

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode.evaluate import evaluate
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from tessarin_transpiler.core.mip.as_mip import transpile_as_mip
from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.pubo.as_pubo import transpile_as_pubo
from tessarin_transpiler.core.substitute import SubstitutedExpression as S

from generic_ways import behind_wrapper

pytestmark = pytest.mark.usefixtures("substitution_way")


def compiled():
    w = tn.Placeholder("w", ndim=1)
    i = tn.Element("i", 4)
    x = tn.BinaryVar("x", shape=(4,))
    p = tn.Problem("p")
    p += tn.sum(i, w[i] * x[i])
    p += tn.Constraint(tn.sum(i, x[i]) <= 2, "c")
    return compile_model(p, {"w": np.array([1.5, 2, 3, 4])})


# Where the polynomial read sits in a compiled instance: get, set.
FIELDS = {
    "objective": (lambda ci: ci.objective, lambda ci, p: setattr(ci, "objective", p)),
    "constraint": (lambda ci: ci.constraint["c"][()], lambda ci, p: ci.constraint["c"].__setitem__((), p)),
}


def moved_to_the_end(d):
    d[(0,)] = d.pop((0,))


# What is done to the polynomial `p` and its dict `d` after the read.
EDITS = {
    "nothing": lambda p, d: None,
    "a value changed": lambda p, d: d.__setitem__((1,), 5),
    "a key moved to the end": lambda p, d: moved_to_the_end(d),
    "a key removed": lambda p, d: d.__delitem__((2,)),
    "emptied": lambda p, d: d.clear(),
    "add": lambda p, d: p.add(S({(3,): 4, (0,): 1}, 1, 1)),
}


def image(model):
    return list(model.items()) if isinstance(model, dict) else model


def lowering(ci, monkeypatch):
    coeff, constant = transpile_as_pubo(ci).get_model()
    return list(coeff.items()), constant


def generic_lowering(ci, monkeypatch):
    behind_wrapper(monkeypatch, as_pubo, "_encode_to_binary")
    return lowering(ci, monkeypatch)


def evaluation(ci, monkeypatch):
    ev = evaluate([{0: 1, 1: 0, 2: 1, 3: 1}, {1: 1}, {}], ci)
    return repr(ev.objective), repr(ev.constraint_violations)


def cqm(ci, monkeypatch):
    model = transpile_as_dimod_cqm(ci)._model
    objective = model.objective
    return (sorted((v, objective.get_linear(v)) for v in objective.variables), objective.offset,
            [(label, c.sense, c.rhs, sorted((v, c.lhs.get_linear(v)) for v in c.lhs.variables), c.lhs.offset)
             for label, c in model.constraints.items()])


def mip_model(ci, monkeypatch):
    model = transpile_as_mip(ci).model
    rows = [(c.name, c.expr.sense, c.rhs, {v.name: k for v, k in c.expr.expr.items()}) for c in model.constrs]
    return model.objective.const, {v.name: c for v, c in model.objective.expr.items()}, rows


def product(ci, monkeypatch, field):
    q = S({(0,): 2, (3,): 1}, 1, 1)
    q.mul(field(ci))
    return list(q.coeff.items()), q.constant, q.order


def power(ci, monkeypatch, field):
    p = field(ci)
    p.power(2)
    return list(p.coeff.items()), p.constant, p.order


READERS = {
    "lowering": lowering,
    "lowering, generic way": generic_lowering,
    "evaluation": evaluation,
    "cqm": cqm,
    "mip": mip_model,
    "product": product,
    "power": power,
}


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("field", sorted(FIELDS))
def test_readers_see_the_dict_as_it_is_now(field, edit, reader, monkeypatch):
    get, put = FIELDS[field]
    read = READERS[reader]
    if reader in ("product", "power"):
        read = lambda ci, mp, read=read: read(ci, mp, get)  # noqa: E731

    ci = compiled()
    p = get(ci)
    d = p.coeff
    assert _probe.coeff_snapshot(p)
    EDITS[edit](p, d)
    # the same instance whose polynomial was handed a copy of the dict
    reference = compiled()
    put(reference, S(dict(d), p.constant, p.order))
    assert not _probe.coeff_snapshot(get(reference))

    got = read(ci, monkeypatch)
    assert got == read(reference, monkeypatch)
    if reader != "power":  # (power gives the polynomial new terms)
        assert p.coeff is d
        assert _probe.coeff_snapshot(p) is (edit == "nothing")


@pytest.mark.parametrize("field", sorted(FIELDS))
def test_add_changes_the_read_dict_in_place(field):
    get, _ = FIELDS[field]
    p = get(compiled())
    d = p.coeff
    before = dict(d)
    p.add(S({(3,): 4, (7,): 1}, 1, 1))
    assert p.coeff is d and d == {**before, (3,): before[(3,)] + 4, (7,): 1}
    # and the next product reads the dict as it is now
    q = S({}, 1, 0)
    q.mul(p)
    assert q.coeff == d


@pytest.mark.parametrize("field", sorted(FIELDS))
def test_a_read_dict_costs_the_collector_nothing(field):
    # Its keys are tuples of ints and its values numbers: nothing in it can
    # be in a cycle, so the cyclic collector need not walk it (a large one
    # held by Python code slowed every collection of a later call).
    import gc
    d = FIELDS[field][0](compiled()).coeff
    assert d and not gc.is_tracked(d)
    assert not any(gc.is_tracked(k) for k in d)
