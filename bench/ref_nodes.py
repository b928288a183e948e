"""Plain-Python yardstick for the benchmarks: the operator and condition
nodes and the leaves they need, written the straightforward way with the
same algorithms as the compiled package, on the polynomial of
reference_poly.py and the leaves of ref_leaves.py. Used only to measure
against."""

from __future__ import annotations

import enum

import numpy as np

import ref_leaves as leaves
from ref_leaves import Node, Number
from reference_poly import RefPoly as Poly


class VarMap:
    def __init__(self):
        self.var_map = {}
        self.var_num = 0

    def add_variable(self, label, subscripts):
        inner = self.var_map.setdefault(label, {})
        if subscripts not in inner:
            inner[subscripts] = self.var_num
            self.var_num += 1
        return inner[subscripts]


class Data:
    def __init__(self, arrays, fixed=None):
        self.tensor_data = {k: np.array(v) for k, v in arrays.items()}
        self.fixed_variables = fixed or {}
        self.indices = {}

    def get_value(self, name, subscripts):
        return self.tensor_data[name][subscripts]


class TrueCondition(Node):
    def _substitute(self, var_map, problem_data):
        return True


class Element(leaves.Element):
    def get_index_values(self, var_map, problem_data):
        s = self.start.substitute(var_map, problem_data).constant
        e = self.end.substitute(var_map, problem_data).constant
        return range(int(s), int(e))


class Placeholder(Node):
    def __init__(self, name):
        self.name = name


class BinaryVar(Node):
    def __init__(self, name):
        self.name = name


class Subscript(Node):
    def __init__(self, variable, subscripts):
        self.variable, self.subscripts = variable, subscripts

    def _substitute(self, var_map, problem_data):
        subs = tuple(int(s.substitute(var_map, problem_data).constant) for s in self.subscripts)
        v = self.variable
        if isinstance(v, BinaryVar):
            fixed = problem_data.fixed_variables
            if v.name in fixed and subs in fixed[v.name]:
                return Poly({}, fixed[v.name][subs], 0)
            idx = var_map.add_variable(label=v.name, subscripts=subs)
            return Poly({(idx,): 1}, 0, 1)
        return Poly({}, problem_data.get_value(v.name, subs), 0)


class MulKind(enum.Enum):
    ADD = 1
    MUL = 2


class MultipleOperator(Node):
    def __init__(self, operands, kind):
        self.operands, self.kind = operands, kind

    def _substitute(self, var_map, problem_data):
        results = [o.substitute(var_map, problem_data) for o in self.operands]
        if self.kind == MulKind.ADD:
            if not results:
                return Poly({}, 0, 0)
            acc = results[0]
            for r in results[1:]:
                acc.add(r)
            return acc
        if self.kind == MulKind.MUL:
            if not results:
                return Poly({}, 1, 0)
            acc = results[0]
            for r in results[1:]:
                acc.mul(r)
            return acc
        raise ValueError("Unknown MultipleOpeKind")


class RedKind(enum.Enum):
    SUM = 1
    PROD = 2


class ReductionOperator(Node):
    def __init__(self, index, condition, operand, kind):
        self.index, self.condition, self.operand, self.kind = index, condition, operand, kind

    def _substitute(self, var_map, problem_data):
        values = self.index.get_index_values(var_map, problem_data)
        acc = Poly({}, 1 if self.kind == RedKind.PROD else 0, 0)
        name = self.index.name
        indices = problem_data.indices
        had, old = name in indices, indices.get(name)
        try:
            for ind in values:
                problem_data.indices[name] = ind
                if not self.condition.substitute(var_map, problem_data):
                    continue
                r = self.operand.substitute(var_map, problem_data)
                if self.kind == RedKind.SUM:
                    acc.add(r)
                else:
                    acc.mul(r)
        finally:
            if had:
                indices[name] = old
        return acc


class CmpKind(enum.Enum):
    NOTEQUAL = 1
    LESSTHAN = 2


class OtherConstraintCondition(Node):
    def __init__(self, left, right, kind):
        self.left, self.right, self.kind = left, right, kind

    def _substitute(self, var_map, problem_data):
        left = self.left.substitute(var_map, problem_data)
        right = self.right.substitute(var_map, problem_data)
        lc, rc = left.constant, right.constant
        if left.coeff or right.coeff:
            raise ValueError("sides depend on decision variables")
        if self.kind == CmpKind.NOTEQUAL:
            return lc != rc
        if self.kind == CmpKind.LESSTHAN:
            return lc < rc
        raise ValueError("Unknown OtherConstraintKind")
