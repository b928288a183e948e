"""The kind enums of the operator and condition nodes."""

import enum

import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as se

KINDS = [
    ("MultipleOpeKind", "nary_ops", ["ADD", "MUL", "MAX", "MIN"]),
    ("UnaryOpeKind", "monadic_ops", ["CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"]),
    ("ReductionOpeKind", "fold_ops", ["SUM", "PROD"]),
    ("BinaryOpeKind", "dyadic_ops", ["POW", "MOD"]),
    ("ConstraintKind", "conditions", ["EQUAL", "LESSTHANEQUAL"]),
    ("OtherConstraintKind", "conditions", ["NOTEQUAL", "LESSTHAN"]),
    ("ConditionOperatorKind", "conditions", ["AND", "OR", "XOR"]),
]


@pytest.mark.parametrize("name, module, members", KINDS)
def test_members_numbered_from_one_in_declaration_order(name, module, members):
    kind = getattr(se, name)
    assert issubclass(kind, enum.Enum)
    assert kind.__module__ == f"tessarin_transpiler.core.substitute.substitutable_expr.{module}"
    assert [(m.name, m.value) for m in kind] == [(n, i) for i, n in enumerate(members, 1)]


def test_a_member_equals_only_itself():
    assert se.ConstraintKind.EQUAL != se.OtherConstraintKind.NOTEQUAL
    assert se.MultipleOpeKind.ADD != 1
    assert se.ReductionOpeKind.SUM != se.ReductionOpeKind.PROD
    assert se.ReductionOpeKind(1) is se.ReductionOpeKind.SUM and se.ReductionOpeKind['PROD'].value == 2


@pytest.mark.parametrize("cls, module", [
    ("MultipleOperator", "nary_ops"), ("UnaryOperator", "monadic_ops"),
    ("ReductionOperator", "fold_ops"), ("BinaryOperator", "dyadic_ops"),
    ("CompareCondition", "conditions"), ("ConstraintCondition", "conditions"),
    ("OtherConstraintCondition", "conditions"), ("ConditionOperator", "conditions"),
])
def test_classes_live_in_their_modules_and_derive_from_the_bases(cls, module):
    c = getattr(se, cls)
    assert c.__module__ == f"tessarin_transpiler.core.substitute.substitutable_expr.{module}"
    base = se.SubstitutableCondition if "Condition" in cls else se.SubstitutableExpr
    assert issubclass(c, base)


def test_comparison_classes_share_compare_condition_but_not_each_other():
    assert issubclass(se.ConstraintCondition, se.CompareCondition)
    assert issubclass(se.OtherConstraintCondition, se.CompareCondition)
    assert not issubclass(se.OtherConstraintCondition, se.ConstraintCondition)
