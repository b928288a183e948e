"""Small models and the CBC helpers shared by the MIP bridge tests."""

import gc
import sys
from pathlib import Path

import mip
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import models  # noqa: E402  (the knapsack of examples/models.py)


@pytest.fixture(scope="session", autouse=True)
def cbc_ready():
    """python-mip can deadlock when the garbage collector frees a CBC model
    in the middle of the process's first solve (both take cffi's lock): make
    and drop one model, and collect it, before any test solves."""
    model = mip.Model(solver_name="CBC")
    del model
    gc.collect()


@pytest.fixture
def solve():
    """solve(builder) -> (status, model): the builder's model solved quietly."""

    def run(builder):
        model = builder.get_model()
        model.verbose = 0
        return model.optimize(), model

    return run


@pytest.fixture
def knapsack():
    """Maximise 10 x0 + 13 x1 + 18 x2 + 31 x3 + 7 x4 + 15 x5 under the
    weights 11, 15, 20, 35, 10, 33 and the capacity 47 (optimum 41: x0, x3),
    compiled: the knapsack of examples/models.py."""
    data = {"v": [10, 13, 18, 31, 7, 15], "w": [11, 15, 20, 35, 10, 33], "W": 47}
    return compile_model(models.knapsack(), data)


@pytest.fixture
def cover():
    """Minimise 10 + 3 y0 + 5 y1 with integers 0 <= y <= 10 under
    2 y0 + 4 y1 >= 11 (optimum 25 at y = (0, 3)), compiled."""
    y = tn.IntegerVar("y", shape=(2,), lower_bound=0, upper_bound=10)
    p = tn.Problem("cover")
    p += 10 + 3 * y[0] + 5 * y[1]
    p += tn.Constraint(2 * y[0] + 4 * y[1] >= 11, "demand")
    return compile_model(p, {})


@pytest.fixture
def blend():
    """Minimise z0 + 2 z1 - 1 with continuous 0 <= z <= 10 under
    z0 + z1 == 3.5 and z0 <= 2 for one forall value (optimum 4 at
    z = (2, 1.5)), compiled: a linear programme."""
    z = tn.ContinuousVar("z", shape=(2,), lower_bound=0, upper_bound=10)
    k = tn.Element("k", tn.Range(0, 1))
    p = tn.Problem("blend")
    p += z[0] + 2 * z[1] - 1
    p += tn.Constraint(z[0] + z[1] == 3.5, "total")
    p += tn.Constraint(z[k] <= 2, "cap_first", forall=[k])
    return compile_model(p, {})
