"""Numbers read wide before any arithmetic, on both ways through
substitution: bool data counts as 0 and 1 (numpy adds two bools as a logical
or), real data narrower than float64 is read as float64 (numpy sums float16
and float32 in their own precision), and fixed values of narrow numpy types
are read as int64 or float64 where they are substituted."""

import math
import warnings

import mip
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core import InstanceData
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode import evaluate
from tessarin_transpiler.core.mip.as_mip import transpile_as_mip
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo

pytestmark = pytest.mark.usefixtures("substitution_way")


@pytest.fixture
def served(substitution_way):
    """served() -> asserts that the native way served every tree compiled
    since the test began (none on the generic way, which never asks it)."""
    _probe.reset_native_way_counts()

    def check():
        runs, fallbacks = _probe.native_way_counts()["engine"]
        assert (runs > 0, fallbacks) == (substitution_way == "native", 0)

    return check


def quietly(compile_call):
    """The call's result; a numpy warning fails the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return compile_call()


def optimum(ci):
    model = transpile_as_mip(ci).get_model()
    model.verbose = 0
    assert model.optimize() == mip.OptimizationStatus.OPTIMAL
    return model.objective_value


# --- bools -------------------------------------------------------------------


def capped_by_bools():
    """maximise x[0] + x[1] + x[2] under that sum <= A[0] + A[1]."""
    A = tn.Placeholder("A", ndim=1)
    i = tn.Element("i", belong_to=(0, 3))
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("bools", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, x[i])
    p += tn.Constraint(tn.sum(i, x[i]) <= A[0] + A[1], "cap")
    return p


@pytest.mark.parametrize("data", [
    [True, True], np.array([True, True]), [np.True_, np.True_], np.array([np.True_, np.True_], dtype=object),
], ids=["list", "array", "numpy bools", "object array"])
def test_two_trues_add_up_to_two(data):
    ci = quietly(lambda: compile_model(capped_by_bools(), {"A": data}))
    cap = ci.constraint["cap"][()]
    assert (type(cap.constant), cap.constant) == (np.int64, -2)
    assert optimum(ci) == pytest.approx(2)


def test_a_bool_array_is_substituted_natively(served):
    compile_model(capped_by_bools(), {"A": np.array([True, False])})
    served()


B = tn.Placeholder("B")


@pytest.mark.parametrize("expr, value", [
    (B + B, 2), (-B, -1), (B - B, 0), (3 * B - B, 2), (B * B, 1), (B ** 2, 1), ((B + B) ** 2, 4),
    (abs(-B), 1), (B / (B + B), 0.5), (B % (B + B), 1), (tn.max(B, B + B), 2), (tn.min(-B, B), -1),
], ids=str)
@pytest.mark.parametrize("b", [True, np.True_], ids=["bool", "numpy bool"])
def test_bool_scalars_take_part_in_every_operation_as_one(expr, value, b):
    x = tn.BinaryVar("x", shape=(1,))
    p = tn.Problem("scalar")
    p += expr * x[0] + expr
    ci = quietly(lambda: compile_model(p, {"B": b}))
    assert ci.objective.constant == value and type(ci.objective.constant) is not np.bool_
    assert ci.objective.coeff.get((0,), 0) == value


@pytest.mark.parametrize("jagged", [[[np.True_, np.True_], [np.True_]], [[True, True], [True]]],
                         ids=["numpy bools", "bools"])
def test_bools_in_jagged_data_add_up(jagged):
    C = tn.Placeholder("C", ndim=2)
    x = tn.BinaryVar("x", shape=(1,))
    p = tn.Problem("jagged")
    p += (C[0, 0] + C[0, 1] + C[1, 0]) * x[0] - C[0, 0] - C[1, 0]
    ci = quietly(lambda: compile_model(p, {"C": jagged}))
    assert ci.objective.coeff == {(0,): 3} and ci.objective.constant == -2
    assert type(jagged[0][0]) in (bool, np.bool_) and len(jagged[0]) == 2  # the caller's lists untouched


@pytest.mark.parametrize("condition, picked", [
    (lambda A, i: A[i] == 1, [0, 2]),
    (lambda A, i: A[i] != 0, [0, 2]),
    (lambda A, i: A[i] < 1, [1]),
    (lambda A, i: A[i] >= A[1], [0, 1, 2]),
    (lambda A, i: (A[i] > 0) & (A[i] <= A[2]), [0, 2]),
])
def test_conditions_on_bool_data_pick_the_same_elements(condition, picked, served):
    A = tn.Placeholder("A", ndim=1)
    i = tn.Element("i", belong_to=(0, 3))
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("picked")
    p += tn.sum(i, x[i], condition(A, i))
    ci = compile_model(p, {"A": np.array([True, False, True])})
    assert list(ci.var_map.var_map["x"]) == [(k,) for k in picked]
    served()


# --- floats narrower than float64 --------------------------------------------


def tenths(form, dtype, n=2000):
    """n values of 0.1 in `dtype`, given as `form`."""
    values = np.full(n, 0.1, dtype=dtype)
    if form == "array":
        return values
    if form == "numpy scalars":
        return list(values)
    if form == "object array":
        return np.array(list(values), dtype=object)  # (astype(object) would make Python floats)
    return [list(values[:n // 2]), list(values[n // 2:]) + [dtype(0)]]  # jagged


def summed(a, ndim):
    """sum over a's values times y[0]."""
    y = tn.BinaryVar("y", shape=(1,))
    p = tn.Problem("tenths")
    if ndim == 1:
        j = tn.Element("j", belong_to=(0, a.len_at(0)))
        p += tn.sum(j, a[j]) * y[0]
    else:
        j = tn.Element("j", belong_to=(0, a.len_at(0)))
        k = tn.Element("k", belong_to=(0, a[j].len_at(0)))
        p += tn.sum(j, tn.sum(k, a[j, k])) * y[0]
    return p


@pytest.mark.parametrize("dtype", [np.float16, np.float32], ids=lambda t: t.__name__)
@pytest.mark.parametrize("form", ["array", "numpy scalars", "object array", "jagged"])
def test_narrow_floats_add_up_in_float64(form, dtype):
    ndim = 2 if form == "jagged" else 1
    a = tn.Placeholder("a", ndim=ndim)
    ci = quietly(lambda: compile_model(summed(a, ndim), {"a": tenths(form, dtype)}))
    [(key, total)] = ci.objective.coeff.items()
    assert total == pytest.approx(2000 * float(dtype(0.1)), rel=1e-12)  # float16: 199.95, not 230.1


@pytest.mark.parametrize("dtype", [np.float16, np.float32], ids=lambda t: t.__name__)
def test_narrow_float_arrays_are_substituted_natively_and_evaluated_in_float64(dtype, served):
    a = tn.Placeholder("a", ndim=1)
    j = tn.Element("j", belong_to=(0, a.len_at(0)))
    y = tn.BinaryVar("y", shape=(a.len_at(0),))
    p = tn.Problem("spread")
    p += tn.sum(j, a[j] * y[j])
    ci = compile_model(p, {"a": tenths("array", dtype)})
    served()
    [objective] = evaluate([{k: 1 for k in range(2000)}], ci).objective
    assert objective == pytest.approx(2000 * float(dtype(0.1)), rel=1e-12)  # float16: 199.95, not 256


@pytest.mark.parametrize("dtype", [np.float16, np.float32], ids=lambda t: t.__name__)
def test_an_integral_inequality_of_narrow_floats_gets_the_slack_of_float64_data(dtype):
    w = tn.Placeholder("w", ndim=1)
    i = tn.Element("i", belong_to=(0, 4))
    x = tn.BinaryVar("x", shape=(4,))
    p = tn.Problem("knap", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, x[i])
    p += tn.Constraint(tn.sum(i, w[i] * x[i]) <= 11, "cap")

    def squared(weights):
        ci = compile_model(p, {"w": weights})
        builder = transpile_as_pubo(ci, normalize=True, relax_method=RelaxationMethod.SquaredPenalty)
        return builder.penalty["cap"][()].coeff  # (its keys show the slack bits)

    # (normalised by 7: in float32, 3 / 7 * 7 is no integer, and the slack lost a bit)
    assert squared(np.array([3, 5, 6, 7], dtype=dtype)) == squared(np.array([3.0, 5.0, 6.0, 7.0]))


def test_instance_data_holds_the_wide_arrays_and_leaves_the_callers_data():
    given = {
        "b": np.array([True, False]), "h": np.array([0.1], dtype=np.float16), "f": np.float32(0.1),
        "o": np.array([np.True_, np.float32(0.5), 2], dtype=object), "j": [[np.True_], [np.float16(0.5), True]],
    }
    pd = InstanceData(given, {}, list(given))
    assert {name: a.dtype.name for name, a in pd.tensor_data.items()} == {
        "b": "int64", "h": "float64", "f": "float64", "o": "object"}
    assert [type(v) for v in pd.tensor_data["o"]] == [np.int64, np.float64, int]
    assert pd.tensor_data["f"][()] == float(np.float32(0.1))  # the float32's own value, widened exactly
    assert pd.jagged_data["j"] == [[1], [0.5, True]]
    assert [type(v) for row in pd.jagged_data["j"] for v in row] == [np.int64, np.float64, bool]
    assert type(given["o"][0]) is np.bool_ and type(given["j"][1][0]) is np.float16  # the caller's untouched


# --- fixed values of narrow numpy types --------------------------------------


def fixed_y(value):
    """x[0] - 2 y with the integer y fixed to `value`."""
    x = tn.BinaryVar("x", shape=(1,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    p = tn.Problem("fixed", sense=tn.ProblemSense.MAXIMIZE)
    p += x[0] - 2 * y
    p += tn.Constraint(x[0] + y <= 4, "cap")
    fixed = {"y": {(): value}}
    return compile_model(p, {}, fixed), fixed


@pytest.mark.parametrize("value, wide", [
    (np.uint8(3), np.int64), (np.int16(3), np.int64), (np.uint64(3), np.int64), (np.float32(3.0), np.float64),
    (np.float16(3.0), np.float64),
], ids=lambda v: type(v).__name__)
def test_a_narrow_fixed_value_is_read_wide(value, wide):
    ci, fixed = quietly(lambda: fixed_y(value))
    assert (type(ci.objective.constant), ci.objective.constant) == (wide, -6)
    assert ci.constraint["cap"][()].constant == -1
    assert type(fixed["y"][()]) is type(value)  # the caller's map holds its own value
    assert quietly(lambda: optimum(ci)) == pytest.approx(-5)


@pytest.mark.parametrize("value", [np.uint8(1), np.float32(1.0), np.int8(1)],
                         ids=lambda v: type(v).__name__)
def test_a_narrow_fixed_binary_is_substituted_natively(value, served):
    i = tn.Element("i", belong_to=(0, 3))
    x = tn.BinaryVar("x", shape=(3,))
    p = tn.Problem("sum")
    p += tn.sum(i, x[i]) - 3 * x[1] * x[2]
    ci = quietly(lambda: compile_model(p, {}, {"x": {(1,): value}}))
    served()
    assert math.isclose(ci.objective.constant, 1)
    assert ci.objective.coeff == {(0,): 1, (1,): -2}  # x[0], then x[2]
