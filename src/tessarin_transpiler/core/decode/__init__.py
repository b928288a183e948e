"""Evaluation and decoding of solutions."""

from tessarin_transpiler._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "evaluate": "tessarin_transpiler.core.decode.evaluate",
    "dict_to_record": "tessarin_transpiler.core.decode.decode",
})
