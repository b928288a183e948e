"""Plain-Python yardstick for bench_leaves.py: the leaf nodes, the variable
map and the instance lookups they use, written the straightforward way with
the same algorithms as the package. Used only to measure against."""

from __future__ import annotations

import enum

import numpy as np

from reference_poly import RefPoly as Poly


class Bound:
    __slots__ = ("lower", "upper")

    def __init__(self, lower, upper):
        self.lower = lower
        self.upper = upper


class VarMap:
    def __init__(self, var_map, var_num, integer_bound, continuous_bound):
        self.var_map = var_map
        self.var_num = var_num
        self.integer_bound = integer_bound
        self.continuous_bound = continuous_bound

    def _register(self, label, subscripts):
        inner = self.var_map.setdefault(label, {})
        if subscripts in inner:
            return inner[subscripts]
        index = self.var_num
        inner[subscripts] = index
        self.var_num += 1
        return index

    def add_variable(self, *, label, subscripts):
        return self._register(label, subscripts)

    def add_int_variable(self, *, label, subscripts, lower, upper):
        index = self._register(label, subscripts)
        self.integer_bound.setdefault(label, {}).setdefault(subscripts, Bound(lower, upper))
        return index


class Data:
    def __init__(self, tensor_data, fixed_variables, indices):
        self.tensor_data = tensor_data
        self.fixed_variables = fixed_variables
        self.indices = indices

    def get_value(self, uuid, subscripts):
        try:
            return self.tensor_data[uuid][subscripts]
        except (IndexError, KeyError) as e:
            raise RuntimeError(f"{type(e).__name__}: {e}") from e


class Kind(enum.Enum):
    BINARY = 1
    INTEGER = 2
    CONTINUOUS = 3


class Node:
    def substitute(self, var_map, problem_data):
        return self._substitute(var_map, problem_data)


class Number(Node):
    def __init__(self, value):
        self.value = value

    def _substitute(self, var_map, problem_data):
        return Poly(coeff={}, constant=self.value, order=0)


class Element(Node):
    def __init__(self, name, start, end):
        self.start = start
        self.end = end
        self.name = name
        self.ndim = 1

    def _substitute(self, var_map, problem_data):
        return Poly(coeff={}, constant=problem_data.indices[self.name], order=0)


class Placeholder(Node):
    def __init__(self, name, ndim):
        self.name = name
        self.ndim = ndim

    def _substitute(self, var_map, problem_data):
        return Poly(coeff={}, constant=problem_data.get_value(self.name, ()), order=0)


class DecisionVariable(Node):
    def __init__(self, name, shape, kind, lower, upper):
        self.shape = shape
        self.kind = kind
        self.lower = lower
        self.upper = upper
        self.name = name
        self.ndim = len(shape)


class Subscript(Node):
    def __init__(self, variable, subscripts):
        self.variable = variable
        self.subscripts = subscripts

    def _substitute(self, var_map, problem_data):
        subscripts = []
        for node in self.subscripts:
            p = node.substitute(var_map, problem_data)
            if p.coeff:
                raise RuntimeError("subscripts must be constants")
            c = p.constant
            subscripts.append(c if type(c) is int else int(c))
        subscripts = tuple(subscripts)
        variable = self.variable
        if isinstance(variable, DecisionVariable):
            if any(s < 0 for s in subscripts):
                raise RuntimeError("negative subscript")
            fixed = problem_data.fixed_variables
            name = variable.name
            if name in fixed and subscripts in fixed[name]:
                return Poly(coeff={}, constant=fixed[name][subscripts], order=0)
            if variable.kind == Kind.BINARY:
                index = var_map.add_variable(label=name, subscripts=subscripts)
            elif variable.kind == Kind.INTEGER:
                if name in var_map.integer_bound and subscripts in var_map.integer_bound[name]:
                    index = var_map.var_map[name][subscripts]
                else:
                    lower = np.array(variable.lower.substitute(var_map, problem_data).constant)
                    upper = np.array(variable.upper.substitute(var_map, problem_data).constant)
                    if lower.ndim > 0:
                        lower = lower[subscripts]
                    if upper.ndim > 0:
                        upper = upper[subscripts]
                    index = var_map.add_int_variable(label=name, subscripts=subscripts, lower=lower, upper=upper)
            else:
                raise RuntimeError("unknown kind")
            return Poly(coeff={(index,): 1}, constant=0, order=1)
        if isinstance(variable, Placeholder):
            return Poly(coeff={}, constant=problem_data.get_value(variable.name, subscripts), order=0)
        raise RuntimeError("Unknown variable type.")
