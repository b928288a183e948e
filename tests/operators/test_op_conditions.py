"""Comparison conditions and the logical condition operator."""

import math

import numpy as np
import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.exceptions import SubstituteError

from opnodes import Spy, SpyCondition, binvar, element, num, registered

CK, OK = se.ConstraintKind, se.OtherConstraintKind
AND, OR, XOR = se.ConditionOperatorKind.AND, se.ConditionOperatorKind.OR, se.ConditionOperatorKind.XOR


def cmp(left, kind, right):
    cls = se.ConstraintCondition if isinstance(kind, CK) else se.OtherConstraintCondition
    return cls(num(left) if not isinstance(left, se.SubstitutableExpr) else left,
               num(right) if not isinstance(right, se.SubstitutableExpr) else right, kind=kind)


@pytest.mark.parametrize("left, right, eq, le, ne, lt", [
    (2, 2.0, True, True, False, False),
    (1, 2, False, True, True, True),
    (3, 2.5, False, False, True, False),
    (math.nan, 1, False, False, True, False),
    (1.0, math.nan, False, False, True, False),
    (math.nan, math.nan, False, False, True, False),
    (2**53 + 1, float(2**53), False, False, True, False),
    (np.int64(4), 4.0, True, True, False, False),
])
def test_comparisons(vm, pd, left, right, eq, le, ne, lt):
    got = [cmp(left, k, right).substitute(vm, pd) for k in (CK.EQUAL, CK.LESSTHANEQUAL, OK.NOTEQUAL, OK.LESSTHAN)]
    assert [bool(g) for g in got] == [eq, le, ne, lt]


def test_the_same_nan_object_is_unequal_to_itself(vm, pd):
    nan = float("nan")
    n = num(nan)
    assert cmp(n, CK.EQUAL, n).substitute(vm, pd) is False
    assert cmp(n, OK.NOTEQUAL, n).substitute(vm, pd) is True


def test_numpy_results_come_back_unconverted(vm, pd):
    r = cmp(np.float64(1.0), CK.LESSTHANEQUAL, np.float64(2.0)).substitute(vm, pd)
    assert r == True and isinstance(r, np.bool_)  # noqa: E712


def test_sides_substituted_left_first(vm, pd):
    log = []
    with pytest.raises(SubstituteError):
        cmp(Spy("l", 1, log, variable="a"), CK.EQUAL, Spy("r", 1, log, variable="b")).substitute(vm, pd)
    assert log == ["l", "r"]
    assert registered(vm) == {("a", ()): 0, ("b", ()): 1}


@pytest.mark.parametrize("kind, sign", [(CK.EQUAL, "=="), (CK.LESSTHANEQUAL, "<="), (OK.NOTEQUAL, "!="), (OK.LESSTHAN, "<")])
def test_a_side_with_decision_variables_is_refused(vm, pd, kind, sign):
    side = se.MultipleOperator([binvar("x"), num(1)], se.MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError, match=rf"^Comparison {sign} needs constant sides, but \(x\+1\) depends on decision variables$"):
        cmp(side, kind, 1).substitute(vm, pd)
    assert registered(vm) == {("x", ()): 0}


@pytest.mark.parametrize("cls, kind, message", [
    (se.ConstraintCondition, OK.NOTEQUAL, "Unknown ConstraintKind"),
    (se.ConstraintCondition, 1, "Unknown ConstraintKind"),
    (se.OtherConstraintCondition, CK.EQUAL, "Unknown OtherConstraintKind"),
])
def test_unknown_kind_after_both_sides(vm, pd, cls, kind, message):
    log = []
    with pytest.raises(SubstituteError, match=f"^{message}$"):
        cls(Spy("a", 1, log), Spy("b", 2, log), kind).substitute(vm, pd)
    assert log == ["a", "b"]


@pytest.mark.parametrize("kind, text", [
    (CK.EQUAL, "(i == N)"), (CK.LESSTHANEQUAL, "(i <= N)"), (OK.NOTEQUAL, "(i != N)"), (OK.LESSTHAN, "(i < N)"),
])
def test_comparison_text(kind, text):
    assert str(cmp(Spy("i"), kind, Spy("N"))) == text


def test_text_of_a_foreign_kind_is_its_own_text():
    assert str(se.ConstraintCondition(Spy("a"), Spy("b"), OK.NOTEQUAL)) == "(a OtherConstraintKind.NOTEQUAL b)"


def test_comparison_fields_and_extract_expr():
    x, y = se.Placeholder("x", 0), num(2)
    c = se.ConstraintCondition(x, y, CK.EQUAL)
    assert (c.left, c.right, c.kind) == (x, y, CK.EQUAL)
    assert c.extract_expr(lambda n: True) == [x, y]
    same = se.OtherConstraintCondition(x, x, OK.LESSTHAN)
    assert same.extract_expr(lambda n: True) == [x, x]


class TupleExtract(se.SubstitutableExpr):
    def extract(self, check):
        return (self,)


def test_extract_expr_must_give_a_list():
    c = se.ConstraintCondition(TupleExtract(), TupleExtract(), CK.EQUAL)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        c.extract_expr(lambda n: True)


# --- ConditionOperator


def logic(kind, *terms):
    return se.ConditionOperator(list(terms), kind)


def test_and_or_stop_at_the_deciding_term(vm, pd):
    guarded = cmp(binvar("x"), CK.EQUAL, 0)  # would be refused if substituted
    assert logic(AND, cmp(1, CK.EQUAL, 2), guarded).substitute(vm, pd) is False
    assert logic(OR, cmp(1, CK.EQUAL, 1), guarded).substitute(vm, pd) is True
    assert registered(vm) == {}


def test_xor_substitutes_every_term(vm, pd):
    log = []
    with pytest.raises(SubstituteError):
        logic(XOR, SpyCondition("t", True, log), cmp(binvar("x"), CK.EQUAL, 0)).substitute(vm, pd)
    assert log == ["t"] and registered(vm) == {("x", ()): 0}


@pytest.mark.parametrize("kind, results, expected", [
    (AND, [], True), (OR, [], False),
    (AND, [True, True], True), (AND, [True, 0, True], False),
    (OR, [False, None], False), (OR, [0, "y", False], True),
    (XOR, [True, True, True], True), (XOR, [True, True], False), (XOR, [True, False], True),
    (XOR, [False], False), (XOR, [], False),
])
def test_truth_tables(vm, pd, kind, results, expected):
    log = []
    terms = [SpyCondition(str(n), r, log) for n, r in enumerate(results)]
    assert logic(kind, *terms).substitute(vm, pd) is expected


def test_and_or_stop_early_xor_does_not(vm, pd):
    for kind, results, called in [(AND, [True, False, True], ["0", "1"]), (OR, [False, True, False], ["0", "1"]),
                                  (XOR, [True, True, True], ["0", "1", "2"])]:
        log = []
        logic(kind, *[SpyCondition(str(n), r, log) for n, r in enumerate(results)]).substitute(vm, pd)
        assert log == called


def test_single_xor_term_result_unchanged(vm, pd):
    token = object()
    assert logic(XOR, SpyCondition("t", token, [])).substitute(vm, pd) is token


def test_xor_combines_results_without_converting(vm, pd):
    r = logic(XOR, SpyCondition("a", 6, []), SpyCondition("b", 3, [])).substitute(vm, pd)
    assert r == 5


def test_unknown_logic_kind_substitutes_nothing(vm, pd):
    log = []
    with pytest.raises(SubstituteError, match="^Unknown ConditionOperatorKind$"):
        se.ConditionOperator([SpyCondition("a", True, log)], CK.EQUAL).substitute(vm, pd)
    assert log == []


def test_nested_logic_in_a_reduction(vm, make_pd):
    pd = make_pd({"N": 3})
    i, j = element("i", 0, 4), element("j", 0, 4)
    N = se.Placeholder("N", 0)
    cond = logic(OR, cmp(i, CK.LESSTHANEQUAL, N), logic(AND, cmp(i, OK.NOTEQUAL, j), cmp(j, CK.LESSTHANEQUAL, N)))
    assert str(cond) == "((i <= N) OR ((i != j) AND (j <= N)))"
    pd.indices.update(i=4, j=1)
    assert cond.substitute(vm, pd) is True
    pd.indices.update(i=4, j=4)
    assert cond.substitute(vm, pd) is False


@pytest.mark.parametrize("kind, texts, expected", [
    (AND, ["(i <= N)", "(i != j)"], "((i <= N) AND (i != j))"),
    (XOR, ["a", "b", "c"], "(a XOR b XOR c)"),
    (OR, ["(i <= N)"], "((i <= N))"),
    (AND, [], "()"),
    (CK.EQUAL, ["a", "b"], "(a ConstraintKind.EQUAL b)"),
])
def test_logic_text(kind, texts, expected):
    assert str(se.ConditionOperator([SpyCondition(t, True, []) for t in texts], kind)) == expected


class ListSub(list):
    pass


@pytest.mark.parametrize("bad", [(), None, ListSub()])
def test_terms_must_be_exactly_a_list(bad):
    with pytest.raises(TypeError) as e:
        se.ConditionOperator(bad, AND)
    assert str(e.value) == f"Argument 'terms' has incorrect type (expected list, got {type(bad).__name__})"


def test_logic_extract_expr_joins_the_terms():
    x, y, u, v = se.Placeholder("x", 0), num(1), se.Placeholder("u", 0), num(2)
    terms = [se.ConstraintCondition(x, y, CK.LESSTHANEQUAL), se.OtherConstraintCondition(u, v, OK.NOTEQUAL)]
    node = se.ConditionOperator(terms, AND)
    assert node.terms is terms
    assert node.extract_expr(lambda n: True) == [x, y, u, v]
    assert se.ConditionOperator([], OR).extract_expr(lambda n: True) == []
