"""Runtime conformance checks of values against (generic) type expressions."""

from __future__ import annotations

import numbers
import sys
import types
import typing as typ

# Number types are checked by their abstract kind, so numpy scalars conform.
_NUMBER_KINDS = {int: numbers.Integral, float: numbers.Real, complex: numbers.Complex}


def _is_numpy_bool(value) -> bool:
    """Whether ``value`` is a numpy bool (loaded only if numpy is)."""
    np = sys.modules.get("numpy")
    return np is not None and isinstance(value, np.bool_)


def _conforms(value, tp) -> bool:
    if tp is typ.Any:
        return True
    origin = typ.get_origin(tp)
    if origin is None:
        if isinstance(tp, type):
            if isinstance(value, _NUMBER_KINDS.get(tp, tp)):
                return True
            # a numpy bool is a number 0 or 1, as bool is an int
            return tp in (int, float) and _is_numpy_bool(value)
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


def _first_mismatch(value, tp, path: str):
    """(path, value, type) of the first entry of ``value`` (``value`` itself
    when no entry is to blame) that does not conform to ``tp``, where
    ``value`` does not conform; ``path`` names ``value`` ("x['a'][(0,)]")."""
    origin = typ.get_origin(tp)
    args = typ.get_args(tp)
    if origin is dict and isinstance(value, dict) and args:
        key_t, val_t = args
        for k, v in value.items():
            if not _conforms(k, key_t):
                return f"{path} key {k!r}", k, key_t
            if not _conforms(v, val_t):
                return _first_mismatch(v, val_t, f"{path}[{k!r}]")
    elif origin is list and isinstance(value, list) and args:
        for i, v in enumerate(value):
            if not _conforms(v, args[0]):
                return _first_mismatch(v, args[0], f"{path}[{i}]")
    return path, value, tp


def _type_text(tp) -> str:
    """A type as messages show it: "float or int" for a union of the two."""
    origin = typ.get_origin(tp)
    if origin is typ.Union or origin is types.UnionType:
        return " or ".join(_type_text(a) for a in typ.get_args(tp))
    return tp.__name__ if isinstance(tp, type) else str(tp)


def raise_type_error(name: str, value, tp) -> None:
    """Raise TypeError when ``value`` does not conform to the type ``tp``.

    Containers are checked element by element; ``bool`` (and numpy's bool)
    is accepted where an ``int`` or a ``float`` is expected, as in the host's
    own type hierarchy. The message names the first entry that does not
    conform, by its keys, with its value and the type wanted there.
    """
    if _conforms(value, tp):
        return
    path, bad, wanted = _first_mismatch(value, tp, name)
    if path == name:
        raise TypeError(f"{name} must be {tp}, not {type(value).__name__}: {value!r:.200}")
    raise TypeError(f"{name} must be {tp}, but {path} is {type(bad).__name__} {bad!r:.200}, "
                    f"not {_type_text(wanted)}")
