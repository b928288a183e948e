"""Small checks shared by the solver bridges."""

from __future__ import annotations

import typing as typ

__all__ = ["type_check_vars"]


def type_check_vars(*checks: tuple[str, typ.Any, typ.Any]) -> None:
    """Check argument values against the types they must have.

    Each check is a triple ``(name, value, expected)`` where ``expected`` is a
    type or a tuple of types, as ``isinstance`` takes it. Returns None when
    every value is an instance of its type; otherwise raises TypeError
    "<name> must be <expected names>, not <type of value>" for the first value
    that is not. The value's type is named in full, with its module unless it
    is a builtin (``numpy.bool`` is not taken for ``bool``).
    """
    for check in checks:
        name, value, expected = check
        if not isinstance(value, expected):
            types = expected if isinstance(expected, tuple) else (expected,)
            wanted = " or ".join(getattr(t, "__name__", str(t)) for t in types)
            raise TypeError(f"{name} must be {wanted}, not {_full_name(type(value))}")


def _full_name(cls: type) -> str:
    """``module.QualifiedName`` of a class, or the bare name of a builtin."""
    module = getattr(cls, "__module__", None)
    qualname = getattr(cls, "__qualname__", None) or cls.__name__
    if not module or module == "builtins":
        return qualname
    return f"{module}.{qualname}"
