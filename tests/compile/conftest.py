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

