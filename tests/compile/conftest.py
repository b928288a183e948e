"""Small models shared by the compilation tests."""

import pytest

import tessarin as tn


@pytest.fixture
def vectors():
    """A size placeholder `N`, an element `i` over 0..N-1 and binary vectors
    `x`, `y`, `z` of length N."""
    N = tn.Placeholder("N")
    i = tn.Element("i", N)
    xs = [tn.BinaryVar(name, shape=(N,)) for name in "xyz"]
    return N, i, *xs


# Every test of a module that compiles whole models runs both ways through
# substitution: the native way (the default) and the generic way.
def pytest_generate_tests(metafunc):
    if "compile_model" in vars(metafunc.module) and "substitution_way" not in metafunc.fixturenames:
        metafunc.fixturenames.append("substitution_way")
        metafunc.parametrize("substitution_way", ["native", "generic"], indirect=True)


@pytest.fixture
def substitution_way(request):
    from tessarin_transpiler.core.compile.compile import _native_substitution

    previous = _native_substitution(request.param == "native")
    yield request.param
    _native_substitution(previous)
