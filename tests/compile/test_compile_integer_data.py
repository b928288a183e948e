"""Integer arithmetic on the instance data never wraps: narrow and unsigned
integer data is read as int64, an integer of the data beyond the int64 range
is refused before anything is substituted, and a result out of the int64
range is an OverflowError naming where it arose, on both ways through
substitution."""

import re
import warnings

import mip
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.compile.fragment_compile import fragment_compile
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from tessarin_transpiler.core.mip.as_mip import transpile_as_mip
from tessarin_transpiler.core.pubo.as_pubo import transpile_as_pubo

pytestmark = pytest.mark.usefixtures("substitution_way")


def capped(data):
    """maximise y - a[0] under y + a[0] <= 9, 0 <= y <= 3 (optimum -2 for a[0] = 5)."""
    a = tn.Placeholder("a", ndim=1)
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    p = tn.Problem("capped", sense=tn.ProblemSense.MAXIMIZE)
    p += y - a[0]
    p += tn.Constraint(y + a[0] <= 9, "cap")
    return compile_model(p, {"a": data})


NARROW = [np.int8, np.int16, np.int32, np.uint8, np.uint16, np.uint32, np.uint64]


@pytest.mark.parametrize("dtype", NARROW, ids=lambda t: t.__name__)
@pytest.mark.parametrize("shape", ["array", "numpy scalar in a list"])
def test_narrow_and_unsigned_data_is_read_as_int64(dtype, shape):
    data = np.array([5], dtype=dtype) if shape == "array" else [dtype(5)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ci = capped(data)
    cap = ci.constraint["cap"][()]
    assert (type(cap.constant), cap.constant) == (np.int64, -4)
    assert (type(ci.objective.constant), ci.objective.constant) == (np.int64, -5)


@pytest.mark.parametrize("data, kind", [
    ([[np.uint8(5)], [np.int16(1), 2]], "jagged"),
    (np.uint8(5), "numpy scalar"),
])
def test_narrow_integers_in_jagged_data_and_scalars(data, kind):
    a = tn.Placeholder("a", ndim=2 if kind == "jagged" else 0)
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    p = tn.Problem("p")
    p += tn.Constraint(y + (a[0, 0] if kind == "jagged" else a) <= 9, "cap")
    given = data
    ci = compile_model(p, {"a": data})
    cap = ci.constraint["cap"][()]
    assert (type(cap.constant), cap.constant) == (np.int64, -4)
    assert given is data and (kind != "jagged" or type(data[0][0]) is np.uint8)  # the caller's data untouched


def test_the_solver_roads_get_the_true_numbers():
    ci = capped(np.array([5], dtype=np.uint8))
    model = transpile_as_mip(ci).get_model()
    model.verbose = 0
    assert model.optimize() == mip.OptimizationStatus.OPTIMAL
    assert model.objective_value == pytest.approx(-2)
    cqm = transpile_as_dimod_cqm(ci).get_model()  # (minimises the negated objective)
    assert cqm.objective.offset == 5 and [c.lhs.offset for c in cqm.constraints.values()] == [-4]
    model, constant = transpile_as_pubo(ci).get_model()  # no OverflowError from a uint8 -1
    assert constant != 0 and all(np.isfinite(v) for v in model.values())


def test_uint64_above_the_int64_range_is_refused():
    with pytest.raises(ValueError) as info:
        capped(np.array([2**63 + 5], dtype=np.uint64))
    assert str(info.value) == ("Placeholder `a` must hold integers within the int64 range, "
                               "but its data holds an int at a[0]: 9223372036854775813.")


BEYOND = "Placeholder `{}` must hold integers within the int64 range, but its data {}."


@pytest.mark.parametrize("name, data, message", [
    ("W", 2**63, "is an int: 9223372036854775808"),
    ("W", -(2**63) - 1, "is an int: -9223372036854775809"),
    ("W", np.uint64(2**63), "is an int: 9223372036854775808"),
    ("a", [2**63, 3], "holds an int at a[0]: 9223372036854775808"),  # (numpy: a float64 array)
    ("a", [0.5, -(2**63) - 1], "holds an int at a[1]: -9223372036854775809"),
    ("a", (3, 2**64), "holds an int at a[1]: 18446744073709551616"),
    ("a", [np.uint64(2**63 + 5), -1], "holds a numpy.uint64 at a[0]: np.uint64(9223372036854775813)"),
    ("a", np.array([1, 2**70], dtype=object), "holds an int at a[1]: 1180591620717411303424"),
    ("a", np.array([7, 2**64 - 1], dtype=np.uint64), "holds an int at a[1]: 18446744073709551615"),
    ("g", [[1, 2], [3, 2**63]], "holds an int at g[1, 1]: 9223372036854775808"),
    ("g", [[1], [np.uint64(2**63), 2]], "holds an int at g[1, 0]: 9223372036854775808"),
    ("g", [np.array([1]), np.array([2, 2**63], dtype=np.uint64)], "holds an int at g[1, 1]: 9223372036854775808"),
    ("m", [[1, 2], [3, 2**63]], "holds an int at m[1, 1]: 9223372036854775808"),
], ids=["int", "negative int", "uint64", "list", "list of floats", "tuple", "uint64 in a list", "object array",
        "uint64 array", "jagged", "uint64 in jagged", "uint64 array in jagged", "nested lists"])
def test_integers_beyond_int64_in_the_data_are_refused_before_substitution(name, data, message):
    W = tn.Placeholder("W")
    a = tn.Placeholder("a", ndim=1)
    g = tn.Placeholder("g", ndim=2)
    m = tn.Placeholder("m", ndim=2)
    x = tn.BinaryVar("x", shape=(1,))
    p = tn.Problem("beyond")
    p += (W + a[0] + g[0, 0] + m[0, 0]) * x[0]
    fine = {"W": 1, "a": [1], "g": [[1], [1, 2]], "m": np.ones((1, 1))}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as info:
            compile_model(p, {**fine, name: data})
    assert str(info.value) == BEYOND.format(name, message)


@pytest.mark.parametrize("data, ndim, values", [
    ([2**63 - 1, -(2**63)], 1, [2**63 - 1, -(2**63)]),
    (np.array([2**63 - 1, 2**63 - 2], dtype=np.uint64), 1, [2**63 - 1, 2**63 - 2]),
    ([[2**63 - 1], [-(2**63), 0]], 2, [2**63 - 1, -(2**63)]),
], ids=["list", "uint64 array", "jagged"])
def test_the_ends_of_the_int64_range_are_data(data, ndim, values):
    a = tn.Placeholder("a", ndim=ndim)
    x = tn.BinaryVar("x", shape=(2,))
    first, second = (a[0, 0], a[1, 0]) if ndim == 2 else (a[0], a[1])
    p = tn.Problem("ends")
    p += first * x[0] + second * x[1]
    coeff = compile_model(p, {"a": data}).objective.coeff
    assert list(coeff.values()) == values and {type(v) for v in coeff.values()} <= {int, np.int64}


def test_a_fragment_refuses_them_too():
    W = tn.Placeholder("W")
    x = tn.BinaryVar("x", shape=(2,))
    with pytest.raises(ValueError, match=re.escape(BEYOND.format("W", "is an int: 9223372036854775808"))):
        fragment_compile(tn.Constraint(x[0] + x[1] <= W, "cap"), {"W": 2**63}, {}, VariableMap({}, 0, {}, {}))


def x_sum(a):
    i = tn.Element("i", belong_to=(0, 2))
    x = tn.BinaryVar("x", shape=(2,))
    return tn.sum(i, a[i]) * x[0]


@pytest.mark.parametrize("data", [[2**62, 2**62], np.array([2**62, 2**62]), [np.int64(2**62), 2**62]])
def test_python_ints_that_overflow_int64_are_refused_not_wrapped(data):
    a = tn.Placeholder("a", ndim=1)
    p = tn.Problem("big")
    p += x_sum(a)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # not a numpy warning either
        with pytest.raises(OverflowError) as info:
            compile_model(p, {"a": data})
    assert str(info.value) == "integer overflow: 4611686018427387904 + 4611686018427387904 does not fit in int64"
    assert info.value.__notes__ == ["In objective, in `(sum_{i}(a[i])*x[0])`"]


@pytest.mark.parametrize("where", ["constraint", "penalty"])
def test_overflow_names_the_constraint_or_penalty_and_its_instance(where):
    a = tn.Placeholder("a", ndim=1)
    j = tn.Element("j", belong_to=(0, 2))
    x = tn.BinaryVar("x", shape=(2,))
    body = a[j] * a[j] * x[j]
    p = tn.Problem("big")
    if where == "constraint":
        p += tn.Constraint(body <= 1, "limit", forall=[j])
    else:
        p += tn.CustomPenaltyTerm(body, "cost", forall=[j])
    with pytest.raises(OverflowError, match=re.escape(
            "integer overflow: 4294967296 * 4294967296 does not fit in int64")) as info:
        compile_model(p, {"a": np.array([1, 2**32])})
    [note] = info.value.__notes__
    assert note.startswith(f"In {where} `{'limit' if where == 'constraint' else 'cost'}` forall={{'j': 1}}, in `")


def test_sums_within_int64_stay_int64():
    a = tn.Placeholder("a", ndim=1)
    p = tn.Problem("fits")
    p += x_sum(a)
    ci = compile_model(p, {"a": np.array([2**62, 2**62 - 1], dtype=np.uint64)})
    assert list(ci.objective.coeff.values()) == [2**63 - 1]
    assert type(next(iter(ci.objective.coeff.values()))) is np.int64


def scaled(where):
    """c * y (y an integer up to 2**40) in the objective, a constraint or a
    penalty: c = 2**40 fits, its products with the bit weights do not."""
    c = tn.Placeholder("c")
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=2**40)
    x = tn.BinaryVar("x", shape=(1,))
    p = tn.Problem("scaled")
    if where == "objective":
        p += c * y * x[0]
    elif where == "constraint":
        p += tn.Constraint(c * y * x[0] <= 5, "lim")
    else:
        p += tn.CustomPenaltyTerm(c * y * x[0], "pen")
    return compile_model(p, {"c": 2**40})


@pytest.mark.parametrize("encode", ["native", "python"])
@pytest.mark.parametrize("where, prefix", [
    ("objective", "In objective: "), ("constraint", "In constraint `lim` (): "), ("penalty", "In penalty `pen` (): "),
])
def test_the_binary_lowering_refuses_products_with_bit_weights_that_overflow(where, prefix, encode, monkeypatch):
    from tessarin_transpiler.core.pubo import as_pubo
    from tessarin_transpiler.core.pubo.int_encoder import IntegerEncoder

    if encode == "python":  # an encoder of a subclass: its Python body instead of the native one
        monkeypatch.setattr(as_pubo, "IntegerEncoder", type("Plain", (IntegerEncoder,), {}))
    ci = scaled(where)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(OverflowError) as info:
            transpile_as_pubo(ci, normalize=False)
    assert str(info.value) == (prefix + "integer overflow: 1099511627776 * 8388608 does not fit in int64 "
                               "under the term (0, 1)")
