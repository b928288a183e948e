"""Polynomial arithmetic: SubstitutedExpression against the plain-Python
yardstick in bench/reference_poly.py.

The chain: the product of two 1,000-term polynomials over disjoint variables
(10^6 product terms), then the square of a 2,000-term polynomial (~2*10^6
terms). Three runs, each in its own child process so that peak memory is its
own: the yardstick, ours with the results left inside the polynomials, and ours
with `coeff` read afterwards (the terms handed to Python dicts).

--writes measures ours alone, each workload in a child process of its own
(best time of --repeat runs, peak resident memory above the start):
  one-term adds   100,000 adds of a one-term polynomial (a new variable each)
                  into one polynomial;
  1000-term adds  1,000 adds of a 1,000-term polynomial into one whose keys it
                  shares (every write replaces a value);
  (both with the terms in the dicts the polynomials were made with, and,
  ", native", in native stores, as the products of a substitution hold them)
  mul rounds      seven rounds of building two 2,000-term polynomials over
                  disjoint variables, multiplying them (4 * 10^6 terms) and
                  dropping the product; the peak after each round.

    .venv/bin/python bench/bench_poly.py [--terms 1000] [--repeat 3]
    .venv/bin/python bench/bench_poly.py --writes [--repeat 5]
"""

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def data(n):
    rnd = random.Random(12345)
    a = {(i,): rnd.uniform(-1, 1) for i in range(n)}
    b = {(n + i,): rnd.uniform(-1, 1) for i in range(n)}
    c = {(i,): rnd.uniform(-1, 1) for i in range(2 * n)}
    return a, b, c


def chain(cls, n, read):
    a, b, c = data(n)
    p = cls(a, 1.5, 1)
    p.mul(cls(b, 2.0, 1))
    q = cls(c, 0.5, 1)
    q.power(2)
    if read:
        return len(p.coeff) + len(q.coeff)
    return None


def child(which, n, repeat):
    if which == "reference":
        sys.path.insert(0, HERE)
        from reference_poly import RefPoly as cls
    else:
        from tessarin_transpiler.core.substitute import SubstitutedExpression as cls
    read = which != "inside"
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        chain(cls, n, read)
        best = min(best, time.perf_counter() - t)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print(json.dumps({"time": best, "peak_kib": peak}))


def native(p, cls, on):
    """p with its terms in a native store (a product's) when `on`, else as
    made (in the dict it was given)."""
    if on:
        p.mul(cls({}, 1.0, 0))
    return p


def one_term_adds(cls, n=100_000, packed=False):
    p = native(cls({(n,): 1.0}, 0.0, 0), cls, packed)
    terms = [native(cls({(i,): 1.5}, 0.0, 1), cls, packed) for i in range(n)]
    t = time.perf_counter()
    for q in terms:
        p.add(q)
    return time.perf_counter() - t


def large_adds(cls, n=1_000, rounds=1_000, packed=False):
    rnd = random.Random(7)
    p = native(cls({(i,): rnd.uniform(-1, 1) for i in range(n)}, 0.0, 1), cls, packed)
    q = native(cls({(i,): rnd.uniform(-1, 1) for i in range(n)}, 0.5, 1), cls, packed)
    t = time.perf_counter()
    for _ in range(rounds):
        p.add(q)
    return time.perf_counter() - t


def mul_rounds(cls, n=2_000, rounds=7):
    rnd = random.Random(11)
    peaks = []
    t = time.perf_counter()
    for _ in range(rounds):
        a = cls({(i,): rnd.uniform(-1, 1) for i in range(n)}, 1.5, 1)
        b = cls({(n + i,): rnd.uniform(-1, 1) for i in range(n)}, 2.0, 1)
        a.mul(b)
        del a, b
        peaks.append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    return time.perf_counter() - t, peaks


WRITES = {
    "one-term adds": one_term_adds,
    "one-term adds, native": lambda cls: one_term_adds(cls, packed=True),
    "1000-term adds": large_adds,
    "1000-term adds, native": lambda cls: large_adds(cls, packed=True),
    "mul rounds": mul_rounds,
}


def writes_child(name, repeat):
    from tessarin_transpiler.core.substitute import SubstitutedExpression as cls

    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best, peaks = float("inf"), []
    for _ in range(1 if name == "mul rounds" else repeat):
        r = WRITES[name](cls)
        if isinstance(r, tuple):
            r, peaks = r
        best = min(best, r)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print(json.dumps({"time": best, "peak_kib": peak, "rounds_kib": [x - base for x in peaks]}))


def writes(repeat):
    print(f"{'workload':<18}{'time s':>10}{'peak MiB':>10}")
    for name in WRITES:
        out = subprocess.run([sys.executable, __file__, "--writes-child", name, "--repeat", str(repeat)],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        extra = ""
        if r["rounds_kib"]:
            extra = "  after each round: " + " ".join(f"{x / 1024:.0f}" for x in r["rounds_kib"])
        print(f"{name:<18}{r['time']:>10.3f}{r['peak_kib'] / 1024:>10.1f}{extra}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--terms", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", default=None)
    ap.add_argument("--writes", action="store_true", help="time adds and rounds of products (ours alone)")
    ap.add_argument("--writes-child", default=None)
    args = ap.parse_args()
    if args.writes_child:
        writes_child(args.writes_child, args.repeat)
        return
    if args.writes:
        writes(args.repeat)
        return
    if args.child:
        child(args.child, args.terms, args.repeat)
        return
    results = {}
    for which in ("reference", "inside", "read"):
        out = subprocess.run(
            [sys.executable, __file__, "--child", which, "--terms", str(args.terms), "--repeat", str(args.repeat)],
            check=True, capture_output=True, text=True,
        ).stdout
        results[which] = json.loads(out.strip().splitlines()[-1])
    ref = results["reference"]
    print(f"polynomial chain: mul of two {args.terms}-term polynomials, power(2) of a {2 * args.terms}-term one")
    print(f"{'run':<28}{'time s':>10}{'peak MiB':>10}{'speed-up':>10}{'memory':>9}")
    labels = {"reference": "plain-Python yardstick", "inside": "results kept inside", "read": "coeff read afterwards"}
    for which, r in results.items():
        print(f"{labels[which]:<28}{r['time']:>10.3f}{r['peak_kib'] / 1024:>10.1f}"
              f"{ref['time'] / r['time']:>9.1f}x{r['peak_kib'] / max(ref['peak_kib'], 1):>8.2f}x")


if __name__ == "__main__":
    main()
