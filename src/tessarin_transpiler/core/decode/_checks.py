"""Checks shared by the decode helpers: solution maps and compiled-instance
fields, each failure naming what is wrong."""

from __future__ import annotations

import numbers
import typing as typ

__all__ = ["field", "check_solution", "check_solutions"]


def field(obj: typ.Any, name: str, owner: str = "compiled instance") -> typ.Any:
    """``obj.name``; a missing field raises AttributeError naming it."""
    try:
        return getattr(obj, name)
    except AttributeError as exc:
        raise AttributeError(
            f"the {owner} has no field {name!r} "
            f"(got an object of type {type(obj).__name__!r})") from exc


def check_solution(solution: typ.Any, position: int | None = None) -> None:
    """A solution map is a dict from variable index (an int) to a number."""
    where = "solution" if position is None else f"solution {position}"
    if not isinstance(solution, dict):
        raise TypeError(
            f"{where} must be a dict from variable index to value, "
            f"not {type(solution).__name__!r}")
    for index, value in solution.items():
        if not isinstance(index, numbers.Integral) or isinstance(index, bool):
            raise TypeError(
                f"{where}: variable index {index!r} is not an int "
                f"(it is of type {type(index).__name__!r})")
        if not isinstance(value, numbers.Number):
            raise TypeError(
                f"{where}: the value of variable index {index!r} is not a "
                f"number: {value!r} (of type {type(value).__name__!r})")


def check_solutions(solutions: typ.Any) -> list:
    """The list of solution maps, each checked."""
    if not isinstance(solutions, (list, tuple)):
        raise TypeError(
            "solutions must be a list of solution maps (dicts from variable "
            f"index to value), not {type(solutions).__name__!r}")
    for position, solution in enumerate(solutions):
        check_solution(solution, position)
    return solutions
