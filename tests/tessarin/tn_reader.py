"""A reader that walks model objects the way the compiler does.

`read(obj)` turns an expression or condition into nested tuples, touching
only the attributes the compiler reads and choosing the kind by the same
`isinstance` tests in the same order. Anything it does not recognise fails
the test, so a tree that reads here is a tree the compiler can convert.
"""

import tessarin as tn
from tree_shorthands import el, num, ph, sub  # noqa: F401 - re-exported
from tree_shorthands import length as ln0  # noqa: F401


def _is_scalar(expr):
    if not isinstance(expr, (tn.Element, tn.BinaryVar, tn.IntegerVar,
                             tn.Subscript, tn.Placeholder)):
        return True
    return expr.ndim == 0


def read(obj):  # noqa: C901 - one branch per class, like the compiler's table
    if isinstance(obj, tn.NumberLit):
        return ("num", obj.value)
    if isinstance(obj, tn.Element):
        name, dom = obj.name, obj.belong_to
        assert type(name) is str
        if isinstance(dom, tn.Range):
            return ("el", name, read(dom.start), read(dom.end))
        if _is_scalar(dom):
            return ("el", name, ("num", 0), read(dom))
        arr = read(dom)
        assert arr[0] in ("ph", "sub"), f"array domain of {name} reads as {arr}"
        el = ("el", name, ("num", 0), ("len", arr, 0))
        if arr[0] == "ph":
            return ("sub", arr, [el])
        return ("sub", arr[1], arr[2] + [el])
    if isinstance(obj, (tn.AddOp, tn.MulOp, tn.MaxOp, tn.MinOp)):
        terms = [read(t) for t in obj.terms]
        for cls, kind in ((tn.AddOp, "add"), (tn.MulOp, "mul"),
                          (tn.MaxOp, "max"), (tn.MinOp, "min")):
            if isinstance(obj, cls):
                return (kind, terms)
    unary = ((tn.LnOp, "ln"), (tn.Log2Op, "log2"), (tn.Log10Op, "log10"),
             (tn.CeilOp, "ceil"), (tn.FloorOp, "floor"), (tn.AbsOp, "abs"))
    if isinstance(obj, tuple(c for c, _ in unary)):
        operand = read(obj.operand)
        return next((k, operand) for c, k in unary if isinstance(obj, c))
    if isinstance(obj, tn.ModOp):
        return ("mod", read(obj.left), read(obj.right))
    if isinstance(obj, tn.PowOp):
        return ("pow", read(obj.base), read(obj.exponent))
    if isinstance(obj, (tn.SumOp, tn.ProdOp)):
        index = read(obj.index)
        operand = read(obj.operand)
        cond = read_cond(obj.condition)
        kind = "sum" if isinstance(obj, tn.SumOp) else "prod"
        return (kind, obj.index.name, index, operand, cond)
    if isinstance(obj, tn.Subscript):
        subs = [read(s) for s in obj.subscripts]
        var = read(obj.variable)
        assert var[0] in ("ph", "sub", "bin", "int", "cont"), var
        if var[0] == "sub":
            return ("sub", var[1], var[2] + subs)
        return ("sub", var, subs)
    if isinstance(obj, tn.Placeholder):
        assert type(obj.name) is str and type(obj.ndim) is int
        return ("ph", obj.name, obj.ndim)
    if isinstance(obj, tn.ArrayLength):
        arr = read(obj.array)
        assert arr[0] in ("ph", "sub", "bin", "int", "cont"), arr
        assert type(obj.axis) is int
        return ("len", arr, obj.axis)
    if isinstance(obj, (tn.BinaryVar, tn.IntegerVar, tn.ContinuousVar)):
        assert type(obj.name) is str
        shape = tuple(read(s) for s in obj.shape)
        if isinstance(obj, tn.BinaryVar):
            return ("bin", obj.name, shape)
        kind = "int" if isinstance(obj, tn.IntegerVar) else "cont"
        return (kind, obj.name, shape, read(obj.lower_bound),
                read(obj.upper_bound))
    raise AssertionError(f"no conversion for {type(obj)}: {obj!r}")


def read_cond(obj):
    if obj is None:
        return True
    compare = ((tn.EqualOp, "=="), (tn.LessThanEqualOp, "<="),
               (tn.GreaterThanEqualOp, ">="), (tn.NotEqualOp, "!="),
               (tn.LessThanOp, "<"), (tn.GreaterThanOp, ">"))
    for cls, op in compare:
        if isinstance(obj, cls):
            left, right = read(obj.left), read(obj.right)
            # the compiler keeps only the "less" direction
            if op in (">=", ">"):
                return (op.replace(">", "<"), right, left)
            return (op, left, right)
    for cls, op in ((tn.AndOp, "and"), (tn.OrOp, "or"), (tn.XorOp, "xor")):
        if isinstance(obj, cls):
            return (op, [read_cond(t) for t in obj.terms])
    raise AssertionError(f"no condition conversion for {type(obj)}: {obj!r}")


def read_problem(problem):
    """What the problem lowering reads, in its order."""
    assert isinstance(problem, tn.Problem)
    objective = read(problem.objective)

    def forall(entries):
        out = []
        for entry in entries:
            read(entry[0])
            out.append((entry[0].name, read_cond(entry[1])))
        return out

    constraints = {}
    for label, c in problem.constraints.items():
        fa = forall(c.forall)
        cond = read_cond(c.expression)
        assert cond is not True and cond[0] in ("==", "<="), cond
        constraints[label] = (fa, cond)
    penalties = {}
    for label, p in problem.custom_penalty_terms.items():
        fa = forall(p.forall)
        penalties[label] = (fa, read(p.expression))
    assert problem.name is None or type(problem.name) is str
    minimize = problem.sense == tn.ProblemSense.MINIMIZE
    return {"objective": objective, "constraints": constraints,
            "penalties": penalties, "name": problem.name,
            "minimize": minimize}
