"""tessarin: write optimisation models as Python expressions.

    import tessarin as tn

    v = tn.Placeholder("v", ndim=1)          # values
    w = tn.Placeholder("w", ndim=1)          # weights
    W = tn.Placeholder("W")                  # capacity
    i = tn.Element("i", belong_to=v.len_at(0))
    x = tn.BinaryVar("x", shape=(v.len_at(0),))

    problem = tn.Problem("knapsack", sense=tn.ProblemSense.MAXIMIZE)
    problem += tn.sum(i, v[i] * x[i])
    problem += tn.Constraint(tn.sum(i, w[i] * x[i]) <= W, "capacity")

The length of an array along an axis is ``a.len_at(axis)`` (also
``a.shape[axis]``). Objects print as the mathematics they stand for, e.g.
``sum_{i in [0, len(v, axis=0))}(v[i] * x[i])``.
"""

from .expr import (
    AbsOp, AddOp, AndOp, ArrayLength, BinaryVar, CeilOp, Condition,
    ContinuousVar, Element, EqualOp, Expr, FloorDivOp, FloorOp, GreaterThanEqualOp,
    GreaterThanOp, IntegerVar, LessThanEqualOp, LessThanOp, LnOp, Log2Op,
    Log10Op, MaxOp, MinOp, ModOp, MulOp, NotEqualOp, NumberLit, OrOp,
    Placeholder, PowOp, ProdOp, Range, Subscript, SumOp, XorOp,
    ceil, floor, log, log2, log10, max, min, prod, sum,
)
from .problem import Constraint, CustomPenaltyTerm, Problem, ProblemSense
from .results import Evaluation, MeasuringTime, Record, SampleSet

__all__ = [
    "AbsOp", "AddOp", "AndOp", "ArrayLength", "BinaryVar", "CeilOp",
    "Condition", "ContinuousVar", "Element", "EqualOp", "Expr", "FloorDivOp", "FloorOp",
    "GreaterThanEqualOp", "GreaterThanOp", "IntegerVar", "LessThanEqualOp",
    "LessThanOp", "LnOp", "Log2Op", "Log10Op", "MaxOp", "MinOp", "ModOp",
    "MulOp", "NotEqualOp", "NumberLit", "OrOp", "Placeholder", "PowOp",
    "ProdOp", "Range", "Subscript", "SumOp", "XorOp",
    "ceil", "floor", "log", "log2", "log10", "max", "min", "prod", "sum",
    "Constraint", "CustomPenaltyTerm", "Problem", "ProblemSense",
    "Evaluation", "MeasuringTime", "Record", "SampleSet",
]
