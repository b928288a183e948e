"""Values of the objective, the constraints and the penalties of a compiled
instance at solutions, and the evaluation of a sample set."""

from __future__ import annotations

import typing as typ

import numpy as np

import tessarin as tn

from tessarin_transpiler.core.decode._checks import (
    check_solution, check_solutions, field)

__all__ = ["evaluate", "eval_constraint", "calc_expr", "ExprValues"]


def _poly_value(solution: dict, poly: typ.Any) -> typ.Any:
    """The polynomial's value: its constant, plus per term the coefficient
    times (1.0 times each factor's value), an absent index counting as 0."""
    result = poly.constant
    for key, coefficient in poly.coeff.items():
        term_value = 1.0
        for index in key:
            term_value *= solution.get(index, 0)
        result += coefficient * term_value
    return result


def _table(compiled_model: typ.Any, what: str) -> dict:
    """The field ``constraint`` or ``penalty``: {label: {forall: polynomial}}."""
    table = field(compiled_model, what)
    if not isinstance(table, dict):
        raise TypeError(f"the compiled instance's {what} must be a dict, "
                        f"not {type(table).__name__!r}")
    for label, instances in table.items():
        if not isinstance(instances, dict):
            raise TypeError(
                f"the instances of {what} {label!r} must be a dict from "
                f"forall tuple to polynomial, not {type(instances).__name__!r}")
    return table


def _instance_values(solution: dict, table: dict) -> dict:
    """{label: {forall: value}} for a map of polynomial instances."""
    return {label: {forall: _poly_value(solution, poly)
                    for forall, poly in instances.items()}
            for label, instances in table.items()}


class ExprValues:
    """The values of one solution: ``objective`` (a number), ``constraint``
    and ``penalty`` ({label: {forall tuple: value}})."""

    __slots__ = ("objective", "constraint", "penalty")

    def __init__(self, objective, constraint, penalty) -> None:
        self.objective = objective
        self.constraint = constraint
        self.penalty = penalty

    def __repr__(self) -> str:
        return (f"ExprValues(objective={self.objective!r}, "
                f"constraint={self.constraint!r}, penalty={self.penalty!r})")


def eval_constraint(solution: dict, compiled_model: typ.Any) -> dict:
    """{label: {forall tuple: value of left side minus right side}} for every
    constraint instance of ``compiled_model.constraint``, in its order; an
    index absent from ``solution`` counts as 0."""
    check_solution(solution)
    return _instance_values(solution, _table(compiled_model, "constraint"))


def calc_expr(solution: dict, compiled_instance: typ.Any) -> ExprValues:
    """The objective, constraint and penalty values at one solution map."""
    check_solution(solution)
    objective = field(compiled_instance, "objective")
    constraint = _table(compiled_instance, "constraint")
    penalty = _table(compiled_instance, "penalty")
    return ExprValues(_poly_value(solution, objective),
                      _instance_values(solution, constraint),
                      _instance_values(solution, penalty))


def _less_equal_labels(compiled_model: typ.Any, labels: typ.Iterable) -> dict:
    """label -> True for a less-or-equal constraint, False for an equality."""
    from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr
    kinds = subs_expr.ConstraintKind
    constraints = field(field(compiled_model, "problem"), "constraints",
                        "lowered problem")
    result = {}
    for label in labels:
        try:
            condition = constraints[label].condition
        except KeyError:
            raise KeyError(f"constraint {label!r} is not a constraint of the "
                           "compiled instance's problem") from None
        kind = condition.kind
        if kind == kinds.LESSTHANEQUAL:
            result[label] = True
        elif kind == kinds.EQUAL:
            result[label] = False
        else:
            raise ValueError(
                f"constraint {label!r} has the condition kind {kind!r}; "
                "only EQUAL and LESSTHANEQUAL can be evaluated")
    return result


def _as_array(values: list) -> np.ndarray:
    try:
        return np.array(values, dtype=float)
    except (TypeError, ValueError, OverflowError):
        return np.array(values, dtype=object)


def evaluate(solutions: list, compiled_model: typ.Any) -> tn.Evaluation:
    """The evaluation of a list of solution maps (an absent index is 0).

    Returns a ``tn.Evaluation`` with, position k describing solution k:
    ``objective`` (the objective's value per solution),
    ``constraint_violations`` ({label: [violation per solution]}: the sum of
    the absolute values of the instances of an equality, the sum of the
    positive values of a less-or-equal constraint), ``constraint_forall``
    ({label: [forall tuple of each instance]}), ``constraint_values`` (one
    {label: float array, one value per instance in forall order} per
    solution) and ``penalty`` ({label: [sum of its instances per
    solution]}). ``energy`` stays empty.
    """
    check_solutions(solutions)
    objective_poly = field(compiled_model, "objective")
    constraint = _table(compiled_model, "constraint")
    penalty = _table(compiled_model, "penalty")
    less_equal = _less_equal_labels(compiled_model, constraint)

    objective: list = []
    violations: dict = {label: [] for label in constraint}
    forall = {label: list(instances) for label, instances in constraint.items()}
    constraint_values: list = []
    penalty_totals: dict = {label: [] for label in penalty}
    for solution in solutions:
        objective.append(_poly_value(solution, objective_poly))
        values = _instance_values(solution, constraint)
        per_label = {}
        for label, instances in values.items():
            total = 0.0
            if less_equal[label]:
                for value in instances.values():
                    if value > 0:
                        total += value
            else:
                for value in instances.values():
                    total += abs(value)
            violations[label].append(total)
            per_label[label] = _as_array(list(instances.values()))
        constraint_values.append(per_label)
        for label, instances in _instance_values(solution, penalty).items():
            total = 0.0
            for value in instances.values():
                total += value
            penalty_totals[label].append(total)
    return tn.Evaluation(
        objective=objective, constraint_violations=violations,
        constraint_forall=forall, constraint_values=constraint_values,
        penalty=penalty_totals)
