"""compile_model on whole models: numbering, instances, shapes, data forms,
arguments, error contexts and the scoping of forall bindings."""

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core import CompiledInstance, InstanceData, VariableMap
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.compile.lower_to_subs import Problem, ProblemSense
from tessarin_transpiler.exceptions import SubstituteError

from compile_read import numbering, readable

pytestmark = pytest.mark.usefixtures("substitution_way")


# ---------------------------------------------------------------- the two ways


def test_each_run_has_its_own_way_on(request):
    # read from the test's id, not through the fixture: the [generic] run has
    # the native way off, the [native] run has it on
    way = request.node.callspec.params["substitution_way"]
    assert _probe.native_substitution() is (way == "native")


# ---------------------------------------------------------------- numbering


def test_numbering_objective_then_constraints_by_instance_then_penalties(vectors):
    N, i, x, y, z = vectors
    p = tn.Problem("order")
    # the penalty is added first, yet its variables come after the constraints'
    p += tn.CustomPenaltyTerm(z[i], "pen", forall=[i])
    p += x[1]
    p += tn.Constraint(y[i] + x[0] <= 1, "c", forall=[i])
    ci = compile_model(p, {"N": 3})
    assert numbering(ci.var_map) == [
        ("x", (1,)),
        ("y", (0,)), ("x", (0,)), ("y", (1,)), ("y", (2,)),
        ("z", (0,)), ("z", (1,)), ("z", (2,)),
    ]


def test_numbering_follows_constraint_order_and_forall_order(vectors):
    N, i, x, y, _ = vectors
    j = tn.Element("j", N)
    p = tn.Problem("order")
    p += tn.Constraint(y[j] <= 1, "second_var_first", forall=[j])
    p += tn.Constraint(x[i] + y[i] <= 1, "both", forall=[i])
    ci = compile_model(p, {"N": 2})
    assert numbering(ci.var_map) == [("y", (0,)), ("y", (1,)), ("x", (0,)), ("x", (1,))]


def test_compiled_instance_fields(vectors):
    N, i, x, y, _ = vectors
    p = tn.Problem("fields", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, x[i])
    p += tn.Constraint(tn.sum(i, x[i]) == 1, "one")
    p += tn.Constraint(y[i] <= x[i], "link", forall=[i])
    p += tn.CustomPenaltyTerm(x[0] * y[0], "pen")
    instance = {"N": 2}
    ci = compile_model(p, instance)
    assert isinstance(ci, CompiledInstance)
    assert ci.sense is ProblemSense.MAXIMIZE
    assert isinstance(ci.problem, Problem) and ci.problem.name == "fields"
    assert isinstance(ci.var_map, VariableMap) and isinstance(ci.data, InstanceData)
    assert list(ci.constraint) == ["one", "link"]
    assert list(ci.constraint["one"]) == [()]
    assert list(ci.constraint["link"]) == [(0,), (1,)]
    assert list(ci.penalty) == ["pen"] and list(ci.penalty["pen"]) == [()]
    assert ci.deci_var_shape == {"x": (2,), "y": (2,)}
    assert ci.data.fixed_variables == {}
    assert readable(ci.objective, ci.var_map) == {(("x", (0,)),): 1, (("x", (1,)),): 1}
    # left side minus right side
    assert readable(ci.constraint["one"][()], ci.var_map) == {
        (("x", (0,)),): 1, (("x", (1,)),): 1, (): -1}
    assert readable(ci.constraint["link"][(1,)], ci.var_map) == {
        (("y", (1,)),): 1, (("x", (1,)),): -1}
    assert readable(ci.penalty["pen"][()], ci.var_map) == {(("x", (0,)), ("y", (0,))): 1}
    assert instance == {"N": 2}


def test_problem_without_constraints_or_penalties(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("bare")
    p += tn.sum(i, 2 * x[i])
    ci = compile_model(p, {"N": 2})
    assert ci.constraint == {} and ci.penalty == {}
    assert ci.sense is ProblemSense.MINIMIZE


def test_forall_condition_on_earlier_element(vectors):
    N, i, *_ = vectors
    j = tn.Element("j", N)
    k = tn.Element("k", (i, N))  # range that starts at an earlier element
    y = tn.BinaryVar("y", shape=(N, N))
    p = tn.Problem("tri")
    p += tn.Constraint(y[i, j] <= 1, "upper", forall=[i, (j, j > i)])
    p += tn.Constraint(y[i, k] <= 1, "ranged", forall=[i, k])
    ci = compile_model(p, {"N": 3})
    assert list(ci.constraint["upper"]) == [(0, 1), (0, 2), (1, 2)]
    assert list(ci.constraint["ranged"]) == [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]


def test_forall_filtered_out_entirely_gives_empty_map(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("empty")
    p += tn.Constraint(x[i] <= 1, "never", forall=[(i, i > 10)])
    ci = compile_model(p, {"N": 3})
    assert ci.constraint == {"never": {}}
    assert ci.var_map.var_map == {}


# ------------------------------------------------------------- data forms


def test_element_over_edge_array():
    E = tn.Placeholder("E", ndim=2)
    V = tn.Placeholder("V")
    e = tn.Element("e", E)
    v = tn.Element("v", V)
    y = tn.BinaryVar("y", shape=(V,))
    p = tn.Problem("edges")
    p += tn.sum(v, y[v])
    p += tn.Constraint(y[e[0]] + y[e[1]] <= 1, "edge", forall=[e])
    ci = compile_model(p, {"E": np.array([[0, 2], [2, 1]]), "V": 3})
    got = {k: readable(poly, ci.var_map) for k, poly in ci.constraint["edge"].items()}
    assert got == {
        (0,): {(("y", (0,)),): 1, (("y", (2,)),): 1, (): -1},
        (1,): {(("y", (2,)),): 1, (("y", (1,)),): 1, (): -1},
    }


def jagged_problem():
    """A problem over jagged data w (rows of several lengths), its objective
    sum_i sum_j w[i, j] x[i, j] and the elements i and j."""
    w = tn.Placeholder("w", ndim=2)
    i = tn.Element("i", w.len_at(0))
    j = tn.Element("j", w[i].len_at(0))
    x = tn.BinaryVar("x", shape=(3, 3))
    objective = tn.sum(i, tn.sum(j, w[i, j] * x[i, j]))
    p = tn.Problem("jagged")
    p += objective
    return p, objective, x, i, j


def test_jagged_data():
    p, _, x, i, j = jagged_problem()
    p += tn.Constraint(tn.sum(j, x[i, j]) == 1, "row", forall=[i])
    ci = compile_model(p, {"w": [[1, 2], [3], [4, 5, 6]]})
    assert ci.data.jagged_data == {"w": [[1, 2], [3], [4, 5, 6]]}
    assert readable(ci.objective, ci.var_map) == {
        (("x", (0, 0)),): 1, (("x", (0, 1)),): 2, (("x", (1, 0)),): 3,
        (("x", (2, 0)),): 4, (("x", (2, 1)),): 5, (("x", (2, 2)),): 6}
    assert [len(poly.coeff) for poly in ci.constraint["row"].values()] == [2, 1, 3]


@pytest.mark.parametrize("rows", [
    [[1, 2], [3], [4, 5, 6]],
    ([1, 2], (3,), [4, 5, 6]),
    [np.array([1, 2]), [3], np.array([4, 5, 6]).view(np.ma.MaskedArray)],
], ids=["lists", "tuples", "arrays"])
def test_jagged_data_is_the_callers_own(rows):
    """The instance data of a compiled instance holds the caller's jagged
    value itself, as fragment_compile's does: a later change by the caller
    is seen through it (the compile itself read a copy)."""
    from tessarin_transpiler.core.compile.fragment_compile import fragment_compile

    p, objective, _, _, _ = jagged_problem()
    data = {"w": rows}
    ci = compile_model(p, data)
    fragment = fragment_compile(objective, data, {}, VariableMap({}, 0, {}, {}))
    for instance in (ci.data, fragment.data):
        assert instance.jagged_data["w"] is rows
        assert instance.get_value("w", ()) is rows and instance.get_value("w", (0,)) is rows[0]
    assert dict(ci.objective.coeff) == dict(fragment.objective.coeff)
    rows[2][0] = 9
    assert ci.data.get_value("w", (2, 0)) == 9


def test_integer_and_continuous_variables_with_bounds():
    U = tn.Placeholder("U", ndim=1)
    i = tn.Element("i", U.len_at(0))
    n = tn.IntegerVar("n", shape=(U.len_at(0),), lower_bound=1, upper_bound=U)
    c = tn.ContinuousVar("c", shape=(2,), lower_bound=-0.5, upper_bound=2.5)
    p = tn.Problem("bounded")
    p += tn.sum(i, n[i]) + c[0] + c[1]
    p += tn.Constraint(n[0] + c[1] <= 4, "cap")
    ci = compile_model(p, {"U": np.array([3, 7])})
    vm = ci.var_map
    assert numbering(vm) == [("n", (0,)), ("n", (1,)), ("c", (0,)), ("c", (1,))]
    assert {k: (int(r.lower), int(r.upper)) for k, r in vm.integer_bound["n"].items()} == {
        (0,): (1, 3), (1,): (1, 7)}
    assert {k: (float(r.lower), float(r.upper)) for k, r in vm.continuous_bound["c"].items()} == {
        (0,): (-0.5, 2.5), (1,): (-0.5, 2.5)}
    assert ci.deci_var_shape == {"n": (2,), "c": (2,)}


def test_caller_fixed_values_become_constants(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("fixed")
    p += tn.sum(i, 3 * x[i])
    fixed = {"x": {(1,): 1}}
    ci = compile_model(p, {"N": 3}, fixed)
    assert readable(ci.objective, ci.var_map) == {(("x", (0,)),): 3, (("x", (2,)),): 3, (): 3}
    assert ci.data.fixed_variables is fixed


def test_fixed_values_are_a_read_only_copy_of_what_was_substituted(vectors):
    N, i, x, y, _ = vectors
    p = tn.Problem("fixed")
    p += tn.sum(i, x[i] + y[i])
    p += tn.Constraint(y[0] == 0, "pin")
    fixed = {"x": {(1,): 1}}
    ci = compile_model(p, {"N": 3}, fixed)
    assert ci.fixed_values == {"x": {(1,): 1}, "y": {(0,): 0}}
    fixed["x"][(2,)] = 1  # later changes to the caller's map do not show
    fixed["z"] = {(0,): 1}
    assert ci.fixed_values == {"x": {(1,): 1}, "y": {(0,): 0}}
    with pytest.raises(TypeError):
        ci.fixed_values["x"][(0,)] = 1
    with pytest.raises(TypeError):
        ci.fixed_values["w"] = {}
    with pytest.raises(AttributeError):
        ci.fixed_values = {}
    assert compile_model(p, {"N": 3}).fixed_values == {"y": {(0,): 0}}


# --------------------------------------------------------------- arguments


@pytest.mark.parametrize("args, message", [
    ((None, []), "Argument 'instance' has incorrect type (expected dict, got list)"),
    ((None, {}, []), "Argument 'fixed_variables' has incorrect type (expected dict, got list)"),
    ((None,), "compile_model() takes at least 2 positional arguments (1 given)"),
    ((None, {}, None, None), "compile_model() takes at most 3 positional arguments (4 given)"),
])
def test_argument_errors_come_before_the_problem_is_read(args, message):
    with pytest.raises(TypeError) as info:
        compile_model(*args)
    assert str(info.value) == message


def test_keywords_and_wrong_problem():
    with pytest.raises(ValueError, match="^The input must be a Problem object, not <class 'int'>$"):
        compile_model(problem=1, instance={}, fixed_variables=None)


def test_missing_placeholder_leaves_caller_map_alone(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("missing")
    p += tn.sum(i, x[i])
    p += tn.Constraint(x[0] == 1, "pin")
    fixed = {}
    with pytest.raises(ValueError, match="^Placeholder `N` is needed in problem_data.$"):
        compile_model(p, {}, fixed)
    assert fixed == {}


# ------------------------------------------------------------ error chains


@pytest.fixture
def short_data():
    """Data `a` of length 2 read at index 2 somewhere in the model."""
    N = tn.Placeholder("N")
    a = tn.Placeholder("a", ndim=1)
    i = tn.Element("i", N)
    x = tn.BinaryVar("x", shape=(N,))
    return N, a, i, x


INNER = "IndexError: index 2 is out of bounds for axis 0 with size 2"


def test_error_in_objective(short_data):
    N, a, i, x = short_data
    p = tn.Problem("obj")
    p += tn.sum(i, a[i] * x[i])
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"N": 3, "a": [1, 2]})
    e = info.value
    assert str(e) == "In objective: " + INNER
    assert e.__cause__ is None
    assert isinstance(e.__context__, SubstituteError) and str(e.__context__) == INNER


def test_error_in_constraint_names_it_twice_with_forall_values(short_data):
    N, a, i, x = short_data
    p = tn.Problem("con")
    p += tn.Constraint(x[i] <= a[i], "cap", forall=[i])
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"N": 3, "a": [1, 2]})
    e = info.value
    assert str(e) == "In constraint `cap`: In constraint `cap` forall={'i': 2}: " + INNER
    assert e.__cause__ is None
    middle = e.__context__
    assert str(middle) == "In constraint `cap` forall={'i': 2}: " + INNER
    assert str(middle.__cause__) == INNER
    assert isinstance(middle.__cause__.__cause__, IndexError)


def test_error_in_penalty_and_without_forall(short_data):
    N, a, i, x = short_data
    p = tn.Problem("pen")
    p += tn.CustomPenaltyTerm(a[i] * x[i], "w", forall=[i])
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"N": 3, "a": [1, 2]})
    assert str(info.value) == "In penalty `w` forall={'i': 2}: " + INNER
    assert str(info.value.__cause__) == INNER

    q = tn.Problem("noforall")
    q += tn.Constraint(x[0] <= a[2], "cap")
    with pytest.raises(SubstituteError) as info:
        compile_model(q, {"N": 3, "a": [1, 2]})
    assert str(info.value) == "In constraint `cap`: In constraint `cap` : " + INNER


def test_a_power_without_polynomial_result_names_where_it_is(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("root")
    p += x[0] ** 0.5
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"N": 2})
    assert str(info.value) == ("In objective: (x[0] POW 0.5): power() of a polynomial with terms needs a whole "
                               "exponent from 0 to 64, got 0.5")
    q = tn.Problem("root")
    q += tn.CustomPenaltyTerm((x[i] - 1) ** 0.5, "pen", forall=[i])
    with pytest.raises(SubstituteError, match=r"^In penalty `pen` forall=\{'i': 0\}: \(.* POW 0.5\): power\(\)"):
        compile_model(q, {"N": 2})


def test_host_errors_pass_unchanged(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("zero")
    p += tn.Constraint(x[i] * (i % (i - i)) <= 1, "mod", forall=[i])
    with pytest.raises(ZeroDivisionError):
        compile_model(p, {"N": 2})


@pytest.mark.parametrize("function, data, message, at", [
    (lambda a, i: tn.log(i - 1), {}, "`ln((i+-1))` is not defined: its operand is -1, and a logarithm needs a "
                                     "number above 0.", 0),
    (lambda a, i: tn.log2(a[i]), {"a": [1, 0]}, "`log2(a[i])` is not defined: its operand is 0, and a logarithm "
                                                "needs a number above 0.", 1),
    (lambda a, i: tn.log10(a[i]), {"a": np.array([-2.5, 1.0])}, "`log10(a[i])` is not defined: its operand is "
                                                                "-2.5, and a logarithm needs a number above 0.", 0),
    (lambda a, i: tn.log(a[i]), {"a": [1, -np.inf]}, "`ln(a[i])` is not defined: its operand is -inf, and a "
                                                     "logarithm needs a number above 0.", 1),
    (lambda a, i: tn.ceil(a[i]), {"a": [np.nan, 1]}, "`ceil(a[i])` is not defined: its operand is nan, which has no "
                                                     "whole-number value.", 0),
    (lambda a, i: tn.floor(a[i]), {"a": [1.5, float("nan")]}, "`floor(a[i])` is not defined: its operand is nan, "
                                                              "which has no whole-number value.", 1),
], ids=["ln", "log2", "log10", "-inf", "ceil", "floor"])
@pytest.mark.parametrize("where", ["objective", "penalty"])
def test_a_function_of_a_number_outside_its_domain_names_the_expression_and_the_value(function, data, message,
                                                                                      at, where):
    """Named like the compile's other errors: the part, its forall instance
    (where the failing one is to be found) and the whole expression."""
    a = tn.Placeholder("a", ndim=1)
    i = tn.Element("i", belong_to=2)
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("domain")
    if where == "objective":
        p += tn.sum(i, x[i] * function(a, i))
    else:
        p += tn.CustomPenaltyTerm(x[i] * function(a, i), "pen", forall=[i])
    with pytest.raises(ValueError) as info:
        compile_model(p, data)
    place = "In objective" if where == "objective" else f"In penalty `pen` forall={{'i': {at}}}"
    assert str(info.value) == message and info.value.__cause__ is None
    [note] = info.value.__notes__
    assert note.startswith(place + ", in `")


# --------------------------------------------------- scoping of bindings


def test_element_bound_only_by_an_earlier_constraint_is_unbound(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("scope")
    p += tn.Constraint(x[i] <= 1, "uses_forall", forall=[i])
    p += tn.Constraint(x[i] == 1, "no_forall")  # `i` is bound nowhere here
    with pytest.raises(KeyError) as info:
        compile_model(p, {"N": 3})
    assert info.value.args == ("i",)
    assert info.value.__notes__ == [
        "the element `i` is bound by no sum or forall around its use: use it inside tn.sum(i, ...) or "
        "tn.prod, or give it in the forall of its constraint or penalty"]


def test_element_bound_only_by_an_earlier_sum_is_unbound(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("scope")
    p += tn.sum(i, x[i])
    p += tn.CustomPenaltyTerm(x[i], "stray")
    with pytest.raises(KeyError) as info:
        compile_model(p, {"N": 3})
    assert info.value.args == ("i",)
    assert len(info.value.__notes__) == 1 and "`i` is bound by no sum or forall" in info.value.__notes__[0]


def test_no_binding_survives_compilation(vectors):
    N, i, x, *_ = vectors
    j = tn.Element("j", N)
    p = tn.Problem("clean")
    p += tn.sum(i, x[i])
    p += tn.Constraint(tn.sum(j, x[j]) <= x[i] + 1, "c", forall=[i])
    p += tn.Constraint(x[i] == 0, "pin", forall=[(i, i > 1)])
    ci = compile_model(p, {"N": 3})
    assert ci.data.indices == {}


# ---------------------------------------------------------- sense and shape


def test_sense_outside_the_enumeration_is_refused(vectors):
    N, i, x, *_ = vectors
    p = tn.Problem("sense")
    p += x[0]
    p.sense = "upwards"
    with pytest.raises(ValueError, match="sense must be tn.ProblemSense.MINIMIZE or "
                                         "tn.ProblemSense.MAXIMIZE, not 'upwards'"):
        compile_model(p, {"N": 1})


@pytest.mark.parametrize("shift, index", [(-1, "(-1,)"), (1, "(3,)")])
def test_index_outside_the_shape_is_refused(vectors, shift, index):
    N, i, x, *_ = vectors
    p = tn.Problem("shape")
    p += tn.sum(i, x[i + shift])
    with pytest.raises(SubstituteError) as info:
        compile_model(p, {"N": 3})
    # named with the variable and the index (a negative one already where it
    # is registered, one past the end once the shapes are known)
    assert "`x`" in str(info.value) and index in str(info.value)
    if shift > 0:
        assert str(info.value) == f"Decision variable `x` is used at index {index}, outside its shape (3,)."


def test_indices_inside_the_shape_of_a_matrix_pass():
    y = tn.BinaryVar("y", shape=(2, 3))
    p = tn.Problem("shape")
    p += y[1, 2] + y[0, 0]
    ci = compile_model(p, {})
    assert ci.deci_var_shape == {"y": (2, 3)}
    p += y[0, 3]
    with pytest.raises(SubstituteError, match=r"`y` is used at index \(0, 3\), outside its shape \(2, 3\)"):
        compile_model(p, {})


def test_shape_from_a_placeholder_used_nowhere_else():
    M = tn.Placeholder("M")
    x = tn.BinaryVar("x", shape=(M, 2))
    p = tn.Problem("shape_only")
    p += x[0, 1]
    ci = compile_model(p, {"M": np.int64(4)})
    assert ci.deci_var_shape == {"x": (4, 2)}
    assert type(ci.deci_var_shape["x"][0]) is int
    with pytest.raises(SubstituteError, match="^KeyError: 'M'$"):
        compile_model(p, {})


def test_compiled_instance_summary_and_exports(vectors):
    import tessarin_transpiler.core.compile as compile_pkg

    N, i, x, *_ = vectors
    p = tn.Problem("summary")
    p += tn.sum(i, x[i])
    p += tn.Constraint(x[i] <= 1, "c", forall=[i])
    ci = compile_model(p, {"N": 50})
    assert compile_pkg.CompiledInstance is CompiledInstance
    # a summary, not the polynomials (which run to millions of terms)
    assert repr(ci) == ("CompiledInstance(problem='summary', sense=MINIMIZE, variables=50, "
                        "constraint=(1 labels, 50 instances), penalty=(0 labels, 0 instances))")
    with pytest.raises(TypeError):
        CompiledInstance(ci.sense, ci.objective, ci.constraint, ci.penalty, ci.var_map,
                         ci.data, ci.problem, ci.deci_var_shape)
