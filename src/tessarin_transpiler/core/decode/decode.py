"""Solution maps to the record of a sample set."""

from __future__ import annotations

import typing as typ

import tessarin as tn

from tessarin_transpiler.core.decode._checks import check_solutions, field

__all__ = ["dict_to_record", "inverse_var_map"]


def inverse_var_map(compiled_model: typ.Any) -> dict:
    """Variable index -> (decision-variable name, subscript tuple), from the
    compiled instance's variable map."""
    var_map = field(field(compiled_model, "var_map"), "var_map", "variable map")
    inverse = {}
    for name, entries in var_map.items():
        for subscripts, index in entries.items():
            inverse[index] = (name, subscripts)
    return inverse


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
        solution map's order (the value objects themselves) and the shape
        tuple of ``deci_var_shape``. ``num_occurrences`` is 1 per solution.
        Nothing given is changed.
    """
    check_solutions(solutions)
    shapes = field(compiled_model, "deci_var_shape")
    inverse = inverse_var_map(compiled_model)
    solution_map: dict = {name: [] for name in shapes}
    for position, solution in enumerate(solutions):
        sparse = {name: (tuple([] for _ in shape), [], shape)
                  for name, shape in shapes.items()}
        for index, value in solution.items():
            if value == 0.0:
                continue
            try:
                name, subscripts = inverse[index]
            except KeyError:
                raise KeyError(
                    f"solution {position}: variable index {index!r} is not in "
                    "the compiled instance's variable map") from None
            entry = sparse.get(name)
            if entry is None:  # a variable without a shape entry
                continue
            lists, values, shape = entry
            if len(subscripts) != len(lists):
                raise ValueError(
                    f"solution {position}: variable index {index!r} is "
                    f"{name}{list(subscripts)}, which does not fit the shape "
                    f"{shape!r} of {name!r}")
            for axis, subscript in enumerate(subscripts):
                lists[axis].append(subscript)
            values.append(value)
        for name, entry in sparse.items():
            solution_map[name].append(entry)
    return tn.Record(solution=solution_map,
                     num_occurrences=[1] * len(solutions))
