"""Calls that let other threads run hold what they read, and change no
process-wide setting meanwhile.

A worker thread runs the call; the main thread waits until the worker is
about to enter it and then writes as soon as it gets the interpreter, which
(the worker being inside a long native call by then) is at one of the call's
own hand-offs. The sizes grow until the call lasts long enough for the write
to land inside it (the test checks it did)."""

import gc
import sys
import threading
import time

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode import dict_to_record
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, _convert_to_penalty
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel, IntegerEncoder
from tessarin_transpiler.core.substitute import SubstitutedExpression
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr
from tessarin_transpiler.core.variable_map import VariableMap



class Condition:
    def __init__(self, kind):
        self.kind = kind


EQ = Condition(subs_expr.ConstraintKind.EQUAL)
LE = Condition(subs_expr.ConstraintKind.LESSTHANEQUAL)
SP, AL = RelaxationMethod.SquaredPenalty, RelaxationMethod.AugmentedLagrangian


def encoder_at(n):
    enc = IntegerEncoder(VariableMap({}, 0, {}, {}), {})
    enc.var_num = n
    return enc


def on_worker(call, write):
    """Runs call() on a worker and write() on this thread once the worker is
    inside it (at its first hand-off); gives (call's result or error, whether
    the write landed while the call ran: its end, or the time it returns)."""
    started, out = threading.Event(), {}

    def work():
        started.set()
        out["t0"] = time.perf_counter()
        try:
            out["result"] = call()
        except BaseException as e:  # noqa: BLE001 (handed to the test)
            out["error"] = e
        out["t1"] = time.perf_counter()

    t = threading.Thread(target=work)
    t.start()
    started.wait()
    landed = write() or time.perf_counter()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["result"], out["t0"] < landed < out["t1"]


def native_model(n):
    """[a linear model of n terms held natively (no dict yet), the pending
    square of an equality that shares its store] (a list: a test drops its
    items)."""
    enc = encoder_at(n + 10)
    m = BinaryModel({(i,): float(i % 5 + 1) for i in range(n)}, -3.0)
    original, _ = _convert_to_penalty(m, AL, enc, EQ)  # (a copy, held natively)
    _, squared = _convert_to_penalty(original, SP, enc, EQ)  # (shares original's store)
    return [original, squared]


def terms_of(model):
    """The terms of a model, or of the linear part whose square it holds."""
    pending = model._pending
    return dict(pending.coeff if isinstance(pending, SubstitutedExpression) else model.coeff)


# The penalty parts of a model whose store another model shares that read
# it across hand-offs: the inequality copies it to add its slack, the
# augmented Lagrangian copies it for its linear part. (An equality's square
# of linear terms is left pending: it reads nothing across a hand-off.)
PARTS = {
    "inequality": (SP, LE),
    "augmented": (AL, EQ),
}

# Writes of another thread to the inputs: the model's coeff assigned, the
# square that shared its store deleted (its last other holder), or both.
# Each may free the store the call reads.
DROPS = {
    "coeff assigned": (True, False),
    "sharing square deleted": (False, True),
    "both": (True, True),
}


@pytest.mark.one_way
@pytest.mark.parametrize("drop", list(DROPS))
@pytest.mark.parametrize("part", list(PARTS))
def test_penalty_parts_of_a_shared_store_hold_it_while_other_threads_drop_its_holders(part, drop):
    # The write lands at a hand-off of the call; the call gives the parts of
    # the state before the write or after it, and never reads freed memory.
    method, condition = PARTS[part]
    assign, delete = DROPS[drop]
    replacement = {(0,): 1.0, (3,): -2.0}

    def parts(models, write):
        enc = encoder_at(n + 10)
        original = models[0]

        def writes():
            if assign:
                original.coeff = dict(replacement)
            if delete:
                del models[1]
            done = time.perf_counter()
            # (keeps the interpreter a while in one C call: the store, had
            # the call not held it, is freed meanwhile on a thread of its own)
            sorted(range(1 << 21), reverse=True)
            return done

        if write:
            (linear, sq), landed = on_worker(lambda: _convert_to_penalty(original, method, enc, condition), writes)
        else:
            linear, sq = _convert_to_penalty(original, method, enc, condition)
            landed = None
        return (terms_of(linear), linear.constant, terms_of(sq), sq.constant, enc.var_num), landed

    n = 1 << 17
    while True:
        before, _ = parts(native_model(n), write=False)
        models = native_model(n)
        if assign:
            models[0].coeff = dict(replacement)
        after, _ = parts(models, write=False)
        got, landed = parts(native_model(n), write=True)
        assert got in (before, after)
        if landed and got == before or n >= 1 << 20:
            break
        n *= 2
    assert landed and got == before, "no write landed inside the call"


def large_native_poly(n):
    """A polynomial of n * n terms held natively (a product)."""
    a = SubstitutedExpression({(i,): 1.0 for i in range(n)}, 0.0, 1)
    b = SubstitutedExpression({(n + j,): 2.0 for j in range(n)}, 0.0, 1)
    a.mul(b)
    return a


def cqm_answer(rows):
    """A CQM builder and an answer of `rows` samples, every row infeasible."""
    n = 300
    i = tn.Element("i", n)
    x = tn.BinaryVar("x", shape=(n,))
    model = tn.Problem("m")
    model += tn.sum(i, (i % 7 + 1) * x[i])
    model += tn.Constraint(tn.sum(i, x[i]) <= n // 2, "half")
    builder = transpile_as_dimod_cqm(compile_model(model, {}))
    labels = list(builder.get_model().variables)
    samples = np.random.default_rng(0).integers(0, 2, size=(rows, len(labels))).astype(np.int8)
    answer = dimod.SampleSet.from_samples((samples, labels), "BINARY", energy=np.zeros(rows),
                                          is_feasible=np.zeros(rows, dtype=bool))
    return builder, answer


def first_read(size):
    p = large_native_poly(400 * size)
    return lambda: len(p.coeff)


def cqm_decode(size):
    builder, answer = cqm_answer(2_000 * size * size)
    return lambda: len(builder.decode_from_cqm_result(answer).record.num_occurrences)


def assert_collector_kept(make_call, disable):
    """make_call(size) -> a call that lets other threads run; grows the size
    until another thread's look (and disable) lands inside the call."""
    assert gc.isenabled()
    size = 1
    try:
        while True:
            call = make_call(size)
            seen = []

            def write():
                seen.append(gc.isenabled())
                if disable:
                    gc.disable()
                # (samples while the worker's call runs: each comes at a hand-off)
                for _ in range(20):
                    time.sleep(0)
                    seen.append(gc.isenabled())

            _, landed = on_worker(call, write)
            if disable:
                assert not gc.isenabled()
                gc.enable()
            else:
                assert all(seen), seen
            if landed or size >= 8:
                break
            size *= 2
        assert landed, "no look landed inside the call"
    finally:
        gc.enable()


# The first read of a large coeff makes the dict with the collector paused,
# and the CQM decoder makes its rows' lists: both let other threads run,
# which see the collector on, and a disable of theirs made meanwhile stays
# once the call ends.

@pytest.mark.one_way
@pytest.mark.parametrize("disable", [False, True], ids=["seen on", "a disable stays"])
def test_the_collector_stays_as_other_threads_set_it_during_a_first_read_of_coeff(disable):
    assert_collector_kept(first_read, disable)


@pytest.mark.usefixtures("substitution_way")
@pytest.mark.parametrize("disable", [False, True], ids=["seen on", "a disable stays"])
def test_the_collector_stays_as_other_threads_set_it_during_a_cqm_decoding(disable):
    assert_collector_kept(cqm_decode, disable)


def python_calls(call):
    """call() with the collector on, and the Python functions it ran as
    (qualified name, whether the collector was on as it began); the
    collector is on again after it."""
    seen = []

    def profile(frame, event, arg):
        if event == "call":
            seen.append((frame.f_code.co_qualname, gc.isenabled()))

    assert gc.isenabled()
    sys.setprofile(profile)
    try:
        result = call()
    finally:
        sys.setprofile(None)
    assert gc.isenabled()
    return result, seen


@pytest.mark.usefixtures("substitution_way")
def test_no_python_code_of_a_cqm_decoding_runs_with_the_collector_paused():
    """Every Python function the decoding calls (the sample set's classes,
    numpy's Python code, the constraints' kinds) sees the collector on: a
    pause held across one would show it off to whatever thread the
    interpreter hands over to meanwhile."""
    builder, answer = cqm_answer(2_000)
    result, seen = python_calls(lambda: builder.decode_from_cqm_result(answer))
    assert len(result) == 2_000
    # (the sample set's four classes are made by Python code of their own)
    assert sum(name.endswith("__init__") for name, _ in seen) >= 4
    assert [name for name, on in seen if not on] == []
    assert gc.isenabled()


class PyValue(float):
    """A value whose comparison with 0.0 is Python code."""

    def __eq__(self, other):
        return float(self) == other

    __hash__ = float.__hash__


class PyIndex:
    """A variable index whose int value comes from Python code."""

    def __init__(self, k):
        self.k = k

    def __index__(self):
        return self.k

    def __hash__(self):
        return hash(self.k)

    def __eq__(self, other):
        return self.k == other


@pytest.mark.usefixtures("substitution_way")
@pytest.mark.parametrize("index, value, runs", [(int, PyValue, "PyValue.__eq__"),
                                                (PyIndex, int, "PyIndex.__index__")],
                         ids=["a value's comparison", "an index's __index__"])
def test_the_collector_is_on_where_the_record_of_solutions_runs_python_code(index, value, runs):
    """dict_to_record makes the solutions' lists with the collector paused,
    except where a step runs Python code of the solution's objects."""
    n = 20
    i = tn.Element("i", n)
    x = tn.BinaryVar("x", shape=(n,))
    model = tn.Problem("m")
    model += tn.sum(i, (i % 7 + 1) * x[i])
    compiled = compile_model(model, {})
    indices = sorted(compiled.var_map.var_map["x"].values())
    solutions = [{index(k): value(1) for k in indices} for _ in range(50)]
    record, seen = python_calls(lambda: dict_to_record(solutions, compiled))
    assert record.solution["x"][49] == ((list(range(n)),), [1] * n, (n,))
    assert runs in {name for name, _ in seen}
    assert [name for name, on in seen if not on] == []
    assert gc.isenabled()
