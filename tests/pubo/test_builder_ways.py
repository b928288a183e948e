"""PuboBuilder's native gathering of its parts against its `_parts` in Python:
the same models, constants and errors for every kind of weight."""

import math

import numpy as np
import pytest

from tessarin_transpiler.core.pubo import model_kernels, pubo_builder
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo

from generic_ways import behind_wrapper
from pubo_helpers import assert_same
from test_lowering_ways import mixed

SP, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


class Weights(dict):
    """A dict subclass: its reads go through its own `get`."""

    def get(self, key, default=None):
        return super().get(key, default) * 2 if key in self else default


WEIGHTS = [
    dict(),
    dict(penalty_weight=3),
    dict(penalty_weight=2.5, multipliers=0.5, custom_penalty_weight=4.0),
    dict(penalty_weight={"le": 2.0, "pair": {(0, 1): 7, (2, 0): 0.0}, "eq": 9.0},
         multipliers={"le": {(1,): -1.5}, "capacity": 2},
         custom_penalty_weight={"each": {(2,): 3.0}}),
    dict(penalty_weight=np.float64(1.5), multipliers={"le": np.int64(2)}),
    dict(penalty_weight={"le": Weights({(0,): 2.0})}, custom_penalty_weight=Weights({"pen": 5.0})),
    dict(penalty_weight=0.0, multipliers=0.0),
]

LOWERINGS = [
    dict(relax_method=SP, normalize=False),
    dict(relax_method=AL, normalize=True),
    dict(relax_method=AL, normalize=False, square_penalty={"le": False, "eq": 0}),
]


def through_python(monkeypatch):
    behind_wrapper(monkeypatch, pubo_builder, "_weight_of")


def every_form_both_ways(b, monkeypatch):
    """The builder's three forms on the native way, then on the generic way."""
    for way in ("native", "generic"):
        if way == "generic":
            through_python(monkeypatch)
        yield from (b.get_model, b.get_quadratic_arrays, b.get_arrays)


def outcome(call):
    try:
        result = call()
    except Exception as exc:  # the error is part of what is compared
        return ("error", type(exc), str(exc))
    if len(result) == 4:  # rows, cols, values, constant
        terms, constant = list(result[:3]), result[3]
        return (terms, constant, type(constant))
    terms, constant = result
    if not all(isinstance(v, tuple) for v in terms.values()):
        terms = list(terms.items())
    return (terms, constant, type(constant))


def outcomes(b, weights):
    return [outcome(lambda: b.get_model(**weights)),
            outcome(lambda: b.get_quadratic_arrays(**weights)),
            outcome(lambda: b.get_arrays(**weights))]


@pytest.mark.parametrize("lowering", LOWERINGS)
@pytest.mark.parametrize("weights", WEIGHTS)
def test_native_gathering_gives_what_parts_give(lowering, weights, monkeypatch):
    b = transpile_as_pubo(mixed(), **lowering)
    native = outcomes(b, weights)
    through_python(monkeypatch)
    assert_same(outcomes(b, weights), native)


@pytest.mark.parametrize("weights", [
    dict(penalty_weight=True),
    dict(penalty_weight={"le": {(0,): math.inf}}),
    dict(penalty_weight={"le": {(0,): {"deeper": 1.0}}}),
    dict(multipliers={"pair": "2"}),
    dict(custom_penalty_weight={"pen": math.nan}),
    dict(penalty_weight=10 ** 400),
    dict(penalty_weight=1e308),
    dict(custom_penalty_weight={"pen": 1e308}),
])
def test_bad_weights_raise_alike(weights, monkeypatch):
    b = transpile_as_pubo(mixed(), relax_method=AL, normalize=False)
    native = outcome(lambda: b.get_model(**weights))
    assert native[0] == "error"
    through_python(monkeypatch)
    assert_same(outcome(lambda: b.get_model(**weights)), native)


@pytest.mark.parametrize("where", ["constant", "coefficient"])
@pytest.mark.parametrize("part", ["penalty", "linear_penalty", "custom_penalty"])
def test_non_finite_numbers_are_named_alike(where, part, monkeypatch):
    b = transpile_as_pubo(mixed(), relax_method=AL, normalize=False)
    label = "pen" if part == "custom_penalty" else "le"
    forall = () if part == "custom_penalty" else (1,)
    model = getattr(b, part)[label][forall]
    if where == "constant":
        model.constant = math.nan
    else:
        model.coeff[next(iter(model.coeff))] = math.inf
    native = outcome(lambda: b.get_model(multipliers=1.0))
    assert native[0] == "error" and f"`{label}` {forall}" in native[2]
    through_python(monkeypatch)
    assert_same(outcome(lambda: b.get_model(multipliers=1.0)), native)


class Plain(dict):
    """A dict subclass that changes nothing."""


def test_maps_that_are_not_exact_dicts_take_parts():
    b = transpile_as_pubo(mixed(), relax_method=AL, normalize=False)
    expected = outcomes(b, dict(multipliers=1.0))
    b.linear_penalty = {label: Plain(inner) for label, inner in b.linear_penalty.items()}
    declined = model_kernels.assemble_builder(
        b.objective, b.penalty, b.linear_penalty, b.custom_penalty, 1.0, 1.0, 1.0, "dict",
        pubo_builder._weight_of, pubo_builder._is_empty, pubo_builder.BinaryModel)
    assert declined is None
    assert_same(outcomes(b, dict(multipliers=1.0)), expected)


@pytest.mark.parametrize("weights, label, note", [
    (dict(penalty_weight={"le": 2.0, "nothing": 9.0}), "nothing", "penalty_weight names 'nothing', which is no "
     "constraint of this model; its constraint labels are ['capacity', 'le', 'pair', 'eq']"),
    (dict(multipliers={"pen": 1.0}), "pen", "multipliers names 'pen', which is no constraint"),
    (dict(custom_penalty_weight={"each": 1.0, "le": 2.0}), "le", "custom_penalty_weight names 'le', which is no "
     "custom penalty of this model; its custom penalty labels are ['pen', 'each']"),
    (dict(custom_penalty_weight={("pen",): 2.0}), ("pen",), "custom_penalty_weight names ('pen',)"),
])
def test_weight_labels_that_name_nothing_are_refused(weights, label, note, monkeypatch):
    """A weight given for a label the model does not have is a KeyError
    carrying that label, on both ways and in every form."""
    b = transpile_as_pubo(mixed(), relax_method=AL, normalize=False)
    for form in every_form_both_ways(b, monkeypatch):
        with pytest.raises(KeyError) as info:
            form(**weights)
        assert info.value.args == (label,)
        assert info.value.__notes__[0].startswith(note)


def test_weight_labels_of_constraints_left_out_are_taken():
    """A constraint that the lowering left out (convert_to_penalty) is still
    a constraint of the model: a weight for it changes nothing."""
    b = transpile_as_pubo(mixed(), relax_method=AL, normalize=False, convert_to_penalty={"pair": False})
    assert "pair" not in b.penalty
    assert_same(outcomes(b, dict(penalty_weight={"pair": 5.0})), outcomes(b, {}))


@pytest.mark.parametrize("weights, message", [
    (dict(penalty_weight={"le": {(0,): 2.0, 1: 9.0}}),
     "penalty_weight['le'] has the key 1, which is not a tuple: the instances of `le` are keyed by their "
     "forall tuples; write (1,) for the forall 1"),
    (dict(multipliers={"le": {np.int64(2): -1.5}}), "multipliers['le'] has the key np.int64(2), which is not"),
    (dict(custom_penalty_weight={"each": {"2": 3.0}}), "custom_penalty_weight['each'] has the key '2', which"),
    (dict(penalty_weight={"pair": Plain({(0, 1): 1.0, frozenset({0, 1}): 2.0})}), "penalty_weight['pair'] has "
     "the key frozenset({0, 1}), which is not a tuple"),
])
def test_instance_keys_that_are_not_tuples_are_refused(weights, message, monkeypatch):
    """A per-instance key that is not a forall tuple names no instance: its
    weight would go unused, the default taken instead."""
    b = transpile_as_pubo(mixed(), relax_method=AL, normalize=False)
    for form in every_form_both_ways(b, monkeypatch):
        with pytest.raises(TypeError) as info:
            form(**weights)
        assert str(info.value).startswith(message)


def test_instance_tuples_that_name_nothing_are_ignored(monkeypatch):
    """A weight table may cover instances the model does not have (pinning
    removes some): their tuples are passed over."""
    b = transpile_as_pubo(mixed(), relax_method=AL, normalize=False)
    weights = dict(penalty_weight={"le": {(7,): 5.0, (1, 1): 2.0}}, multipliers={"pair": {(): 3.0}},
                   custom_penalty_weight={"each": {(9,): 4.0}})
    expected = outcomes(b, {})
    assert_same(outcomes(b, weights), expected)
    through_python(monkeypatch)
    assert_same(outcomes(b, weights), expected)
