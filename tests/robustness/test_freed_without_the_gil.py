"""The native term stores of what a stopped call made, that nothing else
holds and that hold no Python object, are freed by the package's thread for
native buffers without the GIL (pyglue/release.hpp): they come back while
the main thread keeps the GIL in one long C call of its own (a sort), which
the thread that lets go of Python objects has to wait for. The parent
process reads the child's resident memory (/proc/<pid>/status) meanwhile,
since no thread of the child runs Python code then."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tessarin_transpiler import _probe
from tessarin_transpiler.core.compile.compile import compile_model
import tessarin as tn

pytestmark = pytest.mark.usefixtures("substitution_way")

resident_memory = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/<pid>/status"),
    # (the address sanitizer's allocator holds freed memory back)
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under the sanitizer"),
]

COMPILING = (compile_model,)

# The instances of a constraint over N combinations, each a polynomial of 8
# terms (native numbers), handed over as a stopped call hands over its
# partial results; then a sort of floats sized to last at least SORT_S
# seconds (calibrated on a million first).
N = 200_000
TERMS = 8
SORT_S = 2.0
CHILD = """
import ctypes, os, random, sys, time
import tessarin as tn
from tessarin_transpiler import _probe
from tessarin_transpiler.core.compile.compile import _native_substitution, compile_model

_native_substitution({native})
xs = [random.random() for _ in range(10 ** 6)]
t = time.perf_counter(); sorted(xs); once = time.perf_counter() - t
xs = [random.random() for _ in range(int(10 ** 6 * 1.5 * {sort_s} / once))]

i, j = tn.Element("i", {n}), tn.Element("j", {terms})
x = tn.BinaryVar("x", shape=({n}, {terms}))
p = tn.Problem("p")
p += tn.Constraint(tn.sum(j, x[i, j]) <= 1, "c", forall=[i])
ci = compile_model(p, {{}})
box = [ci.constraint.pop("c")]
del ci
# (what the compile freed settles, and the allocator gives back its free
# pages now, so that only what is let go below counts)
time.sleep(1)
ctypes.CDLL(None).malloc_trim(0)
print("ready", flush=True)
sys.stdin.readline()
print("sorting", flush=True)
# (nothing between the two lets the GIL go)
_probe.let_go_later(box)
t = time.perf_counter()
xs.sort()
print("sorted", time.perf_counter() - t, flush=True)
"""


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


@resident_memory[0]
@resident_memory[1]
def test_native_stores_come_back_while_the_main_thread_keeps_the_gil(substitution_way):
    code = CHILD.format(native=substitution_way == "native", n=N, terms=TERMS, sort_s=SORT_S)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []

    def read():
        for line in child.stdout:
            lines.append(line.split())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 120
        while not lines and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert lines and lines[0] == ["ready"], child.stderr.read() if child.poll() is not None else lines
        before = resident_mb(child.pid)
        child.stdin.write("\n")
        child.stdin.flush()
        least = before
        while len(lines) < 3 and child.poll() is None and time.monotonic() < deadline:
            if len(lines) == 2:  # (sorting)
                least = min(least, resident_mb(child.pid))
            time.sleep(0.005)
        child.wait(60)
        reader.join(5)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, child.stderr.read()
    assert lines[2][0] == "sorted" and float(lines[2][1]) >= SORT_S, lines
    # the stores hold at least this much (keys, their starts, the numbers);
    # the Python objects around them (tuples, polynomials, the generic way's
    # coeff dicts) wait for the sort. The walk that takes the stores stops
    # after 20 ms, so a slow or busy machine hands over only part of them:
    # a quarter must come back (with nothing handed over, 0 to 8 MB do)
    stores_mb = N * TERMS * (8 + 8 + 16) / 2**20
    assert before - least >= stores_mb / 4, (before, least, stores_mb)


def wait_for(condition, seconds=30):
    deadline = time.perf_counter() + seconds
    while not condition() and time.perf_counter() < deadline:
        time.sleep(0.01)
    return condition()


def test_polynomials_held_elsewhere_keep_their_terms(substitution_way):
    # the instances of a constraint handed over as a stopped call hands them
    # over, every fifth one also held here, and one held twice in the dict:
    # only the stores of those that the dict alone holds go (on the thread
    # that frees buffers), and every other keeps its terms
    n = 70_000
    i, j = tn.Element("i", n), tn.Element("j", 3)
    x = tn.BinaryVar("x", shape=(n, 3))
    p = tn.Problem("p")
    p += tn.Constraint(tn.sum(j, (j + 1) * x[i, j]) <= i, "c", forall=[i])
    instances = compile_model(p, {}).constraint["c"]
    kept = [(key, poly, dict(poly.coeff), poly.constant) for key, poly in list(instances.items())[::5]]
    instances["twice"] = instances[(1,)]
    assert wait_for(lambda: _probe.freeing_threads()[1] == 0)
    started = _probe.freeing_threads()[0]
    box = [instances]
    del instances
    _probe.let_go_later(box)
    assert wait_for(lambda: not _probe.release_running() and _probe.freeing_threads()[1] == 0)
    assert _probe.freeing_threads()[0] > started
    for key, poly, coeff, constant in kept:
        assert (poly.coeff, poly.constant) == (coeff, constant), key
