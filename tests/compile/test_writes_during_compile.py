"""Another thread writes to a compile's inputs (the instance data, its
arrays, the fixed variables) while the compile runs and lets it run: the
compile never crashes, and gives what it gives for the inputs before the
write or after it, or a named error."""

import threading
import time

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model

pytestmark = pytest.mark.usefixtures("substitution_way")


def problem(n):
    w = tn.Placeholder("w", ndim=2)
    c = tn.Placeholder("c", ndim=1)
    g = tn.Placeholder("g", ndim=2)
    x = tn.BinaryVar("x", shape=(n,))
    i, j = tn.Element("i", n), tn.Element("j", n)
    r = tn.Element("r", belong_to=g)
    k = tn.Element("k", belong_to=r)
    p = tn.Problem("p")
    p += tn.sum(i, tn.sum((j, j != i), w[i, j] * x[i] * x[j]))
    p += tn.Constraint(tn.sum(i, c[i] * x[i]) <= 3, "cap")
    p += tn.Constraint(tn.sum(k, x[k]) <= 1, "group", forall=[r])
    return p


def inputs(n):
    """The instance (with jagged data: groups of indices) and fixed values."""
    rng = np.random.default_rng(1)
    groups = [list(range(q, min(q + 7, n))) for q in range(0, n, 7)]
    return {"w": rng.integers(1, 100, (n, n)), "c": rng.integers(1, 9, n), "g": groups}, {"x": {(0,): 1}}


WRITES = {
    "array written in place": lambda data, fixed: data["w"].__setitem__(slice(None), 7),
    "array replaced": lambda data, fixed: data.__setitem__("w", np.ones_like(data["w"])),
    "array removed": lambda data, fixed: data.pop("c"),
    "jagged row written": lambda data, fixed: data["g"][-1].__setitem__(0, 3),
    "jagged rows emptied": lambda data, fixed: data["g"].clear(),
    "fixed value changed": lambda data, fixed: fixed["x"].__setitem__((0,), 0),
    "fixed variable added": lambda data, fixed: fixed["x"].__setitem__((1,), 1),
    "fixed map emptied": lambda data, fixed: fixed.clear(),
}


def outcome(p, data, fixed):
    try:
        ci = compile_model(p, data, fixed_variables=fixed)
    except (ValueError, TypeError, KeyError, RuntimeError) as e:
        return ("error", type(e).__name__, str(e))
    return ("result", list(ci.objective.coeff.items()), ci.objective.constant,
            [(label, k, list(v.coeff.items()), v.constant) for label, instances in ci.constraint.items()
             for k, v in instances.items()],
            dict(ci.fixed_values))


@pytest.mark.parametrize("write", list(WRITES))
def test_a_write_during_a_compile_gives_the_state_before_or_after(write, substitution_way):
    n = 400 if substitution_way == "native" else 60
    p = problem(n)
    data, fixed = inputs(n)
    began = time.perf_counter()
    before = outcome(p, data, fixed)
    took = time.perf_counter() - began
    data, fixed = inputs(n)
    WRITES[write](data, fixed)
    after = outcome(p, data, fixed)
    # the write lands at a point spread over the call (some runs may miss it)
    for share in (0.05, 0.3, 0.6):
        data, fixed = inputs(n)
        started = threading.Event()

        def writer():
            started.wait(10)
            time.sleep(share * took)
            WRITES[write](data, fixed)

        thread = threading.Thread(target=writer)
        thread.start()
        started.set()
        during = outcome(p, data, fixed)
        thread.join(10)
        assert not thread.is_alive()
        assert during in (before, after)
