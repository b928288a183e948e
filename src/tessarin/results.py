"""What the solver bridges hand back: sample sets.

A sample set holds, position by position, one sample per row of the solver's
answer: ``record.solution[name][k]`` and ``record.num_occurrences[k]`` and the
per-sample lists of ``evaluation`` all describe sample ``k``.
"""

from __future__ import annotations

import dataclasses
from typing import Any

__all__ = ["MeasuringTime", "Record", "Evaluation", "SampleSet"]


@dataclasses.dataclass(kw_only=True)
class MeasuringTime:
    """Wall-clock times in seconds, where the producer measured them."""

    solve: float | None = None
    total: float | None = None


@dataclasses.dataclass(kw_only=True)
class Record:
    """The samples themselves.

    ``solution``: decision-variable name to a list with one entry per sample.
    The bridges store a sparse solution ``(subscript lists, values, shape)``:
    a tuple with one list per axis of the shape (the empty tuple for a scalar
    variable), the list of the variable's nonzero values, and the variable's
    shape; entry k has the subscripts ``(lists[0][k], lists[1][k], ...)`` and
    the value ``values[k]``. E.g. ``(([0, 1], [1, 2]), [1, 2], (2, 3))`` for
    a 2-by-3 variable that is 1 at (0, 1) and 2 at (1, 2).
    ``num_occurrences``: how often each sample was seen.
    """

    solution: dict = dataclasses.field(default_factory=dict)
    num_occurrences: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass(kw_only=True)
class Evaluation:
    """Values of each sample; every per-sample list has position k for
    sample k of the record.

    ``energy``: one value per sample, where the producer has one (the
    sampler's energy).
    ``objective``: the objective's value per sample.
    ``constraint_violations``: constraint label to one violation per sample:
    for an equality the sum of the absolute values of its instances, for a
    less-or-equal constraint the sum of its positive instance values (0 for a
    feasible sample).
    ``constraint_forall``: constraint label to the forall tuples of its
    instances (one row per instance, in instance order), not per sample.
    ``constraint_values``: one map per sample, from constraint label to a
    one-dimensional array with the value of each instance, row k of
    ``constraint_forall[label]`` giving the forall tuple of entry k. The
    value is g of the instance's compiled form, ``g == 0`` or ``g <= 0``:
    left side minus right side for ``==`` and ``<=``, but right side minus
    left side for ``>=`` (``x[0] + x[1] >= 1`` at (1, 1) reads -1), so a
    negative value of an inequality is room to spare, whichever way it was
    written.
    ``penalty``: custom-penalty label to the sum of its instance values, one
    per sample.
    Fields a producer does not compute stay empty.
    """

    energy: list = dataclasses.field(default_factory=list)
    objective: list = dataclasses.field(default_factory=list)
    constraint_violations: dict = dataclasses.field(default_factory=dict)
    constraint_forall: dict = dataclasses.field(default_factory=dict)
    constraint_values: list = dataclasses.field(default_factory=list)
    penalty: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(kw_only=True)
class SampleSet:
    """A record, its evaluation and the time it took."""

    record: Record = dataclasses.field(default_factory=Record)
    evaluation: Evaluation = dataclasses.field(default_factory=Evaluation)
    measuring_time: MeasuringTime = dataclasses.field(
        default_factory=MeasuringTime)

    def __len__(self) -> int:
        return len(self.record.num_occurrences)

    def is_feasible(self, k: int, atol: float = 1e-9) -> bool:
        """Whether sample ``k`` violates no constraint by more than ``atol``."""
        return all(abs(v[k]) <= atol
                   for v in self.evaluation.constraint_violations.values())

    def feasible(self, atol: float = 1e-9) -> "SampleSet":
        """A new sample set with only the samples that violate nothing."""
        return self._select([k for k in range(len(self))
                             if self.is_feasible(k, atol)])

    def _select(self, keep: list[int]) -> "SampleSet":
        def pick(seq: Any):
            return [seq[k] for k in keep] if len(seq) else []

        def pick_map(table: dict):
            return {key: pick(value) for key, value in table.items()}

        ev = self.evaluation
        return SampleSet(
            record=Record(solution=pick_map(self.record.solution),
                          num_occurrences=pick(self.record.num_occurrences)),
            evaluation=Evaluation(
                energy=pick(ev.energy), objective=pick(ev.objective),
                constraint_violations=pick_map(ev.constraint_violations),
                constraint_forall=ev.constraint_forall,
                constraint_values=pick(ev.constraint_values),
                penalty=pick_map(ev.penalty)),
            measuring_time=self.measuring_time)
