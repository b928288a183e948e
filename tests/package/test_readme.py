"""The code the README gives its readers runs and does what the README says."""

import itertools
import re
from pathlib import Path

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode import evaluate
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from tessarin_transpiler.core.pubo.as_pubo import transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result

pytestmark = pytest.mark.usefixtures("substitution_way")

README = Path(__file__).resolve().parents[2] / "README.md"


def section(title):
    text = README.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


@pytest.fixture(scope="module")
def dense():
    blocks = re.findall(r"```python\n(.*?)```", section("Using the roads"), re.S)
    assert len(blocks) == 1
    namespace = {}
    exec(compile(blocks[0], str(README), "exec"), namespace)
    return namespace["dense"]


def mixed_problem():
    """x: binary (2, 3); y: integer scalar in [0, 5]; z: integer (2,) in [-2, 2]."""
    x = tn.BinaryVar("x", shape=(2, 3))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    z = tn.IntegerVar("z", shape=(2,), lower_bound=-2, upper_bound=2)
    i, j = tn.Element("i", 2), tn.Element("j", 3)
    p = tn.Problem("mixed")
    p += tn.sum(i, tn.sum(j, x[i, j])) + y + tn.sum(i, z[i])
    p += tn.Constraint(tn.sum(j, x[0, j]) <= 2, "row")
    return p


def test_dense_arrays_of_a_decoded_answer(dense):
    builder = transpile_as_dimod_cqm(compile_model(mixed_problem(), {}))
    cqm = builder.get_model()

    def assignment(ones, y, z):
        sample = {("x", (a, b)): int((a, b) in ones) for a in range(2) for b in range(3)}
        sample[("y", ())] = y
        sample.update({("z", (k,)): z[k] for k in range(2)})
        return sample

    rows = [assignment({(0, 1), (1, 0), (1, 2)}, 4, [-2, 0]), assignment({(1, 2)}, 0, [0, 0])]
    decoded = builder.decode_from_cqm_result(dimod.SampleSet.from_samples_cqm(rows, cqm))

    first, second = dense(decoded, 0), dense(decoded, 1)
    assert set(first) == {"x", "y", "z"}
    np.testing.assert_array_equal(first["x"], [[0, 1, 0], [1, 0, 1]])
    assert first["y"].shape == () and float(first["y"]) == 4
    np.testing.assert_array_equal(first["z"], [-2, 0])
    np.testing.assert_array_equal(second["x"], [[0, 0, 0], [0, 0, 1]])
    assert float(second["y"]) == 0
    np.testing.assert_array_equal(second["z"], [0, 0])
    assert dense(decoded)["x"].tolist() == first["x"].tolist()


def brute_force(builder, **weights):
    """{binary assignment (tuple over the model's indices): energy} of the
    builder's model."""
    terms, constant = builder.get_model(**weights)
    indices = sorted({i for key in terms for i in key})
    energies = {}
    for bits in itertools.product((0, 1), repeat=len(indices)):
        x = dict(zip(indices, bits))
        energies[bits] = constant + sum(v for key, v in terms.items() if all(x[i] for i in key))
    return indices, energies


@pytest.mark.parametrize("condition, value", [
    (lambda x: x[0] + x[1] >= 1, -1.0),
    (lambda x: 1 <= x[0] + x[1], -1.0),
    (lambda x: x[0] + x[1] <= 1, 1.0),
    (lambda x: x[0] + 2 * x[1] == 1, 2.0),
])
def test_constraint_values_are_the_compiled_form(condition, value):
    """A constraint value is g of `g <= 0` or `g == 0`: right minus left for
    `>=`, as the README and tn.Evaluation say."""
    x = tn.BinaryVar("x", shape=(2,))
    p = tn.Problem("p")
    p += x[0]
    p += tn.Constraint(condition(x), "c")
    ci = compile_model(p, {})
    assert evaluate([{0: 1, 1: 1}], ci).constraint_values[0]["c"].tolist() == [value]
    builder = transpile_as_pubo(ci)
    decoded = decode_from_dict_binary_result([{0: 1, 1: 1}], builder.bit_encoder, ci)
    assert decoded.evaluation.constraint_values[0]["c"].tolist() == [value]
    assert "`x[0] + x[1] >= 1` at (1, 1) reads -1" in README.read_text()
    assert "right side minus left side for ``>=``" in " ".join(tn.Evaluation.__doc__.split())


def test_which_integers_grow_and_which_overflow():
    """The README's numbers: int64 data overflows loudly, Python ints of the
    model alone grow, a term times a number on its right is a float."""
    W, V = tn.Placeholder("W"), tn.Placeholder("V")
    a = tn.Placeholder("a", ndim=1)
    x = tn.BinaryVar("x", shape=(1,))

    def objective(expr, data):
        p = tn.Problem("p")
        p += expr
        return compile_model(p, data).objective

    with pytest.raises(OverflowError, match=r"^integer overflow: 4611686018427387904 \+ ") as info:
        objective((W + V) * x[0], {"W": 2**62, "V": 2**62})
    assert info.value.__notes__[0].startswith("In objective, in `")
    assert objective(2**40 * (2**40 * x[0]), {}).coeff == {(0,): 2**80}
    with pytest.raises(OverflowError) as info:
        objective((a[0] + 2**70) * x[0], {"a": [1]})
    assert info.value.__notes__[0].startswith("In objective, in `")
    three = objective(x[0] * 3, {}).coeff[(0,)]
    assert (type(three), three) == (float, 3.0)
    assert type(objective(x[0] * a[0], {"a": [3]}).coeff[(0,)]) is np.float64
    text = " ".join(section("What it does").split())
    for claim in ["two scalars of 2**62 added", "`2**40 * (2**40 * x[0])` has the coefficient 2**80",
                  "`x[0] * 3` has 3.0"]:
        assert claim in text


def test_normalize_flattens_a_custom_penalty_and_the_readmes_weights_restore_it():
    """The README's example: normalised, the best answer has the highest
    energy; with normalize=False, or with the README's per-instance weights,
    the lowest."""
    v, fee = tn.Placeholder("v", ndim=1), tn.Placeholder("fee", ndim=1)
    i = tn.Element("i", belong_to=(0, v.len_at(0)))
    x = tn.BinaryVar("x", shape=(v.len_at(0),))
    p = tn.Problem("fees", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, v[i] * x[i])
    p += tn.CustomPenaltyTerm(fee[i] * x[i], "fee", forall=[i])
    ci = compile_model(p, {"v": [4, 8], "fee": [1, 10]})
    best = (1, 0)

    builder = transpile_as_pubo(ci)
    assert brute_force(builder)[0] == [0, 1]
    energies = brute_force(builder)[1]
    assert energies[best] == max(energies.values()) == 0.5
    energies = brute_force(transpile_as_pubo(ci, normalize=False))[1]
    assert min(energies, key=energies.get) == best

    remedy = re.search(r"\(`(custom_penalty_weight=\{.*?\}\})`\)", section("Using the roads"), re.S)
    weights = eval(f"dict({remedy.group(1)})", {"builder": builder})
    energies = brute_force(builder, **weights)[1]
    assert min(energies, key=energies.get) == best


@pytest.mark.parametrize("normalize", [False, True])
def test_maximisation_energy_uses_the_bit_encoded_constant(normalize):
    """The README's `3 * y + 1` with y in [2, 5]: c is 7 (the offset's 6
    included), not the compiled constant 1, and every energy is
    (2c - objective) / obj_norm."""
    x = tn.BinaryVar("x", shape=(2,))
    y = tn.IntegerVar("y", lower_bound=2, upper_bound=5)
    p = tn.Problem("most", sense=tn.ProblemSense.MAXIMIZE)
    p += 3 * y + 1 + x[0] - 2 * x[1]
    ci = compile_model(p, {})
    assert ci.objective.constant == 1
    builder = transpile_as_pubo(ci, normalize=normalize)
    c = builder.objective.constant * builder.obj_norm
    assert c == pytest.approx(7)
    indices, energies = brute_force(builder)
    samples = [dict(zip(indices, bits)) for bits in energies]
    objectives = decode_from_dict_binary_result(samples, builder.bit_encoder, ci).evaluation.objective
    for energy, objective in zip(energies.values(), objectives):
        assert energy == pytest.approx((2 * c - objective) / builder.obj_norm)
    assert "c = 1 + 3 * 2 = 7" in section("Using the roads")
