"""The compiled instance: what compilation hands to the solver bridges."""

from __future__ import annotations

import types
import typing as typ

__all__ = ["CompiledInstance"]


class CompiledInstance:
    """A problem compiled against its instance data.

    Attributes:
        sense (ProblemSense): the lowered problem's sense.
        objective (SubstitutedExpression): the objective's polynomial.
        constraint (dict[str, dict[tuple[int, ...], SubstitutedExpression]]):
            per constraint label (pinning constraints excluded), the polynomial
            g of every forall instance (the constraint reads ``g == 0`` or
            ``g <= 0``: left side minus right side, or right minus left for
            ``>=``), keyed by the tuple of its forall values (``()`` without
            forall).
        penalty (dict[str, dict[tuple[int, ...], SubstitutedExpression]]):
            the same for every custom penalty term.
        var_map (VariableMap): the numbering of the decision variables.
        data (InstanceData): the instance data, with the fixed variables.
        problem (Problem): the lowered problem, all its constraints included.
        deci_var_shape (dict[str, tuple[int | None, ...]]): the shape of every
            decision variable of the problem.
        fixed_values (Mapping[str, Mapping[tuple[int, ...], number]]): read
            only; the values that compilation substituted for fixed decision
            variables (given by the caller or pinned by a constraint), per
            name and subscript tuple. Decoded answers report them in every
            sample.

    Every value but ``fixed_values`` is held as given, by reference;
    ``fixed_values`` is a read-only copy taken when the instance is made, so
    that later changes to the caller's maps do not change what the instance
    substituted.
    """

    __slots__ = ("sense", "objective", "constraint", "penalty", "var_map",
                 "data", "problem", "deci_var_shape", "_fixed_values")

    def __init__(self, *, sense, objective, constraint, penalty, var_map,
                 data, problem, deci_var_shape, fixed_values=None) -> None:
        self.sense = sense
        self.objective = objective
        self.constraint = constraint
        self.penalty = penalty
        self.var_map = var_map
        self.data = data
        self.problem = problem
        self.deci_var_shape = deci_var_shape
        self._fixed_values = _frozen_fixed_values(fixed_values)

    @property
    def fixed_values(self) -> typ.Mapping:
        return self._fixed_values

    def __repr__(self) -> str:
        def instances(table: typ.Any) -> str:
            try:
                count = sum(len(v) for v in table.values())
                return f"{len(table)} labels, {count} instances"
            except Exception:  # anything that is not a map of maps
                return type(table).__name__
        try:
            variables = sum(len(v) for v in self.var_map.var_map.values())
        except Exception:
            variables = "?"
        name = getattr(self.problem, "name", None)
        sense = getattr(self.sense, "name", self.sense)
        return (f"CompiledInstance(problem={name!r}, sense={sense}, "
                f"variables={variables}, constraint=({instances(self.constraint)}), "
                f"penalty=({instances(self.penalty)}))")


def _frozen_fixed_values(fixed_values: typ.Any) -> typ.Mapping:
    """A read-only copy of a map from name to {subscripts: value}."""
    if fixed_values is None:
        return types.MappingProxyType({})
    return types.MappingProxyType(
        {name: types.MappingProxyType(dict(values))
         for name, values in fixed_values.items()})
