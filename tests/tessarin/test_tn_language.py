"""The expression language: what each operator builds and how it reads."""

import itertools

import numpy as np
import pytest

import tessarin as tn
from tn_reader import el, ln0, num, ph, read, read_cond, sub

a, b = tn.Placeholder("a"), tn.Placeholder("b")
A, B = ph("a"), ph("b")
M = tn.Placeholder("M", ndim=2)
z = tn.BinaryVar("z")
Z = ("bin", "z", ())


@pytest.mark.parametrize("build, tree, text", [
    (lambda: a + b, ("add", [A, B]), "(a + b)"),
    (lambda: a + b + 3, ("add", [A, B, num(3)]), "(a + b + 3)"),
    (lambda: 2 + a, ("add", [num(2), A]), "(2 + a)"),
    (lambda: a - b, ("add", [A, ("mul", [num(-1), B])]), "(a - b)"),
    (lambda: a - 2.5, ("add", [A, num(-2.5)]), "(a - 2.5)"),
    (lambda: 1 - a, ("add", [num(1), ("mul", [num(-1), A])]), "(1 - a)"),
    (lambda: -a, ("mul", [num(-1), A]), "-a"),
    (lambda: -(-a), A, "a"),
    (lambda: +a, A, "a"),
    (lambda: a * b * 2, ("mul", [A, B, num(2)]), "a * b * 2"),
    (lambda: 3 * a, ("mul", [num(3), A]), "3 * a"),
    (lambda: a - 3 * b, ("add", [A, ("mul", [num(-3), B])]), "(a - 3 * b)"),
    (lambda: (a + b) * z, ("mul", [("add", [A, B]), Z]), "(a + b) * z"),
    (lambda: z / 4, ("mul", [Z, num(0.25)]), "z * 0.25"),
    (lambda: z / a, ("mul", [Z, ("pow", A, num(-1))]), "z / a"),
    (lambda: 2 / a, ("mul", [num(2), ("pow", A, num(-1))]), "2 / a"),
    (lambda: z // a, ("floor", ("mul", [Z, ("pow", A, num(-1))])),
     "floor(z / a)"),
    (lambda: z ** 2, ("pow", Z, num(2)), "z^2"),
    (lambda: 2 ** z, ("pow", num(2), Z), "2^z"),
    (lambda: (a * z) ** b, ("pow", ("mul", [A, Z]), B), "(a * z)^b"),
    (lambda: a % 3, ("mod", A, num(3)), "a mod 3"),
    (lambda: 7 % a, ("mod", num(7), A), "7 mod a"),
    (lambda: 2 * (a % b), ("mul", [num(2), ("mod", A, B)]), "2 * (a mod b)"),
    (lambda: abs(z - 1), ("abs", ("add", [Z, num(-1)])), "abs(z - 1)"),
    (lambda: tn.log(a), ("ln", A), "ln(a)"),
    (lambda: tn.log2(a), ("log2", A), "log2(a)"),
    (lambda: tn.log10(a), ("log10", A), "log10(a)"),
    (lambda: tn.ceil(a), ("ceil", A), "ceil(a)"),
    (lambda: tn.floor(a), ("floor", A), "floor(a)"),
    (lambda: tn.max(a, b, 1), ("max", [A, B, num(1)]), "max(a, b, 1)"),
    (lambda: tn.min([a, z]), ("min", [A, Z]), "min(a, z)"),
    (lambda: M[0, 1], sub(ph("M", 2), num(0), num(1)), "M[0, 1]"),
    (lambda: M[0][1], sub(ph("M", 2), num(0), num(1)), "M[0, 1]"),
    (lambda: M[(0, a)], sub(ph("M", 2), num(0), A), "M[0, a]"),
    (lambda: M[a + 1, 0], sub(ph("M", 2), ("add", [A, num(1)]), num(0)),
     "M[a + 1, 0]"),
    (lambda: M.len_at(1), ln0(ph("M", 2), 1), "len(M, axis=1)"),
    (lambda: M.shape[1], ln0(ph("M", 2), 1), "len(M, axis=1)"),
    (lambda: M[a].len_at(0), ln0(sub(ph("M", 2), A), 0), "len(M[a], axis=0)"),
])
def test_operator_builds_tree_and_text(build, tree, text):
    expr = build()
    assert read(expr) == tree
    assert str(expr) == text


@pytest.mark.parametrize("build, tree, text", [
    (lambda: a == b, ("==", A, B), "a == b"),
    (lambda: a != 1, ("!=", A, num(1)), "a != 1"),
    (lambda: a <= b, ("<=", A, B), "a <= b"),
    (lambda: a < b, ("<", A, B), "a < b"),
    (lambda: a >= b, ("<=", B, A), "a >= b"),
    (lambda: a > b, ("<", B, A), "a > b"),
    (lambda: 1 <= a, ("<=", num(1), A), "a >= 1"),
    (lambda: (a < 1) & (b < 2) & (a != b),
     ("and", [("<", A, num(1)), ("<", B, num(2)), ("!=", A, B)]),
     "(a < 1 and b < 2 and a != b)"),
    (lambda: (a < 1) | ((b == 2) ^ (a == b)),
     ("or", [("<", A, num(1)), ("xor", [("==", B, num(2)), ("==", A, B)])]),
     "(a < 1 or (b == 2 xor a == b))"),
    (lambda: tn.AndOp(()), ("and", []), "()"),
])
def test_condition_builds_tree_and_text(build, tree, text):
    cond = build()
    assert read_cond(cond) == tree
    assert str(cond) == text


def test_flattening_copies_and_leaves_operands_alone():
    s = a + b
    t = s + z
    assert read(s) == ("add", [A, B])        # not extended in place
    assert t.terms[:2] == s.terms and t.terms is not s.terms


@pytest.mark.parametrize("value", [3, 2.5, np.int64(4), np.float64(0.5)])
def test_numbers_are_held_unchanged(value):
    for expr in (value * z, z * value):
        lit = next(t for t in expr.terms if isinstance(t, tn.NumberLit))
        assert lit.value is value
    assert tn.NumberLit(value).value is value


def test_numpy_scalars_defer_to_expressions():
    assert isinstance(np.float64(2) * z, tn.MulOp)
    assert isinstance(np.int64(1) + z, tn.AddOp)
    assert isinstance(np.int64(3) <= z, tn.GreaterThanEqualOp)


def test_expressions_stay_usable_as_dict_keys():
    keys = [a, b, a + b, z]
    table = {k: n for n, k in enumerate(keys)}
    assert [table[k] for k in keys] == [0, 1, 2, 3]
    assert isinstance(a == a, tn.EqualOp)
    # anything that is no number, expression or condition compares by identity
    assert (a == None, a != "a", a in [None, "a"]) == (False, True, False)  # noqa: E711


@pytest.mark.parametrize("use", [
    lambda c: bool(c),
    lambda c: c and True,
    lambda c: 1 if c else 0,
    lambda c: not c,
])
def test_condition_has_no_truth_value(use):
    with pytest.raises(TypeError, match=r"`a <= b` has no truth value.*&, \|"):
        use(a <= b)


def test_arrays_are_not_iterable():
    with pytest.raises(TypeError, match="not iterable; run over an array"):
        list(M)


def test_elements_and_their_domains(N):
    rng = tn.Element("r", belong_to=tn.Range(1, N))
    tup = tn.Element("t", belong_to=(1, N))
    pyr = tn.Element("p", belong_to=range(2, 5))
    cnt = tn.Element("c", belong_to=5)
    row = tn.Element("row", belong_to=M)
    col = tn.Element("col", belong_to=row)           # the entries of the row
    sub_scalar = tn.Element("s", belong_to=cnt)      # 0 .. c - 1
    cases = [
        (rng, el("r", num(1), ph("N")), 0, "r in [1, N)"),
        (tup, el("t", num(1), ph("N")), 0, "t in [1, N)"),
        (pyr, el("p", num(2), num(5)), 0, "p in [2, 5)"),
        (cnt, el("c", num(0), num(5)), 0, "c in [0, 5)"),
        (sub_scalar, el("s", num(0), el("c", num(0), num(5))), 0,
         "s in [0, c)"),
    ]
    for element, tree, ndim, domain in cases:
        assert (read(element), element.ndim, element.domain_text()) == (
            tree, ndim, domain)
        assert str(element) == element.name

    el_row = el("row", num(0), ln0(ph("M", 2)))
    assert read(row) == sub(ph("M", 2), el_row)
    assert (row.ndim, col.ndim) == (1, 0)
    assert read(col) == sub(ph("M", 2), el_row, el(
        "col", num(0), ln0(sub(ph("M", 2), el_row))))
    assert read(row.len_at(0)) == ln0(sub(ph("M", 2), el_row))
    assert col.domain_text() == "col in row"
    assert repr(row) == "Element(row in M)"


def test_decision_variable_shapes(N):
    cases = [
        (tn.BinaryVar("x"), ()),
        (tn.BinaryVar("x", shape=3), (num(3),)),
        (tn.BinaryVar("x", shape=[N, 2]), (ph("N"), num(2))),
        (tn.BinaryVar("x", shape=(N - 1, M.len_at(1))),
         (("add", [ph("N"), num(-1)]), ln0(ph("M", 2), 1))),
    ]
    for var, shape in cases:
        assert tuple(read(s) for s in var.shape) == shape
        assert var.ndim == len(shape)
        assert (read(var.lower_bound), read(var.upper_bound)) == (num(0), num(1))
    x = cases[2][0]
    assert (x[0].ndim, x[0, 1].ndim) == (1, 0)
    assert x[0].len_at(0) is x.shape[1]
    assert repr(x) == "BinaryVar(x, shape=(N, 2))"


def test_handler_classes_are_unrelated():
    classes = [
        tn.NumberLit, tn.Element, tn.AddOp, tn.MulOp, tn.MaxOp, tn.MinOp,
        tn.LnOp, tn.Log2Op, tn.Log10Op, tn.CeilOp, tn.FloorOp, tn.AbsOp,
        tn.ModOp, tn.PowOp, tn.SumOp, tn.ProdOp, tn.Subscript,
        tn.Placeholder, tn.ArrayLength, tn.BinaryVar, tn.IntegerVar,
        tn.ContinuousVar, tn.EqualOp, tn.LessThanEqualOp,
        tn.GreaterThanEqualOp, tn.NotEqualOp, tn.LessThanOp,
        tn.GreaterThanOp, tn.AndOp, tn.OrOp, tn.XorOp,
    ]
    assert len(set(classes)) == 31
    for c1, c2 in itertools.permutations(classes, 2):
        assert not issubclass(c1, c2), (c1, c2)
