"""Runtime conformance checks of values against (generic) type expressions."""

from __future__ import annotations

import numbers
import types
import typing as typ

# Number types are checked by their abstract kind, so numpy scalars conform.
_NUMBER_KINDS = {int: numbers.Integral, float: numbers.Real, complex: numbers.Complex}


def _conforms(value, tp) -> bool:
    if tp is typ.Any:
        return True
    origin = typ.get_origin(tp)
    if origin is None:
        if isinstance(tp, type):
            return isinstance(value, _NUMBER_KINDS.get(tp, tp))
        return True
    args = typ.get_args(tp)
    if origin is typ.Union or origin is types.UnionType:
        return any(_conforms(value, a) for a in args)
    if origin is dict:
        if not isinstance(value, dict):
            return False
        if not args:
            return True
        key_t, val_t = args
        return all(_conforms(k, key_t) and _conforms(v, val_t) for k, v in value.items())
    if origin is list:
        if not isinstance(value, list):
            return False
        return not args or all(_conforms(v, args[0]) for v in value)
    if origin is tuple:
        if not isinstance(value, tuple):
            return False
        if not args:
            return True
        if len(args) == 2 and args[1] is Ellipsis:
            return all(_conforms(v, args[0]) for v in value)
        return len(args) == len(value) and all(_conforms(v, a) for v, a in zip(value, args))
    if isinstance(origin, type):
        return isinstance(value, origin)
    return True


def raise_type_error(name: str, value, tp) -> None:
    """Raise TypeError when ``value`` does not conform to the type ``tp``.

    Containers are checked element by element; ``bool`` is accepted where an
    ``int`` is expected, as in the host's own type hierarchy.
    """
    if not _conforms(value, tp):
        raise TypeError(
            f"{name} must be {tp}, not {type(value).__name__}: {value!r:.200}"
        )
