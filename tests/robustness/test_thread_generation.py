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
