"""ReductionOperator: sums and products over the values of an element."""

import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression
from tessarin_transpiler.exceptions import SubstituteError

from opnodes import Given, Spy, SpyCondition, binvar, element, num, poly, registered

SUM, PROD = se.ReductionOpeKind.SUM, se.ReductionOpeKind.PROD
LE = se.ConstraintKind.LESSTHANEQUAL
NE = se.OtherConstraintKind.NOTEQUAL


def red(index, operand, kind=SUM, condition=None):
    return se.ReductionOperator(index=index, condition=condition or se.TrueCondition(), operand=operand, kind=kind)


def test_sum_and_product_of_a_subscripted_binary_variable(vm, pd):
    i = element("i", 0, 2)
    x = binvar("x", 2)
    s = red(i, se.Subscript(x, [i])).substitute(vm, pd)
    assert registered(vm) == {("x", (0,)): 0, ("x", (1,)): 1}
    assert poly(s) == ({(0,): 1, (1,): 1}, 0, 1)
    p = red(i, se.Subscript(x, [i]), PROD).substitute(vm, pd)
    assert poly(p) == ({(0, 1): 1}, 0, 2)


def test_condition_admits_values_and_the_last_value_stays_bound(vm, make_pd):
    pd = make_pd({"d": [10, 20, 40]})
    i = element("i", 0, 3)
    d = se.Placeholder("d", 1)
    cond = se.ConstraintCondition(i, num(1), LE)
    p = red(i, se.Subscript(d, [i]), condition=cond).substitute(vm, pd)
    assert poly(p) == ({}, 30, 0)
    assert pd.indices == {"i": 2}
    q = red(i, se.Subscript(d, [i]), PROD, cond).substitute(vm, pd)
    assert poly(q) == ({}, 200, 0)


@pytest.mark.parametrize("kind, constant", [(SUM, 0), (PROD, 1)])
def test_no_index_values(vm, make_pd, kind, constant):
    pd = make_pd(k=5)
    log = []
    node = red(element("i", 3, 3), Spy("o", 1, log), kind, SpyCondition("c", True, log))
    p = node.substitute(vm, pd)
    assert poly(p) == ({}, constant, 0) and type(p.constant) is int
    assert log == [] and pd.indices == {"k": 5}


@pytest.mark.parametrize("kind, constant", [(SUM, 0), (PROD, 1)])
def test_condition_admitting_nothing(vm, pd, kind, constant):
    log = []
    p = red(element("i", 0, 3), Spy("o", 1, log), kind, SpyCondition("c", False, log)).substitute(vm, pd)
    assert poly(p) == ({}, constant, 0)
    assert log == ["c", "c", "c"] and pd.indices == {"i": 2}


def test_condition_then_operand_for_each_value(vm, pd):
    log = []
    red(element("i", 0, 2), Spy("o", 1, log), SUM, SpyCondition("c", True, log)).substitute(vm, pd)
    assert log == ["c", "o", "c", "o"]


@pytest.mark.parametrize("result", [None, 0, [], 1, "yes"])
def test_condition_results_are_judged_by_truth(vm, pd, result):
    p = red(element("i", 0, 2), num(1), SUM, SpyCondition("c", result, [])).substitute(vm, pd)
    assert p.constant == (2 if result else 0)


def test_an_enclosing_binding_is_restored(vm, make_pd):
    pd = make_pd(i=7)
    i = element("i", 0, 3)
    assert red(i, i).substitute(vm, pd).constant == 3
    assert pd.indices == {"i": 7}


class Boom(se.SubstitutableExpr):
    def __init__(self, at):
        self.at = at

    def _substitute(self, var_map, problem_data):
        if problem_data.indices["i"] == self.at:
            raise RuntimeError("boom")
        return SubstitutedExpression(coeff={}, constant=1, order=0)


@pytest.mark.parametrize("indices, after", [({"i": 7}, {"i": 7}), ({}, {"i": 1})])
def test_binding_after_an_error(vm, make_pd, indices, after):
    pd = make_pd(**dict(indices))
    with pytest.raises(RuntimeError, match="boom"):
        red(element("i", 0, 3), Boom(1)).substitute(vm, pd)
    assert pd.indices == after


def test_nested_reductions_over_one_name_keep_the_outer_value(vm, pd):
    i = element("i", 0, 2)
    inner = red(element("i", 0, 3), num(1))
    # outer step i: 3 + i, read after the inner sum ran over the same name
    outer = red(i, se.MultipleOperator([inner, i], se.MultipleOpeKind.ADD))
    assert outer.substitute(vm, pd).constant == 3 + 0 + 3 + 1
    assert pd.indices == {"i": 1}


def test_inner_range_follows_the_outer_value(vm, pd):
    i = element("i", 0, 4)
    j = se.Element("j", num(0), i)
    p = red(i, red(j, num(1))).substitute(vm, pd)
    assert p.constant == 0 + 1 + 2 + 3
    assert pd.indices["i"] == 3


def test_double_sum_with_a_condition(vm, make_pd):
    d = [[0, 2, 3], [4, 0, 6], [7, 8, 0]]
    pd = make_pd({"d": d})
    i, j = element("i", 0, 3), element("j", 0, 3)
    x = binvar("x", 3)
    prod = se.MultipleOperator([se.Subscript(se.Placeholder("d", 2), [i, j]), se.Subscript(x, [i]),
                                se.Subscript(x, [j])], se.MultipleOpeKind.MUL)
    tree = red(i, red(j, prod, condition=se.OtherConstraintCondition(i, j, NE)))
    p = tree.substitute(vm, pd)
    assert registered(vm) == {("x", (0,)): 0, ("x", (1,)): 1, ("x", (2,)): 2}
    expected = {}
    for a in range(3):
        for b in range(3):
            if a != b:
                key = tuple(sorted((a, b)))
                expected[key] = expected.get(key, 0) + d[a][b]
    assert p.coeff == expected and p.constant == 0 and p.order == 2


def test_operand_results_are_read_not_kept(vm, pd):
    shared = SubstitutedExpression(coeff={(0,): 2}, constant=1, order=1)
    p = red(element("i", 0, 3), Given(shared)).substitute(vm, pd)
    assert p is not shared
    assert poly(shared) == ({(0,): 2}, 1, 1)
    assert poly(p) == ({(0,): 6}, 3, 1)


@pytest.mark.parametrize("kind", [se.MultipleOpeKind.ADD, 1, None])
def test_unknown_kind_is_refused(vm, pd, kind):
    log = []
    node = se.ReductionOperator(element("i", 0, 2), SpyCondition("c", True, log), Spy("o", 1, log), kind)
    with pytest.raises(SubstituteError, match="^Unknown ReductionOpeKind$"):
        node.substitute(vm, pd)
    assert log == [] and pd.indices == {}


def test_extract_order():
    start, end = num(0), se.Placeholder("N", 0)
    i = se.Element("i", start, end)
    left, right = num(1), num(2)
    cond = se.ConstraintCondition(left, right, LE)
    x = binvar("x")  # a decision variable extracts its bounds too
    node = red(i, x, condition=cond)
    assert node.extract(lambda n: True) == [node, i, start, end, left, right, *x.extract(lambda n: True)]
    plain = red(i, x)  # a TrueCondition holds no expression nodes
    assert plain.extract(lambda n: True) == [plain, i, start, end, *x.extract(lambda n: True)]
    assert node.extract(lambda n: False) == []


def test_text_never_shows_the_condition():
    i = element("i", 0, 3)
    cond = se.ConstraintCondition(i, num(1), LE)
    assert str(red(i, Spy("x"), SUM, cond)) == "sum_{i}(x)"
    assert str(red(i, Spy("x"), PROD)) == "prod_{i}(x)"


def test_fields_and_arguments():
    i, c, o = element("i", 0, 1), se.TrueCondition(), num(1)
    node = se.ReductionOperator(i, c, o, PROD)
    assert (node.index, node.condition, node.operand, node.kind) == (i, c, o, PROD)
    with pytest.raises(TypeError):
        se.ReductionOperator(i, c, o)
