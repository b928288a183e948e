"""Arithmetic operators and conditions: the node and kind each class becomes,
the order in which parts are converted, and the class guards."""

import types

import pytest

import tessarin as tn
from adapter_trees import Unsupported, binvar, cannot, cond_tree, el, num, ph, sub, tree


@pytest.fixture
def abc():
    return tn.Placeholder("a"), tn.Placeholder("b"), tn.Placeholder("c")


# --- n-ary, unary and binary operators -----------------------------------------------

@pytest.mark.parametrize("build, expected", [
    (lambda a, b, c: a + b + c, ("add", [ph("a"), ph("b"), ph("c")])),
    (lambda a, b, c: (a + b) * c, ("mul", [("add", [ph("a"), ph("b")]), ph("c")])),
    (lambda a, b, c: a - b, ("add", [ph("a"), ("mul", [num(-1), ph("b")])])),
    (lambda a, b, c: tn.max(a, b, 3), ("max", [ph("a"), ph("b"), num(3)])),
    (lambda a, b, c: tn.min([c, a]), ("min", [ph("c"), ph("a")])),
    (lambda a, b, c: tn.AddOp([1, tn.AddOp([2, c])]), ("add", [num(1), ("add", [num(2), ph("c")])])),
    (lambda a, b, c: a ** 2, ("pow", ph("a"), num(2))),
    (lambda a, b, c: a % b, ("mod", ph("a"), ph("b"))),
    (lambda a, b, c: a / b, ("mul", [ph("a"), ("pow", ph("b"), num(-1))])),
    (lambda a, b, c: a // 2, ("floor", ("mul", [ph("a"), num(0.5)]))),
    (lambda a, b, c: tn.log(a), ("ln", ph("a"))),
    (lambda a, b, c: tn.log2(a), ("log2", ph("a"))),
    (lambda a, b, c: tn.log10(a), ("log10", ph("a"))),
    (lambda a, b, c: tn.ceil(a), ("ceil", ph("a"))),
    (lambda a, b, c: tn.floor(a), ("floor", ph("a"))),
    (lambda a, b, c: abs(a - c), ("abs", ("add", [ph("a"), ("mul", [num(-1), ph("c")])]))),
])
def test_operator_trees(ad, abc, build, expected):
    m = {}
    node, out = ad.lower_to_subs(build(*abc), m)
    assert tree(node) == expected
    assert out is m and m == {}


def test_kinds_are_the_node_enums(ad, se, abc):
    a, b, _ = abc
    cases = [
        (a + b, se.MultipleOperator, se.MultipleOpeKind.ADD),
        (a * b, se.MultipleOperator, se.MultipleOpeKind.MUL),
        (tn.max(a, b), se.MultipleOperator, se.MultipleOpeKind.MAX),
        (tn.min(a, b), se.MultipleOperator, se.MultipleOpeKind.MIN),
        (tn.log(a), se.UnaryOperator, se.UnaryOpeKind.LN),
        (tn.log2(a), se.UnaryOperator, se.UnaryOpeKind.LOG2),
        (tn.log10(a), se.UnaryOperator, se.UnaryOpeKind.LOG10),
        (tn.ceil(a), se.UnaryOperator, se.UnaryOpeKind.CEIL),
        (tn.floor(a), se.UnaryOperator, se.UnaryOpeKind.FLOOR),
        (abs(a), se.UnaryOperator, se.UnaryOpeKind.ABS),
        (a % b, se.BinaryOperator, se.BinaryOpeKind.MOD),
        (a ** b, se.BinaryOperator, se.BinaryOpeKind.POW),
    ]
    for expr, cls, kind in cases:
        node, _ = ad.lower_to_subs(expr, {})
        assert type(node) is cls and node.kind is kind


def test_empty_sum_and_terms_in_a_tuple(ad, abc):
    a, b, c = abc
    m = {}
    node, out = ad.lower_to_subs(tn.AddOp([]), m)
    assert tree(node) == ("add", []) and type(node.operands) is list and out is m
    mx = tn.max(a, b, c)
    mx.terms = (c, b, a)
    node, _ = ad.lower_to_subs(mx, {})
    assert type(node.operands) is list
    assert tree(node) == ("max", [ph("c"), ph("b"), ph("a")])


@pytest.mark.parametrize("op", [lambda l, r: l % r, lambda l, r: l ** r])
def test_binary_left_side_enters_the_map_first(ad, op):
    L = tn.Placeholder("L", ndim=1)
    R = tn.Placeholder("R", ndim=1)
    i, j = tn.Element("i", belong_to=L), tn.Element("j", belong_to=R)
    m = {}
    node, _ = ad.lower_to_subs(op(i, j), m)
    assert list(m) == ["i", "j"]
    assert node.left.subscripts[0] is m["i"] and node.right.subscripts[0] is m["j"]


# A part replaced by an object no handler converts: the message names every
# enclosing object and the element map keeps what was converted before.
# case: N -> (the tree, the enclosing parts below the root, the unsupported
# object, the converter, the elements converted before the failure)

def _middle_term(N):
    i, j, k = (tn.Element(n, belong_to=N) for n in "ijk")
    x = tn.BinaryVar("x", shape=(N,))
    middle = 2 * x[j]
    expr = x[i] + middle + x[k]
    middle.terms[0] = u = Unsupported()
    return expr, [middle], u, "lower_to_subs", ["i"]


def _unary_operand(N):
    expr = tn.ceil(tn.Placeholder("a"))
    expr.operand = u = Unsupported()
    return expr, [], u, "lower_to_subs", []


def _binary_exponent(N):
    expr = tn.Placeholder("a") ** 2
    expr.exponent = u = Unsupported()
    return expr, [], u, "lower_to_subs", []


def _condition_term(N):
    i, j = tn.Element("i", belong_to=N), tn.Element("j", belong_to=N)
    cond = (i < j) | (j == 0) | (i != 1)
    second = cond.terms[1]
    second.right = u = Unsupported()
    return cond, [second], u, "convert_to_subs_condition", ["i", "j"]


@pytest.mark.parametrize("case", [_middle_term, _unary_operand, _binary_exponent, _condition_term],
                         ids=lambda f: f.__name__.strip("_"))
def test_a_failing_part_is_named_with_every_enclosing_object(ad, SubstituteError, N, case):
    expr, parts, u, converter, converted = case(N)
    m = {}
    with pytest.raises(SubstituteError) as info:
        getattr(ad, converter)(expr, m)
    assert str(info.value) == " -> ".join([str(expr), *map(str, parts), "U!", cannot(u)])
    assert list(m) == converted


def test_a_condition_term_with_no_handler_fails_in_the_base_case(ad, SubstituteError, N):
    i, j = tn.Element("i", belong_to=N), tn.Element("j", belong_to=N)
    cond = (i < j) | (j == 0) | (i != 1)
    cond.terms[1] = u = Unsupported()
    with pytest.raises(SubstituteError) as info:
        ad.convert_to_subs_condition(cond, {})
    assert str(info.value) == f"{cond} -> U! -> Cannot convert {type(u)} to substitutable condition."


GUARD = "{} is not supported. Please ask to Norv team."


@pytest.mark.parametrize("generic, row_class, fake, converted", [
    # n-ary and unary guards run after their operands are converted
    ("_lower_to_subs", tn.AddOp, types.SimpleNamespace(terms=[tn.Element("i", belong_to=2)]), ["i"]),
    ("_lower_to_subs", tn.LnOp, types.SimpleNamespace(operand=tn.Element("i", belong_to=2)), ["i"]),
    # the binary guard runs before anything is read
    ("_lower_to_subs", tn.ModOp, types.SimpleNamespace(), []),
    # condition guards run after converting
    ("_convert_to_subs_condition", tn.EqualOp,
     types.SimpleNamespace(left=tn.Element("i", belong_to=2), right=tn.NumberLit(1)), ["i"]),
    ("_convert_to_subs_condition", tn.NotEqualOp,
     types.SimpleNamespace(left=tn.Element("i", belong_to=2), right=tn.NumberLit(1)), ["i"]),
    ("_convert_to_subs_condition", tn.AndOp, types.SimpleNamespace(terms=[tn.Element("i", belong_to=2) == 1]),
     ["i"]),
])
def test_class_guards(ad, SubstituteError, generic, row_class, fake, converted):
    handler = getattr(ad, generic).registry[row_class]
    m = {}
    with pytest.raises(SubstituteError) as info:
        handler(fake, m)
    assert str(info.value) == GUARD.format(type(fake))
    assert info.value.__cause__ is None
    assert list(m) == converted


# --- conditions ------------------------------------------------------------------

@pytest.mark.parametrize("build, expected", [
    (lambda a, b: a == b, ("==", ph("a"), ph("b"))),
    (lambda a, b: a <= b, ("<=", ph("a"), ph("b"))),
    (lambda a, b: a >= b, ("<=", ph("b"), ph("a"))),
    (lambda a, b: a != b, ("!=", ph("a"), ph("b"))),
    (lambda a, b: a < b, ("<", ph("a"), ph("b"))),
    (lambda a, b: a > b, ("<", ph("b"), ph("a"))),
    (lambda a, b: 3 <= a, ("<=", num(3), ph("a"))),  # the library turns it round itself
])
def test_comparisons(ad, se, build, expected):
    a, b = tn.Placeholder("a"), tn.Placeholder("b")
    m = {}
    node, out = ad.convert_to_subs_condition(build(a, b), m)
    assert cond_tree(node) == expected
    assert out is m
    cls = se.ConstraintCondition if expected[0] in ("==", "<=") else se.OtherConstraintCondition
    assert type(node) is cls


def test_greater_equal_reads_the_other_way_round(ad, se):
    x, y = tn.Placeholder("x"), tn.Placeholder("y")
    node, _ = ad.convert_to_subs_condition(x >= y, {})
    assert node.kind is se.ConstraintKind.LESSTHANEQUAL
    assert str(node) == "(y <= x)"
    node, _ = ad.convert_to_subs_condition(x > y, {})
    assert node.kind is se.OtherConstraintKind.LESSTHAN


@pytest.mark.parametrize("op", [lambda l, r: l >= r, lambda l, r: l > r])
def test_swapped_comparison_converts_its_left_side_first(ad, op):
    L, R = tn.Placeholder("L", ndim=1), tn.Placeholder("R", ndim=1)
    i, j = tn.Element("i", belong_to=L), tn.Element("j", belong_to=R)
    m = {}
    node, _ = ad.convert_to_subs_condition(op(i, j), m)
    assert list(m) == ["i", "j"]
    assert node.left.subscripts[0] is m["j"] and node.right.subscripts[0] is m["i"]


def test_logical_conditions(ad, se, N):
    a, b, c, d, e, f = (tn.Placeholder(n) for n in "abcdef")
    cond = (a < b) & ((c == d) | (e != f))
    m = {}
    node, out = ad.convert_to_subs_condition(cond, m)
    assert cond_tree(node) == ("and", [
        ("<", ph("a"), ph("b")),
        ("or", [("==", ph("c"), ph("d")), ("!=", ph("e"), ph("f"))])])
    assert node.kind is se.ConditionOperatorKind.AND
    assert out is m
    x = cond_tree(ad.convert_to_subs_condition((a < b) ^ (c < d), {})[0])
    assert x[0] == "xor"
    empty, out = ad.convert_to_subs_condition(tn.OrOp([]), m)
    assert cond_tree(empty) == ("or", []) and out is m
    cond.terms = tuple(cond.terms)
    node, _ = ad.convert_to_subs_condition(cond, {})
    assert type(node.terms) is list and len(node.terms) == 2


# --- a whole model ------------------------------------------------------------------

def test_tsp_objective_and_constraint(ad, N):
    d = tn.Placeholder("d", ndim=2)
    x = tn.BinaryVar("x", shape=(N, N))
    t, i, j = (tn.Element(n, belong_to=N) for n in "tij")
    objective = tn.sum(t, tn.sum(i, tn.sum(j, d[i, j] * x[t, i] * x[(t + 1) % N, j])))
    m = {}
    node, _ = ad.lower_to_subs(objective, m)
    E = {n: el(n, num(0), ph("N")) for n in "tij"}
    xs = binvar("x", ph("N"), ph("N"))
    tour = ("mul", [sub(ph("d", 2), E["i"], E["j"]), sub(xs, E["t"], E["i"]),
                    sub(xs, ("mod", ("add", [E["t"], num(1)]), ph("N")), E["j"])])
    assert tree(node) == ("sum", E["t"], True, ("sum", E["i"], True, ("sum", E["j"], True, tour)))
    assert list(m) == ["t", "i", "j"]
    cond, _ = ad.convert_to_subs_condition(tn.sum(i, x[t, i]) == 1, m)
    assert cond_tree(cond) == ("==", ("sum", E["i"], True, sub(xs, E["t"], E["i"])), num(1))
