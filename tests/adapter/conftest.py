"""Fixtures of the expression-adapter tests: the module, the node package, the
error class and small models."""

import pytest

import tessarin as tn


@pytest.fixture(scope="session")
def ad():
    from tessarin_transpiler.core.substitute import expr_adapter
    return expr_adapter


@pytest.fixture(scope="session")
def se():
    from tessarin_transpiler.core.substitute import substitutable_expr
    return substitutable_expr


@pytest.fixture(scope="session")
def SubstituteError():
    from tessarin_transpiler.exceptions import SubstituteError
    return SubstituteError


@pytest.fixture
def N():
    return tn.Placeholder("N")


