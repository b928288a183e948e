"""Lazy re-exports: a package names what its submodules define, and a name is
imported only when it is first read, so that each stage imports on its own."""

from __future__ import annotations

import importlib


def lazy_exports(package: str, exports: dict[str, str]):
    """Return a module ``__getattr__`` and ``__dir__`` serving ``exports``
    (name -> dotted module it lives in; a module path ending in ``:`` names
    the submodule itself)."""

    def __getattr__(name: str):
        target = exports.get(name)
        if target is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        if target.endswith(":"):
            value = importlib.import_module(target[:-1])
        else:
            value = getattr(importlib.import_module(target), name)
        globals_ = importlib.import_module(package).__dict__
        globals_[name] = value
        return value

    def __dir__():
        globals_ = importlib.import_module(package).__dict__
        return sorted(set(globals_) | set(exports))

    return __getattr__, __dir__
