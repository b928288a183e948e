"""Solution maps to the record of a sample set."""

from __future__ import annotations

import typing as typ

import tessarin as tn

from tessarin_transpiler.core.decode._checks import check_solutions, field
from tessarin_transpiler.core.decode._sparse import sparse_solutions

__all__ = ["dict_to_record"]


def dict_to_record(solutions: list, compiled_model: typ.Any) -> tn.Record:
    """The record of a list of solution maps.

    Args:
        solutions (list[dict[int, int | float]]): one solution map per
            sample, from variable index to value; an absent index is 0.
        compiled_model (CompiledInstance): the instance the indices belong to.

    Returns:
        tn.Record: ``solution`` maps each name of
        ``compiled_model.deci_var_shape`` (in its order) to one sparse
        solution per solution map: ``(subscript lists, values, shape)``, with
        one subscript list per axis of the shape, the nonzero values in the
        solution map's order (the value objects themselves; NaN counts as
        nonzero) and the shape tuple of ``deci_var_shape``. The nonzero
        values of ``compiled_model.fixed_values`` (an instance without that
        field has none; a numpy bool shown as the int 0 or 1) follow in every
        solution, in their order; where the variable map also numbers a fixed
        pair and the solution map holds its index, the solution's own entry is
        kept instead.
        ``num_occurrences`` is 1 per solution. Nothing given is changed.

    Raises:
        TypeError: a solution that is not a dict of numbers keyed by int.
        KeyError: an index with a nonzero value that the variable map lacks.
        ValueError: subscripts that do not fit their variable's shape.
    """
    solutions = check_solutions(solutions)
    shapes = field(compiled_model, "deci_var_shape")
    var_map = field(field(compiled_model, "var_map"), "var_map", "variable map")
    fixed = getattr(compiled_model, "fixed_values", None)
    return tn.Record(solution=sparse_solutions(solutions, var_map, shapes, fixed),
                     num_occurrences=[1] * len(solutions))
