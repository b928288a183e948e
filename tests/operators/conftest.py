"""Instance data for the operator and condition node tests."""

import pytest


@pytest.fixture
def pd(make_pd):
    return make_pd()
