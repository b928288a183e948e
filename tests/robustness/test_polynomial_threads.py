"""The polynomial's long operations and the program's other threads. Each
case runs in a child process (a call that read memory freed or changed
under it would take the test run down with it):

- a thread that wakes every 10 ms keeps getting the interpreter while a
  product, a square, a power, a first read of a large `coeff` or a CQM
  decoding on its native way runs, about as often as next to Python code
  of the same length in the same child;
- Ctrl-C reaches a main thread that joins a worker inside such a call;
- another thread that writes to the receiver, its `coeff` dict or an
  operand while add, mul, power or a read of `coeff` runs: the result is
  that of the state before the write or after it, or the call's RuntimeError
  naming the receiver and the operation (the write then stands alone);
- a builder's merge started by another thread while `add` runs Python code
  reads the receiver's terms as before the add or after it.

Both ways of the arithmetic run: packed terms (keys that are tuples of
int64) and host objects (keys that are not)."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from sizing import fill
from test_other_threads import JOINING, TICKER

pytestmark = pytest.mark.skipif(os.name != "posix", reason="signals and threads of a child process")

ROOT = Path(__file__).resolve().parents[2]

PRELUDE = f"""
import os, random, signal, sys, threading, time
sys.path.insert(0, {str(ROOT / "examples")!r})
sys.path.insert(0, {str(ROOT / "tests" / "robustness")!r})
import numpy as np
import sizing
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression as S

def linear(n, way="packed", first=0):
    # n terms x_k with coefficients 1 .. 7; keys of host ints beyond int64
    # for the host objects' way
    base = 0 if way == "packed" else 2 ** 70
    return S({{(base + first + k,): 1.0 + k % 7 for k in range(n)}}, 0.5, 1)
"""


def run(code, timeout=300):
    """Runs the child; returns its stdout lines (the test fails on any other
    end: a status, a crash, a sanitizer report)."""
    child = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=timeout)
    assert child.returncode == 0 and not child.stderr, child.stdout + child.stderr
    return child.stdout.splitlines()


# ------------------------------------------------------------- ticking

# A CQM decoding of `rows` samples of 300 binaries, every row infeasible: the
# builder once (ONCE), the answer of `rows` samples per size (ANSWER).
CQM_ONCE = """
import dimod, tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.dimod import as_dimod
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
m = 300
i = tn.Element("i", m)
x = tn.BinaryVar("x", shape=(m,))
model = tn.Problem("m")
model += tn.sum(i, (i % 7 + 1) * x[i])
model += tn.Constraint(tn.sum(i, x[i]) <= m // 2, "half")
builder = transpile_as_dimod_cqm(compile_model(model, {}))
labels = list(builder.get_model().variables)
"""
CQM_ANSWER = """
rows = np.random.default_rng(0).integers(0, 2, size=(n, len(labels))).astype(np.int8)
answer = dimod.SampleSet.from_samples((rows, labels), "BINARY", energy=np.zeros(len(rows)),
                                      is_feasible=np.zeros(len(rows), dtype=bool))
"""

# (once, setup of size n, call, starting n, exponent): the work of the
# call grows as n ** exponent; the starting sizes take about a second here
CALLS = {
    "square, packed": ("", "p = linear(n)", "p.mul(p)", 3000, 2),
    "square, host keys": ("", "p = linear(n, 'host')", "p.mul(p)", 1200, 2),
    "product, packed": ("", "p, q = linear(n), linear(n, first=n)", "p.mul(q)", 2500, 2),
    "product, host keys": ("", "p, q = linear(n, 'host'), linear(n, 'host', first=n)", "p.mul(q)", 1000, 2),
    "power, packed": ("", "p = linear(n)", "p.power(2)", 3000, 2),
    "power, host keys": ("", "p = linear(n, 'host')", "p.power(2)", 1500, 2),
    "sum, packed": ("", "p = linear(n); p.power(2); q = linear(n, first=n); q.power(2)", "p.add(q)", 2000, 2),
    "first read of coeff": ("", "p = linear(n); p.power(2)", "p.coeff", 2500, 2),
    "cqm decoding": (CQM_ONCE, CQM_ANSWER, "builder.decode_from_cqm_result(answer)", 100_000, 1),
    # (the reference way: the module's eval_constraint behind a wrapper)
    "cqm decoding, reference way": (
        CQM_ONCE + "own = as_dimod.eval_constraint\nas_dimod.eval_constraint = lambda *a: own(*a)\n",
        CQM_ANSWER, "builder.decode_from_cqm_result(answer)", 1_500, 1,
    ),
}

# The least length of a measured call: next to Python code the thread ticks
# about 65 times a second, so that the reference sees 30 ticks or so (20 or
# more are needed to compare rates; on a busy machine, where it sees fewer,
# the call is grown until it sees 20).
LEAST = 0.5

TICKING = TICKER + """
    def during(call):
        # the ticks seen, the seconds, and the longest time without a tick
        began = time.perf_counter()
        result = call()
        ended = time.perf_counter()
        seen = [t for t in ticks if began < t < ended]
        points = [began] + seen + [ended]
        return len(seen), ended - began, max(b - a for a, b in zip(points, points[1:])), result

    def python_code(seconds):
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            sum(k * k for k in range(1000))

    {once}
    def run(n):
        # the call of size n, and Python code of its length when it lasted
        {setup}
        time.sleep(0.1)
        seen, took, gap, result = during(lambda: {call})
        if took < {least}:
            return took, None
        python_seen, python_took, python_gap, _ = during(lambda: python_code(took))
        return took, (seen, took, gap, python_seen, python_took, python_gap)

    def least(measured):
        # the reference must see 20 ticks: a run where it saw fewer needs
        # a longer call
        if measured is None or measured[3] >= 20:
            return {least}
        return measured[1] * 25 / max(measured[3], 1)

    n, took, measured = sizing.lasting(run, {size}, least, {exponent})
    print("size", n)
    print(*measured)
"""


@pytest.mark.parametrize("call", sorted(CALLS))
def test_another_thread_ticks_during_a_long_polynomial_call(call):
    once, setup, expr, size, exponent = CALLS[call]
    out = run(fill(TICKING, once=once, setup=setup, call=expr, least=LEAST, size=size, exponent=exponent))
    seen, took, gap, python_seen, python_took, python_gap = map(float, out[-1].split())
    # as often as next to Python code, within a wide margin; and never a
    # long time without a tick: not a third of the call (a machine four
    # times slower has stretches four times longer, in a call four times
    # longer), nor four times the longest next to Python code (which has its
    # own long steps on a loaded machine, such as a large dict growing)
    assert python_seen >= 20 and took >= LEAST, out
    assert seen / took >= python_seen / python_took / 3, out
    assert gap < max(took / 3, 4 * python_gap), out


# ------------------------------------------------------------- Ctrl-C

# (setup of size n, call, starting n, exponent): calls of many seconds here
STOPPED = {
    "product, packed": ("p, q = linear(n), linear(n, first=n)", "p.mul(q)", 6000, 2),
    "power, host keys": ("p = linear(n, 'host')", "p.power(2)", 3000, 2),
    "power, packed": ("p = linear(n)", "p.power(2)", 9000, 2),
}


# How long after the signal the main thread may still wait (it should take
# a tenth of a second or two), and how long after the start the signal
# comes. The call is sized to last WAIT + PROMPT or more (half as long
# again, as timed on parts of its work), so that a call that never let the
# signal through would be seen late rather than ended.
PROMPT = 1.0
WAIT = 0.5

STOPPING = """
def timed(n):
    {setup}
    return sizing.seconds(lambda: {call})
n = sizing.size_lasting(timed, {size}, {least}, {exponent})
{setup}
long_call = lambda: {call}
"""


@pytest.mark.parametrize("call", sorted(STOPPED))
def test_ctrl_c_reaches_a_main_thread_joining_a_worker_in_a_polynomial_call(call):
    setup, expr, size, exponent = STOPPED[call]
    # (the child ends at once, its worker still inside the call)
    sized = fill(STOPPING, setup=setup, call=expr, size=size, exponent=exponent, least=WAIT + PROMPT)
    code = PRELUDE + sized + textwrap.dedent(JOINING) + "os._exit(0)\n"
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(120, child.kill)
    watchdog.start()
    try:
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(WAIT)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        took = time.perf_counter() - sent
        child.wait(timeout=60)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert line == "interrupted\n", line + child.stderr.read()
    assert took < PROMPT


# ------------------------------------------------ writes from another thread

# A coefficient whose arithmetic runs Python code (and lets the other
# threads run): each operation sleeps half a millisecond.
RACES = """
class Slow:
    def __init__(self, v):
        self.v = v
    def _op(self, other, f):
        time.sleep(0.0005)
        return f(self.v, other.v if isinstance(other, Slow) else other)
    def __add__(self, o): return self._op(o, lambda a, b: a + b)
    def __radd__(self, o): return self._op(o, lambda a, b: b + a)
    def __sub__(self, o): return self._op(o, lambda a, b: a - b)
    def __rsub__(self, o): return self._op(o, lambda a, b: b - a)
    def __mul__(self, o): return self._op(o, lambda a, b: a * b)
    def __rmul__(self, o): return self._op(o, lambda a, b: b * a)
    def __pow__(self, e): return self._op(e, lambda a, b: a ** b)
    def __neg__(self): return self._op(0, lambda a, b: -a)
    def __eq__(self, o): return self.v == (o.v if isinstance(o, Slow) else o)
    def __repr__(self): return f"Slow({{self.v}})"

WAY = {way!r}
BASE = 0 if WAY == "packed" else 2 ** 70

def key(k):
    return (BASE + k,)

def make():
    # a receiver of many plain terms and a few slow ones, an operand of a
    # few slow terms and many plain ones
    p = S({{**{{key(k): 1.0 + k % 5 for k in range({size})}}, **{{key(k): Slow(2.0) for k in range({slow_p})}}}}, 1.5, 1)
    q = S({{**{{key(k): Slow(0.5) for k in range(0, 2 * {slow_q}, 2)}},
           **{{key(k): 3.0 for k in range({size} // 2, {size} * 2)}}}}, 2.5, 1)
    return p, q

CALLS = {{
    "add": lambda p, q: p.add(q),
    "mul": lambda p, q: p.mul(q),
    "power": lambda p, q: p.power(2),
    "coeff": lambda p, q: dict(p.coeff),
}}
WRITES = {{
    "receiver constant": lambda p, q: setattr(p, "constant", 99.0),
    "receiver coeff": lambda p, q: setattr(p, "coeff", {{key(1): 7.0}}),
    "receiver coeff dict": lambda p, q: p.coeff.__setitem__(key(1), 77.0),
    "receiver add": lambda p, q: p.add(S({{key(5000): 1.0, key(1): 1.0}}, 0, 1)),
    "operand coeff dict": lambda p, q: q.coeff.__setitem__(key(0), 55.0),
    "operand add": lambda p, q: q.add(S({{key(6000): 1.0, key(0): 1.0}}, 0, 1)),
    "operand coeff": lambda p, q: setattr(q, "coeff", {{key(2): 5.0}}),
}}

def state(p, result):
    return (list(p.coeff.items()), p.constant, p.order, result)

def sequential(call, write, order):
    p, q = make()
    result = None
    for step in order:
        if step == "write":
            write(p, q)
        else:
            result = call(p, q)
    return state(p, result)

call = CALLS[{call!r}]
hits = {{"before": 0, "after": 0, "refused": 0}}
started = time.perf_counter()
p, q = make()
call(p, q)
took = time.perf_counter() - started
for name, write in WRITES.items():
    if {call!r} in ("power", "coeff") and name.startswith("operand"):
        continue
    before = sequential(call, write, ["write", "call"])
    after = sequential(call, write, ["call", "write"])
    alone = sequential(call, write, ["write"])
    call_alone = sequential(call, write, ["call"])
    message = "SubstitutedExpression changed during {{}}(): another thread (or Python code the call ran) wrote to it meanwhile"
    for round in range({rounds}):
        p, q = make()
        delay = took * round / {rounds}
        refused = []
        def writing():
            time.sleep(delay)
            try:
                write(p, q)
            except RuntimeError as e:
                # (a write that is an add itself, refused as the call changed p)
                assert str(e) == message.format("add"), e
                refused.append(e)
        writer = threading.Thread(target=writing)
        writer.start()
        try:
            result = call(p, q)
        except RuntimeError as e:
            writer.join()
            assert str(e) == message.format({call!r}), e
            assert state(p, None) == alone and not refused, name
            hits["refused"] += 1
            continue
        writer.join()
        got = state(p, result)
        if refused:
            assert got == call_alone, name
            hits["refused"] += 1
        elif got == before:
            hits["before"] += 1
        elif got == after:
            hits["after"] += 1
        else:
            raise AssertionError((name, round, got[1:3], before[1:3], after[1:3]))
print(hits)
"""


@pytest.mark.parametrize("way", ["packed", "host keys"])
@pytest.mark.parametrize("call", ["add", "mul", "power", "coeff"])
def test_writes_from_another_thread_during_a_polynomial_call(call, way):
    # (sizes for calls of some tens of milliseconds: the products' pairs
    # with a slow coefficient each take half a millisecond)
    size, slow_p, slow_q = {"mul": (40, 1, 2), "power": (60, 1, 0)}.get(call, (20_000, 3, 20))
    if way == "host keys":
        size = min(size, 3000)
    code = RACES.format(way=way, call=call, size=size, slow_p=slow_p, slow_q=slow_q, rounds=8)
    out = run(code)
    hits = eval(out[-1])
    # (every round ended in one of the three: the writes landed on either
    # side of the calls, or during them)
    assert sum(hits.values()) >= 8 * 3, hits


# ------------------------------------------- a merge reading the receiver

MERGE_DURING_ADD = """
from tessarin_transpiler.core.pubo.pubo_builder import PuboBuilder

adding = threading.Event()

class Slow(float):
    # a coefficient whose sum runs Python code for a few milliseconds
    def __radd__(self, other):
        adding.set()
        time.sleep(0.003)
        return float(self) + other

def builder_of(p):
    return PuboBuilder(objective=p, linear_penalty={}, penalty={}, custom_penalty={}, bit_encoder={},
                       constraint_expr={}, obj_norm=1.0, const_norm={}, pena_norm={})

def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))

def make():
    # native terms (a product) of about a million quadratic terms; the sum
    # adds slow coefficients among 300,000 new quadratic terms, and to
    # terms there
    p = S({(k,): 1.0 for k in range(1000)}, 0.0, 1)
    p.mul(S({(1000 + k,): 1.0 for k in range(1000)}, 0.0, 1))
    coeff = {}
    for k in range(300_000):
        if k % 2000 == 0:
            coeff[(k % 1000, 1000 + k % 1000)] = Slow(2.0)
        coeff[(k, 3000 + k)] = Slow(1.0) if k % 2000 == 1 else 1.0
    return p, S(coeff, 0.0, 2)

p, q = make()
before = builder_of(p).get_quadratic_arrays()
p.add(q)
after = builder_of(p).get_quadratic_arrays()
seen = {"before": 0, "after": 0}
for round in range(3):
    p, q = make()
    b = builder_of(p)
    results = []
    def merge():
        # merges started while the sum runs
        adding.wait()
        while adding.is_set():
            results.append(b.get_quadratic_arrays())
    adding.clear()
    merging = threading.Thread(target=merge)
    merging.start()
    p.add(q)
    adding.clear()
    merging.join()
    for r in results:
        if same(r, before):
            seen["before"] += 1
        elif same(r, after):
            seen["after"] += 1
        else:
            raise AssertionError("a merge read the terms part way through the sum")
    assert same(builder_of(p).get_quadratic_arrays(), after)
print(seen)
"""


def test_a_merge_started_while_add_runs_python_code_reads_the_state_before_or_after():
    out = run(MERGE_DURING_ADD)
    seen = eval(out[-1])
    assert seen["before"] > 0, seen
