"""A reader that turns converted node trees into nested tuples, shorthands
for the expected trees, and an object that no converter accepts."""

from tree_shorthands import el, length, num, ph, sub  # noqa: F401 - re-exported


def tree(node):
    """A converted expression node as nested tuples:
    ("num", v), ("ph", name, ndim), ("el", name, start, end),
    ("sub", variable, [subscripts]), ("len", array, axis),
    ("bin" | "int" | "cont", name, (shape...), lower, upper),
    ("add" | "mul" | "max" | "min", [operands]), ("ln" | ... , operand),
    ("mod" | "pow", left, right), ("sum" | "prod", index, condition, operand)."""
    from tessarin_transpiler.core.substitute import substitutable_expr as se
    if type(node) is se.Number:
        return ("num", node.value)
    if type(node) is se.Placeholder:
        return ("ph", node.name, node.ndim)
    if type(node) is se.Element:
        return ("el", node.name, tree(node.start), tree(node.end))
    if type(node) is se.Subscript:
        assert type(node.subscripts) is list
        return ("sub", tree(node.variable), [tree(s) for s in node.subscripts])
    if type(node) is se.ArrayLength:
        return ("len", tree(node.array), node.axis)
    if type(node) is se.DecisionVariable:
        assert type(node.shape) is tuple
        kind = {se.DecisionVarKind.BINARY: "bin", se.DecisionVarKind.INTEGER: "int",
                se.DecisionVarKind.CONTINUOUS: "cont"}[node.kind]
        return (kind, node.name, tuple(tree(s) for s in node.shape),
                tree(node.lower), tree(node.upper))
    if type(node) is se.MultipleOperator:
        assert type(node.operands) is list
        return (node.kind.name.lower(), [tree(o) for o in node.operands])
    if type(node) is se.UnaryOperator:
        return (node.kind.name.lower(), tree(node.operand))
    if type(node) is se.BinaryOperator:
        return (node.kind.name.lower(), tree(node.left), tree(node.right))
    if type(node) is se.ReductionOperator:
        return (node.kind.name.lower(), tree(node.index), cond_tree(node.condition),
                tree(node.operand))
    raise AssertionError(f"not an expression node: {node!r}")


def cond_tree(node):
    """A converted condition as nested tuples: True, ("==" | "<=" | "!=" | "<",
    left, right), ("and" | "or" | "xor", [terms])."""
    from tessarin_transpiler.core.substitute import substitutable_expr as se
    if type(node) is se.TrueCondition:
        return True
    ops = {se.ConstraintKind.EQUAL: "==", se.ConstraintKind.LESSTHANEQUAL: "<=",
           se.OtherConstraintKind.NOTEQUAL: "!=", se.OtherConstraintKind.LESSTHAN: "<"}
    if type(node) is se.ConstraintCondition:
        assert isinstance(node.kind, se.ConstraintKind)
        return (ops[node.kind], tree(node.left), tree(node.right))
    if type(node) is se.OtherConstraintCondition:
        assert isinstance(node.kind, se.OtherConstraintKind)
        return (ops[node.kind], tree(node.left), tree(node.right))
    if type(node) is se.ConditionOperator:
        assert type(node.terms) is list
        return (node.kind.name.lower(), [cond_tree(t) for t in node.terms])
    raise AssertionError(f"not a condition node: {node!r}")


# shorthands for expected trees
def binvar(name, *shape):
    return ("bin", name, tuple(shape), num(0), num(1))


class Unsupported:
    """An object of a class that no handler is registered for."""

    def __str__(self):
        return "U!"


def cannot(obj):
    """The message of the expression converter's base case for `obj`."""
    return f"Cannot convert {type(obj)} to substitutable expression."
