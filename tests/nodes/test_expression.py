import pytest

from tessarin_transpiler.core.substitute.substitutable_expr import expression as ex
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr


def test_number_substitutes_to_a_new_constant(poly, vm, make_pd):
    pd = make_pd()
    value = 2.5
    node = ex.Number(value)
    a, b = node.substitute(vm, pd), node.substitute(vm, pd)
    assert a is not b
    assert poly(a) == ({}, 2.5, 0) and a.constant is value
    assert vm.var_map == {} and vm.var_num == 0
    assert str(node) == "2.5"
    assert node.extract(lambda n: True) == [node] and node.extract(lambda n: False) == []


def test_difference_of_two_nodes(poly, vm, make_pd):
    a, b = ex.Number(5), ex.Number(2)
    d = a - b
    assert isinstance(d, ex.SubstitutableExpr) and d is not a and d is not b
    assert (d.left, d.right) == (a, b) and (a.value, b.value) == (5, 2)
    assert poly(d.substitute(vm, make_pd())) == ({}, 3, 0)
    assert d.extract(lambda n: True) == [d, a, b]
    assert d.extract_type(ex.Number) == [a, b]
    assert d.extract_type(ex.Number, lambda n: n.value == 2) == [b]
    assert str(d) == "(5 - 2)"
    with pytest.raises(TypeError):
        a - 1


def test_difference_of_variables_subtracts_their_terms(poly, vm, make_pd):
    x = subs_expr.DecisionVariable.create_binaryvar("x", ())
    y = subs_expr.DecisionVariable.create_binaryvar("y", ())
    p = ((x - y) - ex.Number(1)).substitute(vm, make_pd())
    assert poly(p) == ({(0,): 1, (1,): -1}, -1, 1)
    assert vm.var_map == {"x": {(): 0}, "y": {(): 1}}


def test_extract_type_applies_the_check_to_instances_only(vm):
    x = subs_expr.DecisionVariable.create_intvar("x", (), ex.Number(0), ex.Number(3))
    b = subs_expr.DecisionVariable.create_binaryvar("b", ())
    kinds = subs_expr.DecisionVarKind
    found = (x - b).extract_type(subs_expr.DecisionVariable, lambda n: n.kind == kinds.INTEGER)
    assert found == [x]
    assert (x - b).extract_type(ex.Number) == [x.lower, x.upper, b.lower, b.upper]


def test_true_condition(vm, make_pd):
    t = subs_expr.TrueCondition()
    assert isinstance(t, ex.SubstitutableCondition) and not isinstance(t, ex.SubstitutableExpr)
    assert t.substitute(vm, make_pd()) is True
    assert t.extract_expr(lambda n: True) == []


def test_base_constructors_take_no_arguments():
    assert type(ex.SubstitutableExpr()) is ex.SubstitutableExpr
    assert type(ex.SubstitutableCondition()) is ex.SubstitutableCondition
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        ex.SubstitutableExpr(1)


def test_python_subclass_overriding_substitute_hook_is_honoured(poly, vm, make_pd):
    calls = []

    class Doubled(ex.Number):
        def _substitute(self, var_map, problem_data):
            calls.append(self)
            return ex.Number(self.value * 2).substitute(var_map, problem_data)

    class Plain(ex.SubstitutableExpr):
        def __init__(self):
            super().__init__()

        def _substitute(self, var_map, problem_data):
            return ex.Number(7).substitute(var_map, problem_data)

    d = Doubled(4)
    pd = make_pd()
    assert poly(d.substitute(vm, pd)) == ({}, 8, 0)
    # reached as the child of a native node, too
    assert poly((d - Plain()).substitute(vm, pd)) == ({}, 1, 0)
    assert poly((Plain() - d).substitute(vm, pd)) == ({}, -1, 0)
    assert calls == [d, d, d]


def test_node_without_substitution_hook_fails_plainly(vm, make_pd):
    with pytest.raises(AttributeError, match="_substitute"):
        ex.SubstitutableExpr().substitute(vm, make_pd())


def test_nodes_have_dicts_weakrefs_and_are_collected():
    import gc
    import weakref

    n = ex.Number(1)
    n.note = "kept"
    assert n.__dict__ == {"value": 1, "note": "kept"}
    a = ex.Number(0)
    b = a - a
    a.cycle = b  # a reference cycle through the instance dicts
    ref = weakref.ref(a)
    del a, b
    gc.collect()
    assert ref() is None


def test_deep_trees_fail_with_recursion_error_not_a_crash(vm, make_pd):
    node = ex.Number(0)
    for _ in range(100_000):
        node = node - ex.Number(1)
    with pytest.raises(RecursionError):
        node.substitute(vm, make_pd())
    del node  # freeing a deep tree must not overflow the stack either


def test_condition_subclass_result_is_returned_unconverted(vm, make_pd):
    import numpy as np

    class Holds(ex.SubstitutableCondition):
        def _substitute(self, var_map, problem_data):
            return np.bool_(True)

    r = Holds().substitute(vm, make_pd())
    assert type(r) is np.bool_ and r
    assert ex.SubstitutableCondition.substitute.__annotations__["return"] == "bool"
