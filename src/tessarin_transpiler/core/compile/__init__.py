"""Compilation of a whole problem or of one fragment."""

from tessarin_transpiler._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "CompiledInstance": "tessarin_transpiler.core.compile.compiled_model",
})
