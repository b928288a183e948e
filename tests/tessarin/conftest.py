"""Small model fixtures shared by the modeling-library tests."""

import pytest

import tessarin as tn


@pytest.fixture
def N():
    return tn.Placeholder("N")


@pytest.fixture
def vec():
    """A one-dimensional placeholder `v`, an element `i` over its length and a
    binary vector `x` of the same length."""
    v = tn.Placeholder("v", ndim=1)
    i = tn.Element("i", belong_to=v.len_at(0))
    x = tn.BinaryVar("x", shape=(v.len_at(0),))
    return v, i, x
