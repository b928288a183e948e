import pytest

from tessarin_transpiler.exceptions import SubstituteError
from tessarin_transpiler.utils.type_check import raise_type_error

FIXED = dict[str, dict[tuple[int, ...], float | int]]


def test_substitute_error_text_is_its_message():
    err = SubstituteError("In objective: x")
    assert str(err) == "In objective: x"
    assert isinstance(err, Exception)


@pytest.mark.parametrize("value", [{}, {"x": {}}, {"x": {(0, 1): 1, (): 2.5}}])
def test_type_check_accepts_conforming_values(value):
    assert raise_type_error("fixed_vars", value, FIXED) is None


@pytest.mark.parametrize("value", [None, [], {1: {}}, {"x": {(0,): "a"}}, {"x": {"0": 1}}, {"x": []}])
def test_type_check_rejects_other_values(value):
    with pytest.raises(TypeError, match="fixed_vars"):
        raise_type_error("fixed_vars", value, FIXED)


def test_numpy_numbers_conform():
    np = pytest.importorskip("numpy")
    raise_type_error("fixed_vars", {"x": {(np.int64(1),): np.float64(2)}}, FIXED)


def test_numpy_bools_conform_as_bools_do():
    np = pytest.importorskip("numpy")
    raise_type_error("fixed_vars", {"x": {(0,): np.True_, (np.True_,): False}}, FIXED)


@pytest.mark.parametrize("value, message", [
    ([], "fixed_vars must be {t}, not list: []"),
    ({"x": {(0,): 1, (1,): "a"}}, "fixed_vars must be {t}, but fixed_vars['x'][(1,)] is str 'a', not float or int"),
    ({"x": {"0": 1}}, "fixed_vars must be {t}, but fixed_vars['x'] key '0' is str '0', not tuple[int, ...]"),
    ({"x": {}, 1: {}}, "fixed_vars must be {t}, but fixed_vars key 1 is int 1, not str"),
    ({"x": []}, "fixed_vars must be {t}, but fixed_vars['x'] is list [], not dict[tuple[int, ...], float | int]"),
])
def test_type_check_names_the_entry_that_does_not_conform(value, message):
    with pytest.raises(TypeError) as info:
        raise_type_error("fixed_vars", value, FIXED)
    assert str(info.value) == message.format(t=FIXED)
