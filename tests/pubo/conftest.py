"""Fixtures of the binary-lowering tests."""

import pytest

from tessarin_transpiler.core.pubo.int_encoder import IntegerEncoder
from tessarin_transpiler.core.variable_map import VariableMap


@pytest.fixture
def encoder_at():
    """encoder_at(n) -> an IntegerEncoder over an empty variable map whose
    first free bit index is n."""

    def make(n):
        enc = IntegerEncoder(VariableMap({}, 0, {}, {}), {})
        enc.var_num = n
        return enc

    return make
