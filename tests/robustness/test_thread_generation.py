"""The thread's generation (pyglue/threads.hpp) moves whenever Python code
may have run beside a call: also when the cyclic collector runs on the
thread, since a collection runs finalisers."""

import gc

from tessarin_transpiler import _probe


class Cycle:
    def __init__(self):
        self.me = self


def test_a_collection_moves_the_generation():
    Cycle()
    before = _probe.thread_generation()
    gc.collect()
    assert _probe.thread_generation() > before


def test_the_collectors_callback_is_registered_once():
    # (every extension module of the package is loaded by now)
    names = [getattr(c, "__name__", None) for c in gc.callbacks]
    assert names.count("_note_collection") == 1


def test_a_signal_handler_run_by_a_look_moves_the_generation():
    # A long native call looks at the signals every so often and runs the
    # handlers there (Python code): each look that runs one moves the
    # generation after it, so that what the call keeps across it is read
    # again. The handler records the generation and arms the timer again
    # (one signal at a time: two runs in one look would see the same one,
    # which a scheduler's pause inside the handler can still give now and
    # then); without the move, only the call's hand-offs (one per switch
    # interval, several milliseconds) would separate the records.
    import signal
    import time

    from tessarin_transpiler.core.substitute import SubstitutedExpression

    seen = []
    inside = [False]

    def handler(signum, frame):
        if inside[0]:
            seen.append(_probe.thread_generation())
            signal.setitimer(signal.ITIMER_REAL, 0.0005)

    old = signal.signal(signal.SIGALRM, handler)
    n = 1 << 17
    try:
        while True:
            p = SubstitutedExpression({(i,): 1.0 for i in range(n)}, 0.0, 1)
            q = SubstitutedExpression({(n,): 2.0, (n + 1,): 3.0}, 1.0, 1)
            seen.clear()
            inside[0] = True
            signal.setitimer(signal.ITIMER_REAL, 0.0005)
            began = time.perf_counter()
            p.mul(q)
            took = time.perf_counter() - began
            inside[0] = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            if len(seen) >= 20 or n >= 1 << 22:
                break
            n *= 2
        assert len(seen) >= 20, (len(seen), took)
        # (the first may have run in the eval loop as the call began)
        same = sum(a == b for a, b in zip(seen[1:], seen[2:]))
        assert same <= len(seen) // 10, str(seen)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
