"""Fixtures shared by the test folders."""

import sys

import pytest

import tessarin as tn
from tessarin_transpiler.core.problem_data import InstanceData
from tessarin_transpiler.core.variable_map import VariableMap


@pytest.fixture
def vm():
    """An empty variable map."""
    return VariableMap({}, 0, {}, {})


@pytest.fixture
def make_pd():
    """make_pd(values=None, fixed=None, **indices) -> InstanceData over every
    name of `values`, with the fixed variables `fixed` and the bound element
    values `indices`."""

    def make(values=None, fixed=None, **indices):
        values = values or {}
        return InstanceData(values, fixed if fixed is not None else {}, list(values), indices=dict(indices))

    return make


@pytest.fixture
def vec():
    """A one-dimensional placeholder `v`, an element `i` over it (an array
    domain) and a binary vector `x` of its length."""
    v = tn.Placeholder("v", ndim=1)
    i = tn.Element("i", belong_to=v)
    x = tn.BinaryVar("x", shape=(v.len_at(0),))
    return v, i, x


@pytest.fixture
def python_calls():
    """python_calls(nodes, var_map, problem_data) -> the names of the Python
    functions that run while each node is substituted in turn."""

    def substitute_all(nodes, var_map, problem_data):
        called = []

        def profile(frame, event, arg):
            if event == "call":
                called.append(frame.f_code.co_name)

        sys.setprofile(profile)
        try:
            for node in nodes:
                node.substitute(var_map, problem_data)
        finally:
            sys.setprofile(None)
        return called

    return substitute_all


# Every test of a module that compiles whole models (compile_model in its
# namespace) runs both ways through substitution: the native way (the
# default) and the generic way.
def pytest_generate_tests(metafunc):
    if "compile_model" in vars(metafunc.module) and "substitution_way" not in metafunc.fixturenames:
        metafunc.fixturenames.insert(0, "substitution_way")  # (before the fixtures that compile)
        metafunc.parametrize("substitution_way", ["native", "generic"], indirect=True)


@pytest.fixture
def substitution_way(request):
    from tessarin_transpiler.core.compile.compile import _native_substitution

    previous = _native_substitution(request.param == "native")
    yield request.param
    _native_substitution(previous)
