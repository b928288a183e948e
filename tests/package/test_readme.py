"""The code the README gives its readers runs and does what the README says."""

import re
from pathlib import Path

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm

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
