import numpy as np
import pytest

from tessarin_transpiler.core import InstanceData
from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.core.substitute.substitutable_expr import variable as leaf_module
from tessarin_transpiler.exceptions import SubstituteError


def test_element_stands_for_its_bound_value(poly, vm, make_pd):
    value = 3
    pd = make_pd(i=value)
    i = se.Element("i", se.Number(0), se.Number(5))
    a, b = i.substitute(vm, pd), i.substitute(vm, pd)
    assert a is not b and poly(a) == ({}, 3, 0) and a.constant is value
    # read by name: another node of the same name sees the same binding
    assert poly(se.Element("i", se.Number(9), se.Number(9)).substitute(vm, pd)) == ({}, 3, 0)
    pd.indices["i"] = 1
    assert i.substitute(vm, pd).constant == 1


class _IndexDict(dict):
    pass


def test_element_reads_agree_between_exact_and_subclassed_index_dicts(vm):
    # the values read from an exact dict are remembered while it is
    # unchanged; a dict subclass is read through getitem every time
    steps = [("set", "i", 1), ("read", "i"), ("read", "j"), ("set", "i", 2), ("read", "i"), ("del", "j"),
             ("read", "j"), ("set", "j", 7.5), ("read", "j"), ("read", "i"), ("replace", {"i": 4, "j": 5}),
             ("read", "i"), ("read", "j"), ("read", "k"), ("set", "k", 0), ("read", "k")]
    outcomes = []
    for cls in (dict, _IndexDict):
        pd = InstanceData({}, {}, [], indices={})
        pd.indices = cls(i=0, j=3)
        nodes = {n: se.Element(n, se.Number(0), se.Number(9)) for n in "ijk"}
        got = []
        for step in steps:
            if step[0] == "set":
                pd.indices[step[1]] = step[2]
            elif step[0] == "del":
                del pd.indices[step[1]]
            elif step[0] == "replace":
                pd.indices = cls(step[1])
            else:
                try:
                    c = nodes[step[1]].substitute(vm, pd).constant
                    got.append((c, type(c)))
                except KeyError as e:
                    got.append(("KeyError", e.args))
        outcomes.append(got)
    assert outcomes[0] == outcomes[1]
    assert ("KeyError", ("j",)) in outcomes[0] and (7.5, float) in outcomes[0]


NOTE_J = ("the element `j` is bound by no sum or forall around its use: use it inside tn.sum(j, ...) or "
          "tn.prod, or give it in the forall of its constraint or penalty")


@pytest.mark.parametrize("indices", [dict, _IndexDict])
def test_unbound_element_raises_the_host_key_error_with_a_note(vm, indices):
    pd = InstanceData({}, {}, [], indices={})
    pd.indices = indices(i=0)
    j = se.Element("j", se.Number(0), se.Number(2))
    # read alone, as a range bound of another element, and in a condition
    k = se.Element("k", se.Number(0), j)
    for read in (lambda: j.substitute(vm, pd), lambda: k.get_index_values(vm, pd),
                 lambda: se.OtherConstraintCondition(j, se.Number(1), se.OtherConstraintKind.LESSTHAN)
                 .substitute(vm, pd)):
        with pytest.raises(KeyError) as err:
            read()
        assert not isinstance(err.value, SubstituteError) and err.value.args == ("j",)
        assert err.value.__notes__ == [NOTE_J]


@pytest.mark.parametrize(
    "start, end, values",
    [(2, 5, [2, 3, 4]), (5, 2, []), (1.9, 4.2, [1, 2, 3]), (-0.5, 2, [0, 1]), (np.int64(1), np.float64(3.5), [1, 2])],
)
def test_index_values_are_a_range_of_the_truncated_bounds(vm, make_pd, start, end, values):
    r = se.Element("i", se.Number(start), se.Number(end)).get_index_values(vm, make_pd())
    assert type(r) is range and list(r) == values


def test_index_values_follow_the_instance_data(vm, make_pd):
    pd = make_pd({"d": np.zeros((3, 4))}, i=2)
    d = se.Placeholder("d", 2)
    i = se.Element("i", se.Number(0), se.ArrayLength(d, axis=0))
    j = se.Element("j", se.Number(1), se.ArrayLength(d[i], axis=0))
    assert list(i.get_index_values(vm, pd)) == [0, 1, 2]
    assert list(j.get_index_values(vm, pd)) == [1, 2, 3]


@pytest.mark.parametrize("bad, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                        (np.array([1, 2]), TypeError)])
def test_index_values_let_conversion_errors_through(vm, make_pd, bad, error):
    with pytest.raises(error):
        se.Element("i", se.Number(bad), se.Number(3)).get_index_values(vm, make_pd())


def test_element_fields_and_extract_order():
    d = se.Placeholder("d", 1)
    start, end = se.Number(0), se.ArrayLength(d, axis=0)
    i = se.Element("i", start, end)
    assert (i.name, i.ndim, i.start, i.end) == ("i", 1, start, end)
    assert list(i.__dict__) == ["start", "end", "name", "ndim"]
    assert i.extract(lambda n: True) == [i, start, end, d]
    assert i.extract(lambda n: isinstance(n, se.Placeholder)) == [d]
    assert str(i) == "i" and str(d) == "d"


def test_placeholder_substitutes_to_its_whole_value(poly, vm, make_pd):
    pd = make_pd({"n": 3, "d": np.arange(6).reshape(2, 3), "z": [[1], [2, 3]]})
    assert poly(se.Placeholder("n", 0).substitute(vm, pd)) == ({}, 3, 0)
    np.testing.assert_array_equal(se.Placeholder("d", 2).substitute(vm, pd).constant, np.arange(6).reshape(2, 3))
    assert se.Placeholder("z", 2).substitute(vm, pd).constant is pd.jagged_data["z"]
    with pytest.raises(SubstituteError, match="^KeyError: 'w'$"):
        se.Placeholder("w", 0).substitute(vm, pd)


def test_placeholder_asks_the_instance_data_once_per_substitution(vm):
    calls = []

    class Recording(InstanceData):
        def get_value(self, uuid, subscripts):
            calls.append((uuid, subscripts))
            return super().get_value(uuid, subscripts)

    pd = Recording({"n": 3}, {}, ["n"])
    assert se.Placeholder("n", 0).substitute(vm, pd).constant == 3
    assert calls == [("n", ())]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: se.Placeholder("d", True), "Argument 'ndim' has incorrect type (expected int, got bool)"),
        (lambda: se.Placeholder(b"d", 1), "Argument 'name' has incorrect type (expected str, got bytes)"),
        (lambda: se.Placeholder("d"), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: se.Element(None, 0, 1), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: se.Variable("v", np.int64(1)), "Argument 'ndim' has incorrect type (expected int, got numpy.int64)"),
    ],
)
def test_constructors_check_exact_types(make, message):
    with pytest.raises(TypeError) as err:
        make()
    assert str(err.value) == message


def test_results_have_their_types_tested():
    p = se.Placeholder("d", 1)
    p.name = 5
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        str(p)


def test_module_holds_its_imports_and_classes_in_order():
    names = list(vars(leaf_module))
    wanted = ["typ", "enum", "np", "SubstitutableExpr", "Number", "SubstitutedExpression", "SubstituteError",
              "VariableMap", "InstanceData", "Variable", "Element", "DecisionVarKind", "DecisionVariable",
              "Placeholder", "Subscript", "ArrayLength"]
    assert [n for n in names if n in wanted] == wanted
    assert leaf_module.Element.get_index_values.__annotations__ == {
        "var_map": "VariableMap", "problem_data": "InstanceData", "return": "range"}
    assert se.Placeholder.__init__.__annotations__ == {"name": "str", "ndim": "int"}
