"""What a stopped call made is let go a slice at a time after the call has
returned (pyglue/release.hpp), by a thread of the package's own: every
object of a large list or dict that nothing else holds is freed whatever the
program does meanwhile (runs Python code, sleeps, waits), large containers
inside it too; a container that someone else holds, or a small one, is left
to its holders or let go at once."""

import os
import subprocess
import sys
import threading
import time

import pytest

from tessarin_transpiler import _probe

pytestmark = pytest.mark.one_way

BIG = 1 << 18  # (well above the size that is let go later)


class Counted:
    """An object that counts its finalisations in `gone` and notes the
    threads they ran on in `threads` (no lock: a finaliser may run wherever
    the interpreter frees it)."""

    gone = 0
    threads = set()

    def __del__(self):
        type(self).gone += 1
        type(self).threads.add(threading.get_ident())


def all_gone(count, seconds):
    """An Event that a watching thread sets once `count` objects are gone
    (it looks every 10 ms, for at most `seconds`)."""
    done = threading.Event()

    def watch():
        deadline = time.perf_counter() + seconds
        while Counted.gone < count and time.perf_counter() < deadline:
            time.sleep(0.01)
        if Counted.gone >= count:
            done.set()

    threading.Thread(target=watch, daemon=True).start()
    return done


def python_code(done, seconds):
    deadline = time.perf_counter() + seconds
    while not done.is_set() and time.perf_counter() < deadline:
        pass


def event_wait(done, seconds):
    done.wait(seconds)


def join(done, seconds):
    waiter = threading.Thread(target=done.wait, args=(seconds,))
    waiter.start()
    waiter.join(seconds + 5)


# How the main thread spends its time until everything is let go: running
# Python code, or blocked in one wait for all of it (no Python code runs on
# the main thread meanwhile).
WAITS = {"python code": python_code, "event wait": event_wait, "join": join}


def wait_until_gone(count, how="python code", seconds=30):
    WAITS[how](all_gone(count, seconds), seconds)
    assert Counted.gone == count, f"{Counted.gone} of {count} let go"


@pytest.fixture
def counted():
    Counted.gone = 0
    Counted.threads = set()
    return Counted


# name -> a container of Counted objects, and how many it holds
CONTAINERS = {
    "list": lambda: ([Counted() for _ in range(BIG)], BIG),
    "dict": lambda: ({k: Counted() for k in range(BIG)}, BIG),
    # large containers inside large containers: each is let go a slice at a time too
    "dict of lists": lambda: ({k: [Counted() for _ in range(BIG)] if k < 2 else Counted() for k in range(BIG)},
                              3 * BIG - 2),
    "list of dicts": lambda: ([{j: Counted() for j in range(BIG)}, *[Counted() for _ in range(BIG)]], 2 * BIG),
    "small list": lambda: ([Counted() for _ in range(10)], 10),
}


@pytest.mark.parametrize("how", sorted(WAITS))
@pytest.mark.parametrize("kind", sorted(CONTAINERS))
def test_everything_is_let_go(kind, how, counted):
    container, count = CONTAINERS[kind]()
    box = [container]
    del container
    _probe.let_go_later(box)
    gone_at_once = counted.gone
    if kind == "small list":
        assert gone_at_once == count and counted.threads == {threading.get_ident()}
        return
    # (the thread that lets go needs the GIL, which this thread holds until
    # it next lets go, or until that thread has waited a switch interval and
    # then for a slice of about a millisecond: a few thousand objects)
    assert gone_at_once < count // 2
    wait_until_gone(count, how)
    assert threading.get_ident() not in counted.threads


def test_what_other_threads_hand_over_is_let_go(counted):
    # containers handed over on several threads, one after the other and at
    # once, while the main thread waits in join(): all of them go
    def hand_over():
        for _ in range(2):
            box = [[Counted() for _ in range(BIG)]]
            _probe.let_go_later(box)

    workers = [threading.Thread(target=hand_over) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    wait_until_gone(6 * BIG, "join")


def test_a_container_someone_holds_is_left_whole(counted):
    held = [Counted() for _ in range(BIG)]
    _probe.let_go_later([held])
    inner = [Counted() for _ in range(BIG)]
    box = [{0: inner, **{k: Counted() for k in range(1, BIG)}}]
    _probe.let_go_later(box)
    # the dict goes, the list in it that `inner` holds stays whole
    wait_until_gone(BIG - 1, "event wait")
    time.sleep(0.2)
    assert counted.gone == BIG - 1 and len(held) == BIG and len(inner) == BIG


FORK = """
import os, sys, threading, time, warnings
from tessarin_transpiler import _probe
warnings.simplefilter("ignore", DeprecationWarning)  # (fork() with threads about)

class Counted:
    gone = 0
    def __del__(self):
        type(self).gone += 1

class Fresh(Counted):
    gone = 0

def wait_for(cls, count):
    deadline = time.perf_counter() + 30
    while cls.gone < count and time.perf_counter() < deadline:
        time.sleep(0.05)
    return cls.gone >= count

box = [[Counted() for _ in range({big})]]
_probe.let_go_later(box)
# (fork once the thread that lets go is under way: it waits for the GIL
# then, and holds no lock that the child would inherit held)
while Counted.gone == 0:
    time.sleep(0.001)
pid = os.fork()
if pid == 0:
    # what the child hands over goes, and so does the rest of what it
    # inherited (but for the slice that the parent's thread had in hand)
    box = [[Fresh() for _ in range({big})]]
    _probe.let_go_later(box)
    os._exit(0 if wait_for(Fresh, {big}) and wait_for(Counted, {big} - 1024) else 1)
_, status = os.waitpid(pid, 0)
print(wait_for(Counted, {big}), os.waitstatus_to_exitcode(status), flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="forks")
def test_both_sides_of_a_fork_let_go():
    # the parent's thread that lets go is not in the child of a fork: the
    # child starts its own
    child = subprocess.run([sys.executable, "-c", FORK.format(big=BIG)], capture_output=True, text=True,
                           timeout=120)
    assert (child.returncode, child.stdout, child.stderr) == (0, "True 0\n", "")


def wait_for(condition, seconds=30):
    deadline = time.perf_counter() + seconds
    while not condition() and time.perf_counter() < deadline:
        time.sleep(0.01)
    return condition()


def test_a_thread_that_finds_no_thread_state_leaves_the_queue_to_the_next(counted):
    # the thread started for the first container finds no thread state (as
    # when there is no memory for one): it ends without the queue, and the
    # next container handed over starts a thread anew, which lets go of both
    _probe.refuse_thread_states(1)
    _probe.let_go_later([[Counted() for _ in range(BIG)]])
    assert wait_for(lambda: not _probe.release_running())
    assert counted.gone == 0
    _probe.let_go_later([[Counted() for _ in range(BIG)]])
    wait_until_gone(2 * BIG, "event wait")


def test_large_native_buffers_are_freed_by_one_thread():
    # three stores of about 150 MB of native terms each (buffers large
    # enough each to be freed aside), let go at once: one thread frees
    # them, one after the other, without the GIL
    from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression as S

    squares = []
    for k in range(3):
        p = S({(j,): 1.0 for j in range(2100)}, 0.0, 1)
        p.power(2)
        squares.append(p)
    started, running, _ = _probe.freeing_threads()
    del squares, p
    assert wait_for(lambda: _probe.freeing_threads()[1] == 0)
    now, _, most = _probe.freeing_threads()
    assert now > started and most == 1, (started, now, most)
