"""One record of process-wide state: every module's functions share one
callable type, whichever module made them."""

import importlib
import pkgutil

import pytest

import tessarin_transpiler
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression

pytestmark = pytest.mark.usefixtures("substitution_way")


def extension_modules():
    for info in pkgutil.walk_packages(tessarin_transpiler.__path__, "tessarin_transpiler."):
        module = importlib.import_module(info.name)
        if getattr(module, "__file__", "").endswith(".so"):
            yield module


def test_every_function_of_every_module_has_the_one_callable_type():
    the_type = type(compile_model)
    assert type(SubstitutedExpression.add) is the_type
    seen = set()
    for module in extension_modules():
        for value in vars(module).values():
            candidates = [value] + (list(vars(value).values()) if isinstance(value, type) else [])
            for c in candidates:
                if str(type(c)) == "<class 'tessarin_transpiler.function'>":
                    seen.add(module.__name__)
                    assert type(c) is the_type, (module.__name__, c)
    assert len(seen) > 10  # the walk did reach the modules
