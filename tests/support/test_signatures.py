"""Signatures of the package's native functions and methods: inspect.signature()
and help() show the parameters the argument parser takes (names, kinds,
defaults) with the functions' annotations."""

import importlib
import inspect
import pkgutil
import pydoc
import re

import pytest

import tessarin_transpiler
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.problem_data import InstanceData
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression

# Signatures only: nothing here compiles.
pytestmark = pytest.mark.one_way

FUNCTION = type(compile_model)
P = inspect.Parameter


def _native_functions():
    """(dotted name, function) for every function of the package's extension
    modules: module-level ones, methods and class methods of their classes."""
    found, seen = [], set()

    def take(name, value):
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if type(value) is FUNCTION and id(value) not in seen:
            seen.add(id(value))
            found.append((name, value))

    for info in pkgutil.walk_packages(tessarin_transpiler.__path__, "tessarin_transpiler."):
        module = importlib.import_module(info.name)
        if not str(getattr(module, "__file__", "")).endswith(".so"):
            continue
        for key, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                for attr, member in vars(value).items():
                    take(f"{module.__name__}.{key}.{attr}", member)
            else:
                take(f"{module.__name__}.{key}", value)
    return found


NATIVE = _native_functions()


def test_the_walk_finds_the_functions_users_call():
    names = {name for name, _ in NATIVE}
    for expected in [
        "tessarin_transpiler.core.compile.compile.compile_model",
        "tessarin_transpiler.core.compile.fragment_compile.fragment_compile",
        "tessarin_transpiler.core.mip.as_mip.transpile_as_mip",
        "tessarin_transpiler.core.mip.as_mip.MIPBuilder.get_model",
        "tessarin_transpiler.core.dimod.as_dimod.DimodBuilder.decode_from_cqm_result",
        "tessarin_transpiler.core.pubo.as_pubo.transpile_as_pubo",
        "tessarin_transpiler.core.pubo.bit_decode.decode_from_dict_binary_result",
        "tessarin_transpiler.core.variable_map.VariableMap.add_int_variable",
    ]:
        assert expected in names


def _dummies(n):
    return [object()] * n


@pytest.mark.parametrize("name, f", NATIVE, ids=[name for name, _ in NATIVE])
def test_signature_matches_the_declared_parameters(name, f):
    sig = inspect.signature(f)
    params = list(sig.parameters.values())
    positional = [p for p in params if p.kind is P.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p in params if p.kind is P.KEYWORD_ONLY]
    assert all(p.kind in (P.POSITIONAL_OR_KEYWORD, P.VAR_POSITIONAL, P.KEYWORD_ONLY) for p in params)

    # defaults are the very objects the function holds
    defaults = tuple(p.default for p in positional if p.default is not P.empty)
    assert defaults == (f.__defaults__ or ()) and all(a is b for a, b in zip(defaults, f.__defaults__ or ()))
    assert {p.name: p.default for p in keyword_only if p.default is not P.empty} == (f.__kwdefaults__ or {})

    # every annotation belongs to a parameter (or the result) and is shown
    shown = {p.name: p.annotation for p in params if p.annotation is not P.empty}
    if sig.return_annotation is not inspect.Signature.empty:
        shown["return"] = sig.return_annotation
    assert shown == f.__annotations__

    # the argument parser counts the same positional parameters: a call with
    # one too many, or with none, is refused before the function runs
    required = [p for p in positional if p.default is P.empty]
    fname = f.__name__
    if not any(p.kind is P.VAR_POSITIONAL for p in params):
        word = "exactly" if len(required) == len(positional) else "at most"
        n = len(positional)
        with pytest.raises(TypeError) as info:
            f(*_dummies(n + 1))
        assert str(info.value) == (
            f"{fname}() takes {word} {n} positional argument{'' if n == 1 else 's'} ({n + 1} given)")
    if required:
        word = "exactly" if len(required) == len(positional) else "at least"
        n = len(required)
        with pytest.raises(TypeError) as info:
            f()
        assert str(info.value) == f"{fname}() takes {word} {n} positional argument{'' if n == 1 else 's'} (0 given)"
    missing = [p for p in keyword_only if p.default is P.empty]
    if missing:
        with pytest.raises(TypeError) as info:
            f(*_dummies(len(positional)))
        assert str(info.value) == f"{fname}() needs keyword-only argument {missing[0].name}"


def _flat(text):
    """Text without white space and without the comma a long signature
    printed one parameter per line leaves before its closing parenthesis."""
    return re.sub(r",\)", ")", re.sub(r"\s+", "", text))


@pytest.mark.parametrize("name, f", NATIVE, ids=[name for name, _ in NATIVE])
def test_help_shows_the_signature(name, f):
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert f"{f.__name__}(...)" not in text
    assert _flat(f"{f.__name__}{inspect.signature(f)}") in _flat(text)


def test_signatures_users_read():
    from tessarin_transpiler.core.mip.as_mip import transpile_as_mip
    from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
    from tessarin_transpiler.core.variable_map import VariableMap

    assert list(inspect.signature(compile_model).parameters) == ["problem", "instance", "fixed_variables"]
    assert inspect.signature(compile_model).parameters["fixed_variables"].default is None
    assert inspect.signature(compile_model).return_annotation == "CompiledInstance"

    mip = inspect.signature(transpile_as_mip)
    assert [(p.name, p.default) for p in mip.parameters.values()] == [
        ("compiled_model", P.empty), ("relax_list", None), ("solver_name", "CBC"), ("mip_model", None)]

    pubo = inspect.signature(transpile_as_pubo).parameters
    assert [p.kind for p in pubo.values()] == [P.POSITIONAL_OR_KEYWORD] + [P.KEYWORD_ONLY] * 5
    assert pubo["normalize"].default is True
    assert pubo["relax_method"].default is RelaxationMethod.AugmentedLagrangian
    assert "*, normalize" in str(inspect.signature(transpile_as_pubo))

    add_int = inspect.signature(VariableMap.add_int_variable).parameters
    assert list(add_int) == ["self", "label", "subscripts", "lower", "upper"]
    assert [p.kind for p in add_int.values()][1:] == [P.KEYWORD_ONLY] * 4

    from tessarin_transpiler.core.substitute.substitutable_expr import Placeholder
    getitem = inspect.signature(Placeholder.__getitem__).parameters
    assert [(p.name, p.kind) for p in getitem.values()] == [
        ("self", P.POSITIONAL_OR_KEYWORD), ("subscript", P.VAR_POSITIONAL)]


def test_bound_methods_and_class_methods_leave_out_their_first_parameter():
    pd = InstanceData({"v": [1, 2]}, {}, ["v"])
    assert list(inspect.signature(pd.get_value).parameters) == ["uuid", "subscripts"]
    assert list(inspect.signature(InstanceData.get_value).parameters) == ["self", "uuid", "subscripts"]
    assert str(inspect.signature(SubstitutedExpression.from_serializable)) == (
        "(data: 'dict') -> \"'SubstitutedExpression'\"")


def test_signature_follows_the_annotations_and_an_assigned_signature_wins():
    f = compile_model
    saved = dict(f.__annotations__)
    try:
        f.__annotations__ = {"problem": "P"}
        sig = inspect.signature(f)
        assert sig.parameters["problem"].annotation == "P"
        assert sig.parameters["instance"].annotation is P.empty
        assert sig.return_annotation is inspect.Signature.empty
    finally:
        f.__annotations__ = saved
    own = inspect.Signature([P("anything", P.VAR_KEYWORD)])
    f.__signature__ = own
    try:
        assert inspect.signature(f) is own
    finally:
        del f.__signature__
    assert list(inspect.signature(f).parameters) == ["problem", "instance", "fixed_variables"]
    with pytest.raises(AttributeError):
        del f.__signature__
