#!/usr/bin/env python3
"""Side-by-side benchmark: the project (tessarin + tessarin_transpiler) against
PyQUBO and the Amplify SDK (1.x), in one run, interleaved, on one machine.

This copy runs the project's own binary lowering in stage B (tool "project":
transpile_as_pubo with the squared-penalty method, no normalisation, then
PuboBuilder.get_quadratic_arrays: numpy arrays, no Python object per term),
and keeps the plain-Python stand-in as the yardstick (tool "project-plain").
The peers are installed into bench/.peers-venv (git-ignored) on first use;
neither is a dependency of the package.

Workloads (same data for every tool, generated once by this script with a fixed
seed and handed to every tool as numpy arrays):
  tsp-20/50/100      x[i,t] binary n x n; objective sum over i != j, t of
                     d[i,j] x[i,t] x[j,(t+1) mod n] (d symmetric, zero diagonal,
                     so i == j would only add zero terms); one-hot per city and
                     per time step; no pinned variable.
  knapsack-10000     maximise sum v[i] x[i] s.t. sum w[i] x[i] <= W.
  knapsack-2000      the same at n = 2,000 (so that PyQUBO can take part: its
                     stage A already expands the squared capacity penalty).
  colouring-1000     1,000 vertices, 8 colours, 5,000 random edges; objective
                     sum over edges and colours of x[u,c] x[v,c]; one-hot per vertex.

Stages (each timed with perf_counter; best of --repeat after one warm-up):
  A  model + data -> polynomials.
     project:  build the tn.Problem and compile_model(problem, data).
     pyqubo:   build the Hamiltonian (objective + weight * Constraint((...)**2))
               and .compile()   [this already expands the squared penalties].
     amplify:  VariableGenerator, objective Poly, one_hot / less_equal
               constraints, objective + weight * constraints -> amplify.Model.
  B  -> QUBO with penalties.
     project:  transpile_as_pubo(ci, relax_method=SquaredPenalty, normalize=False)
               then builder.get_quadratic_arrays(penalty_weight=lam): numpy
               arrays (rows, cols, values) and the constant.
     project-plain: the plain-Python yardstick, objective plus weight * square
               of every compiled constraint polynomial (log-encoded slack bits
               for <=, the same encoding as PyQUBO's LogEncInteger) into a
               dict {(a, b): coeff}.
     pyqubo:   model.to_qubo()  (Python dict).
     amplify:  model.to_intermediate_model(AcceptableDegrees(objective=
               {"Binary": "Quadratic"})) then .to_unconstrained_poly()
               (a C++ amplify.Poly; no Python dict is built).

Tools: project, pyqubo, amplify-vec (array API: einsum, roll, one_hot(axis=)),
amplify-vec-1t (the same with amplify.set_num_threads(1)), amplify-loop
(Poly built term by term in Python loops).

Every (workload, tool) runs in a worker process of its own (the project in its
own venv, the peers in theirs); the workers of one workload stay alive and
take turns, rep by rep, in rotating order. Peak memory is the worker's
ru_maxrss. After each rep the result is dropped, gc is run and malloc_trim(0)
is called, outside the timed region, in every worker alike.

Run from the project root (its README's main command has built .venv there).
The peers go into an environment of their own, ~/.cache/bench-peers-venv, made on first use
(pip install pyqubo amplify numpy); neither is a dependency of the package.
About 9 minutes on 8 cores and ~16 GB of memory at the knapsack-10000 step (the
stand-in peaks at 8 GB, each Amplify worker keeps ~2.7 GB); --only narrows it:

    python3 PATH/TO/peers.py [--repeat 3] [--only tsp-20,knapsack-2000]
        [--tools project,pyqubo] [--out results.md]
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import hashlib
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 7
WORKLOADS = ["tsp-20", "tsp-50", "tsp-100", "knapsack-10000", "knapsack-2000", "colouring-1000"]
TOOLS = ["project", "project-plain", "pyqubo", "amplify-vec", "amplify-vec-1t", "amplify-loop"]
COLOURS, EDGES = 8, 5000
# (tool, workload) pairs that are not run, with the reason printed in the table.
SKIP = {
    ("pyqubo", "knapsack-10000"):
        "not run: PyQUBO's stage A expands (sum w x + slack - W)^2 = ~5e7 terms; "
        "see knapsack-2000 (2e6 terms) for its peak memory, which grows with the term count",
}
TAG = "@@"


# ----------------------------------------------------------------- data

def make_data(workload):
    import numpy as np

    kind, size = workload.split("-")
    size = int(size)
    rnd = np.random.default_rng(SEED)
    if kind == "tsp":
        a = rnd.integers(1, 100, size=(size, size))
        d = np.triu(a, 1)
        d = d + d.T                      # symmetric, zero diagonal
        return {"d": d}
    if kind == "knapsack":
        v = rnd.integers(1, 100, size=size)
        w = rnd.integers(1, 50, size=size)
        return {"v": v, "w": w, "W": np.array(int(w.sum() // 2))}
    edges = set()
    while len(edges) < EDGES:
        u, v = (int(t) for t in rnd.integers(0, size, size=2))
        if u != v:
            edges.add((min(u, v), max(u, v)))
    return {"E": np.array(sorted(edges)), "V": np.array(size), "C": np.array(COLOURS)}


def weight(workload, data):
    """The penalty weight, the same for every tool."""
    kind = workload.split("-")[0]
    if kind == "tsp":
        return float(data["d"].max())
    if kind == "knapsack":
        return float(data["v"].max())
    return 2.0


# ----------------------------------------------------------------- tools

def project_tool(workload, data, lam, plain=False):
    import tessarin as tn
    from tessarin_transpiler.core.compile.compile import compile_model
    from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo

    kind = workload.split("-")[0]
    inst = {k: (int(v) if v.ndim == 0 else v) for k, v in data.items()}

    def problem():
        if kind == "tsp":
            d = tn.Placeholder("d", ndim=2)
            n = d.len_at(0)
            i, j, t = tn.Element("i", n), tn.Element("j", n), tn.Element("t", n)
            x = tn.BinaryVar("x", shape=(n, n))
            p = tn.Problem("tsp")
            p += tn.sum(i, tn.sum((j, j != i), tn.sum(t, d[i, j] * x[i, t] * x[j, (t + 1) % n])))
            p += tn.Constraint(tn.sum(t, x[i, t]) == 1, "each city once", forall=[i])
            p += tn.Constraint(tn.sum(i, x[i, t]) == 1, "one city per step", forall=[t])
            return p
        if kind == "knapsack":
            v, w = tn.Placeholder("v", ndim=1), tn.Placeholder("w", ndim=1)
            W = tn.Placeholder("W")
            i = tn.Element("i", v.len_at(0))
            x = tn.BinaryVar("x", shape=(v.len_at(0),))
            p = tn.Problem("knapsack", sense=tn.ProblemSense.MAXIMIZE)
            p += tn.sum(i, v[i] * x[i])
            p += tn.Constraint(tn.sum(i, w[i] * x[i]) <= W, "capacity")
            return p
        E = tn.Placeholder("E", ndim=2)
        V, C = tn.Placeholder("V"), tn.Placeholder("C")
        e, v, c = tn.Element("e", E), tn.Element("v", V), tn.Element("c", C)
        x = tn.BinaryVar("x", shape=(V, C))
        p = tn.Problem("colouring")
        p += tn.sum(e, tn.sum(c, x[e[0], c] * x[e[1], c]))
        p += tn.Constraint(tn.sum(c, x[v, c]) == 1, "one colour", forall=[v])
        return p

    def stage_a():
        return compile_model(problem(), inst)

    def stage_b(ci):
        if plain:
            return standin_qubo(ci, lam)
        builder = transpile_as_pubo(ci, relax_method=RelaxationMethod.SquaredPenalty, normalize=False)
        return builder.get_quadratic_arrays(penalty_weight=lam)

    def as_dict(qubo):
        if plain:
            return qubo
        rows, cols, values, offset = qubo
        Q = dict(zip(zip(rows.tolist(), cols.tolist()), values.tolist()))
        nvars = int(max(rows.max(initial=-1), cols.max(initial=-1))) + 1
        return Q, offset, nvars

    def counts(ci, qubo):
        if plain:
            Q, _offset, nvars = qubo
            terms = sum(1 for c in Q.values() if c != 0)
        else:  # from the arrays, without making a dict (it would dominate the peak)
            import numpy as np

            rows, cols, values, _offset = qubo
            nvars = int(max(rows.max(initial=-1), cols.max(initial=-1))) + 1
            terms = int(np.count_nonzero(values))
        # the term count without making the objective's dict (a dict of a
        # million tuples would dominate the worker's peak)
        from tessarin_transpiler.core.pubo.model_kernels import term_count

        return {"A_obj_terms": term_count(ci.objective) + int(ci.objective.constant != 0),
                "A_vars": sum(len(t) for t in ci.var_map.var_map.values()),
                "B_vars": nvars,
                "B_terms": terms}

    def canonical(ci, qubo):
        name = {num: tuple(int(s) for s in subs) for t in ci.var_map.var_map.values() for subs, num in t.items()}
        obj = {tuple(sorted(name[k] for k in key)): float(c) for key, c in ci.objective.coeff.items()}
        Q, offset, _ = as_dict(qubo)
        q = {}
        for (a, b), c in Q.items():
            if c != 0:
                q[(name[a],) if a == b else tuple(sorted((name[a], name[b])))] = c
        return obj, q, offset

    return stage_a, stage_b, counts, canonical


def standin_qubo(ci, lam):
    """STAND-IN for the project's QUBO builder (not written yet): plain Python.
    Returns ({(a, b): coeff} with a <= b, (a, a) for linear terms, offset,
    number of variables incl. slack)."""
    Q = {}
    sign = -1.0 if ci.sense.name == "MAXIMIZE" else 1.0
    for mono, c in ci.objective.coeff.items():
        if len(mono) == 1:
            key = (mono[0], mono[0])
        elif len(mono) == 2:
            key = mono if mono[0] <= mono[1] else (mono[1], mono[0])
        else:
            raise NotImplementedError("stand-in handles degree <= 2 only")
        Q[key] = Q.get(key, 0.0) + sign * float(c)
    offset = sign * float(ci.objective.constant)
    nvars = sum(len(t) for t in ci.var_map.var_map.values())
    for label, instances in ci.constraint.items():
        kind = ci.problem.constraints[label].condition.kind.name
        for poly in instances.values():
            items = []
            for mono, c in poly.coeff.items():
                if len(mono) != 1:
                    raise NotImplementedError("stand-in squares linear constraints only")
                items.append((mono[0], float(c)))
            const = float(poly.constant)
            if kind in ("LESSTHANEQUAL", "GREATERTHANEQUAL"):
                if kind == "LESSTHANEQUAL":     # p <= 0: p + slack == 0, slack in [0, -min p]
                    s, span = 1.0, int(round(-(const + sum(min(c, 0.0) for _, c in items))))
                else:                           # p >= 0: p - slack == 0, slack in [0, max p]
                    s, span = -1.0, int(round(const + sum(max(c, 0.0) for _, c in items)))
                if span > 0:
                    bits = span.bit_length()          # == int(log2(span)) + 1
                    for k in range(bits - 1):
                        items.append((nvars, s * float(2 ** k)))
                        nvars += 1
                    items.append((nvars, s * float(span - (2 ** (bits - 1) - 1))))
                    nvars += 1
            offset += lam * const * const
            for k in range(len(items)):
                a, ak = items[k]
                key = (a, a)
                Q[key] = Q.get(key, 0.0) + lam * (ak * ak + 2.0 * const * ak)
                two = 2.0 * lam * ak
                for b, bl in items[k + 1:]:
                    key = (a, b) if a < b else (b, a)
                    Q[key] = Q.get(key, 0.0) + two * bl
    return Q, offset, nvars


def pyqubo_model(kind, data, lam, objective_only=False):
    """PyQUBO's model of a workload kind: the objective plus lam times the
    constraints as squared penalties (the objective alone with
    `objective_only`), not compiled."""
    from pyqubo import Array, Constraint, LogEncInteger

    if kind == "tsp":
        d = data["d"].tolist()
        n = len(d)
        x = Array.create("x", shape=(n, n), vartype="BINARY")
        obj = sum(d[i][j] * x[i, t] * x[j, (t + 1) % n]
                  for i in range(n) for j in range(n) if i != j for t in range(n))
        if objective_only:
            return obj
        pen = sum(Constraint((sum(x[i, t] for t in range(n)) - 1) ** 2, f"city{i}") for i in range(n))
        pen += sum(Constraint((sum(x[i, t] for i in range(n)) - 1) ** 2, f"step{t}") for t in range(n))
        return obj + lam * pen
    if kind == "knapsack":
        v, w, W = data["v"].tolist(), data["w"].tolist(), int(data["W"])
        n = len(v)
        x = Array.create("x", shape=(n,), vartype="BINARY")
        obj = -sum(v[i] * x[i] for i in range(n))
        if objective_only:
            return obj
        slack = LogEncInteger("s", (0, W))
        cap = Constraint((sum(w[i] * x[i] for i in range(n)) + slack - W) ** 2, "capacity")
        return obj + lam * cap
    E, V, C = data["E"].tolist(), int(data["V"]), int(data["C"])
    x = Array.create("x", shape=(V, C), vartype="BINARY")
    obj = sum(x[u, c] * x[v, c] for u, v in E for c in range(C))
    if objective_only:
        return obj
    pen = sum(Constraint((sum(x[v, c] for c in range(C)) - 1) ** 2, f"v{v}") for v in range(V))
    return obj + lam * pen


def pyqubo_tool(workload, data, lam):
    kind = workload.split("-")[0]

    def build(objective_only=False):
        return pyqubo_model(kind, data, lam, objective_only)

    def stage_a():
        return build().compile()

    def stage_b(model):
        return model.to_qubo()

    def counts(model, qubo):
        return {"B_vars": len(model.variables), "B_terms": sum(1 for c in qubo[0].values() if c != 0)}

    def canonical(model, qubo):
        def idx(label):   # "x[3][5]" -> (3, 5)
            return tuple(int(p) for p in label[2:-1].split("]["))

        def canon(q):
            out = {}
            for (a, b), c in q.items():
                if c != 0:
                    out[(idx(a),) if a == b else tuple(sorted((idx(a), idx(b))))] = c
            return out

        objq, _ = build(objective_only=True).compile().to_qubo()
        q, offset = qubo
        return canon(objq), canon(q), offset

    return stage_a, stage_b, counts, canonical


def amplify_model(kind, data, loops):
    """The Amplify SDK's model of a workload kind (tsp, knapsack, colouring),
    built with its array API or, with `loops`, term by term: (objective,
    constraints, number of columns of the variable grid or None)."""
    import amplify

    g = amplify.VariableGenerator()
    ncols = None  # (the knapsack has no grid of variables)
    if kind == "tsp":
        d = data["d"]
        n = len(d)
        q = g.array("Binary", (n, n))
        if not loops:
            obj = amplify.einsum("ij,it,jt->", d, q, q.roll(-1, axis=1))
            cons = amplify.one_hot(q, axis=1) + amplify.one_hot(q, axis=0)
        else:
            dl = d.tolist()
            obj = amplify.Poly()
            for i in range(n):
                for j in range(n):
                    if i != j:
                        for t in range(n):
                            obj += dl[i][j] * q[i, t] * q[j, (t + 1) % n]
            cons = amplify.ConstraintList()
            for i in range(n):
                cons += amplify.one_hot(amplify.sum([q[i, t] for t in range(n)]))
            for t in range(n):
                cons += amplify.one_hot(amplify.sum([q[i, t] for i in range(n)]))
        ncols = n
    elif kind == "knapsack":
        v, w, W = data["v"], data["w"], int(data["W"])
        n = len(v)
        x = g.array("Binary", n)
        if not loops:
            obj = -(x * v).sum()
            cons = amplify.less_equal((x * w).sum(), W)
        else:
            vl, wl = v.tolist(), w.tolist()
            obj, lhs = amplify.Poly(), amplify.Poly()
            for i in range(n):
                obj += -vl[i] * x[i]
            for i in range(n):
                lhs += wl[i] * x[i]
            cons = amplify.less_equal(lhs, W)
    else:
        E, V, C = data["E"].tolist(), int(data["V"]), int(data["C"])
        q = g.array("Binary", (V, C))
        if not loops:
            obj = amplify.sum([(q[u] * q[v]).sum() for u, v in E])
            cons = amplify.one_hot(q, axis=1)
        else:
            obj = amplify.Poly()
            for u, v in E:
                for c in range(C):
                    obj += q[u, c] * q[v, c]
            cons = amplify.ConstraintList()
            for v in range(V):
                cons += amplify.one_hot(amplify.sum([q[v, c] for c in range(C)]))
        ncols = C
    return obj, cons, ncols


def amplify_tool(workload, data, lam, loops):
    import amplify

    kind = workload.split("-")[0]
    box = {}

    def stage_a():
        obj, cons, ncols = amplify_model(kind, data, loops)
        if ncols is not None:
            box["ncols"] = ncols
        box["obj"] = obj
        return obj + lam * cons

    def stage_b(model):
        im, _mapping = model.to_intermediate_model(
            amplify.AcceptableDegrees(objective={"Binary": "Quadratic"}))
        return im.to_unconstrained_poly()

    def counts(model, poly):
        # len() counts the constant too: take it off when there is one
        variables = poly.variables
        const = poly.substitute({v: 0 for v in variables})
        return {"B_vars": len(variables), "B_terms": len(poly) - len(const)}

    def canonical(model, poly):
        ncols = box["ncols"]

        def canon(p):
            out, offset = {}, 0.0
            for key, c in p.as_dict().items():
                if not key:
                    offset += c
                elif c != 0:
                    out[tuple(sorted(divmod(k, ncols) for k in key))] = c
            return out, offset

        obj, _ = canon(box["obj"])
        q, offset = canon(poly)
        return obj, q, offset

    return stage_a, stage_b, counts, canonical


# ----------------------------------------------------------------- worker

def say(obj):
    sys.stdout.write(TAG + json.dumps(obj) + "\n")
    sys.stdout.flush()


def maxrss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def trim():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def digest(d):
    items = sorted((repr(k), round(float(v), 6)) for k, v in d.items())
    return hashlib.sha1(repr(items).encode()).hexdigest()[:12]


def worker(tool, workload, datafile):
    import numpy as np

    with np.load(datafile) as z:
        data = {k: z[k] for k in z.files}
    lam = weight(workload, data)
    if tool in ("project", "project-plain"):
        stage_a, stage_b, counts, canonical = project_tool(workload, data, lam, plain=tool == "project-plain")
    elif tool == "pyqubo":
        stage_a, stage_b, counts, canonical = pyqubo_tool(workload, data, lam)
    else:
        import amplify

        if tool == "amplify-vec-1t":
            amplify.set_num_threads(1)
        stage_a, stage_b, counts, canonical = amplify_tool(workload, data, lam, loops=tool == "amplify-loop")
    trim()
    say({"ready": True, "base_mb": maxrss_mb()})
    for line in sys.stdin:
        cmd = line.strip()
        if cmd in ("run", "warm"):
            t0, c0 = time.perf_counter(), time.process_time()
            a = stage_a()
            t1, c1 = time.perf_counter(), time.process_time()
            b = stage_b(a)
            t2, c2 = time.perf_counter(), time.process_time()
            out = {"A": t1 - t0, "B": t2 - t1, "cpuA": c1 - c0, "cpuB": c2 - c1}
            if cmd == "warm":
                out.update(counts(a, b))
            del a, b
            trim()
            say(out)
        elif cmd == "check":
            a = stage_a()
            b = stage_b(a)
            obj, q, offset = canonical(a, b)
            say({"obj_terms": len(obj), "obj_digest": digest(obj),
                 "qubo_terms": len(q), "qubo_digest": digest(q), "offset": round(offset, 6)})
            del a, b, obj, q
            trim()
        elif cmd == "quit":
            say({"peak_mb": maxrss_mb()})
            return


# ----------------------------------------------------------------- parent

class Worker:
    def __init__(self, python, tool, workload, datafile, logdir):
        self.tool = tool
        self.log = open(os.path.join(logdir, f"{workload}.{tool}.stderr"), "w")
        self.proc = subprocess.Popen(
            [python, os.path.abspath(__file__), "--worker", tool, workload, datafile],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.dead = None
        self.ready = self.read()

    def read(self):
        for line in self.proc.stdout:
            if line.startswith(TAG):
                return json.loads(line[len(TAG):])
        self.dead = f"worker exited with code {self.proc.wait()} (see {self.log.name})"
        return None

    def ask(self, cmd):
        if self.dead:
            return None
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        out = self.ask("quit")
        self.proc.wait()
        self.log.close()
        return out


def versions(project_python, peers_python, project_root):
    code_peers = ("import json, importlib.metadata as m, sys; print(json.dumps({p: m.version(p) for p in "
                  "('pyqubo', 'amplify', 'numpy', 'dimod')} | {'python': sys.version.split()[0]}))")
    code_proj = ("import json, importlib.metadata as m, sys; print(json.dumps({p: m.version(p) for p in "
                 "('tessarin_transpiler', 'numpy')} | {'python': sys.version.split()[0]}))")
    out = {"peers venv": json.loads(subprocess.check_output([peers_python, "-c", code_peers], text=True)),
           "project venv": json.loads(subprocess.check_output([project_python, "-c", code_proj], text=True))}
    try:
        out["project commit"] = subprocess.check_output(
            ["git", "-C", project_root, "log", "-1", "--format=%h %s"], text=True).strip()
    except (OSError, subprocess.CalledProcessError):
        out["project commit"] = "?"
    return out


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def fmt(x, spec=".3f"):
    return "-" if x is None else format(x, spec)


def ensure_peers_venv(peers_python):
    """Makes the peers' environment on first use."""
    if os.path.exists(peers_python):
        return
    venv = os.path.dirname(os.path.dirname(peers_python))
    subprocess.check_call([sys.executable, "-m", "venv", venv])
    subprocess.check_call([peers_python, "-m", "pip", "install", "-q", "pyqubo", "amplify", "numpy"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated workloads, e.g. tsp-20,colouring-1000")
    ap.add_argument("--tools", default=",".join(TOOLS))
    ap.add_argument("--project-python", default=os.path.join(".venv", "bin", "python"))
    ap.add_argument("--project-root", default=".")
    ap.add_argument("--peers-python", default=os.path.join(HERE, ".peers-venv", "bin", "python"))
    ap.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "bench-peers-results.md"))
    ap.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return

    ensure_peers_venv(args.peers_python)
    workloads = [w for w in WORKLOADS if not args.only or w in args.only.split(",")]
    tools = args.tools.split(",")
    tmp = tempfile.mkdtemp(prefix="bench-peers-")
    vers = versions(args.project_python, args.peers_python, args.project_root)
    started = time.strftime("%Y-%m-%d %H:%M:%S")
    load_start = os.getloadavg()
    print(f"nproc {os.cpu_count()}, load average at start {load_start}, versions {json.dumps(vers)}", flush=True)

    results = {}     # (workload, tool) -> dict
    checks = {}
    for workload in workloads:
        import numpy as np

        datafile = os.path.join(tmp, f"{workload}.npz")
        np.savez(datafile, **make_data(workload))
        active = [t for t in tools if (t, workload) not in SKIP]
        workers = {t: Worker(args.project_python if t.startswith("project") else args.peers_python,
                             t, workload, datafile, tmp) for t in active}
        for t, wk in workers.items():
            results[(workload, t)] = {"runs": [], "base_mb": (wk.ready or {}).get("base_mb"), "error": wk.dead}
        for t, wk in workers.items():                   # warm-up, also gives the counts
            out = wk.ask("warm")
            results[(workload, t)]["warm"] = out
            results[(workload, t)]["error"] = wk.dead
        for r in range(args.repeat):                    # interleaved, rotating order
            order = active[r % len(active):] + active[:r % len(active)]
            for t in order:
                out = workers[t].ask("run")
                if out:
                    results[(workload, t)]["runs"].append(out)
                results[(workload, t)]["error"] = workers[t].dead
        if workload == "tsp-20":
            for t, wk in workers.items():
                checks[t] = wk.ask("check")
        for t, wk in workers.items():
            out = wk.close()
            results[(workload, t)]["peak_mb"] = (out or {}).get("peak_mb")
        print(f"done {workload}", flush=True)
        print(table([workload], tools, results), flush=True)

    text = report(workloads, tools, results, checks, vers, started, load_start, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


def summary(res):
    runs = res.get("runs") or []
    if not runs:
        return None
    best = lambda k: min(r[k] for r in runs)  # noqa: E731
    ab = min(r["A"] + r["B"] for r in runs)
    bA = min(runs, key=lambda r: r["A"])
    bB = min(runs, key=lambda r: r["B"])
    return {"A": best("A"), "B": best("B"), "AB": ab,
            "parA": bA["cpuA"] / bA["A"] if bA["A"] > 0 else None,
            "parB": bB["cpuB"] / bB["B"] if bB["B"] > 0 else None}


def table(workloads, tools, results):
    head = ("| workload | tool | A s | B s | A+B s | A ratio | B ratio | A+B ratio | cpu/wall A | cpu/wall B "
            "| peak MB | base MB | QUBO vars | QUBO terms |\n|" + "---|" * 14 + "\n")
    rows = []
    for w in workloads:
        ours = summary(results.get((w, "project"), {}))
        for t in tools:
            if (t, w) in SKIP:
                rows.append(f"| {w} | {t} | {SKIP[(t, w)]} |" + " |" * 12)
                continue
            res = results.get((w, t))
            if res is None:
                continue
            s = summary(res)
            if s is None:
                rows.append(f"| {w} | {t} | error: {res.get('error')} |" + " |" * 12)
                continue
            warm = res.get("warm") or {}
            rA = s["A"] / ours["A"] if ours and t != "project" else None
            rB = s["B"] / ours["B"] if ours and t != "project" else None
            rAB = s["AB"] / ours["AB"] if ours and t != "project" else None
            name = t + (" (B = plain Python)" if t == "project-plain" else "")
            rows.append(f"| {w} | {name} | {fmt(s['A'], '.4f')} | {fmt(s['B'], '.4f')} | {fmt(s['AB'], '.4f')} "
                        f"| {fmt(rA, '.2f')} | {fmt(rB, '.2f')} | {fmt(rAB, '.2f')} | {fmt(s['parA'], '.2f')} | {fmt(s['parB'], '.2f')} "
                        f"| {fmt(res.get('peak_mb'), '.0f')} | {fmt(res.get('base_mb'), '.0f')} "
                        f"| {warm.get('B_vars', '-')} | {warm.get('B_terms', '-')} |")
    return head + "\n".join(rows) + "\n"


def report(workloads, tools, results, checks, vers, started, load_start, args):
    lines = [
        "# Project vs PyQUBO vs Amplify SDK: model + data -> polynomials (A) and -> QUBO (B)",
        "",
        f"- started {started}; nproc {os.cpu_count()}; {cpu_model()}; "
        f"load average at start {tuple(round(x, 2) for x in load_start)}, at end "
        f"{tuple(round(x, 2) for x in os.getloadavg())} (other jobs shared the machine)",
        f"- versions: {json.dumps(vers)}",
        f"- command: `python3 peers.py --repeat {args.repeat}"
        + (f" --only {args.only}" if args.only else "") + "`",
        "- setup: the project's README main command (builds .venv); peers in their own venv (pyqubo, amplify, numpy)",
        f"- best of {args.repeat} after one warm-up, wall clock (perf_counter); workers of one workload "
        "interleaved rep by rep in rotating order; peak MB = worker ru_maxrss (imports included), "
        "base MB = ru_maxrss after imports and data load.",
        "- A ratio = other A / project A; B ratio = other B / project B; A+B ratio = other best(A+B) / project "
        "best(A+B). > 1: the project is faster.",
        "- project B is the binary lowering and the builder's arrays; project-plain B is the plain-Python yardstick "
        "(its slack encoding differs for <=); PyQUBO's A already includes the expansion of the squared penalties; "
        "Amplify's B output stays a C++ Poly.",
        "- cpu/wall > 1 means the stage ran on several threads.",
        "",
        table(workloads, tools, results),
    ]
    if checks:
        lines += ["## Correctness check, tsp-20 (objective and QUBO, keyed by (city, step), same weight)", "",
                  "| tool | objective terms | objective digest | QUBO terms (nonzero, no constant) | QUBO digest | offset |",
                  "|---|---|---|---|---|---|"]
        for t, c in checks.items():
            if c:
                lines.append(f"| {t} | {c['obj_terms']} | {c['obj_digest']} | {c['qubo_terms']} "
                             f"| {c['qubo_digest']} | {c['offset']} |")
        digests = {(c["obj_digest"], c["qubo_digest"], c["offset"]) for c in checks.values() if c}
        lines += ["", "all tools agree" if len(digests) == 1 else f"DISAGREE: {len(digests)} distinct results", ""]
    lines += ["## Raw runs (seconds; cpu = process CPU time)", ""]
    for (w, t), res in results.items():
        runs = ", ".join(f"A {r['A']:.4f} (cpu {r['cpuA']:.3f}) B {r['B']:.4f} (cpu {r['cpuB']:.3f})"
                         for r in res.get("runs", []))
        warm = res.get("warm") or {}
        wt = f"warm-up A {warm['A']:.4f} B {warm['B']:.4f}; " if "A" in warm else ""
        extra = {k: v for k, v in warm.items() if k not in ("A", "B", "cpuA", "cpuB")}
        lines.append(f"- {w} / {t}: {wt}runs: {runs}; counts {extra}; peak {res.get('peak_mb')} MB"
                     + (f"; error: {res['error']}" if res.get("error") else ""))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
