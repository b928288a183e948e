"""Substitution: polynomials, the expression adapter and the node classes."""

from tessarin_transpiler._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "SubstitutedExpression": "tessarin_transpiler.core.substitute.poly_form",
    "lower_to_subs": "tessarin_transpiler.core.substitute.expr_adapter",
    "convert_to_subs_condition": "tessarin_transpiler.core.substitute.expr_adapter",
    "substitutable_expr": "tessarin_transpiler.core.substitute.substitutable_expr:",
})
