"""The package's compiled classes are immutable, as compiled extension types
are: a class attribute cannot be replaced from Python, so the native code that
reads instances directly (the node field cache, the polynomial's and the
variable map's own storage) never disagrees with what Python would read. A
Python subclass is free to override, and is read through Python."""

import pytest

from tessarin_transpiler.core.problem_data import InstanceData
from tessarin_transpiler.core.substitute import substitutable_expr as ex
from tessarin_transpiler.core.substitute.poly_form import SubstitutedExpression
from tessarin_transpiler.core.variable_map import VariableMap

CLASSES = [ex.Number, ex.SubstitutableExpr, ex.SubstitutableCondition, ex.Subtraction, ex.Placeholder,
           ex.Element, ex.DecisionVariable, ex.MultipleOperator, SubstitutedExpression, VariableMap]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_attributes_cannot_be_replaced(cls):
    with pytest.raises(TypeError, match="immutable type"):
        cls.value = property(lambda self: 40)
    with pytest.raises(TypeError, match="immutable type"):
        cls.substitute = lambda self, var_map, problem_data: None
    assert "value" not in vars(cls)


def test_a_subclass_override_of_a_field_is_honoured_natively_and_in_python(vm):
    pd = InstanceData({}, {}, [], indices={})

    class Forty(ex.Number):
        value = property(lambda self: 40, lambda self, v: None)

    plain, forty = ex.Number(1), Forty(1)
    assert plain.substitute(vm, pd).constant == 1
    assert forty.substitute(vm, pd).constant == 40
    # a native parent reads its child the way Python would
    assert (ex.Number(2) - forty).substitute(vm, pd).constant == -38
    assert (ex.Number(2) - plain).substitute(vm, pd).constant == 1
    # the instance's own field, read again after a change
    plain.value = 7
    assert (ex.Number(2) - plain).substitute(vm, pd).constant == -5

