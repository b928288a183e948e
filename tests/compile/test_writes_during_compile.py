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


class Row(np.ndarray):
    """An array of a subclass whose read of item 1 first has another thread
    write zeros into the array the caller gave (`Row.target`), so that the
    write lands between two reads of the compile."""

    target = None

    def __getitem__(self, key):
        if key == 1 and Row.target is not None:
            target, Row.target = Row.target, None
            thread = threading.Thread(target=target.__setitem__, args=(slice(None), 0))
            thread.start()
            thread.join(10)
        return super().__getitem__(key)


def test_an_array_of_a_subclass_in_jagged_data_is_read_as_it_was_given():
    g = tn.Placeholder("g", ndim=2)
    x = tn.BinaryVar("x", shape=(3,))
    r = tn.Element("r", g.len_at(0))
    k = tn.Element("k", g[r].len_at(0))
    p = tn.Problem("p")
    p += tn.sum(r, tn.sum(k, g[r, k] * x[k]))
    given = np.array([5, 6, 7]).view(Row)
    data = {"g": [[1, 2], given]}
    Row.target = given
    ci = compile_model(p, data)
    assert Row.target is None and given.tolist() == [0, 0, 0]  # the write happened during the compile
    assert ci.objective.coeff == {(0,): 6, (1,): 8, (2,): 7}  # all of it before the write
    # the instance holds the caller's objects, the write seen through it
    assert ci.data.jagged_data["g"] is data["g"] and ci.data.get_value("g", (1,)) is given
