"""Problems, constraints, penalties and their forall clauses."""

import re

import pytest

import tessarin as tn
from tn_reader import num, ph, read, read_problem

a, b = tn.Placeholder("a"), tn.Placeholder("b")
i = tn.Element("i", belong_to=3)
j = tn.Element("j", belong_to=4)
x = tn.BinaryVar("x", shape=(3, 4))


def test_new_problem_has_a_convertible_objective():
    problem = tn.Problem("")
    assert read_problem(problem) == {
        "objective": num(0), "constraints": {}, "penalties": {},
        "name": "", "minimize": True}
    assert problem.sense is tn.ProblemSense.MINIMIZE
    assert tn.Problem(None).name is None


@pytest.mark.parametrize("fragment, where", [
    (a + b, "objective"),
    (tn.Constraint(x[i, j] == 1, "pin", forall=[i, j]), "constraints"),
    (tn.CustomPenaltyTerm(x[0, 0] * 2, "pen"), "custom_penalty_terms"),
])
def test_one_fragment_lands_in_its_place(fragment, where):
    problem = tn.Problem("")
    same = problem
    problem += fragment
    assert problem is same
    if where == "objective":
        assert problem.objective is fragment
    else:
        assert getattr(problem, where) == {fragment.label: fragment}
        assert read(problem.objective) == num(0)


def test_objective_terms_add_up_and_labels_keep_their_order():
    problem = tn.Problem("p", sense=tn.ProblemSense.MAXIMIZE)
    problem += a
    problem += 2 * b
    labels = ["c", "a", "b"]
    for label in labels:
        problem += tn.Constraint(a <= b, label)
        problem += tn.CustomPenaltyTerm(a, "p" + label)   # its own table
    assert read(problem.objective) == ("add", [ph("a"), ("mul", [num(2), ph("b")])])
    assert list(problem.constraints) == labels
    assert list(problem.custom_penalty_terms) == ["p" + k for k in labels]
    assert all(problem.constraints[k].label == k for k in labels)


@pytest.mark.parametrize("item, what", [
    (tn.Constraint(a == b, "dup"), "constraint"),
    (tn.CustomPenaltyTerm(a, "dup"), "penalty"),
])
def test_duplicate_label_is_refused(item, what):
    problem = tn.Problem("p")
    problem += item
    with pytest.raises(ValueError,
                       match=f"a {what} labelled `dup` is already in the problem"):
        problem += item
    assert len(problem.constraints) + len(problem.custom_penalty_terms) == 1


@pytest.mark.parametrize("first, second, what", [
    (tn.Constraint(a == b, "dup"), tn.CustomPenaltyTerm(a, "dup"), "constraint"),
    (tn.CustomPenaltyTerm(a, "dup"), tn.Constraint(a == b, "dup"), "penalty"),
])
def test_label_names_one_constraint_or_one_penalty(first, second, what):
    problem = tn.Problem("p")
    problem += first
    with pytest.raises(ValueError,
                       match=f"^a {what} labelled `dup` is already in the "
                             f"problem; a label names one constraint or one "
                             f"penalty$"):
        problem += second
    assert [*problem.constraints, *problem.custom_penalty_terms] == ["dup"]


ne = j != 0


@pytest.mark.parametrize("forall, expected", [
    (None, []),
    ([], []),
    (i, [(i, None)]),
    ((j, ne), [(j, ne)]),
    ((i, j), [(i, None), (j, None)]),
    ([i, (j, ne)], [(i, None), (j, ne)]),
    ([[j, None]], [(j, None)]),
])
def test_forall_forms(forall, expected):
    for cls, expr in ((tn.Constraint, x[i, j] <= 1),
                      (tn.CustomPenaltyTerm, x[i, j])):
        item = cls(expr, "c", forall=forall)
        assert type(item.forall) is list
        assert all(type(entry) is tuple for entry in item.forall)
        assert [(e is ee, c is cc) for (e, c), (ee, cc)
                in zip(item.forall, expected)] == [(True, True)] * len(expected)
        assert len(item.forall) == len(expected)


@pytest.mark.parametrize("build, exc, message", [
    (lambda: tn.Constraint(a + b, "c"), TypeError,
     "constraint `c`: an expression cannot be used as a condition"),
    (lambda: tn.CustomPenaltyTerm(a <= b, "p"), TypeError,
     "penalty `p`: a condition cannot be used as an expression"),
    (lambda: tn.Constraint(a <= b, 3), TypeError,
     "label of a constraint must be a str, got int"),
    (lambda: tn.CustomPenaltyTerm(a, ""), ValueError, "must not be empty"),
    (lambda: tn.Constraint(a <= b, "c", forall=[a]), TypeError,
     "forall entry 0 must be an element `i` or a pair .* got Placeholder `a`"),
    (lambda: tn.Constraint(a <= b, "c", forall=[(a, None)]), TypeError,
     "forall entry 0 must start with a tn.Element, got Placeholder"),
    (lambda: tn.Constraint(a <= b, "c", forall=[i, (j, a + b)]), TypeError,
     "condition of forall entry 1: an expression cannot be used"),
    (lambda: tn.Constraint(a <= b, "c", forall=[i, i]), ValueError,
     "element `i` appears twice in forall"),
    (lambda: tn.Constraint(a <= b, "c", forall=[(i,)]), TypeError,
     r"forall entry 0 must be an element `i` or a pair"),
    (lambda: tn.CustomPenaltyTerm(a, "p", forall=3), TypeError,
     "forall takes a list of elements"),
    (lambda: tn.Problem(3), TypeError, "name of a problem must be a str"),
    (lambda: tn.Problem("p", sense="min"), TypeError,
     "sense must be tn.ProblemSense.MINIMIZE or tn.ProblemSense.MAXIMIZE"),
    (lambda: tn.Problem("p", sense=1), TypeError, "got 1"),
])
def test_bad_problem_parts(build, exc, message):
    with pytest.raises(exc, match=message):
        build()


@pytest.mark.parametrize("item, exc, message", [
    (a <= b, TypeError, r"wrap it as tn.Constraint\(condition, label\)"),
    ("x", TypeError, "objective: expected an expression or a number"),
    (tn.Placeholder("M", ndim=2), ValueError, r"has 2 axis\(es\)"),
])
def test_bad_addition_to_a_problem(item, exc, message):
    problem = tn.Problem("p")
    with pytest.raises(exc, match=message):
        problem += item
    assert read(problem.objective) == num(0)


@pytest.mark.parametrize("expr", [a == b, a <= b, a >= b])
def test_constraint_keeps_its_comparison(expr):
    assert tn.Constraint(expr, "c").expression is expr


@pytest.mark.parametrize("expr, got", [
    (a < b, "LessThanOp `a < b`"),
    (a > 1, "GreaterThanOp `a > 1`"),
    (a != b, "NotEqualOp `a != b`"),
    ((a <= b) & (b <= 3), "AndOp `(a <= b and b <= 3)`"),
    ((a == 1) | (b == 1), "OrOp `(a == 1 or b == 1)`"),
])
def test_constraint_refuses_other_conditions(expr, got):
    with pytest.raises(ValueError, match=(
            f"^constraint `cap`: a constraint compares two sides with ==, <= "
            f"or >=, got {re.escape(got)};")):
        tn.Constraint(expr, "cap")


def test_problem_text():
    problem = tn.Problem("demo", sense=tn.ProblemSense.MAXIMIZE)
    problem += tn.sum(j, x[i, j])
    problem += tn.Constraint(tn.sum(j, x[i, j]) <= 1, "row", forall=i)
    problem += tn.CustomPenaltyTerm((x[0, 0] - x[1, 0]) ** 2, "same",
                                    forall=[(j, j != 0)])
    assert str(problem) == "\n".join([
        "Problem: demo",
        "Maximize",
        "  sum_{j in [0, 4)}(x[i, j])",
        "Constraints",
        "  row: sum_{j in [0, 4)}(x[i, j]) <= 1  forall i in [0, 3)",
        "Penalties",
        "  same: (x[0, 0] - x[1, 0])^2  forall j in [0, 4) if j != 0",
    ])
    assert str(tn.Problem("empty")) == "Problem: empty\nMinimize\n  0"
