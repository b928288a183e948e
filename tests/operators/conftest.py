"""Small trees and instance data for the operator and condition node tests."""

import pytest

from tessarin_transpiler.core.problem_data import InstanceData


@pytest.fixture
def make_data():
    """InstanceData from keyword placeholder values, with optional bindings."""

    def make(indices=None, fixed=None, **values):
        return InstanceData(values, fixed if fixed is not None else {}, list(values), indices if indices is not None else {})

    return make


@pytest.fixture
def pd(make_data):
    return make_data()
