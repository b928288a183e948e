"""Evaluation and decoding of solutions.

``evaluate``, ``eval_poly`` and ``eval_energy`` here are the functions of the
modules of the same names (reach a module itself with
``importlib.import_module`` or ``from tessarin_transpiler.core.decode.evaluate
import ...``)."""

from tessarin_transpiler._lazy import lazy_exports

_P = "tessarin_transpiler.core.decode."

__getattr__, __dir__ = lazy_exports(__name__, {
    "evaluate": _P + "evaluate",
    "eval_constraint": _P + "evaluate",
    "calc_expr": _P + "evaluate",
    "dict_to_record": _P + "decode",
    "eval_poly": _P + "eval_poly",
    "eval_energy": _P + "eval_energy",
})
