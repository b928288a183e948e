"""The lowered problem records and convert_problem_to_substutitable."""

import enum

import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.lower_to_subs import (
    Constraint, CustomPenalty, Problem, ProblemSense, convert_problem_to_substutitable)
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr


# ------------------------------------------------------------------ records


@pytest.mark.parametrize("cls, fields", [
    (Constraint, ("name", "condition", "forall")),
    (CustomPenalty, ("name", "expression", "forall")),
    (Problem, ("name", "sense", "objective", "constraints", "penalties")),
])
def test_records_behave_as_plain_dataclasses(cls, fields):
    values = [f"v{k}" for k in range(len(fields))]
    by_position = cls(*values)
    by_keyword = cls(**dict(zip(fields, values)))
    assert by_position == by_keyword
    assert repr(by_position) == f"{cls.__name__}(" + ", ".join(
        f"{f}={v!r}" for f, v in zip(fields, values)) + ")"
    other = cls(*values[:-1], "different")
    assert by_position != other
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        cls(*values[:-1])  # every field is required
    by_position.name = "renamed"
    assert by_position.name == "renamed"
    assert cls.__module__ == "tessarin_transpiler.core.compile.lower_to_subs"


def test_records_of_different_classes_are_unequal():
    assert Constraint("a", "b", []) != CustomPenalty("a", "b", [])


def test_problem_sense_is_a_plain_enum():
    assert issubclass(ProblemSense, enum.Enum)
    assert [(m.name, m.value) for m in ProblemSense] == [("MINIMIZE", 1), ("MAXIMIZE", 2)]
    assert ProblemSense.MINIMIZE != 1
    assert ProblemSense.MINIMIZE != tn.ProblemSense.MINIMIZE


# ----------------------------------------------------------------- lowering


def test_lowering_keeps_labels_order_and_records(vectors):
    N, i, x, y, _ = vectors
    j = tn.Element("j", N)
    p = tn.Problem("lowered")
    p += tn.sum(i, x[i])
    p += tn.Constraint(x[i] >= y[i], "ge", forall=[i])
    p += tn.Constraint(tn.sum(j, y[j]) == 1, "eq")
    p += tn.CustomPenaltyTerm(x[i] * y[j], "pair", forall=[i, (j, j > i)])
    low = convert_problem_to_substutitable(problem=p)
    assert isinstance(low, Problem)
    assert low.name == "lowered" and low.sense is ProblemSense.MINIMIZE
    assert list(low.constraints) == ["ge", "eq"] and list(low.penalties) == ["pair"]
    ge = low.constraints["ge"]
    assert ge.name == "ge"
    # greater-or-equal arrives as less-or-equal with its sides swapped
    assert ge.condition.kind == subs_expr.ConstraintKind.LESSTHANEQUAL
    assert str(ge.condition) == "(y[i] <= x[i])"
    assert low.constraints["eq"].forall == []
    (el, cond), = ge.forall
    assert isinstance(el, subs_expr.Element) and el.name == "i"
    assert isinstance(cond, subs_expr.TrueCondition)
    pair = low.penalties["pair"]
    assert isinstance(pair, CustomPenalty)
    assert [type(e).__name__ for e, _ in pair.forall] == ["Element", "Element"]
    assert isinstance(pair.forall[1][1], subs_expr.CompareCondition)
    assert all(type(entry) is tuple and len(entry) == 2 for entry in pair.forall)


def test_lowering_twice_gives_independent_problems(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("twice")
    p += tn.Constraint(x[i] <= 1, "c", forall=[i])
    a, b = convert_problem_to_substutitable(p), convert_problem_to_substutitable(p)
    assert a.constraints is not b.constraints
    assert a.constraints["c"].forall[0][0] is not b.constraints["c"].forall[0][0]


def test_array_bound_element_is_shared_between_foralls():
    E = tn.Placeholder("E", ndim=2)
    e = tn.Element("e", E)
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("shared")
    p += tn.Constraint(x[e[0]] <= 1, "a", forall=[e])
    p += tn.Constraint(x[e[1]] <= 1, "b", forall=[e])
    low = convert_problem_to_substutitable(p)
    assert low.constraints["a"].forall[0][0] is low.constraints["b"].forall[0][0]


@pytest.mark.parametrize("sense, expected", [
    (tn.ProblemSense.MINIMIZE, ProblemSense.MINIMIZE),
    (tn.ProblemSense.MAXIMIZE, ProblemSense.MAXIMIZE),
])
def test_sense(sense, expected):
    p = tn.Problem("s", sense=sense)
    assert convert_problem_to_substutitable(p).sense is expected


@pytest.mark.parametrize("sense", [None, 1, "MINIMIZE"])
def test_sense_outside_the_enumeration_is_refused(sense):
    p = tn.Problem("s")
    p.sense = sense
    with pytest.raises(ValueError, match="^The problem sense must be tn.ProblemSense.MINIMIZE or "
                                         "tn.ProblemSense.MAXIMIZE, not "):
        convert_problem_to_substutitable(p)


@pytest.mark.parametrize("name, error", [
    (None, None),
    (5, "Expected unicode, got int"),
    (type("Text", (str,), {})("sub"), "Expected unicode, got Text"),
])
def test_problem_name(name, error):
    p = tn.Problem("x")
    p.name = name
    if error is None:
        assert convert_problem_to_substutitable(p).name is None
    else:
        with pytest.raises(TypeError, match=f"^{error}$"):
            convert_problem_to_substutitable(p)


def test_input_that_is_no_problem():
    with pytest.raises(ValueError, match="^The input must be a Problem object, not <class 'dict'>$"):
        convert_problem_to_substutitable({})


@pytest.mark.parametrize("make", [
    lambda x: x[0] != 1,
    lambda x: x[0] < 1,
    lambda x: (x[0] <= 1) & (x[1] <= 1),
])
def test_constraint_condition_must_be_comparison(vectors, make):
    N, i, x, *_ = vectors
    p = tn.Problem("bad")
    constraint = tn.Constraint(x[0] <= 1, "bad")
    # the modeling library refuses these when the constraint is made; the
    # lowering still guards what a caller assigns afterwards
    constraint.expression = make(x)
    p += constraint
    with pytest.raises(ValueError, match="^The condition must be ConstraintCondition, not <class '"):
        convert_problem_to_substutitable(p)
