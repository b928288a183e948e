"""Helpers for the operator and condition node tests: small node builders and
Python-written nodes that record their calls."""

from tessarin_transpiler.core.substitute import substitutable_expr as se

from node_sets import Native, Subclassed  # noqa: F401 - re-exported


class Spy(se.SubstitutableExpr):
    """An expression node written in Python: substitutes to a constant (and
    optionally registers a binary variable), recording every call in `log`."""

    def __init__(self, name, value=0, log=None, variable=None):
        self.name = name
        self.value = value
        self.log = log if log is not None else []
        self.variable = variable

    def _substitute(self, var_map, problem_data):
        self.log.append(self.name)
        if self.variable is not None:
            return se.DecisionVariable.create_binaryvar(self.variable, ()).substitute(var_map, problem_data)
        return se.Number(self.value).substitute(var_map, problem_data)

    def __str__(self):
        return self.name


class SpyCondition(se.SubstitutableCondition):
    """A condition written in Python that returns `result` and records its calls."""

    def __init__(self, name, result, log):
        self.name = name
        self.result = result
        self.log = log

    def _substitute(self, var_map, problem_data):
        self.log.append(self.name)
        return self.result

    def extract_expr(self, check):
        return []

    def __str__(self):
        return self.name


def num(v):
    return se.Number(v)


def binvar(name, *shape):
    return se.DecisionVariable.create_binaryvar(name, tuple(num(s) for s in shape))


def element(name, start, end):
    return se.Element(name, num(start) if isinstance(start, int) else start, num(end) if isinstance(end, int) else end)


def registered(vm):
    """The variable map as {(label, subscripts): index}."""
    return {(label, sub): idx for label, inner in vm.var_map.items() for sub, idx in inner.items()}


def poly(p):
    """A polynomial as a plain tuple (coeff, constant, order) for comparisons."""
    return dict(p.coeff), p.constant, p.order


class Given(se.SubstitutableExpr):
    """Substitutes to the very polynomial object it was given."""

    def __init__(self, result, text="g"):
        self.result = result
        self.text = text

    def _substitute(self, var_map, problem_data):
        return self.result

    def __str__(self):
        return self.text
