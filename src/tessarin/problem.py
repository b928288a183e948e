"""Problems, constraints and custom penalty terms."""

from __future__ import annotations

import enum

from .expr import (Condition, Element, EqualOp, Expr, GreaterThanEqualOp,
                   LessThanEqualOp, NumberLit, _describe, _to_condition,
                   _to_scalar)

__all__ = ["ProblemSense", "Constraint", "CustomPenaltyTerm", "Problem"]


class ProblemSense(enum.Enum):
    """Whether the objective is minimised or maximised."""

    MINIMIZE = 1
    MAXIMIZE = 2


def _check_label(label, what: str) -> str:
    if type(label) is not str:
        raise TypeError(
            f"the label of a {what} must be a str, got {type(label).__name__}")
    if not label:
        raise ValueError(f"the label of a {what} must not be empty")
    return label


def _forall(forall, owner: str) -> list:
    """Normalise a forall clause into a list of ``(element, condition)``.

    Accepted: ``None`` or ``[]`` (no clause), one element ``i``, one pair
    ``(i, condition)``, or a list of elements and pairs.
    """
    if forall is None:
        return []
    if isinstance(forall, Element) or (
            isinstance(forall, tuple) and len(forall) == 2
            and isinstance(forall[0], Element)
            and (forall[1] is None or isinstance(forall[1], Condition))):
        forall = [forall]
    if isinstance(forall, (Expr, Condition)) or not hasattr(forall, "__iter__"):
        raise TypeError(
            f"{owner}: forall takes a list of elements or (element, condition) "
            f"pairs, got {_describe(forall)}")
    entries = []
    names = set()
    for k, entry in enumerate(forall):
        if isinstance(entry, Element):
            element, condition = entry, None
        elif isinstance(entry, (tuple, list)) and len(entry) == 2:
            element, condition = entry
        else:
            raise TypeError(
                f"{owner}: forall entry {k} must be an element `i` or a pair "
                f"`(i, condition)`, got {_describe(entry)}")
        if not isinstance(element, Element):
            raise TypeError(
                f"{owner}: forall entry {k} must start with a tn.Element, "
                f"got {_describe(element)}")
        if condition is not None:
            condition = _to_condition(
                condition, f"{owner}: condition of forall entry {k}")
        if element.name in names:
            raise ValueError(
                f"{owner}: element `{element.name}` appears twice in forall")
        names.add(element.name)
        entries.append((element, condition))
    return entries


def _forall_text(forall) -> str:
    parts = []
    for element, condition in forall:
        text = element.domain_text()
        if condition is not None:
            text += f" if {condition}"
        parts.append(text)
    return ", ".join(parts)


def _labelled_text(label, expression, forall) -> str:
    """``label: expression``, then the forall clause if there is one."""
    text = f"{label}: {expression}"
    if forall:
        text += f"  forall {_forall_text(forall)}"
    return text


class Constraint:
    """A labelled constraint ``lhs == rhs``, ``lhs <= rhs`` or ``lhs >= rhs``,
    one instance per combination of its ``forall`` elements.

    ``tn.Constraint(tn.sum(j, x[i, j]) == 1, "onehot", forall=[i])``

    Attributes: ``label`` (str), ``expression`` (the condition), ``forall``
    (list of ``(element, condition or None)`` pairs, in the order given).
    """

    def __init__(self, expression, label: str, forall=None):
        self.label = _check_label(label, "constraint")
        self.expression = _to_condition(
            expression, f"constraint `{label}`")
        if not isinstance(self.expression,
                          (EqualOp, LessThanEqualOp, GreaterThanEqualOp)):
            raise ValueError(
                f"constraint `{label}`: a constraint compares two sides with "
                f"==, <= or >=, got {_describe(self.expression)}; a strict "
                f"comparison, != or a combination of conditions belongs in a "
                f"forall or a sum's condition")
        self.forall = _forall(forall, f"constraint `{label}`")

    def __str__(self) -> str:
        return _labelled_text(self.label, self.expression, self.forall)

    def __repr__(self) -> str:
        return f"Constraint({self})"


class CustomPenaltyTerm:
    """A labelled expression added to the energy, one instance per
    combination of its ``forall`` elements.

    ``tn.CustomPenaltyTerm((tn.sum(j, x[i, j]) - 1) ** 2, "onehot", forall=[i])``

    Attributes: ``label`` (str), ``expression`` (an expression), ``forall``
    (as for :class:`Constraint`).
    """

    def __init__(self, expression, label: str, forall=None):
        self.label = _check_label(label, "penalty")
        self.expression = _to_scalar(expression, f"penalty `{label}`")
        self.forall = _forall(forall, f"penalty `{label}`")

    def __str__(self) -> str:
        return _labelled_text(self.label, self.expression, self.forall)

    def __repr__(self) -> str:
        return f"CustomPenaltyTerm({self})"


class Problem:
    """An optimisation problem.

    ``problem += expression`` adds to the objective (which starts at 0),
    ``problem += tn.Constraint(...)`` and ``problem += tn.CustomPenaltyTerm(...)``
    add a constraint or a penalty under its label; a label may be used once,
    by one constraint or one penalty.

    Attributes: ``name`` (str or None), ``sense`` (:class:`ProblemSense`),
    ``objective`` (expression), ``constraints`` and ``custom_penalty_terms``
    (dicts from label to :class:`Constraint` / :class:`CustomPenaltyTerm`, in
    the order they were added).
    """

    def __init__(self, name: str | None = "",
                 sense: ProblemSense = ProblemSense.MINIMIZE):
        if name is not None and type(name) is not str:
            raise TypeError(
                f"the name of a problem must be a str, got {type(name).__name__}")
        if not isinstance(sense, ProblemSense):
            raise TypeError(
                f"sense must be tn.ProblemSense.MINIMIZE or "
                f"tn.ProblemSense.MAXIMIZE, got {sense!r}")
        self.name = name
        self.sense = sense
        self.objective: Expr = NumberLit(0)
        self._objective_given = False
        self.constraints: dict[str, Constraint] = {}
        self.custom_penalty_terms: dict[str, CustomPenaltyTerm] = {}

    def __iadd__(self, other):
        if isinstance(other, Constraint):
            self._add_labelled(self.constraints, other)
        elif isinstance(other, CustomPenaltyTerm):
            self._add_labelled(self.custom_penalty_terms, other)
        elif isinstance(other, Condition):
            raise TypeError(
                f"a bare condition cannot be added to a problem; wrap it as "
                f"tn.Constraint(condition, label) (got `{other}`)")
        else:
            term = _to_scalar(other, "objective")
            if self._objective_given:
                self.objective = self.objective + term
            else:
                self.objective = term
                self._objective_given = True
        return self

    def _add_labelled(self, table, item):
        # constraints and penalties share one space of labels: the penalty
        # weights of the solver models are keyed by label, for both
        for other, other_what in ((self.constraints, "constraint"),
                                  (self.custom_penalty_terms, "penalty")):
            if item.label in other:
                raise ValueError(
                    f"a {other_what} labelled `{item.label}` is already in "
                    f"the problem; a label names one constraint or one "
                    f"penalty")
        table[item.label] = item

    def __str__(self) -> str:
        lines = [f"Problem: {self.name}",
                 self.sense.name.capitalize(),
                 f"  {self.objective}"]
        if self.constraints:
            lines.append("Constraints")
            lines.extend(f"  {c}" for c in self.constraints.values())
        if self.custom_penalty_terms:
            lines.append("Penalties")
            lines.extend(f"  {p}" for p in self.custom_penalty_terms.values())
        return "\n".join(lines)

    def __repr__(self) -> str:
        return f"Problem({self.name!r}, {self.sense})"
