"""The exit, whatever the program's threads are doing inside calls of the
package. Each case runs in child processes (a crash at exit takes only the
child down; under scripts/sanitize.sh any report of the sanitizers shows on
the child's stderr, which must stay empty):

- a daemon thread inside a call whose coefficients' arithmetic runs Python
  code (a float subclass whose `__mul__` and `__add__` compute in Python, or
  sleep) when the main thread calls sys.exit(3): the interpreter ends such a
  thread as it finalises, and the program exits with its own status;
- a program's exit handler registered before the package's import (so it
  runs after the package's own) waits for a daemon thread inside a call,
  takes a lock such a thread holds, or starts threads that call the package
  and joins them: the threads run to their end, as pure Python threads do.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(os.name != "posix", reason="threads of a child process")

ROOT = Path(__file__).resolve().parents[2]


def run_children(code, count, timeout=120):
    """Runs `count` children of `code` side by side; returns each one's
    (status, stdout lines, stderr)."""
    children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(count)]
    ends = []
    for child in children:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # (a child that hangs is killed, and the test fails)
            child.kill()
            out, err = child.communicate()
            ends.append(("hung", out.splitlines(), err))
            continue
        ends.append((child.returncode, out.splitlines(), err))
    return ends


# ------------------------------------------------- Python code at exit

# Coefficients whose arithmetic (and repr) is Python code: it computes (the thread is
# ended as the eval loop hands the interpreter on) or sleeps (ended as it
# takes the interpreter back after the sleep).
COEFFICIENTS = {
    "computing": """
        class F(float):
            def __mul__(self, o):
                sum(range(200))
                return F(float(self) * float(o))
            def __add__(self, o):
                sum(range(200))
                return F(float(self) + float(o))
            __rmul__, __radd__ = __mul__, __add__
            def __repr__(self):
                sum(range(200))
                return float.__repr__(self)
        """,
    "sleeping": """
        class F(float):
            def __mul__(self, o):
                time.sleep(0.0005)
                return F(float(self) * float(o))
            def __add__(self, o):
                time.sleep(0.0005)
                return F(float(self) + float(o))
            __rmul__, __radd__ = __mul__, __add__
            def __repr__(self):
                time.sleep(0.0005)
                return float.__repr__(self)
        """,
}

# The calls, repeated by the daemon thread until the exit: the polynomial's
# add, mul (packed keys, or host keys beyond int64) and repr, and the binary
# lowering of a model with an inequality whose weights are such numbers, on
# the lowering's native way or its generic way (a name of as_pubo behind a
# wrapper).
CALLS = {
    "add packed": "a, b = linear(400), linear(400, first=1000)\ncall = lambda: a.add(b)",
    "add host keys": "a, b = linear(400, 2 ** 70), linear(400, 2 ** 70 + 1000)\ncall = lambda: a.add(b)",
    "mul packed": "a, b = linear(400), linear(400, first=1000)\ncall = lambda: S(dict(a.coeff), 0.5, 1).mul(b)",
    "mul host keys": "a, b = linear(400, 2 ** 70), linear(400, 2 ** 70 + 1000)\n"
                     "call = lambda: S(dict(a.coeff), 0.5, 1).mul(b)",
    "repr": "a = linear(400)\ncall = lambda: repr(a)",
    "lowering native": "ci = weighted()\ncall = lambda: as_pubo.transpile_as_pubo(ci)",
    "lowering generic": "ci = weighted()\n"
                        "own = as_pubo._encode_to_binary\n"
                        "as_pubo._encode_to_binary = lambda *a: own(*a)\n"
                        "call = lambda: as_pubo.transpile_as_pubo(ci)",
}

PYTHON_CODE_AT_EXIT = """
import sys, threading, time
import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo import as_pubo
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression as S
{coefficients}
def linear(n, base=0, first=0):
    return S({{(base + first + k,): F(1.0 + k % 7) for k in range(n)}}, F(0.5), 1)

def weighted():
    n = 300
    i = tn.Element("i", n)
    x = tn.BinaryVar("x", shape=(n,))
    w = tn.Placeholder("w", ndim=1)
    m = tn.Problem("m")
    m += tn.Constraint(tn.sum(i, w[i] * x[i]) <= 3, "c")
    return compile_model(m, {{"w": [F(1.0 + k % 3) for k in range(n)]}})

{call}
started = threading.Event()
def work():
    started.set()
    while True:
        call()
threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.3)
print("exit", flush=True)
sys.exit(3)
"""

# Children per case: a thread ended at the wrong place crashed about every
# second exit.
CHILDREN = 5


@pytest.mark.parametrize("coefficients", sorted(COEFFICIENTS))
@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_daemon_thread_in_python_code_of_a_call_lets_the_program_exit(call, coefficients):
    code = PYTHON_CODE_AT_EXIT.format(coefficients=textwrap.dedent(COEFFICIENTS[coefficients]), call=CALLS[call])
    for status, out, err in run_children(code, CHILDREN):
        assert (status, out, err) == (3, ["exit"], ""), (status, out, err)


# ------------------------------------------------ exit handlers and threads

HANDLERS = """
import atexit, sys, threading, time
sys.path.insert(0, {examples!r})
state = {{}}

def handler():
{handler}

atexit.register(handler)
# (the package's own handler: registered now, and run before the one above)
import numpy as np
import tessarin as tn
import models
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression as S

def square(n):
    p = S({{(k,): 1.0 + k % 7 for k in range(n)}}, 0.5, 1)
    p.power(2)
    return len(p.coeff)

lock = threading.Lock()
started = threading.Event()
def work():
    with lock:
        started.set()
        state["squared"] = square({n})
worker = threading.Thread(target=work, daemon=True)
worker.start()
started.wait()
print("exit", flush=True)
sys.exit(3)
"""

# What the handler does: waits for the daemon worker (inside the square of a
# {n}-term polynomial), takes its lock, or starts a thread that squares a
# 300-term polynomial, or compiles a travelling salesman instance of 20
# cities, and joins it.
WAITS = {
    "joins the worker": ("worker.join()\nprint('joined', state['squared'], flush=True)", "joined {terms}"),
    "takes the worker's lock": ("with lock:\n    print('locked', state['squared'], flush=True)", "locked {terms}"),
    "starts a thread that squares": (
        "out = []\n"
        "t = threading.Thread(target=lambda: out.append(square(300)))\n"
        "t.start()\n"
        "t.join()\n"
        "print('started', out, flush=True)",
        f"started [{300 * 301 // 2 + 300}]",
    ),
    "starts a thread that compiles": (
        "out = []\n"
        "d = np.random.default_rng(0).integers(1, 100, size=(20, 20))\n"
        "t = threading.Thread(target=lambda: out.append(len(compile_model(models.tsp(), {'d': d}).objective.coeff)))\n"
        "t.start()\n"
        "t.join()\n"
        "print('started', out, flush=True)",
        "started [7600]",
    ),
}


@pytest.mark.parametrize("wait", sorted(WAITS))
def test_an_exit_handler_waits_for_and_starts_threads_inside_calls(wait):
    if wait.startswith("starts") and sys.version_info[:2] == (3, 12):
        pytest.skip("CPython 3.12's exit handlers cannot start threads")
    handler, expected = WAITS[wait]
    # the worker's square, of 3,000 terms, takes about a second here: long
    # enough to be running as the handler starts on any machine, the work
    # of moments once it has, however fast
    n = 3000
    code = HANDLERS.format(examples=str(ROOT / "examples"), n=n, handler=textwrap.indent(handler, "    "))
    [(status, out, err)] = run_children(code, 1)
    assert (status, out, err) == (3, ["exit", expected.format(terms=n * (n + 1) // 2 + n)], ""), (status, out, err)
