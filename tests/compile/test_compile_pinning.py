"""Pinning constraints: constraints that fix one decision variable become
fixed variables, merged with the caller's."""

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.compile.pinning_constraint import check_pinning_constraint

from compile_read import numbering, readable

pytestmark = pytest.mark.usefixtures("substitution_way")


def model(vectors, *constraints):
    N, i, x, y, z = vectors
    p = tn.Problem("pin")
    p += tn.sum(i, x[i])
    for k, c in enumerate(constraints):
        p += tn.Constraint(c, f"c{k}") if not isinstance(c, tn.Constraint) else c
    return p


def test_pinned_variable_becomes_a_constant(vectors):
    N, i, x, *_ = vectors
    p = model(vectors, x[0] == 1, x[2] <= 1)
    ci = compile_model(p, {"N": 3})
    assert list(ci.constraint) == ["c1"]
    assert list(ci.problem.constraints) == ["c0", "c1"]
    assert ci.data.fixed_variables == {"x": {(0,): 1}}
    assert readable(ci.objective, ci.var_map) == {(("x", (1,)),): 1, (("x", (2,)),): 1, (): 1}
    assert ("x", (0,)) not in numbering(ci.var_map)
    assert ci.deci_var_shape == {"x": (3,)}


def test_pinning_over_forall_and_from_data(vectors):
    N, i, x, y, _ = vectors
    a = tn.Placeholder("a", ndim=1)
    p = model(vectors, tn.Constraint(x[i] == 1, "all", forall=[i]),
              tn.Constraint(y[i] == a[i], "data", forall=[(i, i > 0)]))
    ci = compile_model(p, {"N": 3, "a": np.array([0, 1, 0])})
    fixed = ci.data.fixed_variables
    assert list(fixed["x"].items()) == [((0,), 1), ((1,), 1), ((2,), 1)]
    assert fixed["y"] == {(1,): 1, (2,): 0}
    assert ci.constraint == {}
    assert ci.var_map.var_map == {}
    assert readable(ci.objective, ci.var_map) == {(): 3}


def test_scalar_variable_is_pinned_under_the_empty_index(vectors):
    s = tn.IntegerVar("s", lower_bound=0, upper_bound=5)
    p = model(vectors, s == 3)
    p += s * 2
    ci = compile_model(p, {"N": 1})
    assert ci.data.fixed_variables == {"s": {(): 3}}


@pytest.mark.parametrize("make", [
    lambda x, y, a: tn.NumberLit(1) == x[0],  # the variable stands on the right
    lambda x, y, a: x[0] <= 1,
    lambda x, y, a: x[0] == y[0],
    lambda x, y, a: x[0] == y[0] + 1,
    lambda x, y, a: x[0] + y[1] == 1,
    lambda x, y, a: a[0] == x[1],
])
def test_constraints_that_pin_nothing_stay(vectors, make):
    N, i, x, y, _ = vectors
    a = tn.Placeholder("a", ndim=1)
    p = model(vectors, make(x, y, a))
    ci = compile_model(p, {"N": 2, "a": [1, 1]})
    assert list(ci.constraint) == ["c0"]
    assert ci.data.fixed_variables == {}


def test_caller_values_come_first_and_merge_into_a_new_inner_map(vectors):
    N, i, x, *_ = vectors
    p = model(vectors, x[1] == 1)
    inner = {(0,): 0}
    fixed = {"x": inner}
    ci = compile_model(p, {"N": 3}, fixed)
    assert ci.data.fixed_variables is fixed
    assert list(fixed["x"].items()) == [((1,), 1), ((0,), 0)]
    assert fixed["x"] is not inner and inner == {(0,): 0}
    assert ci.constraint == {}


@pytest.mark.parametrize("first, second", [(1, 1), (1, 1.0), (0, np.float64(0.0))])
def test_equal_values_from_two_sources_are_accepted(vectors, first, second):
    N, i, x, *_ = vectors
    p = model(vectors, x[0] == second)
    ci = compile_model(p, {"N": 2}, {"x": {(0,): first}})
    assert ci.data.fixed_variables["x"][(0,)] == first
    q = model(vectors, x[0] == first, x[0] == second)
    assert compile_model(q, {"N": 2}).data.fixed_variables == {"x": {(0,): first}}


def _from_the_callers(vectors):
    N, i, x, *_ = vectors
    return (model(vectors, x[0] == 1), {"N": 2}, {"x": {(0,): 0}},
            "Pinning constraint `c0` fixes `x` at index (0,) to 1, but it is already fixed to 0.",
            {"x": {(0,): 0}})


def _from_an_earlier_constraint(vectors):
    # the constraints before the failing one stay merged
    N, i, x, y, _ = vectors
    return (model(vectors, y[1] == 1, x[0] == 1, x[0] == 0), {"N": 2}, {},
            "Pinning constraint `c2` fixes `x` at index (0,) to 0, but it is already fixed to 1.",
            {"y": {(1,): 1}, "x": {(0,): 1}})


def _two_values_from_one_constraint(vectors):
    N, i, x, *_ = vectors
    a = tn.Placeholder("a", ndim=1)
    return (model(vectors, tn.Constraint(x[0] == a[i], "per", forall=[i])), {"N": 3, "a": [1, 0, 1]}, {},
            "Pinning constraint `per` fixes `x` at index (0,) to 0, but it also fixes it there to 1.", {})


@pytest.mark.parametrize("case", [_from_the_callers, _from_an_earlier_constraint, _two_values_from_one_constraint],
                         ids=lambda f: f.__name__.strip("_"))
def test_a_value_differing_from_one_fixed_before_is_refused(vectors, case):
    problem, data, fixed, message, fixed_after = case(vectors)
    with pytest.raises(ValueError) as info:
        compile_model(problem, data, fixed)
    assert str(info.value) == message
    assert fixed == fixed_after


def test_one_constraint_pinning_an_index_to_one_value_throughout_is_accepted(vectors):
    N, i, x, *_ = vectors
    a = tn.Placeholder("a", ndim=1)
    p = model(vectors, tn.Constraint(x[0] == a[i], "per", forall=[i]))
    assert compile_model(p, {"N": 3, "a": [1, 1, 1]}).data.fixed_variables == {"x": {(0,): 1}}


@pytest.fixture
def kinds():
    U = tn.Placeholder("U", ndim=1)
    n = tn.IntegerVar("n", shape=(2,), lower_bound=0, upper_bound=U)
    c = tn.ContinuousVar("c", shape=(2,), lower_bound=-1.5, upper_bound=2.5)
    b = tn.BinaryVar("b", shape=(2,))
    return n, c, b


@pytest.mark.parametrize("pin, message", [
    (lambda n, c, b: b[0] == 2, "the binary variable `b` at index (0,) to 2; "
                                "a binary variable takes only 0 or 1."),
    (lambda n, c, b: b[1] == 0.5, "the binary variable `b` at index (1,) to 0.5; "
                                  "a binary variable takes only 0 or 1."),
    (lambda n, c, b: n[0] == 1.5, "the integer variable `n` at index (0,) to 1.5, which is not an integer."),
    (lambda n, c, b: n[1] == 8, "the integer variable `n` at index (1,) to 8, outside its bounds [0, 7]."),
    (lambda n, c, b: n[0] == -1, "the integer variable `n` at index (0,) to -1, outside its bounds [0, 3]."),
    (lambda n, c, b: c[0] == 3, "the continuous variable `c` at index (0,) to 3, outside its bounds [-1.5, 2.5]."),
])
def test_value_outside_the_domain_is_refused(kinds, pin, message):
    n, c, b = kinds
    p = tn.Problem("domain")
    p += n[0] + n[1] + c[0] + c[1] + b[0] + b[1]
    p += tn.Constraint(pin(n, c, b), "pin")
    with pytest.raises(ValueError) as info:
        compile_model(p, {"U": [3, 7]})
    assert str(info.value) == "Pinning constraint `pin` fixes " + message


@pytest.mark.parametrize("pin, value", [
    (lambda n, c, b: b[0] == 1, 1),
    (lambda n, c, b: n[1] == 7.0, 7.0),
    (lambda n, c, b: n[0] == 0, 0),
    (lambda n, c, b: c[1] == -1.5, -1.5),
])
def test_value_inside_the_domain_is_pinned(kinds, pin, value):
    n, c, b = kinds
    p = tn.Problem("domain")
    p += n[0] + n[1] + c[0] + c[1] + b[0] + b[1]
    p += tn.Constraint(pin(n, c, b), "pin")
    (name, pinned), = compile_model(p, {"U": [3, 7]}).data.fixed_variables.items()
    assert list(pinned.values()) == [value]


def test_forall_without_combination_pins_nothing_but_drops(vectors):
    N, i, x, *_ = vectors
    p = model(vectors, tn.Constraint(x[i] == 1, "none", forall=[(i, i > 5)]))
    ci = compile_model(p, {"N": 2})
    assert ci.data.fixed_variables == {"x": {}}
    assert ci.constraint == {}


@pytest.mark.parametrize("f", [2.0, np.float64(2.0), np.int32(2)])
def test_whole_float_subscript_pins_its_int(vectors, f):
    N, i, x, *_ = vectors
    p = model(vectors, x[tn.Placeholder("f")] == 1)
    assert compile_model(p, {"N": 3, "f": f}).data.fixed_variables == {"x": {(2,): 1}}


@pytest.mark.parametrize("f", [2.7, np.float64(0.5)])
def test_fractional_subscript_is_refused(vectors, f):
    N, i, x, *_ = vectors
    p = model(vectors, x[tn.Placeholder("f")] == 1)
    with pytest.raises(ValueError) as info:
        compile_model(p, {"N": 3, "f": f})
    assert str(info.value) == (f"Pinning constraint `c0` subscripts `x` with {f}, a value with a "
                               "fractional part; subscripts must be whole numbers.")


def test_pinning_does_not_leave_forall_bindings(vectors):
    N, i, x, *_ = vectors
    p = model(vectors, tn.Constraint(x[i] == 1, "pin", forall=[(i, i > 0)]))
    p += tn.CustomPenaltyTerm(x[i], "stray")  # `i` is bound nowhere here
    with pytest.raises(KeyError):
        compile_model(p, {"N": 3})


def test_check_pinning_constraint_gives_variable_subscripts_and_value(vectors):
    from tessarin_transpiler.core.compile.lower_to_subs import convert_problem_to_substutitable
    N, i, x, *_ = vectors
    p = model(vectors, tn.Constraint(x[i] == 1, "pin", forall=[i]), x[0] <= 1)
    low = convert_problem_to_substutitable(p)
    var, subs, value = check_pinning_constraint(low.constraints["pin"].condition)
    assert var.name == "x" and subs is low.constraints["pin"].condition.left.subscripts
    assert str(value) == "1"
    assert check_pinning_constraint(condition=low.constraints["c1"].condition) is None


def _every_kind(kinds):
    n, c, b = kinds
    p = tn.Problem("domain")
    p += n[0] + n[1] + c[0] + c[1] + b[0] + b[1]
    return p


@pytest.mark.parametrize("fixed, message", [
    ({"B": {(0,): 1}}, "fixes the variable `B` at index (0,) to 1, but the problem has no decision variable `B`."),
    ({"b": {(5,): 1}}, "fixes the binary variable `b` at index (5,) to 1, outside its shape (2,)."),
    ({"b": {(-1,): 0}}, "fixes the binary variable `b` at index (-1,) to 0, outside its shape (2,)."),
    ({"b": {(0, 0): 1}}, "fixes the binary variable `b` at index (0, 0) to 1, which does not fit its shape (2,)."),
    ({"n": {(): 1}}, "fixes the integer variable `n` at index () to 1, which does not fit its shape (2,)."),
    ({"b": {(0,): 2}}, "fixes the binary variable `b` at index (0,) to 2; a binary variable takes only 0 or 1."),
    ({"b": {(1,): 0.5}}, "fixes the binary variable `b` at index (1,) to 0.5; a binary variable takes only 0 or 1."),
    ({"n": {(0,): 2.5}}, "fixes the integer variable `n` at index (0,) to 2.5, which is not an integer."),
    ({"n": {(1,): 8}}, "fixes the integer variable `n` at index (1,) to 8, outside its bounds [0, 7]."),
    ({"n": {(0,): np.int64(-1)}}, "fixes the integer variable `n` at index (0,) to -1, outside its bounds [0, 3]."),
    ({"c": {(0,): 3}}, "fixes the continuous variable `c` at index (0,) to 3, outside its bounds [-1.5, 2.5]."),
    ({"c": {(1,): float("nan")}}, "fixes the continuous variable `c` at index (1,) to nan, which is not a number."),
    # the first bad entry is named, after good ones
    ({"b": {(0,): 1}, "n": {(1,): 7, (0,): 4}},
     "fixes the integer variable `n` at index (0,) to 4, outside its bounds [0, 3]."),
])
def test_callers_value_outside_its_variable_is_refused(kinds, fixed, message):
    with pytest.raises(ValueError) as info:
        compile_model(_every_kind(kinds), {"U": [3, 7]}, fixed)
    assert str(info.value) == "fixed_variables " + message


@pytest.mark.parametrize("fixed", [
    {"b": {(0,): 1, (1,): 0.0}, "n": {(0,): 3, (1,): 7.0}, "c": {(0,): -1.5, (1,): 2}},
    {"n": {(np.int8(1),): np.int64(0)}, "b": {}},
    {"B": {}},  # fixes nothing
])
def test_callers_values_inside_their_variables_are_substituted(kinds, fixed):
    ci = compile_model(_every_kind(kinds), {"U": [3, 7]}, fixed)
    fixed_pairs = {(name, tuple(int(s) for s in subs)) for name, values in fixed.items() for subs in values}
    numbered = {(name, subs) for name, table in ci.var_map.var_map.items() for subs in table}
    assert numbered == {(name, (k,)) for name in "ncb" for k in range(2)} - fixed_pairs
    assert ci.objective.constant == sum(v for values in fixed.values() for v in values.values())


@pytest.mark.parametrize("true, false", [(np.True_, np.False_), (True, False)], ids=["numpy bool", "bool"])
def test_callers_bool_values_are_read_as_0_and_1(kinds, true, false):
    fixed = {"b": {(0,): true, (1,): false}, "n": {(1,): true}, "c": {(0,): false}}
    ci = compile_model(_every_kind(kinds), {"U": [3, 7]}, fixed)
    assert ci.objective.constant == 2 and type(ci.objective.constant) not in (bool, np.bool_)
    assert {(name, subs) for name, table in ci.var_map.var_map.items() for subs in table} == {
        ("n", (0,)), ("c", (1,))}


@pytest.mark.parametrize("fixed, where, value, kind", [
    ({"b": {(0,): "1"}}, "fixed_vars['b'][(0,)]", "'1'", "str"),
    ({"b": {(0,): 1}, "n": {(1,): None}}, "fixed_vars['n'][(1,)]", "None", "NoneType"),
    ({"n": {(0,): 1, (1,): [2]}}, "fixed_vars['n'][(1,)]", "[2]", "list"),
    ({"c": {(0,): 1 + 0j}}, "fixed_vars['c'][(0,)]", "(1+0j)", "complex"),
    ({"c": {(0,): np.array([1.0])}}, "fixed_vars['c'][(0,)]", "array([1.])", "ndarray"),
])
def test_callers_value_of_a_type_not_accepted_is_named_by_its_variable_and_index(kinds, fixed, where, value,
                                                                               kind):
    with pytest.raises(TypeError) as info:
        compile_model(_every_kind(kinds), {"U": [3, 7]}, fixed)
    assert str(info.value) == (
        f"fixed_vars must be dict[str, dict[tuple[int, ...], typing.Union[float, int]]], but {where} is {kind} "
        f"{value}, not float or int")


def test_callers_value_is_checked_before_it_is_substituted():
    """A bad fixed value is named, not the failure its substitution causes."""
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=2)
    a = tn.Placeholder("a", ndim=1)
    p = tn.Problem("early")
    p += a[y]  # the fixed value is a subscript of the data
    with pytest.raises(ValueError, match=r"^fixed_variables fixes the integer variable `y` at index \(\) to 5, "
                                         r"outside its bounds \[0, 2\]\.$"):
        compile_model(p, {"a": [1, 2, 3]}, {"y": {(): 5}})


@pytest.mark.parametrize("pin, message", [
    (lambda i, x: x[5] == 1, "Pinning constraint `c0` fixes the binary variable `x` at index (5,) to 1, "
                             "outside its shape (2,)."),
    (lambda i, x: tn.Constraint(x[i + 1] == 0, "shifted", forall=[i]),
     "Pinning constraint `shifted` fixes the binary variable `x` at index (2,) to 0, outside its shape (2,)."),
])
def test_pinning_outside_the_shape_is_refused(vectors, pin, message):
    N, i, x, *_ = vectors
    p = model(vectors, pin(i, x))
    with pytest.raises(ValueError) as info:
        compile_model(p, {"N": 2})
    assert str(info.value) == message
