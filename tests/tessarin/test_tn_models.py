"""Whole models as a modeller writes them: the trees the compiler reads and
their text."""

import tessarin as tn
from tn_reader import el, ln0, num, ph, read, read_cond, read_problem, sub


def test_knapsack():
    v = tn.Placeholder("v", ndim=1)
    i = tn.Element("i", belong_to=v.len_at(0))
    x = tn.BinaryVar("x", shape=(v.len_at(0),))
    w = tn.Placeholder("w", ndim=1)
    W = tn.Placeholder("W")
    problem = tn.Problem("knapsack", sense=tn.ProblemSense.MAXIMIZE)
    problem += tn.sum(i, v[i] * x[i])
    problem += tn.Constraint(tn.sum(i, w[i] * x[i]) <= W, "capacity")

    el_i = el("i", num(0), ln0(ph("v", 1)))
    xs = ("bin", "x", (ln0(ph("v", 1)),))
    assert read_problem(problem) == {
        "objective": ("sum", "i", el_i,
                      ("mul", [sub(ph("v", 1), el_i), sub(xs, el_i)]), True),
        "constraints": {"capacity": ([], (
            "<=", ("sum", "i", el_i,
                   ("mul", [sub(ph("w", 1), el_i), sub(xs, el_i)]), True),
            ph("W")))},
        "penalties": {},
        "name": "knapsack",
        "minimize": False,
    }
    assert str(problem) == "\n".join([
        "Problem: knapsack",
        "Maximize",
        "  sum_{i in [0, len(v, axis=0))}(v[i] * x[i])",
        "Constraints",
        "  capacity: sum_{i in [0, len(v, axis=0))}(w[i] * x[i]) <= W",
    ])


def test_tsp(N):
    d = tn.Placeholder("d", ndim=2)
    x = tn.BinaryVar("x", shape=(N, N))
    t, i, j = (tn.Element(n, belong_to=N) for n in "tij")
    problem = tn.Problem("tsp")
    problem += tn.sum(t, tn.sum(i, tn.sum(
        j, d[i, j] * x[t, i] * x[(t + 1) % N, j])))
    problem += tn.Constraint(tn.sum(i, x[t, i]) == 1, "one_city", forall=[t])
    problem += tn.Constraint(tn.sum(t, x[t, i]) == 1, "one_time", forall=[i])

    E = {n: el(n, num(0), ph("N")) for n in "tij"}
    xs = ("bin", "x", (ph("N"), ph("N")))
    tour = ("mul", [sub(ph("d", 2), E["i"], E["j"]), sub(xs, E["t"], E["i"]),
                    sub(xs, ("mod", ("add", [E["t"], num(1)]), ph("N")),
                        E["j"])])
    read_out = read_problem(problem)
    assert read_out["objective"] == (
        "sum", "t", E["t"], ("sum", "i", E["i"],
                             ("sum", "j", E["j"], tour, True), True), True)
    assert read_out["constraints"] == {
        "one_city": ([("t", True)], (
            "==", ("sum", "i", E["i"], sub(xs, E["t"], E["i"]), True),
            num(1))),
        "one_time": ([("i", True)], (
            "==", ("sum", "t", E["t"], sub(xs, E["t"], E["i"]), True),
            num(1))),
    }
    assert read_out["minimize"] is True
    assert str(problem.objective) == (
        "sum_{t in [0, N)}(sum_{i in [0, N)}(sum_{j in [0, N)}"
        "(d[i, j] * x[t, i] * x[(t + 1) mod N, j])))")
    assert str(problem.constraints["one_city"]) == (
        "one_city: sum_{i in [0, N)}(x[t, i]) == 1  forall t in [0, N)")


def test_graph_colouring_over_edge_array():
    V, K = tn.Placeholder("V"), tn.Placeholder("K")
    edges = tn.Placeholder("E", ndim=2)
    x = tn.BinaryVar("x", shape=(V, K))
    v = tn.Element("v", belong_to=V)
    k = tn.Element("k", belong_to=K)
    e = tn.Element("e", belong_to=edges)
    assert (e.ndim, e[0].ndim) == (1, 0)

    problem = tn.Problem("colouring")
    problem += tn.sum(e, tn.sum(k, x[e[0], k] * x[e[1], k]))
    problem += tn.CustomPenaltyTerm(
        (tn.sum(k, x[v, k]) - 1) ** 2, "onehot", forall=[v])

    el_e = el("e", num(0), ln0(ph("E", 2)))
    el_k = el("k", num(0), ph("K"))
    el_v = el("v", num(0), ph("V"))
    xs = ("bin", "x", (ph("V"), ph("K")))
    out = read_problem(problem)
    # `e` stands for the row of E, so e[0] is E[e, 0]
    assert out["objective"] == (
        "sum", "e", sub(ph("E", 2), el_e), (
            "sum", "k", el_k, ("mul", [
                sub(xs, sub(ph("E", 2), el_e, num(0)), el_k),
                sub(xs, sub(ph("E", 2), el_e, num(1)), el_k)]), True), True)
    assert out["penalties"] == {"onehot": ([("v", True)], (
        "pow", ("add", [("sum", "k", el_k, sub(xs, el_v, el_k), True),
                        num(-1)]), num(2)))}
    assert str(problem.objective) == (
        "sum_{e in E}(sum_{k in [0, K)}(x[e[0], k] * x[e[1], k]))")
    assert str(problem.custom_penalty_terms["onehot"]) == (
        "onehot: (sum_{k in [0, K)}(x[v, k]) - 1)^2  forall v in [0, V)")


def test_integer_variables_with_per_entry_bounds():
    upper = tn.Placeholder("U", ndim=1)
    cost = tn.Placeholder("c", ndim=1)
    C = tn.Placeholder("C")
    n = upper.len_at(0)
    y = tn.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=upper)
    z = tn.ContinuousVar("z", shape=(1,), lower_bound=-1.5, upper_bound=C)
    i = tn.Element("i", belong_to=n)
    problem = tn.Problem("alloc")
    problem += tn.sum(i, cost[i] * y[i]) + z[0]
    problem += tn.Constraint(tn.sum(i, y[i]) >= C, "demand")

    ys = ("int", "y", (ln0(ph("U", 1)),), num(0), ph("U", 1))
    zs = sub(("cont", "z", (num(1),), num(-1.5), ph("C")), num(0))
    el_i = el("i", num(0), ln0(ph("U", 1)))
    out = read_problem(problem)
    assert out["objective"] == ("add", [
        ("sum", "i", el_i, ("mul", [sub(ph("c", 1), el_i), sub(ys, el_i)]),
         True), zs])
    # >= is read as <= with the sides exchanged
    assert out["constraints"]["demand"] == ([], (
        "<=", ph("C"), ("sum", "i", el_i, sub(ys, el_i), True)))
    assert str(problem.constraints["demand"]) == (
        "demand: sum_{i in [0, len(U, axis=0))}(y[i]) >= C")
    assert y.len_at(0) is y.shape[0]


def test_nested_sums_with_conditions(N):
    q = tn.Placeholder("q", ndim=2)
    adj = tn.Placeholder("adj", ndim=2)           # ragged neighbour lists
    x = tn.BinaryVar("x", shape=(N,))
    i = tn.Element("i", belong_to=N)
    j = tn.Element("j", belong_to=(i + 1, N))     # j runs from i + 1
    k = tn.Element("k", belong_to=N)
    nb = tn.Element("nb", belong_to=adj[i])       # the neighbours of i

    pairs = tn.sum(i, tn.sum(j, q[i, j] * x[i] * x[j]))
    filtered = tn.sum((k, (k != i) & (k < 3)), x[k])
    neighbours = tn.prod(nb, 1 - x[nb], condition=nb != 0)
    problem = tn.Problem("nested")
    problem += pairs
    problem += tn.Constraint(filtered <= 1, "few", forall=[(i, i != 0)])
    problem += tn.CustomPenaltyTerm(neighbours, "cover", forall=[i])

    el_i = el("i", num(0), ph("N"))
    el_j = el("j", ("add", [el_i, num(1)]), ph("N"))
    el_k = el("k", num(0), ph("N"))
    xs = ("bin", "x", (ph("N"),))
    assert read(pairs) == ("sum", "i", el_i, ("sum", "j", el_j, (
        "mul", [sub(ph("q", 2), el_i, el_j), sub(xs, el_i), sub(xs, el_j)]),
        True), True)
    assert read_cond(problem.constraints["few"].expression) == (
        "<=", ("sum", "k", el_k, sub(xs, el_k),
               ("and", [("!=", el_k, el_i), ("<", el_k, num(3))])), num(1))
    el_nb = el("nb", num(0), ln0(sub(ph("adj", 2), el_i)))
    nb_entry = sub(ph("adj", 2), el_i, el_nb)
    assert read(neighbours) == (
        "prod", "nb", nb_entry,
        ("add", [num(1), ("mul", [num(-1), sub(xs, nb_entry)])]),
        ("!=", nb_entry, num(0)))
    assert read_problem(problem)["constraints"]["few"][0] == [
        ("i", ("!=", el_i, num(0)))]

    assert str(pairs) == (
        "sum_{i in [0, N)}(sum_{j in [i + 1, N)}(q[i, j] * x[i] * x[j]))")
    assert str(problem.constraints["few"]) == (
        "few: sum_{k in [0, N), (k != i and k < 3)}(x[k]) <= 1"
        "  forall i in [0, N) if i != 0")
    assert str(neighbours) == "prod_{nb in adj[i], nb != 0}(1 - x[nb])"
