"""Checks shared by the decode helpers: solution maps and compiled-instance
fields, each failure naming what is wrong."""

from __future__ import annotations

import typing as typ

from tessarin_transpiler.core.decode import _poly_values

__all__ = ["field", "check_solution", "check_solutions"]


def field(obj: typ.Any, name: str, owner: str = "compiled instance") -> typ.Any:
    """``obj.name``; a missing field raises AttributeError naming it."""
    try:
        return getattr(obj, name)
    except AttributeError as exc:
        raise AttributeError(
            f"the {owner} has no field {name!r} "
            f"(got an object of type {type(obj).__name__!r})") from exc


def check_solution(solution: typ.Any) -> None:
    """A solution map is a dict from variable index (an int) to a number:
    TypeError naming the index and value at fault."""
    _poly_values.check_solution(solution)


def check_solutions(solutions: typ.Any) -> list:
    """The list of solution maps, each checked (the error names the
    solution's position too)."""
    if type(solutions) is not list:
        if not isinstance(solutions, (list, tuple)):
            raise TypeError(
                "solutions must be a list of solution maps (dicts from "
                f"variable index to value), not {type(solutions).__name__!r}")
        solutions = list(solutions)
    _poly_values.check_solutions(solutions)
    return solutions
