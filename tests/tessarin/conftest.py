"""Small model fixtures shared by the modeling-library tests."""

import pytest

import tessarin as tn


@pytest.fixture
def N():
    return tn.Placeholder("N")


