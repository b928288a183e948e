"""Evaluation and decoding of solutions.

The package binds the functions ``evaluate``, ``eval_constraint``,
``calc_expr`` (module ``evaluate``) and ``dict_to_record`` (module
``decode``). ``eval_poly`` and ``eval_energy`` are its modules, each holding
the function of its name (``from tessarin_transpiler.core.decode.eval_poly
import eval_poly``). The function ``evaluate`` keeps its name on the package
also once its module is imported; reach that module with
``importlib.import_module`` or ``from tessarin_transpiler.core.decode.evaluate
import ...``."""

from tessarin_transpiler._lazy import lazy_exports

_P = "tessarin_transpiler.core.decode."

__getattr__, __dir__ = lazy_exports(__name__, {
    "evaluate": _P + "evaluate",
    "eval_constraint": _P + "evaluate",
    "calc_expr": _P + "evaluate",
    "dict_to_record": _P + "decode",
    "eval_poly": _P + "eval_poly:",
    "eval_energy": _P + "eval_energy:",
})
