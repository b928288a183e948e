"""A program's own exit handlers may call the package. atexit runs its
handlers last in, first out: a handler registered before the package is
first imported runs after the package's own handler (which marks the thread
that runs the exit). The thread that runs the exit is never parked: such a
handler's calls run to their end, also while another thread runs on inside
a long call (stopped for good only once the interpreter shuts down), and the
program exits with its own status."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(os.name != "posix", reason="threads of a child process")

ROOT = Path(__file__).resolve().parents[2]

CHILD = """
import atexit, sys, threading, time
sys.path.insert(0, {examples!r})

def report():
    # a lazy import, a compile (a knapsack, and a sum of sums built on the
    # engine's threads, whose caller lets go of the GIL while it waits), the
    # evaluation of 1,000 solutions
    import numpy as np
    import tessarin as tn
    import models
    from tessarin_transpiler import _probe
    from tessarin_transpiler.core.compile import compile as cc
    from tessarin_transpiler.core.decode.evaluate import evaluate
    cc._native_substitution({native})
    cc._native_threads(3)
    _probe.reset_native_way_counts()
    n = 400
    ci = cc.compile_model(models.knapsack(), {{'v': np.arange(1, n + 1), 'w': np.arange(1, n + 1), 'W': n}})
    ev = evaluate([{{j: j % 2 for j in range(n)}}] * 1000, ci)
    i, j, k = tn.Element('i', 100), tn.Element('j', 100), tn.Element('k', 50)
    q = tn.Problem('q')
    q += tn.sum(i, tn.sum(j, tn.sum(k, i * j)))
    sums = cc.compile_model(q, {{}})
    print("report", len(ev.objective), float(ev.objective[0]), sums.objective.constant,
          _probe.native_way_counts()["engine"], flush=True)

atexit.register(report)
from tessarin_transpiler.core.compile.compile import compile_model  # (the package's handler: registered now)
import tessarin as tn
{during}
print("exit", flush=True)
sys.exit(3)
"""

# What else the program does before it exits: nothing, or a daemon thread
# that is inside a call that would take hours (it runs on beside the
# handler, and stops for good as the interpreter shuts down).
DURING = {
    "alone": "",
    "beside a thread in a long call": """
        i, j, k = tn.Element('i', 10_000), tn.Element('j', 10_000), tn.Element('k', 10_000)
        p = tn.Problem('p')
        p += tn.sum(i, tn.sum(j, tn.sum(k, i * j + k)))
        started = threading.Event()
        def work():
            started.set()
            compile_model(p, {})
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        time.sleep(0.5)
        """,
}

# (the knapsack's objective of the solution j % 2, the sum of sums)
EXPECTED_REPORT = f"report 1000 {float(sum(range(2, 401, 2)))} {sum(range(100)) ** 2 * 50}"


@pytest.mark.parametrize("during", sorted(DURING))
@pytest.mark.parametrize("way", ["native", "generic"])
def test_an_exit_handler_registered_before_the_import_calls_the_package(way, during):
    code = CHILD.format(examples=str(ROOT / "examples"), native=way == "native",
                        during=textwrap.indent(textwrap.dedent(DURING[during]), ""))
    # (a child that hangs is killed by the timeout, and the test fails)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    out = child.stdout.splitlines()
    assert (child.returncode, child.stderr) == (3, ""), (out, child.stderr)
    assert out[0] == "exit" and out[1].startswith(EXPECTED_REPORT + " "), out
    # the compile took the way it was meant to take
    runs, fallbacks = eval(out[1][len(EXPECTED_REPORT) + 1:])
    assert (runs > 0 and fallbacks == 0) if way == "native" else (runs, fallbacks) == (0, 0), out
