"""Fixtures of the CQM bridge tests (models and helpers in cqm_models.py).

`reference` builds a DimodBuilder the term-by-term way: with the module's
`_expr_conversion` replaced by a wrapper, every polynomial goes through it,
one dimod product per factor and one in-place sum per term.
"""

import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.dimod import as_dimod
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr

from cqm_models import mixed_problem
from generic_ways import behind_wrapper


@pytest.fixture(scope="module")
def mixed(substitution_way):
    return compile_model(mixed_problem(), {})


@pytest.fixture(scope="module")
def mixed_max(substitution_way):
    return compile_model(mixed_problem(tn.ProblemSense.MAXIMIZE), {})


@pytest.fixture
def reference(monkeypatch):
    """reference(compiled) -> the DimodBuilder built term by term."""
    def build(compiled):
        with monkeypatch.context() as m:
            behind_wrapper(m, as_dimod, "_expr_conversion")
            return as_dimod.transpile_as_dimod_cqm(compiled)

    return build


@pytest.fixture
def kinds():
    return subs_expr.ConstraintKind


@pytest.fixture
def decode_both(monkeypatch):
    """decode_both(builder, sampleset) -> (result of the native way, result of
    the reference way): with the module's eval_constraint replaced by a
    wrapper, decoding reads the rows one by one and evaluates each infeasible
    row through it."""
    def decode(builder, sampleset):
        fast = builder.decode_from_cqm_result(sampleset)
        with monkeypatch.context() as m:
            behind_wrapper(m, as_dimod, "eval_constraint")
            slow = builder.decode_from_cqm_result(sampleset)
        return fast, slow

    return decode
