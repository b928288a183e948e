"""Lazy re-exports: a package names what its submodules define, and a name is
imported only when it is first read, so that each stage imports on its own."""

from __future__ import annotations

import importlib
import sys
import types


class _ExportingPackage(types.ModuleType):
    """A package some of whose exported names are also the names of its own
    submodules (``decode.evaluate`` is both the module and its function).

    Importing a submodule binds it on its package, which would replace the
    exported object; such a binding is dropped here, so the package keeps
    serving the export. The submodule stays reachable through ``sys.modules``
    (``from package.module import name`` and ``importlib.import_module``)."""

    def __setattr__(self, name: str, value) -> None:
        shadowed = type(self).__dict__.get("_tt_shadowed", ())
        if (name in shadowed and isinstance(value, types.ModuleType)
                and value.__name__ == f"{self.__name__}.{name}"):
            return
        super().__setattr__(name, value)


def lazy_exports(package: str, exports: dict[str, str]):
    """Return a module ``__getattr__`` and ``__dir__`` serving ``exports``
    (name -> dotted module it lives in; a module path ending in ``:`` names
    the submodule itself)."""

    shadowed = frozenset(
        name for name, target in exports.items()
        if not target.endswith(":") and target.startswith(package + ".")
        and target[len(package) + 1:].split(".")[0] == name)
    if shadowed:
        module = sys.modules[package]
        module.__class__ = type(
            "_ExportingPackage", (_ExportingPackage,), {"_tt_shadowed": shadowed})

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
