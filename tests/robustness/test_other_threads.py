"""Long calls and the other threads of the program. A child process runs a
call that would take hours (a compile of a sum of sums of sums with no
variables, on either way through substitution: no memory, only steps; or
the evaluation of very many solutions) next to other threads: those
threads must get the interpreter while it runs, a signal must reach the
main thread within a short time, and the interpreter must be able to exit
with a thread still inside the call."""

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

pytestmark = pytest.mark.skipif(os.name != "posix", reason="signals and threads of a child process")

ROOT = Path(__file__).resolve().parents[2]

# The long calls: (way through substitution, what makes `long_call`).
CALLS = {
    "compile native": ("native", "long_call = lambda: compile_model(problem(10_000), {})"),
    "compile generic": ("generic", "long_call = lambda: compile_model(problem(10_000), {})"),
    "evaluate": (
        "native",
        "n = 2000\n"
        "ci = compile_model(models.knapsack(), {'v': np.arange(1, n + 1), 'w': np.arange(1, n + 1), 'W': n})\n"
        "solutions = [{j: 1 for j in range(n)}] * 10_000_000\n"
        "long_call = lambda: evaluate(solutions, ci)",
    ),
}

# The calls below run to their end, in a time that depends on the machine:
# each is made of a size `n` (its setup makes `long_call` of it), from a
# starting size, and its work grows as n ** exponent. A test sizes it to
# last as long as it needs (see sizing.py).
#
# The binary lowering and the builder's merge of a travelling salesman
# instance of `n` cities (n ** 3 objective terms; from 250 cities, about 16
# million): the lowering on its native way, or on its generic way (a name of
# as_pubo behind a wrapper), and the merge of the lowered parts into arrays.
TSP = (
    "d = np.random.default_rng(0).integers(1, 100, size=(n, n))\n"
    "ci = compile_model(models.tsp(), {'d': d})\n"
)
# (way through substitution, setup of size n, starting n, exponent)
LOWERINGS = {
    "lowering native": ("native", TSP + "long_call = lambda: as_pubo.transpile_as_pubo(ci)", 250, 3),
    "lowering generic": (
        "native",
        TSP + "own = as_pubo._encode_to_binary\n"
        "as_pubo._encode_to_binary = lambda *a: own(*a)\n"
        "long_call = lambda: as_pubo.transpile_as_pubo(ci)",
        250, 3,
    ),
    "merge": ("native", TSP + "builder = as_pubo.transpile_as_pubo(ci)\n"
              "long_call = lambda: builder.get_quadratic_arrays()", 250, 3),
}
# (native runs, generic steps) of the call's way, per call
LOWERING_WAYS = {"lowering native": ("lowering", True), "lowering generic": ("lowering", False),
                 "merge": ("assembly", True)}

# Calls of the sizes where a stretch kept the interpreter for seconds: the
# lowering of the squared penalty of a 4,000-term sum of products (its square
# has 16 million terms of four variables, reduced by the general reduction),
# the lowering of an objective of 9 million terms of three variables (the
# general reduction alone) and the native compile of a sum of sums over
# 4,000 x 4,000 data. (Larger sizes where a machine is faster.)
STRETCHES = {
    "lowering squared penalty": (
        "native",
        "x = tn.BinaryVar('x', shape=(n + 1,))\n"
        "i = tn.Element('i', n)\n"
        "pen = tn.Problem('pen')\n"
        "pen += tn.Constraint(tn.sum(i, x[i] * x[i + 1]) == 1, 'c')\n"
        "ci = compile_model(pen, {})\n"
        "long_call = lambda: as_pubo.transpile_as_pubo(ci, relax_method=as_pubo.RelaxationMethod.SquaredPenalty)",
        4000, 2,
    ),
    "lowering cubic objective": (
        "native",
        "x = tn.BinaryVar('x', shape=(n,))\n"
        "i, j = tn.Element('i', n), tn.Element('j', n)\n"
        "cubic = tn.Problem('cubic')\n"
        "cubic += tn.sum(i, tn.sum(j, x[i] * x[j] * x[(i + j) % n]))\n"
        "ci = compile_model(cubic, {})\n"
        "long_call = lambda: as_pubo.transpile_as_pubo(ci)",
        3000, 2,
    ),
    "compile sum of sums": (
        "native",
        "w = tn.Placeholder('w', ndim=2)\n"
        "x = tn.BinaryVar('x', shape=(n,))\n"
        "i, j = tn.Element('i', n), tn.Element('j', n)\n"
        "sos = tn.Problem('sos')\n"
        "sos += tn.sum(i, tn.sum((j, j != i), w[i, j] * x[i] * x[j]))\n"
        "data = {'w': np.random.default_rng(0).integers(1, 100, (n, n))}\n"
        "long_call = lambda: compile_model(sos, data)",
        4000, 2,
    ),
}
STRETCH_WAYS = {"lowering squared penalty": ("lowering", True), "lowering cubic objective": ("lowering", True),
                "compile sum of sums": ("engine", True)}
# the calls that run to their end
SIZED = {**LOWERINGS, **STRETCHES}

# How long after the signal the child may still be in the call (it should
# take about a tenth of a second).
PROMPT = 2.0

CHILD = """
import os, signal, sys, threading, time
sys.path.insert(0, {examples!r})
sys.path.insert(0, {here!r})
import numpy as np
import tessarin as tn
import models
import sizing
from tessarin_transpiler import _probe
from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.compile.compile import _native_substitution, compile_model
from tessarin_transpiler.core.decode.evaluate import evaluate

_native_substitution({native})

def problem(n):
    i, j, k = tn.Element('i', n), tn.Element('j', n), tn.Element('k', n)
    p = tn.Problem('p')
    p += tn.sum(i, tn.sum(j, tn.sum(k, i * j + k)))
    return p

# the way a compile of this shape takes (the engine serves it or is not asked)
_probe.reset_native_way_counts()
compile_model(problem(3), {{}})
print("way", _probe.native_way_counts()["engine"], flush=True)
{setup}
{body}
"""

# A call that runs to its end is made by `make(n)`; `long_call` is made of
# the size at which it lasts `least` seconds (timed on parts of its work).
SIZED_CALL = """
def make(n):
    {setup}
    return long_call
n = sizing.size_lasting(lambda n: sizing.seconds(make(n)), {size}, {least}, {exponent})
long_call = make(n)
"""


def run_child(call, body, signal_after=None, timeout=60, least=None):
    """Runs the child with the long call `call` (of CALLS, or of SIZED: made
    by `make(n)`, and as `long_call` sized to last `least` seconds or more
    when `least` is given); with `signal_after`, sends it SIGINT that many
    seconds after it prints "start". Returns (exit status, stdout lines after
    the way's line, stderr, seconds from the signal to the child's next
    line)."""
    if call in SIZED:
        way, setup, size, exponent = SIZED[call]
        setup = fill(SIZED_CALL, setup=setup, size=size, exponent=exponent, least=least)
        if least is None:
            setup = setup[: setup.index("n = sizing")]
    else:
        way, setup = CALLS[call]
    native = way == "native"
    code = CHILD.format(examples=str(ROOT / "examples"), here=str(Path(__file__).resolve().parent), native=native,
                        setup=setup, body=textwrap.dedent(body))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    # a child that hangs is killed, so that the test fails instead
    watchdog = threading.Timer(timeout, child.kill)
    watchdog.start()
    took = None
    try:
        way = child.stdout.readline()
        runs, fallbacks = eval(way.split(" ", 1)[1]) if way.startswith("way ") else (None, None)
        assert (runs > 0 and fallbacks == 0) if native else (runs, fallbacks) == (0, 0), way + child.stderr.read()
        lines = []
        if signal_after is not None:
            line = child.stdout.readline()
            assert line == "start\n", line + child.stderr.read()
            time.sleep(signal_after)
            sent = time.perf_counter()
            child.send_signal(signal.SIGINT)
            lines.append(child.stdout.readline())
            took = time.perf_counter() - sent
        out, err = child.communicate(timeout=timeout)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, lines + out.splitlines(keepends=True), err, took


# The calls a worker thread runs, and how long the child may take in all
# (a lowering first compiles its instance).
WORKER_CALLS = sorted(CALLS) + ["lowering native", "lowering generic"] + sorted(STRETCHES)


def child_timeout(call):
    return 180 if call in LOWERINGS or call in STRETCHES else 60


@pytest.mark.parametrize("call", WORKER_CALLS)
def test_a_daemon_thread_in_a_long_call_lets_the_program_exit(call):
    # the interpreter exits while the thread is inside the call: the
    # program ends with its own status, every time
    body = """
    started = threading.Event()
    def work():
        started.set()
        long_call()
        print("finished", flush=True)
    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.5)
    print("exit", flush=True)
    sys.exit(3)
    """
    # (a call that runs to its end is sized to last a second: well past the
    # exit, half a second after it started)
    for _ in range(4 if call in CALLS else 1):
        status, out, err, _ = run_child(call, body, timeout=child_timeout(call), least=1.0)
        assert (status, out, err) == (3, ["exit\n"], "")


# The main thread of the child joins a worker inside `long_call`. ("start"
# comes before the worker: a worker that took the GIL at once would hold
# back a line printed after it starts until its call ended, and the signal
# would then come late, to a call that had ended.)
JOINING = """
    worker = threading.Thread(target=long_call, daemon=True)
    print("start", flush=True)
    worker.start()
    try:
        worker.join()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("joined", flush=True)
"""


@pytest.mark.parametrize("call", WORKER_CALLS)
def test_ctrl_c_reaches_a_main_thread_that_joins_a_worker_in_a_long_call(call):
    # the worker holds no GIL the main thread needs for long: the main
    # thread's KeyboardInterrupt comes at once, and the program exits cleanly
    # with the worker still inside its call
    # (a call that runs to its end is sized to last past the bound: a worker
    # that kept the GIL would be seen late rather than joined)
    status, out, err, took = run_child(call, JOINING, signal_after=0.5, timeout=child_timeout(call),
                                       least=0.5 + PROMPT)
    assert (status, out, err) == (0, ["interrupted\n"], "")
    assert took < PROMPT


# A thread of the child that wakes every 10 ms and notes when (`ticks`), and
# the reference: how many times it wakes during pure Python code of a given
# length, measured in the same run, so that a loaded machine slows both alike.
TICKER = """
    ticks = []
    def ticker():
        while True:
            ticks.append(time.perf_counter())
            time.sleep(0.01)
    threading.Thread(target=ticker, daemon=True).start()
    def ticks_between(began, ended):
        return sum(1 for t in list(ticks) if began < t < ended)
    def python_code(seconds):
        began = time.perf_counter()
        while time.perf_counter() < began + seconds:
            pass
        return ticks_between(began, time.perf_counter())
"""

# The longest waits of the ticker: gaps(began, ended) gives the ticks seen,
# the longest wait between two of them (or the ends) and the length; the
# child first prints those of a second of Python code ("python ...").
GAPS = """
    def gaps(began, ended):
        seen = [t for t in ticks if began < t < ended]
        points = [began] + seen + [ended]
        return len(seen), max(b - a for a, b in zip(points, points[1:])), ended - began
    began = time.perf_counter()
    while time.perf_counter() - began < 1.0:
        pass
    print("python", *gaps(began, time.perf_counter()), flush=True)
"""


def assert_ticks_like_python_code(line):
    """`line` is "ticks SEEN REFERENCE SECONDS": the thread woke during the
    call about as often as during Python code of the same length (next to
    Python code it wakes about two times in three; a call that holds the GIL
    lets it wake once or twice in all). The reference must show the thread
    running at all (a tenth of its rate or more)."""
    seen, reference, seconds = map(float, line.split()[1:])
    assert reference >= 10 * seconds, line
    assert seen >= reference / 4, line


@pytest.mark.parametrize("call", sorted(CALLS))
def test_another_thread_ticks_during_a_long_call(call):
    # a thread that wakes every 10 ms gets the interpreter as it would next
    # to Python code
    body = TICKER + """
    def stop():
        time.sleep(1.0)
        signal.raise_signal(signal.SIGINT)
    threading.Thread(target=stop, daemon=True).start()
    began = time.perf_counter()
    try:
        long_call()
    except KeyboardInterrupt:
        ended = time.perf_counter()
    seen = ticks_between(began, ended)
    print("ticks", seen, python_code(ended - began), round(ended - began, 3), flush=True)
    """
    status, out, err, _ = run_child(call, body)
    assert status == 0 and len(out) == 1 and out[0].startswith("ticks "), (status, out, err)
    assert_ticks_like_python_code(out[0])


@pytest.mark.parametrize("sender", ["raise_signal", "os.kill"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_signal_sent_by_another_thread_reaches_a_long_call_on_the_main_thread(call, sender):
    # the sending thread runs at all only because the call lets it
    send = {"raise_signal": "signal.raise_signal(signal.SIGINT)", "os.kill": "os.kill(os.getpid(), signal.SIGINT)"}
    body = f"""
    def send():
        time.sleep(0.3)
        global sent
        sent = time.perf_counter()
        {send[sender]}
    sent = None
    threading.Thread(target=send, daemon=True).start()
    try:
        long_call()
    except KeyboardInterrupt:
        print("interrupted", round(time.perf_counter() - sent, 3), flush=True)
    """
    status, out, err, _ = run_child(call, body)
    assert status == 0 and len(out) == 1 and out[0].startswith("interrupted "), (status, out, err)
    assert float(out[0].split()[1]) < PROMPT


# The least length of a measured call that runs to its end (next to Python
# code the thread ticks about 60 times a second).
LEAST = 0.3


@pytest.mark.parametrize("call", sorted(LOWERINGS))
def test_another_thread_ticks_during_a_long_lowering_or_merge(call):
    # the call runs to its end (its result kept, so that freeing it is not
    # timed), on the way it is meant to take
    # (grown until it lasts LEAST seconds: long enough to count)
    body = TICKER + """
    def run(n):
        call = make(n)
        _probe.reset_native_way_counts()
        began = time.perf_counter()
        result = call()
        ended = time.perf_counter()
        return ended - began, (ticks_between(began, ended), _probe.native_way_counts()[{stage}])
    n, took, (seen, way) = sizing.lasting(run, {size}, {least}, {exponent})
    print("ticks", seen, python_code(took), round(took, 3), flush=True)
    print("way", *way, flush=True)
    """
    stage, native = LOWERING_WAYS[call]
    _, _, size, exponent = SIZED[call]
    body = fill(body, stage=repr(stage), size=size, least=LEAST, exponent=exponent)
    status, out, err, _ = run_child(call, body, timeout=180)
    assert status == 0 and len(out) == 2 and out[0].startswith("ticks "), (status, out, err)
    runs, generic = map(int, out[1].split()[1:])
    assert (runs, generic > 0) == ((1, False) if native else (0, True)), out
    assert float(out[0].split()[3]) >= LEAST, out
    assert_ticks_like_python_code(out[0])


def test_a_name_rebound_by_another_thread_during_a_lowering_is_used_from_then_on():
    # the thread runs while the lowering lets it (in the objective's passes):
    # the instances after that go through the name, and the builder holds
    # what a lowering on the native way alone gives
    body = """
    def rebind():
        time.sleep(0.3)
        as_pubo._encode_to_binary = lambda *a: own(*a)
    own = as_pubo._encode_to_binary
    threading.Thread(target=rebind, daemon=True).start()
    _probe.reset_native_way_counts()
    mixed = long_call()
    runs, generic = _probe.native_way_counts()["lowering"]
    print("way", runs, generic > 0, flush=True)
    as_pubo._encode_to_binary = own
    native = long_call()
    same = all(np.array_equal(a, b) for a, b in zip(mixed.get_quadratic_arrays(), native.get_quadratic_arrays()))
    print("same", same, flush=True)
    """
    # (the lowering is sized to last a second: the name is rebound well
    # inside it)
    status, out, err, _ = run_child("lowering native", body, timeout=180, least=1.0)
    assert (status, out, err) == (0, ["way 0 True\n", "same True\n"], "")


@pytest.mark.parametrize("call", sorted(STRETCHES))
def test_no_long_stretch_without_a_hand_off(call):
    # The ticks of a pure Python loop in the same child are the reference:
    # during the call the thread ticks at least a third as often, and the
    # longest wait between two of its ticks (or the call's ends) stays under
    # a fifth of the call beyond five times the longest wait next to Python
    # code (a third of the call and more before these calls let go there; a
    # machine four times slower makes the call and its stretches four times
    # longer alike).
    body = TICKER + GAPS + """
    def run(n):
        call = make(n)
        _probe.reset_native_way_counts()
        began = time.perf_counter()
        result = call()
        measured = gaps(began, time.perf_counter())
        return measured[2], (measured, _probe.native_way_counts()[{stage}])
    n, took, (measured, way) = sizing.lasting(run, {size}, {least}, {exponent})
    print("call", *measured, flush=True)
    print("way", *way, flush=True)
    """
    stage, native = STRETCH_WAYS[call]
    _, _, size, exponent = SIZED[call]
    body = fill(body, stage=repr(stage), size=size, least=LEAST, exponent=exponent)
    status, out, err, _ = run_child(call, body, timeout=180)
    assert status == 0 and out[0].startswith("python ") and out[-1].startswith("way "), (status, out, err)
    measured = {line.split()[0]: [float(v) for v in line.split()[1:]] for line in out}
    assert measured["way"][0] == 1 and (measured["way"][1] > 0) is not native, out
    py_ticks, py_gap, py_time = measured["python"]
    ticks, gap, took = measured["call"]
    bound = took / 5 + 5 * py_gap
    assert took >= LEAST, out
    assert ticks / took >= py_ticks / py_time / 3, out
    assert gap < bound, out


# The native compile of a sum of sums over n x n data (STRETCHES' model),
# one thread building it: the child keeps to one core. Its steps of its own
# (growing its term store, merging the repeated keys, freeing what it no
# longer needs) take time in proportion to its terms, so a step that keeps
# the interpreter shows as a longest wait that grows with the compile. The
# sizes double the terms, each just past a power of two (where a store that
# doubles copies all it holds), until the compile lasts SOS_LEAST seconds.
SOS_SIZES = (1449, 2049, 2897, 4097, 5793)  # n * (n - 1): just past 2**21 .. 2**25 terms
SOS_LEAST = 1.0


def test_no_stretch_of_a_sum_of_sums_grows_with_its_size():
    # The longest wait of the ticking thread during the compile (the better
    # of two runs at the size reached: a busy machine may hold the thread
    # back once) stays within twice its longest wait next to Python code
    # and a hundredth of the compile; a stretch that keeps the interpreter
    # for a share of the work (a copy of the store as it grows, about a
    # twentieth) exceeds that.
    body = TICKER + """
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
""" + GAPS + """
    def timed(p, data):
        _probe.reset_native_way_counts()
        began = time.perf_counter()
        result = compile_model(p, data)
        return gaps(began, time.perf_counter())
    for n in {sizes}:
        w = tn.Placeholder('w', ndim=2)
        x = tn.BinaryVar('x', shape=(n,))
        i, j = tn.Element('i', n), tn.Element('j', n)
        sos = tn.Problem('sos')
        sos += tn.sum(i, tn.sum((j, j != i), w[i, j] * x[i] * x[j]))
        data = {{'w': np.random.default_rng(0).integers(1, 100, (n, n))}}
        first = timed(sos, data)
        if first[2] >= {least}:
            break
    print("size", n, first[2], flush=True)
    print("call", *min(first, timed(sos, data), key=lambda m: m[1]), flush=True)
    print("way", *_probe.native_way_counts()["engine"], flush=True)
    """.format(sizes=SOS_SIZES, least=SOS_LEAST)
    # (the child of the native way, whose own long call is not used)
    status, out, err, _ = run_child("compile native", body, timeout=300)
    assert status == 0 and out[0].startswith("python ") and out[-1].startswith("way "), (status, out, err)
    measured = {line.split()[0]: [float(v) for v in line.split()[1:]] for line in out}
    assert measured["way"] == [1, 0], out
    _, py_gap, _ = measured["python"]
    n, reached = measured["size"]
    if reached < SOS_LEAST:
        pytest.skip(f"the largest sum of sums (n = {n:.0f}) compiles in {reached:.2f} s, under the {SOS_LEAST} s needed")
    _, gap, took = measured["call"]
    assert gap < 2 * py_gap + took / 100, out
