"""`a, b = result` wherever the package unpacks what Python code handed it:
the interpreter's own errors, the same at every site."""

import pytest

import tessarin as tn
from tessarin_transpiler.core.compile import lower_to_subs as lowering
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression


class Items:
    """A mapping whose items() yields the given objects."""

    def __init__(self, *items):
        self._items = items

    def items(self):
        return iter(self._items)


def through_compile_lowering(monkeypatch, result):
    monkeypatch.setattr(lowering, "lower_to_subs", lambda expr, el_map: result)
    p = tn.Problem("p")
    p += tn.BinaryVar("x")
    lowering.convert_problem_to_substutitable(p)


def through_polynomial_terms(monkeypatch, result):
    p = SubstitutedExpression(Items(result), 0, 1)
    q = SubstitutedExpression({(0,): 1}, 0, 1)
    q.add(p)


SITES = [through_compile_lowering, through_polynomial_terms]


def endless():
    while True:
        yield 1


@pytest.mark.parametrize("site", SITES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("result, exc, message", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    (endless(), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([], ValueError, "not enough values to unpack (expected 2, got 0)"),
])
def test_unpacking_errors_are_the_interpreters(monkeypatch, site, result, exc, message):
    with pytest.raises(exc) as info:
        site(monkeypatch, result)
    assert str(info.value) == message


def test_an_iterator_that_fails_passes_its_own_error(monkeypatch):
    class Broken:
        def __iter__(self):
            raise TypeError("mine")

    for site in SITES:
        with pytest.raises(TypeError, match="^mine$"):
            site(monkeypatch, Broken())
