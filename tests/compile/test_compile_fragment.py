"""fragment_compile: one constraint, penalty or expression against the
caller's variable map."""

import pytest

import tessarin as tn
from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.compile.fragment_compile import fragment_compile
from tessarin_transpiler.exceptions import SubstituteError

from compile_read import numbering, readable

pytestmark = pytest.mark.usefixtures("substitution_way")


def new_map():
    return VariableMap({}, 0, {}, {})


def test_fragments_share_the_callers_numbering(vectors):
    N, i, x, y, _ = vectors
    vm = new_map()
    first = fragment_compile(tn.Constraint(x[i] + y[0] <= 1, "c", forall=[i]), {"N": 2}, {}, vm)
    second = fragment_compile(tn.CustomPenaltyTerm(y[i] * x[1], "p", forall=[i]),
                              problem_data={"N": 2}, fixed_variables={}, var_map=vm)
    assert first.var_map is vm and second.var_map is vm
    assert numbering(vm) == [("x", (0,)), ("y", (0,)), ("x", (1,)), ("y", (1,))]
    assert list(first.constraint["c"]) == [(0,), (1,)] and first.penalty == {}
    assert readable(second.penalty["p"][(1,)], vm) == {(("x", (1,)), ("y", (1,))): 1}
    assert first.deci_var_shape == {} and second.deci_var_shape == {}


def test_expression_fragment_is_the_objective(vectors):
    N, i, x, *_ = vectors
    vm = new_map()
    ci = fragment_compile(tn.sum(i, 2 * x[i]), {"N": 2}, {}, vm)
    assert readable(ci.objective, vm) == {(("x", (0,)),): 2, (("x", (1,)),): 2}
    assert ci.constraint == {} and ci.problem.name == ""


def test_pinning_constraint_is_compiled_as_a_constraint(vectors):
    N, i, x, *_ = vectors
    vm = new_map()
    fixed = {}
    ci = fragment_compile(tn.Constraint(x[0] == 1, "pin"), {"N": 2}, fixed, vm)
    assert readable(ci.constraint["pin"][()], vm) == {(("x", (0,)),): 1, (): -1}
    assert fixed == {} and ci.data.fixed_variables is fixed


def test_fixed_variable_is_a_constant(vectors):
    N, i, x, *_ = vectors
    vm = new_map()
    ci = fragment_compile(tn.sum(i, x[i]), {"N": 2}, {"x": {(0,): 1}}, vm)
    assert readable(ci.objective, vm) == {(("x", (1,)),): 1, (): 1}


@pytest.mark.parametrize("fixed, message", [
    ({"x": {(0,): 7}}, "fixes the binary variable `x` at index (0,) to 7; a binary variable takes only 0 or 1."),
    ({"x": {(0,): 1, (2,): 1}}, "fixes the binary variable `x` at index (2,) to 1, outside its shape (2,)."),
    ({"x": {(0, 1): 1}}, "fixes the binary variable `x` at index (0, 1) to 1, which does not fit its shape (2,)."),
    ({"k": {(): 4}}, "fixes the integer variable `k` at index () to 4, outside its bounds [0, 3]."),
    ({"k": {(): 1.5}}, "fixes the integer variable `k` at index () to 1.5, which is not an integer."),
    # values of variables the fragment does not use (`w` of no map, `z` of
    # the caller's) are let through; those of its own are still checked
    ({"w": {(): 1}, "z": {(0,): 1}, "x": {(0,): 2}},
     "fixes the binary variable `x` at index (0,) to 2; a binary variable takes only 0 or 1."),
])
def test_fixed_values_are_checked_against_the_fragment(vectors, fixed, message):
    """A fixed value of a variable the fragment uses that misses the shape or
    leaves the domain is refused before anything is registered."""
    N, i, x, y, z = vectors
    k = tn.IntegerVar("k", lower_bound=0, upper_bound=3)
    vm = new_map()
    fragment_compile(z[0] + z[1], {"N": 2}, {}, vm)
    before = numbering(vm)
    with pytest.raises(ValueError) as info:
        fragment_compile(tn.Constraint(tn.sum(i, x[i]) + k <= 2, "c"), {"N": 2}, fixed, vm)
    assert str(info.value) == "fixed_variables " + message
    assert numbering(vm) == before


def test_one_fixed_map_serves_every_fragment(vectors):
    """Fragments compiled one after another against the fixed values of a
    whole model: each uses the values of its own variables and lets the
    others through."""
    N, i, x, y, z = vectors
    fixed = {"x": {(0,): 1}, "y": {(1,): 0}, "w": {(): 1}}
    vm = new_map()
    first = fragment_compile(x[0] + x[1], {"N": 2}, fixed, vm)
    second = fragment_compile(tn.Constraint(y[0] + y[1] <= z[0], "c"), {"N": 2}, fixed, vm)
    assert readable(first.objective, vm) == {(("x", (1,)),): 1, (): 1}
    assert readable(second.constraint["c"][()], vm) == {(("y", (0,)),): 1, (("z", (0,)),): -1}
    assert numbering(vm) == [("x", (1,)), ("y", (0,)), ("z", (0,))]
    assert first.fixed_values == second.fixed_values == {"x": {(0,): 1}, "y": {(1,): 0}, "w": {(): 1}}


@pytest.mark.parametrize("args, message", [
    (([], {}), "Argument 'problem_data' has incorrect type (expected dict, got list)"),
    (({}, None), "Argument 'fixed_variables' has incorrect type (expected dict, got NoneType)"),
])
def test_argument_types(vectors, args, message):
    vm = new_map()
    with pytest.raises(TypeError) as info:
        fragment_compile(object(), *args, vm)
    assert str(info.value) == message
    assert vm.var_map == {}


def test_missing_placeholder_registers_nothing(vectors):
    N, i, x, *_ = vectors
    vm = new_map()
    with pytest.raises(ValueError, match="^Placeholder `N` is needed in problem_data.$"):
        fragment_compile(tn.sum(i, x[i]), {}, {}, vm)
    assert vm.var_map == {}


def test_objective_error_has_no_context_but_constraint_error_has(vectors):
    N, i, x, *_ = vectors
    a = tn.Placeholder("a", ndim=1)
    vm = new_map()
    with pytest.raises(SubstituteError, match="^IndexError: index 2 is out of bounds"):
        fragment_compile(tn.sum(i, a[i] * x[i]), {"N": 3, "a": [1, 2]}, {}, vm)
    # what was registered before the failure stays
    assert numbering(vm) == [("x", (0,)), ("x", (1,))]
    with pytest.raises(SubstituteError, match=r"^In constraint `c`: In constraint `c` forall=\{'i': 2\}: "):
        fragment_compile(tn.Constraint(x[i] <= a[i], "c", forall=[i]), {"N": 3, "a": [1, 2]}, {}, vm)
