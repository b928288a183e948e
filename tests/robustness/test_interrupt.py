"""Ctrl-C stops a long call. A child process starts a call that would run for
long (a compile on either way through substitution, a binary lowering), the
test sends it SIGINT once the call is under way, and the child must see
KeyboardInterrupt promptly, with its threads stopped, and go on working."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")

ROOT = Path(__file__).resolve().parents[2]

# How long after the signal the child may still be in the call (the calls
# below take far longer uninterrupted).
PROMPT = 2.0
# The bound for the calls that answered late by less than PROMPT: the
# lowering after a read of coeff (the dict was imported again without a
# look: about 1.5 s for TSP with 300 cities) and a compile stopped after
# seconds of work (all it had made was freed before the answer: about a
# quarter of the time it had run).
SOON = 0.3

# What the child does before and in the long call: `setup` builds the
# arguments, `call` is the long call. A call that would end within hours
# takes its size from `n` (SIZES: the starting n, and the exponent of n by
# which its work grows); the child sizes it to last WAIT + PROMPT seconds or
# more, timed on parts of its work (see sizing.py), so that a call that
# never let the signal through would be seen late rather than finished.
COMPILES = {
    # a sum of sums built by the engine's threads (the native way) or element
    # by element (the generic way)
    "sum of sums": (
        "i, j, k = tn.Element('i', 10_000), tn.Element('j', 10_000), tn.Element('k', 10_000)\n"
        "p = tn.Problem('p')\n"
        "p += tn.sum(i, tn.sum(j, tn.sum(k, i * j + k)))\n"
        "data = {}",
        "compile_model(p, data)",
    ),
    "range sum": (
        "i = tn.Element('i', 10 ** 11)\np = tn.Problem('p')\np += tn.sum(i, i)\ndata = {}",
        "compile_model(p, data)",
    ),
    "forall": (
        "i = tn.Element('i', 10 ** 11)\nx = tn.BinaryVar('x')\np = tn.Problem('p')\n"
        "p += tn.Constraint(x * i <= 1, 'c', forall=[i])\ndata = {}",
        "compile_model(p, data)",
    ),
    "tsp": (
        "d = np.random.default_rng(7).integers(1, 100, size=(n, n))\np = models.tsp()\ndata = {'d': d}",
        "compile_model(p, data)",
    ),
    # products of polynomials of thousands of terms: tens of millions of
    # pairs of terms, into a store that grows to millions of terms
    "square of a sum": (
        "i = tn.Element('i', n)\nx = tn.BinaryVar('x', shape=(n,))\np = tn.Problem('p')\n"
        "p += tn.sum(i, x[i]) ** 2\ndata = {}",
        "compile_model(p, data)",
    ),
    "product of two sums": (
        "i, j = tn.Element('i', n), tn.Element('j', n)\n"
        "x, y = tn.BinaryVar('x', shape=(n,)), tn.BinaryVar('y', shape=(n,))\n"
        "p = tn.Problem('p')\np += tn.sum(i, x[i]) * tn.sum(j, y[j])\ndata = {}",
        "compile_model(p, data)",
    ),
}
# (the others run for hours)
COMPILE_SIZES = {"tsp": (200, 3), "square of a sum": (6000, 2), "product of two sums": (5000, 2)}

# The polynomial's own arithmetic, on packed terms and on keys that are no
# int64 tuples (the host objects' way).
POWERS = {
    "packed terms": (
        "from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression\n"
        "e = SubstitutedExpression(coeff={(k,): 1 for k in range(n)}, constant=0, order=1)",
        "e.power(2)",
    ),
    "host keys": (
        "from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression\n"
        "e = SubstitutedExpression(coeff={(2 ** 70 + k,): 1 for k in range(n)}, constant=0, order=1)",
        "e.power(2)",
    ),
}
POWER_SIZES = {"packed terms": (8000, 2), "host keys": (4000, 2)}

# (setup, what the lowering leaves as it was, call): the setup makes `ci`,
# the compiled instance to lower.
LOWERINGS = {
    "tsp": (
        "d = np.random.default_rng(7).integers(1, 100, size=(n, n))\n"
        "ci = compile_model(models.tsp(), {'d': d})",
        "(ci.var_map.var_num, ci.objective.constant, ci.objective.order, list(ci.constraint))",
        "transpile_as_pubo(ci)",
    ),
    # the square of a penalty of 8,000 products: 32 million pairs of terms
    "squared quadratic penalty": (
        "i = tn.Element('i', n)\nx = tn.BinaryVar('x', shape=(n + 1,))\np = tn.Problem('p')\n"
        "p += tn.Constraint(tn.sum(i, x[i] * x[i + 1]) == 1, 'c')\n"
        "ci = compile_model(p, {})",
        "(ci.var_map.var_num, ci.constraint['c'][()].constant, len(ci.constraint['c'][()].coeff))",
        "transpile_as_pubo(ci, relax_method=RelaxationMethod.SquaredPenalty)",
    ),
}
LOWERING_SIZES = {"tsp": (300, 3), "squared quadratic penalty": (8000, 2)}
# The lowering of TSP with 300 cities after a read of the objective's coeff
# (its 27 million terms then live in a dict), on either way of the lowering.
AFTER_A_READ = (
    LOWERINGS["tsp"][0] + "\nd = ci.objective.coeff",
    LOWERINGS["tsp"][1][:-1] + ", ci.objective.coeff is d, len(d))",
    LOWERINGS["tsp"][2],
)
# every instance through the module's names (see tests/generic_ways.py)
GENERIC_LOWERING = "own = as_pubo._encode_to_binary\nas_pubo._encode_to_binary = lambda *a: own(*a)\n"

# A builder whose merge runs long on its threads: many squared penalties
# over the same variables, whose terms the merge makes and sums (few merged
# terms, much work).
MERGE_SETUP = (
    "w = tn.Placeholder('w', ndim=2)\n"
    "k, i = tn.Element('k', n), tn.Element('i', 4000)\n"
    "x = tn.BinaryVar('x', shape=(4000,))\n"
    "p = tn.Problem('p')\n"
    "p += tn.sum(i, x[i])\n"
    "p += tn.Constraint(tn.sum(i, w[k, i] * x[i]) == 1, 'c', forall=[k])\n"
    "ci = compile_model(p, {'w': np.random.default_rng(7).integers(1, 10, size=(n, 4000))})\n"
    "b = transpile_as_pubo(ci, relax_method=RelaxationMethod.SquaredPenalty, normalize=False)"
)

# Many large solutions of a model, each read whole (the same map, so that
# memory stays small), or many solutions of a large model.
MANY_SOLUTIONS = (
    "m = 20000\n"
    "rng = np.random.default_rng(7)\n"
    "ci = compile_model(models.knapsack(), {'v': rng.integers(1, 100, m), 'w': rng.integers(1, 100, m), 'W': 25 * m})\n"
    "b = transpile_as_pubo(ci)\n"
    "solutions = [{j: 0 for j in range(m)}] * n"
)
LARGE_MODEL = (
    "ci = compile_model(models.tsp(), {'d': np.random.default_rng(7).integers(1, 100, size=(200, 200))})\n"
    "solutions = [{}] * n"
)
DECODES = {
    "evaluate": (MANY_SOLUTIONS, "evaluate(solutions, ci)"),
    "evaluate a large model": (LARGE_MODEL, "evaluate(solutions, ci)"),
    "dict_to_record": (MANY_SOLUTIONS, "dict_to_record(solutions, ci)"),
    "binary samples": (MANY_SOLUTIONS, "decode_from_dict_binary_result(solutions, b.bit_encoder, ci)"),
}
# (n: the number of solutions)
DECODE_SIZES = {"evaluate": (100_000, 1), "evaluate a large model": (10_000, 1), "dict_to_record": (100_000, 1),
                "binary samples": (100_000, 1)}

CHILD = """
import sys, time
sys.path.insert(0, {examples!r})
sys.path.insert(0, {here!r})
import numpy as np
import tessarin as tn
import models
import sizing
from tessarin_transpiler.core.compile.compile import _native_substitution, compile_model
from tessarin_transpiler.core.decode.decode import dict_to_record
from tessarin_transpiler.core.decode.evaluate import evaluate
from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result

_native_substitution({native})
{sizing}
{setup}
print("start", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("finished", flush=True)
    sys.exit(1)
# afterwards all works as before: a small model compiles and lowers
q = tn.Problem("q")
x = tn.BinaryVar("x", shape=(3,))
e = tn.Element("e", 3)
q += tn.sum(e, x[e])
q += tn.Constraint(tn.sum(e, x[e]) == 1, "one")
small = compile_model(q, {{}})
assert small.objective.coeff == {{(0,): 1, (1,): 1, (2,): 1}}
assert transpile_as_pubo(small).get_model() == ({{(0,): 0.0, (0, 1): 2.0, (0, 2): 2.0, (1,): 0.0, (1, 2): 2.0, (2,): 0.0}}, 1.0)
{after}
print("ok", flush=True)
"""


# How the child sizes a call that would end: runs of the setup and the call
# on parts of the work, each in its own namespace.
SIZING = """
def timed(n):
    names = dict(globals(), n=n)
    exec({setup!r}, names)
    return sizing.seconds(lambda: exec({call!r}, names))
n = sizing.size_lasting(timed, {size}, {least}, {exponent})
print("size", n, flush=True)
"""

WAIT = 0.5


def interrupt_child(setup, call, native=True, after="", wait=WAIT, size=None):
    """Runs the child, sends SIGINT `wait` seconds into the call; returns the
    seconds from the signal to the child's KeyboardInterrupt. With `size`
    (the starting n and its exponent), the call is sized to last `wait` +
    PROMPT seconds or more."""
    sized = ""
    if size is not None:
        sized = SIZING.format(setup=setup, call=call, size=size[0], exponent=size[1], least=wait + PROMPT)
    code = CHILD.format(examples=str(ROOT / "examples"), here=str(Path(__file__).resolve().parent), native=native,
                        sizing=sized, setup=setup, call=call, after=after)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    # a child that never sees the signal (a range of 10**11 runs for hours)
    # is killed, so that the test fails instead of hanging (the setups of
    # the largest calls take a minute or more on a slow or busy machine)
    watchdog = threading.Timer(600, child.kill)
    watchdog.start()
    try:
        line = child.stdout.readline()
        if size is not None and line.startswith("size "):
            line = child.stdout.readline()
        assert line == "start\n", line + child.stderr.read()
        time.sleep(wait)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        took = time.perf_counter() - sent
        child.wait(timeout=60)  # (its output is short: the pipes hold it)
        out, err = child.stdout.read(), child.stderr.read()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert line == "interrupted\n", line + err
    assert child.returncode == 0 and out == "ok\n", f"exit {child.returncode}: {out}{err}"
    return took


# (the native way compiles the TSP of 200 cities in a fraction of a second)
@pytest.mark.parametrize(
    "case, way", [(c, w) for c in sorted(COMPILES) for w in ("native", "generic") if (c, w) != ("tsp", "native")]
)
def test_ctrl_c_stops_a_compile(case, way):
    setup, call = COMPILES[case]
    assert interrupt_child(setup, call, native=way == "native", size=COMPILE_SIZES.get(case)) < PROMPT


@pytest.mark.parametrize("case", sorted(POWERS))
def test_ctrl_c_stops_a_power(case):
    setup, call = POWERS[case]
    assert interrupt_child(setup, call, size=POWER_SIZES[case]) < PROMPT


@pytest.mark.parametrize("way", ["native", "generic"])
@pytest.mark.parametrize("case", sorted(LOWERINGS))
def test_ctrl_c_stops_a_lowering(case, way):
    # the compiled instance the lowering was given is left as it was
    setup, kept, call = LOWERINGS[case]
    setup = (GENERIC_LOWERING if way == "generic" else "") + setup + f"\nbefore = {kept}"
    assert interrupt_child(setup, call, after=f"assert {kept} == before", size=LOWERING_SIZES[case]) < PROMPT


@pytest.mark.parametrize("way", ["native", "generic"])
def test_ctrl_c_stops_a_lowering_after_a_read_of_coeff(way):
    # (the dict read is the polynomial's storage: it stays, unchanged)
    setup, kept, call = AFTER_A_READ
    setup = (GENERIC_LOWERING if way == "generic" else "") + setup + f"\nbefore = {kept}"
    assert interrupt_child(setup, call, after=f"assert {kept} == before", size=LOWERING_SIZES["tsp"]) < SOON


# A forall over 10**11 instances stopped after 2.5 s, when it has listed
# tens of millions of combinations (about 1.5 GB); what it made is let go
# after the answer, while the child goes on.
LONG_FORALL = COMPILES["forall"][0] + "\nblocks = sys.getallocatedblocks()"
LET_GO = """
deadline = time.perf_counter() + 60
while sys.getallocatedblocks() > blocks + 100_000:
    assert time.perf_counter() < deadline, "what the stopped compile made is kept"
"""


@pytest.mark.parametrize("way", ["native", "generic"])
def test_ctrl_c_stops_a_long_forall_at_once(way):
    call = COMPILES["forall"][1]
    took = interrupt_child(LONG_FORALL, call, native=way == "native", after=LET_GO, wait=2.5)
    assert took < SOON


@pytest.mark.parametrize("form", ["get_quadratic_arrays", "get_arrays", "get_bqm"])
def test_ctrl_c_stops_a_builder_merge(form):
    # the builder is left as it was: it still has its parts
    after = "assert len(b.penalty['c']) == n and b.objective.coeff == {(j,): 1 for j in range(4000)}"
    call = f"b.{form}(penalty_weight=2.0)"
    # (n squared penalties)
    assert interrupt_child(MERGE_SETUP, call, after=after, size=(1000, 1)) < PROMPT


@pytest.mark.parametrize("case", sorted(DECODES))
def test_ctrl_c_stops_a_decoding(case):
    setup, call = DECODES[case]
    assert interrupt_child(setup, call, size=DECODE_SIZES[case]) < PROMPT
