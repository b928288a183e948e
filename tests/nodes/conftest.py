"""Small fixtures for the node tests: instance data built from placeholder
values, fixed variables and bound element values, and a constant that records
its substitutions (the empty variable map `vm` and `make_pd` come from
tests/conftest.py)."""

import numpy as np
import pytest

from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr


@pytest.fixture
def pd(make_pd):
    """d: a 3 by 4 array 0..11; n: the number 3; bounds: a 2 by 3 array of upper bounds."""
    return make_pd({"d": np.arange(12).reshape(3, 4), "n": 3, "ub": np.array([[1, 2, 3], [4, 5, 6]])})


@pytest.fixture
def poly():
    """poly(p) -> (coeff, constant, order) of a substituted polynomial."""
    return lambda p: (dict(p.coeff), p.constant, p.order)


class _Counted(subs_expr.Number):
    """A constant that counts its substitutions (through the Python route)."""

    def __init__(self, value, log):
        super().__init__(value)
        self.log = log

    def _substitute(self, var_map, problem_data):
        self.log.append(self.value)
        return subs_expr.Number(self.value).substitute(var_map, problem_data)


@pytest.fixture
def Counted():
    """Counted(value, log) -> a constant `value` that appends `value` to the
    list `log` each time it is substituted."""
    return _Counted
