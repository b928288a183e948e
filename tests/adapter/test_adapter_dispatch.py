"""The adapter's spine: the two public converters, the generic functions and
their registries, the base cases, the element map threaded through, the error
chain and the argument convention."""

import sys
import typing

import pytest

import tessarin as tn
from adapter_trees import Unsupported, cond_tree, num, ph, tree

EXPR_ROWS = [
    ["NumberLit"], ["Element"], ["AddOp", "MulOp", "MaxOp", "MinOp"],
    ["LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp"], ["ModOp", "PowOp"],
    ["SumOp", "ProdOp"], ["Subscript"], ["Placeholder"], ["ArrayLength"],
    ["BinaryVar", "IntegerVar", "ContinuousVar"],
]
COND_ROWS = [
    [None], ["EqualOp", "LessThanEqualOp", "GreaterThanEqualOp"],
    ["NotEqualOp", "LessThanOp", "GreaterThanOp"], ["AndOp", "OrOp", "XorOp"],
]


def tn_class(name):
    return type(None) if name is None else getattr(tn, name)


def sub_error(SubstituteError, fn, *args):
    with pytest.raises(SubstituteError) as info:
        fn(*args)
    return info.value


# --- registries -----------------------------------------------------------------

@pytest.mark.parametrize("generic, rows", [
    ("_lower_to_subs", EXPR_ROWS), ("_convert_to_subs_condition", COND_ROWS)])
def test_registry_holds_each_row_once_in_load_order(ad, generic, rows):
    # (leaving out the probe classes that tests of this module register)
    registry = {c: f for c, f in getattr(ad, generic).registry.items()
                if not c.__module__.startswith("test_adapter")}
    # a row's classes take effect from the last to the first, like stacked decorators
    expected = [object] + [tn_class(n) for row in rows for n in reversed(row)]
    assert list(registry) == expected
    for row in rows:
        handlers = {registry[tn_class(n)] for n in row}
        assert len(handlers) == 1
        (handler,) = handlers
        assert handler.__name__ == "_"
    all_handlers = [registry[tn_class(row[0])] for row in rows]
    assert len(set(all_handlers)) == len(rows)
    assert registry[object].__name__ == generic


def test_declared_type_rows_resolve_in_the_module_names(ad, se):
    registry = ad._lower_to_subs.registry
    el_map_t = dict[str, se.Element]
    expected = {
        tn.NumberLit: tuple[se.Number, el_map_t],
        tn.Element: tuple[typing.Union[se.Element, se.Subscript], el_map_t],
        tn.ArrayLength: tuple[se.ArrayLength, el_map_t],
    }
    for cls, result in expected.items():
        hints = typing.get_type_hints(registry[cls])
        assert hints == {"expr": cls, "el_map": el_map_t, "return": result}
    # the explicit rows keep their declared types as texts
    assert registry[tn.AddOp].__annotations__["el_map"] == "dict[str, subs_expr.Element]"


def test_module_names_after_load(ad, se, SubstituteError):
    import functools
    assert ad.typ is typing
    assert ad.singledispatch is functools.singledispatch
    assert ad.tn is tn
    assert ad.SubstituteError is SubstituteError
    assert ad.subs_expr is se
    # handlers are reached through the registries; the name `_` is left with the last one
    assert ad._ is ad._convert_to_subs_condition.registry[tn.AndOp]
    for name in ("is_scalar", "lower_to_subs", "convert_to_subs_condition"):
        assert getattr(ad, name).__module__ == "tessarin_transpiler.core.substitute.expr_adapter"


# --- base cases and dispatch ----------------------------------------------------------

BASE_CASES = [
    (lambda: None, "expression"),
    (lambda: 3, "expression"),
    (lambda: 2.5, "expression"),
    (lambda: Unsupported(), "expression"),
    (lambda: tn.Placeholder("a") == 1, "expression"),  # a condition
    (lambda: tn.Placeholder("a") + 1, "condition"),  # an expression
    (lambda: Unsupported(), "condition"),
    (lambda: 0, "condition"),
]


@pytest.mark.parametrize("make, what", BASE_CASES)
def test_base_cases(ad, SubstituteError, make, what):
    obj = make()
    convert = ad.lower_to_subs if what == "expression" else ad.convert_to_subs_condition
    err = sub_error(SubstituteError, convert, obj, {})
    assert str(err) == f"{obj} -> Cannot convert {type(obj)} to substitutable {what}."
    assert type(err) is SubstituteError
    assert err.__cause__ is None
    base = err.__context__
    assert type(base) is SubstituteError
    assert str(base) == f"Cannot convert {type(obj)} to substitutable {what}."
    assert base.__cause__ is None


def test_none_is_no_condition(ad, se):
    m = {"keep": 1}
    node, out = ad.convert_to_subs_condition(None, m)
    assert type(node) is se.TrueCondition
    assert out is m and m == {"keep": 1}
    assert ad.convert_to_subs_condition(None, m)[0] is not node


def test_subclass_of_a_registered_class_reaches_its_handler(ad, se):
    class MyPlaceholder(tn.Placeholder):
        pass

    class MyAdd(tn.AddOp):
        pass

    class MyGe(tn.GreaterThanEqualOp):
        pass

    p = MyPlaceholder("p", ndim=0)
    assert tree(ad.lower_to_subs(p, {})[0]) == ph("p")
    assert tree(ad.lower_to_subs(MyAdd([p, 1]), {})[0]) == ("add", [ph("p"), num(1)])
    assert cond_tree(ad.convert_to_subs_condition(MyGe(p, 2), {})[0]) == ("<=", num(2), ph("p"))


def test_conversion_hands_back_the_same_map(ad, N):
    i = tn.Element("i", belong_to=N)
    x = tn.BinaryVar("x", shape=(N,))
    m = {}
    out = ad.lower_to_subs(tn.sum(i, x[i]), m)
    assert out[1] is m and list(m) == ["i"]
    assert type(out) is tuple and len(out) == 2
    m2 = {}
    assert ad.convert_to_subs_condition(x[i] <= 1, m2)[1] is m2


# --- the error chain --------------------------------------------------------------------

def test_chain_two_levels_below_the_root(ad, SubstituteError, N):
    x = tn.BinaryVar("x", shape=(N,))
    k = tn.Element("k", belong_to=N)
    term = 2 * x[k]
    root = 1 + term
    u = Unsupported()
    term.terms[1] = u
    m = {}
    err = sub_error(SubstituteError, ad.lower_to_subs, root, m)
    cause = f"Cannot convert {type(u)} to substitutable expression."
    assert str(err) == f"{root} -> {term} -> U! -> {cause}"
    # each level raised anew while handling the one below; no cause anywhere
    messages = []
    e = err
    while e is not None:
        assert type(e) is SubstituteError and e.__cause__ is None and not e.__suppress_context__
        messages.append(str(e))
        e = e.__context__
    assert messages == [str(err), f"{term} -> U! -> {cause}", f"U! -> {cause}", cause]
    assert list(m) == []


def test_chain_three_levels_in_a_condition(ad, SubstituteError, N):
    i, j = tn.Element("i", belong_to=N), tn.Element("j", belong_to=N)
    x = tn.BinaryVar("x", shape=(N, N))
    inner = x[i, j] + 1
    cond = (inner >= 0) & (i != j)
    s = tn.sum(j, x[i, j], cond)
    u = Unsupported()
    inner.terms[1] = u
    m = {}
    err = sub_error(SubstituteError, ad.lower_to_subs, s, m)
    ge = cond.terms[0]
    assert str(err) == (f"{s} -> {cond} -> {ge} -> {inner} -> U! -> "
                        f"Cannot convert {type(u)} to substitutable expression.")
    # the index, the operand and the left of the failing sum were converted first
    assert list(m) == ["j", "i"]


def test_chain_keeps_the_handled_exception_of_the_caller(ad, SubstituteError):
    u = Unsupported()
    expr = tn.AddOp([tn.Placeholder("a")])
    expr.terms.append(u)
    try:
        raise KeyError("outer")
    except KeyError as handled:
        outer = handled
        with pytest.raises(SubstituteError) as info:
            ad.lower_to_subs(expr, {})
        assert sys.exc_info()[1] is outer
    e = info.value
    while e.__context__ is not None and isinstance(e.__context__, SubstituteError):
        e = e.__context__
    # the innermost error was raised while the caller handled `outer`
    assert e.__context__ is outer


@pytest.fixture(scope="module")
def Probe(ad):
    """An expression class with a registered handler that does what the
    instance says: raise `error`, or return `result`."""

    class Probe(tn.Expr):
        def __init__(self, result=None, error=None, ndim=0):
            self.result, self.error, self.ndim = result, error, ndim

        def __str__(self):
            return "probe"

    def handler(expr, el_map):
        if expr.error is not None:
            raise expr.error
        return expr.result

    ad._lower_to_subs.register(Probe, handler)
    return Probe


def test_other_errors_pass_through_unchanged(ad, Probe):
    boom = ValueError("boom")
    expr = tn.Placeholder("a") * (1 + Probe(error=boom))
    with pytest.raises(ValueError) as info:
        ad.lower_to_subs(expr, {})
    assert info.value is boom
    assert "->" not in str(info.value)


def test_subclass_of_substitute_error_becomes_a_plain_one(ad, SubstituteError, Probe):
    class Special(SubstituteError):
        pass

    inner = Special("inner")
    expr = 1 + Probe(error=inner)
    err = sub_error(SubstituteError, ad.lower_to_subs, expr, {})
    assert type(err) is SubstituteError
    assert str(err) == f"{expr} -> probe -> inner"
    assert type(err.__context__) is SubstituteError and err.__context__.__context__ is inner


@pytest.mark.parametrize("result, exc, message", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    ((1, {}, 2), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((1, []), TypeError, "Expected dict, got list"),
    ((1, None), TypeError, "Argument 'el_map' has incorrect type (expected dict, got NoneType)"),
])
def test_pair_handed_back_by_a_child(ad, Probe, result, exc, message):
    # the sum converts its second term with the map the first handed back
    expr = tn.AddOp([Probe(result=result), tn.Placeholder("a")])
    with pytest.raises(exc) as info:
        ad.lower_to_subs(expr, {})
    assert str(info.value) == message


def test_a_pair_in_a_list_is_accepted(ad, Probe, se):
    m = {}
    node = se.Number(7)
    out, back = ad.lower_to_subs(tn.AddOp([Probe(result=[node, m])]), m)
    assert out.operands[0] is node and back is m


@pytest.mark.parametrize("case, message", [
    ("range", "'NoneType' object is not subscriptable"),
    ("scalar", "'NoneType' object is not subscriptable"),
    ("array", "'NoneType' object is not iterable"),
])
def test_element_with_a_none_map_from_its_domain(ad, Probe, se, case, message):
    class ProbeArray(tn.Placeholder):
        pass

    ad._lower_to_subs.register(ProbeArray, lambda expr, el_map: (se.Placeholder("L", 1), None))
    domain = {
        "range": lambda: tn.Range(0, Probe(result=(se.Number(3), None))),
        "scalar": lambda: Probe(result=(se.Number(3), None)),
        "array": lambda: ProbeArray("L", ndim=1),
    }[case]()
    with pytest.raises(TypeError) as info:
        ad.lower_to_subs(tn.Element("i", belong_to=domain), {})
    assert str(info.value) == message


def test_deep_trees_end_in_recursion_error(ad):
    expr = tn.Placeholder("a")
    for _ in range(20000):
        expr = tn.AbsOp(expr)
    with pytest.raises(RecursionError):
        ad.lower_to_subs(expr, {})
    shallow = tn.Placeholder("a")
    for _ in range(100):
        shallow = tn.CeilOp(shallow)
    node, _ = ad.lower_to_subs(shallow, {})
    assert tree(node)[0] == "ceil"


# --- argument convention ----------------------------------------------------------------

TYPE_MSG = "Argument 'el_map' has incorrect type (expected dict, got {})"


class MyDict(dict):
    pass


def all_callables(ad):
    yield "lower_to_subs", ad.lower_to_subs
    yield "convert_to_subs_condition", ad.convert_to_subs_condition
    yield "_lower_to_subs", ad._lower_to_subs.registry[object]
    yield "_convert_to_subs_condition", ad._convert_to_subs_condition.registry[object]
    for rows, generic in [(EXPR_ROWS, ad._lower_to_subs), (COND_ROWS, ad._convert_to_subs_condition)]:
        for row in rows:
            for name in row:
                yield "_", generic.registry[tn_class(name)]


@pytest.mark.parametrize("bad", [MyDict(), None, [], ()])
def test_el_map_must_be_exactly_a_dict(ad, bad):
    a = tn.Placeholder("a")
    for _, fn in all_callables(ad):
        with pytest.raises(TypeError) as info:
            fn(a, bad)
        assert str(info.value) == TYPE_MSG.format(type(bad).__name__)
    # refused before anything is converted, and without a prefix
    i = tn.Element("i", belong_to=3)
    with pytest.raises(TypeError):
        ad.lower_to_subs(i, bad)
    assert not bad or "i" not in bad


def test_counts_and_keywords(ad, se):
    a = tn.Placeholder("a")
    for name, fn in all_callables(ad):
        for args in [(a,), (a, {}, 1), ()]:
            with pytest.raises(TypeError) as info:
                fn(*args)
            assert str(info.value) == (
                f"{name}() takes exactly 2 positional arguments ({len(args)} given)")
    node, m = ad.lower_to_subs(expr=a, el_map={})
    assert tree(node) == ph("a")
    node, m = ad.convert_to_subs_condition(el_map={}, expr=None)
    assert type(node) is se.TrueCondition
    with pytest.raises(TypeError, match=r"^lower_to_subs\(\) got an unexpected keyword argument 'map'$"):
        ad.lower_to_subs(a, {}, map={})
    with pytest.raises(TypeError, match=r"^lower_to_subs\(\) got multiple values for keyword argument 'expr'$"):
        ad.lower_to_subs(a, {}, expr=a)
    handler = ad._convert_to_subs_condition.registry[tn.EqualOp]
    node, _ = handler(condition=a == 1, el_map={})
    assert cond_tree(node) == ("==", ph("a"), num(1))
    with pytest.raises(TypeError, match=r"^is_scalar\(\) takes exactly 1 positional argument \(2 given\)$"):
        ad.is_scalar(a, a)
    assert ad.is_scalar(expr=a) is True


def test_public_functions_are_documented_and_annotated(ad):
    assert ad.lower_to_subs.__annotations__["el_map"] == "dict[str, subs_expr.Element]"
    assert ad.is_scalar.__annotations__["return"] == "bool"
    assert ad.lower_to_subs.__doc__ and ad.convert_to_subs_condition.__doc__
    assert ad.lower_to_subs.__defaults__ is None
