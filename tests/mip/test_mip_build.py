"""Building the python-mip model: variables, objective, constraints, the
builder record, and what is refused."""

import dataclasses
import subprocess
import sys

import mip
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.mip import as_mip
from tessarin_transpiler.core.mip.as_mip import MIPBuilder, _expr_as_mip, transpile_as_mip
from tessarin_transpiler.core.substitute import SubstitutedExpression

pytestmark = pytest.mark.usefixtures("substitution_way")


def kinds_model():
    """A scalar binary y, integers x[2, 3] in [0, 5] and continuous z[2] in
    [-1.5, 2.5], registered in this order."""
    y = tn.BinaryVar("y")
    x = tn.IntegerVar("x", shape=(2, 3), lower_bound=0, upper_bound=5)
    z = tn.ContinuousVar("z", shape=(2,), lower_bound=-1.5, upper_bound=2.5)
    p = tn.Problem("kinds")
    p += y + x[1, 2] + x[0, 0] + z[1]
    return compile_model(p, {})


def model_vars(model):
    return [(v.name, v.var_type, v.lb, v.ub) for v in model.vars]


B, I, C = mip.BINARY, mip.INTEGER, mip.CONTINUOUS
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("relax_list, types", [
    (None, (B, I, I, C)),
    ([], (B, I, I, C)),
    (["x"], (B, C, C, C)),
    (["y"], (C, I, I, C)),
    (["z", "nothing"], (B, I, I, C)),
    (["y", "x", "z"], (C, C, C, C)),
])
def test_one_model_variable_per_decision_variable(relax_list, types):
    builder = transpile_as_mip(kinds_model(), relax_list)
    names = ["y_", "x_1_2", "x_0_0", "z_1"]
    bounds = [(0, 1), (0, 5), (0, 5), (-1.5, 2.5)]
    assert model_vars(builder.model) == [
        (n, t, lb, ub) for n, t, (lb, ub) in zip(names, types, bounds)]


@pytest.mark.parametrize("relax_list", [("x",), type("Labels", (list,), {})(["x"]), "x"])
def test_relax_list_must_be_exactly_a_list(relax_list):
    with pytest.raises(TypeError) as err:
        transpile_as_mip(kinds_model(), relax_list)
    assert str(err.value) == (
        "Argument 'relax_list' has incorrect type (expected list, got "
        f"{type(relax_list).__name__})")


def test_objective_and_constraints():
    x = tn.BinaryVar("x", shape=(3,))
    i = tn.Element("i", tn.Range(1, 3))
    p = tn.Problem("shapes", sense=tn.ProblemSense.MAXIMIZE)
    p += 3 * x[0] + 2 * x[2] + 7
    p += tn.Constraint(2 * x[0] + 3 == 4, "limit")
    p += tn.Constraint(x[i] + x[0] >= 1, "at_least", forall=[i])
    p += tn.Constraint(x[1] - 5 <= -4, "at most")
    ci = compile_model(p, {})
    model = transpile_as_mip(ci).model

    assert model.name == "shapes" and model.sense == mip.MAXIMIZE
    by_name = {v.name: v for v in model.vars}
    objective = model.objective
    assert objective.const == 7
    assert {v.name: c for v, c in objective.expr.items()} == {"x_0": 3, "x_2": 2}

    rows = [(c.name, c.expr.sense, c.rhs, {v.name: k for v, k in c.expr.expr.items()})
            for c in model.constrs]
    assert rows == [
        ("limit_", "=", 1, {"x_0": 2}),
        # x[i] + x[0] >= 1 is kept as 1 - x[i] - x[0] <= 0
        ("at_least_1", "<", -1, {"x_1": -1, "x_0": -1}),
        ("at_least_2", "<", -1, {"x_2": -1, "x_0": -1}),
        ("at most_", "<", 1, {"x_1": 1}),
    ]
    assert set(by_name) == {"x_0", "x_1", "x_2"}


@pytest.mark.parametrize("name, model_name", [("named", "named"), ("", ""), (None, "")])
def test_model_name(name, model_name):
    x = tn.BinaryVar("x", shape=(1,))
    p = tn.Problem(name)
    p += x[0]
    assert transpile_as_mip(compile_model(p, {})).model.name == model_name


def test_a_given_model_is_filled_in_place():
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("wanted", sense=tn.ProblemSense.MAXIMIZE)
    p += x[0] + x[1]
    given = mip.Model(name="mine", sense=mip.MINIMIZE, solver_name="CBC")
    given.add_var("earlier")
    builder = transpile_as_mip(compile_model(p, {}), None, "GUROBI", given)
    assert builder.model is given and builder.get_model() is given
    assert given.name == "mine" and given.sense == mip.MINIMIZE
    assert [v.name for v in given.vars] == ["earlier", "x_0", "x_1"]


def test_builder_is_a_plain_record(knapsack):
    builder = transpile_as_mip(knapsack)
    assert dataclasses.is_dataclass(MIPBuilder)
    assert [f.name for f in dataclasses.fields(MIPBuilder)] == ["compiled_model", "model"]
    assert MIPBuilder(knapsack, builder.model) == builder
    assert MIPBuilder(compiled_model=knapsack, model=None) != builder
    assert builder.compiled_model is knapsack
    assert repr(builder).startswith("MIPBuilder(compiled_model=")


def test_empty_instance_gives_an_empty_model():
    p = tn.Problem("nothing")
    p += tn.NumberLit(0)
    model = transpile_as_mip(compile_model(p, {})).model
    assert model.num_cols == 0 and model.num_rows == 0


# ---------------------------------------------------------------- refused


def test_labels_with_underscore_are_refused_before_anything_is_built():
    x = tn.BinaryVar("pick_me", shape=(2,))
    p = tn.Problem("p")
    p += x[0] + x[1]
    given = mip.Model(solver_name="CBC")
    with pytest.raises(ValueError, match=r"label `pick_me` contains \"_\""):
        transpile_as_mip(compile_model(p, {}), mip_model=given)
    assert given.num_cols == 0


def test_constraint_labels_may_hold_underscores():
    x = tn.BinaryVar("x", shape=(2,))
    i = tn.Element("i", 2)
    p = tn.Problem("p")
    p += x[0]
    p += tn.Constraint(x[i] <= 1, "max_use", forall=[i])
    model = transpile_as_mip(compile_model(p, {})).model
    assert [c.name for c in model.constrs] == ["max_use_0", "max_use_1"]


def nonlinear(where, term, cancelled=False):
    """The term given in the objective, the constraint `row` or the penalty
    `pen` (forall i in 1..1); with `cancelled`, the term minus itself."""
    x = tn.BinaryVar("x", shape=(2,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    z = tn.ContinuousVar("z", shape=(1,), lower_bound=0, upper_bound=1)
    i = tn.Element("i", tn.Range(1, 2))
    body = {"product": x[0] * x[1], "integer power": y * y, "continuous power": z[0] ** 2,
            "binary power": x[0] ** 2}[term]
    if cancelled:
        body = body - body
    p = tn.Problem("p")
    p += x[0] + x[1] + y + z[0] + (body if where == "objective" else 0)
    if where == "constraint":
        p += tn.Constraint(body + x[i] <= 1, "row", forall=[i])
    if where == "penalty":
        p += tn.CustomPenaltyTerm(body + x[i], "pen", forall=[i])
    return compile_model(p, {})


@pytest.mark.parametrize("where, context", [
    ("objective", "In objective: "),
    ("constraint", "In constraint `row` forall (1,): "),
    ("penalty", "In penalty `pen` forall (1,): "),
])
@pytest.mark.parametrize("term, message", [
    ("product", r"The term \(0, 1\) with coefficient 1 is a product of different variables \(x_0 \* x_1\)"),
    ("integer power", r"The term \(2, 2\) with coefficient 1 is a power of the integer variable y_"),
    ("continuous power", r"The term \(3, 3\) with coefficient 1 is a power of the continuous variable z_0"),
])
def test_terms_without_linear_form_are_refused(where, context, term, message):
    with pytest.raises(ValueError, match="^" + context.replace("(", r"\(").replace(")", r"\)") + message) as err:
        transpile_as_mip(nonlinear(where, term))
    assert isinstance(err.value.__cause__, ValueError)


@pytest.mark.parametrize("where, objective, rows", [
    ("objective", {"x_0": 1, "x_1": 1, "y_": 1, "z_0": 1}, []),
    ("constraint", {"x_0": 1, "x_1": 1, "y_": 1, "z_0": 1}, ["row_1"]),
    ("penalty", {"x_0": 1, "x_1": 2, "y_": 1, "z_0": 1}, []),
])
@pytest.mark.parametrize("term", ["product", "integer power", "continuous power"])
def test_terms_of_coefficient_zero_make_nothing_non_linear(where, objective, rows, term):
    # y*y - y*y leaves the term (2, 2) with coefficient 0
    model = transpile_as_mip(nonlinear(where, term, cancelled=True)).model
    assert {v.name: c for v, c in model.objective.expr.items() if c} == objective
    assert [c.name for c in model.constrs] == rows


@pytest.mark.parametrize("sense, sign", [(tn.ProblemSense.MINIMIZE, 1), (tn.ProblemSense.MAXIMIZE, -1)])
def test_custom_penalties_enter_the_objective_against_it(sense, sign):
    """Each penalty instance with weight 1, added when minimising and
    subtracted when maximising, its constant included."""
    x = tn.BinaryVar("x", shape=(3,))
    i = tn.Element("i", tn.Range(1, 3))
    p = tn.Problem("p", sense=sense)
    p += 2 * x[0] + x[1] + 10
    p += tn.CustomPenaltyTerm(3 * x[i] + x[0] + 1, "pen", forall=[i])
    p += tn.CustomPenaltyTerm(tn.NumberLit(4), "flat")
    objective = transpile_as_mip(compile_model(p, {})).model.objective
    expected = {"x_0": 2 + sign * 2, "x_1": 1 + sign * 3, "x_2": sign * 3}
    assert {v.name: c for v, c in objective.expr.items() if c} == {k: c for k, c in expected.items() if c}
    assert objective.const == 10 + sign * (1 + 1 + 4)


def test_power_of_a_relaxed_binary_variable_is_refused():
    with pytest.raises(ValueError, match="power of the continuous variable x_0"):
        transpile_as_mip(nonlinear("objective", "binary power"), ["x"])


def test_power_of_a_binary_variable_is_the_variable():
    model = transpile_as_mip(nonlinear("objective", "binary power")).model
    assert {v.name: c for v, c in model.objective.expr.items()} == {
        "x_0": 2, "x_1": 1, "y_": 1, "z_0": 1}


# ---------------------------------------------------------------- _expr_as_mip


@pytest.fixture
def table():
    model = mip.Model(solver_name="CBC")
    return {0: model.add_var("a_", var_type=mip.BINARY), 5: model.add_var("b_", var_type=mip.INTEGER, ub=4)}


def test_expr_as_mip_terms(table):
    poly = SubstitutedExpression({(5,): 2.5, (0, 0, 0): -1, (): 4}, 100, 3)
    expr = _expr_as_mip(poly, table)
    assert {v.name: c for v, c in expr.expr.items()} == {"b_": 2.5, "a_": -1}
    assert expr.const == 4  # a key without index is a constant; `constant` is not read


def test_expr_as_mip_on_native_terms(table):
    poly = SubstitutedExpression({(5,): 1}, 0, 1)
    poly.mul(SubstitutedExpression({}, 3, 0))  # native storage
    assert {v.name: c for v, c in _expr_as_mip(poly, table).expr.items()} == {"b_": 3}


@pytest.mark.parametrize("call, error, args", [
    (lambda t: _expr_as_mip(SubstitutedExpression({(7,): 1}, 0, 1), t), KeyError, (7,)),
    (lambda t: _expr_as_mip(SubstitutedExpression({}, 0, 0), list(t.values())), TypeError,
     ("Argument 'variable' has incorrect type (expected dict, got list)",)),
    (lambda t: _expr_as_mip(SubstitutedExpression({}, 0, 0), None), TypeError,
     ("Argument 'variable' has incorrect type (expected dict, got NoneType)",)),
    (lambda t: _expr_as_mip(SubstitutedExpression({}, 0, 0)), TypeError,
     ("_expr_as_mip() takes exactly 2 positional arguments (1 given)",)),
    (lambda t: transpile_as_mip(), TypeError,
     ("transpile_as_mip() takes at least 1 positional argument (0 given)",)),
    (lambda t: transpile_as_mip(1, None, "CBC", None, 5), TypeError,
     ("transpile_as_mip() takes at most 4 positional arguments (5 given)",)),
    (lambda t: MIPBuilder(None, None).get_model(1), TypeError,
     ("get_model() takes exactly 1 positional argument (2 given)",)),
])
def test_argument_and_lookup_errors(table, call, error, args):
    with pytest.raises(error) as err:
        call(table)
    assert err.value.args == args


def test_expr_as_mip_is_looked_up_at_every_use(knapsack, monkeypatch):
    seen = []

    def spy(expr, variable):
        seen.append(len(expr.coeff))
        return _expr_as_mip(expr, variable)

    monkeypatch.setattr(as_mip, "_expr_as_mip", spy)
    transpile_as_mip(knapsack)
    assert seen == [6, 6]


def test_signatures():
    assert transpile_as_mip.__defaults__ == (None, "CBC", None)
    assert transpile_as_mip.__annotations__ == {
        "compiled_model": "CompiledInstance", "relax_list": "typ.Optional[list[str]]",
        "mip_model": "typ.Optional[mip.Model]", "return": "MIPBuilder"}
    assert transpile_as_mip.__doc__.startswith("Transpile a compiled model into a MIP model.")
    assert MIPBuilder.get_model.__annotations__ == {"return": "mip.Model"}
    assert MIPBuilder.decode_from_mip.__annotations__ == {"model": "mip.Model", "return": "tn.SampleSet"}
    assert MIPBuilder.__doc__.startswith("MIP Builder\n\n    Attributes:\n")


# ---------------------------------------------------------------- instances left without terms


def fixed_rows(condition, fixed, data=None, forall=False):
    """Binary x[3]; minimise the sum of x under the constraint `c` that
    condition(x, i) gives (for each i in 0..1 when forall is set), with the
    fixed values given; compiled."""
    x = tn.BinaryVar("x", shape=(3,))
    w = tn.Placeholder("w", ndim=1)
    i = tn.Element("i", 2)
    p = tn.Problem("p")
    p += x[0] + x[1] + x[2]
    p += tn.Constraint(condition(x, w, i), "c", forall=[i] if forall else None)
    return compile_model(p, data or {"w": [0.1, 0.2, 0.3]}, fixed_variables={"x": fixed})


@pytest.mark.parametrize("condition, fixed, forall, rows", [
    # every variable of the row fixed, the row satisfied: no row at all
    (lambda x, w, i: x[0] + x[1] <= 1, {(0,): 1, (1,): 0}, False, []),
    (lambda x, w, i: x[0] + x[1] == 1, {(0,): 0, (1,): 1}, False, []),
    # terms that cancel leave a row with coefficient 0: no row either
    (lambda x, w, i: x[2] - x[2] <= 1, {}, False, []),
    # a sum of floats that is 0 only up to rounding (0.1 + 0.2 - 0.3)
    (lambda x, w, i: w[0] * x[0] + w[1] * x[1] == w[2], {(0,): 1, (1,): 1}, False, []),
    # only the instances left without terms go
    (lambda x, w, i: x[i] + x[0] <= 1, {(0,): 0}, True, ["c_1"]),
    (lambda x, w, i: x[i] + x[1] <= 1, {(0,): 0, (1,): 0}, True, []),
    (lambda x, w, i: x[i] + x[2] <= 1, {(0,): 1}, True, ["c_0", "c_1"]),
])
def test_instances_left_without_terms_stay_out_when_satisfied(condition, fixed, forall, rows):
    builder = transpile_as_mip(fixed_rows(condition, fixed, forall=forall))
    assert [c.name for c in builder.model.constrs] == rows


@pytest.mark.parametrize("condition, fixed, forall, message", [
    (lambda x, w, i: x[0] + x[1] <= 1, {(0,): 1, (1,): 1}, False,
     "In constraint `c`: The instance has no variable left (each is fixed or cancels out) and its value 1 "
     "breaks `<= 0`; no assignment can satisfy the model."),
    (lambda x, w, i: x[0] + x[1] == 1, {(0,): 0, (1,): 0}, False,
     "In constraint `c`: The instance has no variable left (each is fixed or cancels out) and its value -1 "
     "breaks `== 0`; no assignment can satisfy the model."),
    (lambda x, w, i: x[2] - x[2] + 2 <= 1, {}, False,
     "In constraint `c`: The instance has no variable left (each is fixed or cancels out) and its value 1 "
     "breaks `<= 0`; no assignment can satisfy the model."),
    (lambda x, w, i: x[i] + x[1] <= 1, {(0,): 1, (1,): 1}, True,
     "In constraint `c` forall (0,): The instance has no variable left (each is fixed or cancels out) and "
     "its value 1 breaks `<= 0`; no assignment can satisfy the model."),
])
def test_instances_left_without_terms_that_break_the_model_are_refused(condition, fixed, forall, message):
    with pytest.raises(ValueError) as err:
        transpile_as_mip(fixed_rows(condition, fixed, forall=forall))
    assert str(err.value) == message


def test_an_instance_without_terms_and_a_constant_that_is_not_finite_is_refused():
    ci = fixed_rows(lambda x, w, i: x[0] + w[0] <= 1, {(0,): 1}, data={"w": [INF]})
    with pytest.raises(ValueError) as err:
        transpile_as_mip(ci)
    assert str(err.value) == "In constraint `c`: The constant is not finite: inf"


def test_a_model_with_fixed_variables_solves(tmp_path):
    """The road end to end: the row left without terms used to kill the
    process inside CBC, so the solve runs in a process of its own."""
    script = tmp_path / "solve.py"
    script.write_text(
        "import mip, tessarin as tn\n"
        "from tessarin_transpiler.core.compile.compile import compile_model\n"
        "from tessarin_transpiler.core.mip.as_mip import transpile_as_mip\n"
        "x = tn.BinaryVar('x', shape=(3,))\n"
        "p = tn.Problem('p')\n"
        "p += x[0] + x[1] + x[2]\n"
        "p += tn.Constraint(x[0] + x[1] <= 1, 'c')\n"
        "ci = compile_model(p, {}, fixed_variables={'x': {(0,): 1, (1,): 0}})\n"
        "builder = transpile_as_mip(ci)\n"
        "model = builder.get_model()\n"
        "model.verbose = 0\n"
        "status = model.optimize()\n"
        "ev = builder.decode_from_mip(status, model).evaluation\n"
        "print(status.name, ev.objective, ev.constraint_violations)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[0] == "OPTIMAL [1.0] {'c': [0.0]}"


# ---------------------------------------------------------------- numbers that are not finite


def with_data(where, d):
    """Binary x[2]; the placeholder d (ndim 1) sits as a coefficient of x[1]
    (d[0]) and as a constant (d[1]) in the objective, in the constraint
    `row` (forall i in 1..1) or in the penalty `pen` (the same forall).
    Numbers that the compile refuses (a NaN, an infinite coefficient, whose
    product with 0 makes the constant NaN) are put in by hand afterwards, as
    a compiled instance made or changed by hand may hold them."""
    if d[0] == d[0] and abs(d[0]) != INF and d[1] == d[1]:
        return compiled_with_data(where, d)
    ci = compiled_with_data(where, [1.0, 0.0])
    poly = {"objective": lambda: ci.objective, "constraint": lambda: ci.constraint["row"][(1,)],
            "penalty": lambda: ci.penalty["pen"][(1,)]}[where]()
    poly.coeff[(1,)] = d[0]
    poly.constant = poly.constant + d[1]
    return ci


def compiled_with_data(where, d):
    x = tn.BinaryVar("x", shape=(2,))
    dp = tn.Placeholder("d", ndim=1)
    i = tn.Element("i", tn.Range(1, 2))
    p = tn.Problem("p")
    body = dp[0] * x[1] + dp[1]
    p += x[0] + (body if where == "objective" else 0)
    if where == "constraint":
        p += tn.Constraint(x[0] + body <= 5, "row", forall=[i])
    if where == "penalty":
        p += tn.CustomPenaltyTerm(body, "pen", forall=[i])
    return compile_model(p, {"d": d})


@pytest.mark.parametrize("where, context", [
    ("objective", "In objective: "),
    ("constraint", "In constraint `row` forall (1,): "),
    ("penalty", "In penalty `pen` forall (1,): "),
])
@pytest.mark.parametrize("d, message", [
    ([NAN, 1.0], "The term (1,) (variable x_1) has a coefficient that is not finite: nan"),
    ([-INF, 1.0], "The term (1,) (variable x_1) has a coefficient that is not finite: -inf"),
    ([np.float64(INF), 1.0], "The term (1,) (variable x_1) has a coefficient that is not finite: inf"),
    ([2.0, NAN], "The constant is not finite: nan"),
    ([2.0, INF], "The constant is not finite: inf"),
])
def test_numbers_that_are_not_finite_are_refused(where, context, d, message):
    given = mip.Model(solver_name="CBC")
    with pytest.raises(ValueError) as err:
        transpile_as_mip(with_data(where, d), mip_model=given)
    assert str(err.value) == context + message


def with_polynomial(where, coeff, constant):
    """with_data's model with the polynomial of `where` replaced by one made
    by hand: x[0] + coeff x[1] + constant (compiling refuses complex data)."""
    compiled = with_data(where, [2.0, 1.0])
    poly = SubstitutedExpression({(0,): 1, (1,): coeff}, constant, 1)
    if where == "objective":
        compiled.objective = poly
    else:
        getattr(compiled, where)["row" if where == "constraint" else "pen"][(1,)] = poly
    return compiled


@pytest.mark.parametrize("where, context", [
    ("objective", "In objective: "),
    ("constraint", "In constraint `row` forall (1,): "),
    ("penalty", "In penalty `pen` forall (1,): "),
])
@pytest.mark.parametrize("coeff, constant, message", [
    (1 + 2j, 0, "The term (1,) (variable x_1) has a coefficient that is complex: (1+2j)"),
    (np.complex128(2), 0, "The term (1,) (variable x_1) has a coefficient that is complex: np.complex128(2+0j)"),
    (np.complex64(1 - 1j), 0, "The term (1,) (variable x_1) has a coefficient that is complex: np.complex64(1-1j)"),
    (2.0, 3j, "The constant is complex: 3j"),
])
def test_complex_numbers_are_refused(where, context, coeff, constant, message, recwarn):
    with pytest.raises(ValueError) as err:
        transpile_as_mip(with_polynomial(where, coeff, constant))
    assert str(err.value) == context + message
    assert not [w for w in recwarn if issubclass(w.category, np.exceptions.ComplexWarning)]


def overflowing(sense=tn.ProblemSense.MINIMIZE, objective=None, penalty=None, row=None):
    """Binary x[2] (x[1] numbered first); each part given as a function of x:
    the objective added to x[1], the penalty `pen` (forall i in 1..1) and the
    constraint `row` (`<= 5`)."""
    x = tn.BinaryVar("x", shape=(2,))
    i = tn.Element("i", tn.Range(1, 2))
    p = tn.Problem("p", sense=sense)
    p += x[1] + (objective(x) if objective else 0)
    if penalty:
        p += tn.CustomPenaltyTerm(penalty(x, i), "pen", forall=[i])
    if row:
        p += tn.Constraint(row(x) <= 5, "row")
    return compile_model(p, {})


BIG = 1e308


@pytest.mark.parametrize("case, message", [
    (dict(objective=lambda x: BIG * x[0], penalty=lambda x, i: BIG * x[0]),
     "In penalty `pen` forall (1,): The term (1,) (variable x_0) with coefficient 1e+308 weighted by 1 makes "
     "the coefficient of x_0 in the model's objective not finite: inf"),
    (dict(sense=tn.ProblemSense.MAXIMIZE, objective=lambda x: -BIG * x[0], penalty=lambda x, i: BIG * x[0]),
     "In penalty `pen` forall (1,): The term (1,) (variable x_0) with coefficient 1e+308 weighted by -1 makes "
     "the coefficient of x_0 in the model's objective not finite: -inf"),
    (dict(objective=lambda x: BIG * x[0] + BIG * x[0] * x[0]),
     "In objective: The term (1, 1) (variable x_0) with coefficient 1e+308 weighted by 1 makes the coefficient "
     "of x_0 in the model's objective not finite: inf"),
    (dict(objective=lambda x: tn.NumberLit(BIG), penalty=lambda x, i: BIG + x[i]),
     "In penalty `pen` forall (1,): The constant 1e+308 weighted by 1 makes the constant of the model's "
     "objective not finite: inf"),
    (dict(row=lambda x: BIG * x[0] + BIG * x[0] * x[0]),
     "In constraint `row`: The term (1, 1) (variable x_0) with coefficient 1e+308 weighted by 1 makes the "
     "coefficient of x_0 in the model's constraint row not finite: inf"),
])
def test_sums_that_overflow_are_refused(case, message):
    with pytest.raises(ValueError) as err:
        transpile_as_mip(overflowing(**case))
    assert str(err.value) == message


@pytest.mark.parametrize("storage", ["dict", "native"])
@pytest.mark.parametrize("coefficient, text", [
    (NAN, "nan"), (INF, "inf"), (np.float64(-INF), "-inf"), (np.float32(NAN), "nan"),
])
def test_expr_as_mip_refuses_coefficients_that_are_not_finite(table, storage, coefficient, text):
    poly = SubstitutedExpression({(0,): 1, (5,): coefficient}, 0, 1)
    if storage == "native":
        poly.mul(SubstitutedExpression({}, 1, 0))
    with pytest.raises(ValueError) as err:
        _expr_as_mip(poly, table)
    assert str(err.value) == f"The term (5,) (variable b_) has a coefficient that is not finite: {text}"


def bounded(kind, lower, upper):
    """y[2] of the kind given, with the bounds given (numbers or data), in
    the objective; compiled."""
    cls = {"integer": tn.IntegerVar, "continuous": tn.ContinuousVar}[kind]
    lo, up = tn.Placeholder("lo", ndim=1), tn.Placeholder("up", ndim=1)
    y = cls("y", shape=(2,), lower_bound=lo, upper_bound=up)
    p = tn.Problem("p")
    p += y[0] + y[1]
    return compile_model(p, {"lo": lower, "up": upper})


BOTH_KINDS = [
    ([0, NAN], [3, 3], "has a lower bound that is not finite: nan"),
    ([0, 1], [3, NAN], "has an upper bound that is not finite: nan"),
    ([0, INF], [3, INF], "has a lower bound that is not finite: inf"),
    ([0, 4], [3, 2], "has the lower bound 4 above its upper bound 2"),
    ([0, 2.5], [3, 2.25], "has the lower bound 2.5 above its upper bound 2.25"),
]


@pytest.mark.parametrize("relax", [None, ["y"]])
@pytest.mark.parametrize("kind, lower, upper, message", [
    *[(kind, *case) for kind in ("integer", "continuous") for case in BOTH_KINDS],
    # an integer variable has finite bounds; a continuous one may be
    # unbounded below or above, not the other way round
    ("integer", [0, 0], [3, INF], "has an upper bound that is not finite: inf"),
    ("integer", [0, -INF], [3, 3], "has a lower bound that is not finite: -inf"),
    ("continuous", [0, -INF], [3, -INF], "has an upper bound that is not finite: -inf"),
])
def test_bounds_that_are_not_finite_or_reversed_are_refused(relax, kind, lower, upper, message):
    given = mip.Model(solver_name="CBC")
    with pytest.raises(ValueError) as err:
        transpile_as_mip(bounded(kind, lower, upper), relax, mip_model=given)
    assert str(err.value) == f"The {kind} variable `y` with subscripts (1,) {message}."
    assert given.num_cols == 0  # refused before anything is added


@pytest.mark.parametrize("kind", ["integer", "continuous"])
@pytest.mark.parametrize("given, data", [(NAN, {}), (tn.Placeholder("L"), {"L": NAN}),
                                         (tn.Placeholder("L"), {"L": np.float32(NAN)})])
def test_scalar_bounds_are_judged_by_their_value(kind, given, data):
    # a bound given as one number is held as a numpy array of one element
    cls = {"integer": tn.IntegerVar, "continuous": tn.ContinuousVar}[kind]
    y = cls("y", shape=(1,), lower_bound=given, upper_bound=5)
    p = tn.Problem("p")
    p += y[0]
    with pytest.raises(ValueError) as err:
        transpile_as_mip(compile_model(p, data))
    assert str(err.value) == f"The {kind} variable `y` with subscripts (0,) has a lower bound that is not finite: nan."


@pytest.mark.parametrize("lower, upper, goal, value", [
    (-INF, 10, 1, -3.0),      # minimise z under z >= -3
    (-10, INF, -1, 8.0),      # maximise z under z <= 8
    (-INF, INF, 1, -3.0),
])
def test_continuous_variables_may_be_unbounded(lower, upper, goal, value):
    lo, up = tn.Placeholder("lo"), tn.Placeholder("up")
    z = tn.ContinuousVar("z", shape=(1,), lower_bound=lo, upper_bound=up)
    p = tn.Problem("p")
    p += goal * z[0]
    p += tn.Constraint(z[0] >= -3, "floor")
    p += tn.Constraint(z[0] <= 8, "ceiling")
    builder = transpile_as_mip(compile_model(p, {"lo": lower, "up": upper}))
    model = builder.get_model()
    # python-mip shows an infinite bound as the largest float
    assert [(v.lb, v.ub) for v in model.vars] == [(max(lower, -sys.float_info.max), min(upper, sys.float_info.max))]
    model.verbose = 0
    status = model.optimize()
    assert status == mip.OptimizationStatus.OPTIMAL
    assert builder.decode_from_mip(status, model).record.solution["z"] == [(([0],), [value], (1,))]


@pytest.mark.parametrize("kind", ["integer", "continuous"])
def test_equal_bounds_are_kept(kind):
    model = transpile_as_mip(bounded(kind, [1, 2], [3, 2])).model
    assert [(v.name, v.lb, v.ub) for v in model.vars] == [("y_0", 1, 3), ("y_1", 2, 2)]
