"""Values of the objective, the constraints and the penalties of a compiled
instance at solutions, and the evaluation of a sample set."""

from __future__ import annotations

import typing as typ

import numpy as np

import tessarin as tn

from tessarin_transpiler.core.decode._checks import (
    check_solution, check_solutions, field)
from tessarin_transpiler.core.decode._poly_values import values_at, violation

__all__ = ["evaluate", "eval_constraint", "calc_expr", "ExprValues"]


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


class _Layout:
    """The polynomials of a compiled instance in one list (objective, every
    constraint instance, every penalty instance) and where each label's
    instances stand in it."""

    def __init__(self, objective, constraint: dict, penalty: dict) -> None:
        self.polys = [objective]
        self.constraint = self._add(constraint)
        self.penalty = self._add(penalty)

    def _add(self, table: dict) -> list:
        spans = []
        for label, instances in table.items():
            start = len(self.polys)
            self.polys.extend(instances.values())
            spans.append((label, list(instances), start, len(self.polys)))
        return spans

    @staticmethod
    def values(row: list, spans: list) -> dict:
        """{label: {forall: value}} from one row of values."""
        return {label: dict(zip(foralls, row[start:stop]))
                for label, foralls, start, stop in spans}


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
    """{label: {forall tuple: value g}} for every constraint instance of
    ``compiled_model.constraint``, in its order, g being the instance's
    compiled form (``g == 0`` or ``g <= 0``: left side minus right side, or
    right minus left for a ``>=`` constraint); an index absent from
    ``solution`` counts as 0."""
    check_solution(solution)
    layout = _Layout(None, _table(compiled_model, "constraint"), {})
    row = values_at(layout.polys[1:], [solution])[0]
    return _Layout.values([None] + row, layout.constraint)


def calc_expr(solution: dict, compiled_instance: typ.Any) -> ExprValues:
    """The objective, constraint and penalty values at one solution map."""
    check_solution(solution)
    layout = _Layout(field(compiled_instance, "objective"),
                     _table(compiled_instance, "constraint"),
                     _table(compiled_instance, "penalty"))
    row = values_at(layout.polys, [solution])[0]
    return ExprValues(row[0], _Layout.values(row, layout.constraint),
                      _Layout.values(row, layout.penalty))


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
    positive values of a less-or-equal constraint; a NaN value makes it NaN,
    so that the solution is not feasible), ``constraint_forall``
    ({label: [forall tuple of each instance]}), ``constraint_values`` (one
    {label: float array, one value per instance in forall order} per
    solution) and ``penalty`` ({label: [sum of its instances per
    solution]}). ``energy`` stays empty.
    """
    solutions = check_solutions(solutions)
    layout = _Layout(field(compiled_model, "objective"),
                     _table(compiled_model, "constraint"),
                     _table(compiled_model, "penalty"))
    less_equal = _less_equal_labels(
        compiled_model, [span[0] for span in layout.constraint])
    rows = values_at(layout.polys, solutions)

    objective = [row[0] for row in rows]
    violations: dict = {}
    constraint_values: list = [{} for _ in rows]
    for label, _foralls, start, stop in layout.constraint:
        per_solution = []
        for row, per_label in zip(rows, constraint_values):
            values = row[start:stop]
            # (a NaN value is no bound kept: it makes the violation NaN)
            per_solution.append(violation(values, not less_equal[label]))
            per_label[label] = _as_array(values)
        violations[label] = per_solution
    penalty_totals: dict = {}
    for label, _foralls, start, stop in layout.penalty:
        per_solution = []
        for row in rows:
            total = 0.0
            for value in row[start:stop]:
                total += value
            per_solution.append(total)
        penalty_totals[label] = per_solution
    return tn.Evaluation(
        objective=objective, constraint_violations=violations,
        constraint_forall={label: foralls
                           for label, foralls, _, _ in layout.constraint},
        constraint_values=constraint_values, penalty=penalty_totals)
