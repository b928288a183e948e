"""compile_model against two peers, PyQUBO and the Amplify SDK, and against the
plain-Python yardstick (bench/ref_compile.py), on the models of
bench/bench_compile.py: every side builds the same model from the same data
(stage "model and data to polynomials").

Every side runs on one thread (numpy's BLAS pool too). Sides:
  ours            compile_model (this project, from .venv)
  python          the plain-Python yardstick (from .venv)
  amplify-arrays  the Amplify SDK's array building (VariableGenerator, einsum,
                  roll, one_hot(axis=)), on one thread
  amplify-loops   the Amplify SDK with Python loops, term by term
  pyqubo          PyQUBO: objective plus the constraints as penalties, compiled
                  (left out for the knapsack, whose squared capacity penalty it
                  expands into ~5e7 terms)

The peers live in an environment of their own, bench/.peers-venv (made on
first use with `pip install pyqubo amplify numpy`; never a dependency of the
package). Every (model, side) runs in a child process of its own, so that
its peak memory (maximum resident set) is its own; the time is the best of
--repeat runs after one warm-up. Each ratio is the side's time / compile_model's
time: 1 or more means compile_model is at least as fast.

    .venv/bin/python bench/bench_peers.py [--repeat 3] [--only tsp,knapsack]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from timing import print_best

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS_VENV = os.path.join(HERE, ".peers-venv")
PEERS_PY = os.path.join(PEERS_VENV, "bin", "python")
SIDES = ["ours", "python", "amplify-arrays", "amplify-loops", "pyqubo"]
PEER_SIDES = {"amplify-arrays", "amplify-loops", "pyqubo"}
SKIP = {("knapsack", "pyqubo")}
WEIGHT = 10.0  # the penalty weight of the peers' constraints (it does not change the work)
# Every side on one thread; numpy's BLAS pool would otherwise keep threads
# spinning beside every side that imports numpy.
SINGLE_THREAD = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")


def instance(model, size):
    sys.path.insert(0, HERE)
    import bench_compile

    return bench_compile.instance(model, size)


def ours(model, data):
    sys.path.insert(0, HERE)
    import bench_compile
    from tessarin_transpiler.core.compile.compile import compile_model

    p = bench_compile.problem(model)
    return lambda: compile_model(p, data)


def python(model, data):
    sys.path.insert(0, HERE)
    import bench_compile

    return bench_compile.yardstick(model, data)


def amplify_side(model, data, loops):
    import amplify
    from peers import amplify_model

    amplify.set_num_threads(1)

    def build():
        # (on TSP the einsum also takes i == j, n * n more terms than the other sides)
        obj, cons, _ncols = amplify_model(model, data, loops)
        return obj + WEIGHT * cons

    return build


def pyqubo_side(model, data):
    from peers import pyqubo_model

    return lambda: pyqubo_model(model, data, WEIGHT).compile()


def child(model, size, side, repeat):
    data = instance(model, size)
    if side == "ours":
        run = ours(model, data)
    elif side == "python":
        run = python(model, data)
    elif side == "pyqubo":
        run = pyqubo_side(model, data)
    else:
        run = amplify_side(model, data, loops=side == "amplify-loops")
    run()  # warm-up
    print_best(run, repeat)


def ensure_peers():
    if os.path.exists(PEERS_PY):
        return
    print(f"making {PEERS_VENV} (pyqubo, amplify, numpy) ...", flush=True)
    subprocess.run([sys.executable, "-m", "venv", PEERS_VENV], check=True)
    subprocess.run([PEERS_PY, "-m", "pip", "install", "-q", "pyqubo", "amplify", "numpy"], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", help="comma-separated model names (tsp, knapsack, colouring)")
    ap.add_argument("--child", nargs=3, metavar=("MODEL", "SIZE", "SIDE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        model, size, side = args.child
        child(model, int(size), side, args.repeat)
        return

    sys.path.insert(0, HERE)
    import bench_compile

    ensure_peers()
    models = [(m, s) for m, s in bench_compile.MODELS if not args.only or m in args.only.split(",")]
    head = f"{'model':<16}" + "".join(f"{s:>16}" for s in SIDES)
    print("time in s (peak MB), then the time of each side / compile_model's time")
    print(head)
    lowest = {s: float("inf") for s in SIDES if s != "ours"}
    for model, size in models:
        out = {}
        for side in SIDES:
            if (model, side) in SKIP:
                continue
            py = PEERS_PY if side in PEER_SIDES else sys.executable
            proc = subprocess.run([py, __file__, "--repeat", str(args.repeat), "--child", model, str(size), side],
                                  capture_output=True, text=True, env=SINGLE_THREAD)
            if proc.returncode != 0:
                print(f"{model} {side} failed:\n{proc.stderr}", file=sys.stderr)
                continue
            out[side] = json.loads(proc.stdout.strip().splitlines()[-1])
        name = f"{model} n={size}"
        cells = "".join(
            f"{out[s]['time']:>9.4f} ({out[s]['peak_mb']:>4.0f})" if s in out else f"{'-':>16}" for s in SIDES)
        print(f"{name:<16}{cells}")
        ratios = ""
        for s in SIDES:
            if s == "ours" or s not in out or "ours" not in out:
                ratios += f"{'':>16}"
                continue
            r = out[s]["time"] / out["ours"]["time"]
            lowest[s] = min(lowest[s], r)
            ratios += f"{r:>15.2f}x"
        print(f"{'  ratio':<16}{ratios}", flush=True)
    print("lowest ratio per side: " + ", ".join(f"{s} {r:.2f}" for s, r in lowest.items() if r != float("inf")))


if __name__ == "__main__":
    main()
