"""What a stopped or failed call made is given back within about a second,
whatever the program does next: it sleeps, waits in join() or Event.wait(),
or calls again at once; interrupts in a row never pile it up, and Ctrl-C
still reaches the caller at once. A child process measures its resident
memory (/proc/self/statm)."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm"),
    # (the address sanitizer's allocator holds freed memory back, to catch
    # uses after free: resident memory does not show what is given back)
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under the sanitizer"),
]

CHILD = """
import os, signal, sys, threading, time
import numpy as np
import tessarin as tn
from tessarin_transpiler.core.compile.compile import _native_substitution, compile_model

_native_substitution({native})

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20

base = rss()
{body}
"""


def run_child(way, body, timeout=120):
    """Runs the child; returns its output's lines, each split into words."""
    code = CHILD.format(native=way == "native", body=textwrap.dedent(body))
    # (a child that hangs is killed by the timeout, and the test fails)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert (child.returncode, child.stderr) == (0, ""), child.stdout + child.stderr
    return [line.split() for line in child.stdout.splitlines()]


# A forall over 10**11 instances (hours of work, tens of millions of
# combinations a second), stopped by SIGINT five times in a row; between two
# calls the program sleeps or calls again at once. The first call runs until
# it holds MADE MB (however long that takes on the machine), the others as
# long as it ran. Each round prints the memory held (MB above the start)
# right after the interrupt and before the next call, and the seconds from
# the signal to the KeyboardInterrupt.
ROUNDS = 5
MADE = 300
IN_A_ROW = """
i = tn.Element("i", 10 ** 11)
x = tn.BinaryVar("x")
p = tn.Problem("p")
p += tn.Constraint(x * i <= 1, "c", forall=[i])
main = threading.main_thread().ident
def after_made():
    # (the first call: until it holds MADE MB, or a minute)
    began = time.perf_counter()
    while rss() - base < {made} and time.perf_counter() < began + 60:
        time.sleep(0.01)
    length.append(time.perf_counter() - began)
length = []
for _ in range({rounds}):
    sent = []
    def interrupt():
        after_made() if not length else time.sleep(length[0])
        sent.append(time.perf_counter())
        signal.pthread_kill(main, signal.SIGINT)
    threading.Thread(target=interrupt).start()
    try:
        compile_model(p, {{}})
    except KeyboardInterrupt:
        took = time.perf_counter() - sent[0]
    held = rss() - base
    {between}
    print(round(held), round(rss() - base), round(took, 3), flush=True)
time.sleep(2)
print(round(rss() - base), flush=True)
"""
BETWEEN = {"sleep": "time.sleep(1.5)", "again at once": "pass"}


@pytest.mark.parametrize("between", sorted(BETWEEN))
@pytest.mark.parametrize("way", ["native", "generic"])
def test_interrupts_in_a_row_never_pile_up(way, between):
    out = run_child(way, IN_A_ROW.format(rounds=ROUNDS, between=BETWEEN[between], made=MADE), timeout=600)
    rounds, (end,) = [tuple(map(float, line)) for line in out[:-1]], map(float, out[-1])
    assert len(rounds) == ROUNDS, out
    first = rounds[0][0]
    assert first > MADE / 2, out
    for held, before_next, took in rounds:
        # what one call makes, the one before it given back while it ran
        # (piled up, the fifth holds about twice the first's)
        assert held < 1.8 * first, out
        if between == "sleep":
            assert before_next < 0.25 * first, out
        assert took < 0.5, out
    # and all of it once the program sleeps
    assert end < 0.25 * first, out


# A forall over a million instances whose last ones fail (an index past the
# end of the data), on a worker thread, while the main thread waits for it
# in join() or Event.wait(). The worker prints the memory held when its call
# failed and the seconds the call took, then the seconds until it was given
# back (or "kept": not within ten seconds, nor four times the call's).
FAILING = """
n = 1_000_000
a = tn.Placeholder("a", ndim=1)
i = tn.Element("i", n)
x = tn.BinaryVar("x")
p = tn.Problem("p")
p += tn.Constraint(x * a[i] <= 1, "c", forall=[i])
data = {{"a": np.ones(n - 10)}}
done = threading.Event()
def work():
    began = time.perf_counter()
    try:
        compile_model(p, data)
    except Exception as e:
        failed = time.perf_counter()
        held = rss() - base
        print(type(e).__name__, round(held), round(failed - began, 2), flush=True)
    while rss() - base > 0.25 * held and time.perf_counter() < failed + max(10, 4 * (failed - began)):
        time.sleep(0.05)
    print(round(time.perf_counter() - failed, 2) if rss() - base <= 0.25 * held else "kept", flush=True)
    done.set()
worker = threading.Thread(target=work)
worker.start()
{wait}
"""
WAITS = {"join": "worker.join()", "Event.wait": "done.wait()"}


@pytest.mark.parametrize("wait", sorted(WAITS))
@pytest.mark.parametrize("way", ["native", "generic"])
def test_what_a_failed_call_on_a_worker_made_is_given_back(way, wait):
    out = run_child(way, FAILING.format(wait=WAITS[wait]))
    assert out[0][0] == "SubstituteError" and float(out[0][1]) > 200, out
    # within three seconds, or half the call's own length where that is longer
    # (a machine that makes the memory slowly gives it back slowly)
    assert out[1][0] != "kept" and float(out[1][0]) < max(3.0, float(out[0][2]) / 2), out
