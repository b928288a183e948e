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


# Both ways through substitution. Every test module that compiles (one of
# COMPILING in its namespace: the functions that take the native way when it
# is on) runs all its tests both ways, the native way (the default) and the
# generic way, through the module mark
#
#     pytestmark = pytest.mark.usefixtures("substitution_way")
#
# The fixture is module-scoped, so that a module-scoped fixture that compiles
# can take the same parameter by asking for it: its compiled model is then made
# the way the tests that use it run.
WAYS = ("native", "generic")
COMPILING = frozenset({"compile_model", "fragment_compile", "constraint_substitute", "penalty_substitute"})


@pytest.fixture(scope="module", params=WAYS)
def substitution_way(request):
    """The way through substitution ("native" or "generic") that is on while
    the module's tests run with this parameter."""
    from tessarin_transpiler.core.compile.compile import _native_substitution

    previous = _native_substitution(request.param == "native")
    yield request.param
    _native_substitution(previous)


@pytest.fixture(autouse=True)
def _way_holds(request):
    """A test that runs one way finds that way on, and leaves it on."""
    if "substitution_way" not in request.fixturenames:
        yield
        return
    from tessarin_transpiler import _probe

    native = request.getfixturevalue("substitution_way") == "native"
    assert _probe.native_substitution() is native
    yield
    assert _probe.native_substitution() is native, "the test left the other way through substitution on"


# The native ways (the engine of the native way, the lowering's native way, the
# builder's native assembly, the CQM's arrays) fall back silently. Here an
# exception other than a native way's own "not supported here" signal that
# reaches its fallback fails the test it happened in (or the first test after
# the fixture it happened in), instead of going unseen.
@pytest.fixture(scope="session", autouse=True)
def _strict_fallbacks():
    from tessarin_transpiler import _probe

    previous = _probe.strict_fallbacks(True)
    yield
    _probe.strict_fallbacks(previous)


@pytest.fixture(autouse=True)
def _no_unexpected_fallback(_strict_fallbacks):
    from tessarin_transpiler import _probe

    yield
    unexpected = _probe.unexpected_fallbacks()
    if unexpected:
        pytest.fail("exceptions reached a native way's fallback: " + "; ".join(unexpected), pytrace=False)


def pytest_generate_tests(metafunc):
    compiling = COMPILING & vars(metafunc.module).keys()
    one_way = metafunc.definition.get_closest_marker("one_way") is not None
    if compiling and not one_way and "substitution_way" not in metafunc.fixturenames:
        raise pytest.UsageError(
            f"{metafunc.module.__name__} uses {', '.join(sorted(compiling))} but does not run both ways: "
            'add pytestmark = pytest.mark.usefixtures("substitution_way"), or pytest.mark.one_way '
            "where it compiles nothing"
        )
