"""Deep models: every native recursion (the adapter's conversions,
substitution, extraction, printing) ends in RecursionError at any depth and
any recursion limit, and a model a few thousand levels deep still compiles at
the default limit."""

import sys
import threading

import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.problem_data import InstanceData
from tessarin_transpiler.core.substitute import substitutable_expr as ex
from tessarin_transpiler.core.substitute.expr_adapter import lower_to_subs
from tessarin_transpiler.core.variable_map import VariableMap

pytestmark = pytest.mark.usefixtures("substitution_way")


def abs_chain(depth):
    e = tn.Placeholder("a")
    for _ in range(depth):
        e = tn.AbsOp(e)
    return e


def subtraction_chain(depth):
    node = ex.Number(0)
    for _ in range(depth):
        node = node - ex.Number(1)
    return node


def test_a_model_thousands_of_levels_deep_compiles_at_the_default_limit():
    assert sys.getrecursionlimit() <= 1000 + 100  # (pytest's own frames aside)
    x = tn.BinaryVar("x")
    p = tn.Problem("deep")
    p += abs_chain(3000) * x
    p += tn.Constraint(abs_chain(3000) * x <= 5, "deep")
    ci = compile_model(p, {"a": -2})
    assert ci.objective.coeff == {(0,): 2} and ci.objective.constant == 0
    assert ci.constraint["deep"][()].coeff == {(0,): 2}


@pytest.fixture
def no_recursion_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    yield
    sys.setrecursionlimit(old)


DEEP = 100_000

RECURSIONS = {
    "adapter": lambda: lower_to_subs(abs_chain(DEEP), {}),
    "compile": lambda: compile_model(_problem(abs_chain(DEEP)), {"a": 1}),
    "substitute": lambda: subtraction_chain(DEEP).substitute(VariableMap({}, 0, {}, {}), _pd()),
    "extract": lambda: subtraction_chain(DEEP).extract(lambda n: True),
    "print": lambda: str(subtraction_chain(DEEP)),
}


def _problem(expr):
    p = tn.Problem("deep")
    p += expr
    return p


def _pd():
    return InstanceData({}, {}, [], indices={})


@pytest.mark.parametrize("what", RECURSIONS)
def test_any_depth_at_any_limit_ends_in_recursion_error(no_recursion_limit, what):
    with pytest.raises(RecursionError):
        RECURSIONS[what]()


@pytest.mark.parametrize("what", ["substitute", "extract", "print"])
def test_a_thread_with_a_small_stack_is_guarded_by_its_own_stack(no_recursion_limit, what):
    outcome = []

    def run():
        try:
            RECURSIONS[what]()
            outcome.append("returned")
        except RecursionError:
            outcome.append("RecursionError")

    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert outcome == ["RecursionError"]
