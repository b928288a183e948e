"""Substitutable expression and condition nodes (imported as ``subs_expr``)."""

from tessarin_transpiler._lazy import lazy_exports

_P = "tessarin_transpiler.core.substitute.substitutable_expr."

__getattr__, __dir__ = lazy_exports(__name__, {
    **{n: _P + "expression" for n in (
        "SubstitutableExpr", "SubstitutableCondition", "Number", "TrueCondition", "Subtraction")},
    **{n: _P + "variable" for n in (
        "Variable", "Element", "Placeholder", "DecisionVariable", "DecisionVarKind",
        "Subscript", "ArrayLength")},
    "MultipleOperator": _P + "nary_ops", "MultipleOpeKind": _P + "nary_ops",
    "UnaryOperator": _P + "monadic_ops", "UnaryOpeKind": _P + "monadic_ops",
    "ReductionOperator": _P + "fold_ops", "ReductionOpeKind": _P + "fold_ops",
    "BinaryOperator": _P + "dyadic_ops", "BinaryOpeKind": _P + "dyadic_ops",
    **{n: _P + "conditions" for n in (
        "CompareCondition", "ConstraintCondition", "ConstraintKind",
        "OtherConstraintCondition", "OtherConstraintKind",
        "ConditionOperator", "ConditionOperatorKind")},
})
