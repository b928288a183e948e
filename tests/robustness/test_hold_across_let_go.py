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

import pytest

from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, _convert_to_penalty
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel, IntegerEncoder
from tessarin_transpiler.core.substitute import SubstitutedExpression
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr
from tessarin_transpiler.core.variable_map import VariableMap

pytestmark = pytest.mark.one_way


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
    the write landed while the call ran)."""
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
    write()
    landed = time.perf_counter()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["result"], out["t0"] < landed < out["t1"]


def native_model(n):
    """A linear model of n terms held natively (no dict yet), whose store the
    pending square of an equality shares; with that square."""
    enc = encoder_at(n + 10)
    m = BinaryModel({(i,): float(i % 5 + 1) for i in range(n)}, -3.0)
    original, _ = _convert_to_penalty(m, AL, enc, EQ)  # (a copy, held natively)
    _, squared = _convert_to_penalty(original, SP, enc, EQ)  # (shares original's store)
    return original, squared


def test_inequality_of_a_shared_store_survives_its_other_holders_dropped():
    # The lowering copies the store before it adds the slack bits (the store
    # is shared): another thread meanwhile gives the model a new coeff and
    # drops the square that shared the old store. The call finishes on the
    # store it copied (the state before the write), or on the new one.
    n = 1 << 17
    while True:
        original, squared = native_model(n)
        before = {(i,): float(i % 5 + 1) for i in range(n)}
        after = {(0,): 1.0}
        enc = encoder_at(n + 10)
        holders = [squared]
        del squared

        def write():
            original.coeff = dict(after)
            holders.clear()
            # (keeps the interpreter a while in one C call: the store, had
            # the call not held it, is freed meanwhile on a thread of its own)
            sorted(range(1 << 21), reverse=True)

        (linear, sq), landed = on_worker(lambda: _convert_to_penalty(original, SP, enc, LE), write)
        assert linear.coeff == {} and linear.constant == 0.0
        pending = sq._pending  # the linear terms whose square the model holds
        terms = dict(pending.coeff)
        slack = {k: v for k, v in terms.items() if k[0] >= n + 10}
        first = sorted(slack) == [(n + 10 + i,) for i in range(len(slack))]
        assert first and enc.var_num == n + 10 + len(slack)
        seen = {k: v for k, v in terms.items() if k[0] < n + 10}
        assert seen in (before, after)
        # the model holds the write (which came after the call, or before it)
        assert original.coeff == (after if seen == before else {**after, **slack})
        if landed and seen == before or n >= 1 << 22:
            break
        n *= 2


def large_native_poly(n):
    """A polynomial of n * n terms held natively (a product)."""
    a = SubstitutedExpression({(i,): 1.0 for i in range(n)}, 0.0, 1)
    b = SubstitutedExpression({(n + j,): 2.0 for j in range(n)}, 0.0, 1)
    a.mul(b)
    return a


@pytest.mark.parametrize("disable", [False, True], ids=["seen on", "a disable stays"])
def test_the_collector_stays_as_other_threads_set_it_during_a_first_read_of_coeff(disable):
    # The first read of a large coeff makes the dict with the collector
    # paused, letting other threads run: they see it on, and a disable of
    # theirs made meanwhile stays once the read ends.
    assert gc.isenabled()
    n = 400
    try:
        while True:
            p = large_native_poly(n)
            seen = []

            def write():
                seen.append(gc.isenabled())
                if disable:
                    gc.disable()
                # (samples while the worker's call runs: each comes at a hand-off)
                for _ in range(20):
                    time.sleep(0)
                    seen.append(gc.isenabled())

            coeff, landed = on_worker(lambda: p.coeff, write)
            assert len(coeff) == n * n
            if disable:
                assert not gc.isenabled()
                gc.enable()
            else:
                assert all(seen), seen
            if landed or n >= 3200:
                break
            n *= 2
    finally:
        gc.enable()
