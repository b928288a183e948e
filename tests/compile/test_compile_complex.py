"""Real data can still make complex numbers: a negative number to a
fractional power ((-4.0) ** 0.5 is 2j). The compile refuses a coefficient or
constant that comes out complex, naming the objective, constraint or penalty
instance, the term and the expression, on both ways through substitution,
so that no solver bridge meets it."""

import pytest

import tessarin as tn
from tessarin_transpiler.core import VariableMap
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.compile.fragment_compile import fragment_compile

pytestmark = pytest.mark.usefixtures("substitution_way")

x = tn.BinaryVar("x", shape=(3,))
i = tn.Element("i", belong_to=(0, 3))
ROOT = tn.NumberLit(-4.0) ** 0.5  # (1.2246467991473532e-16+2j)


def problem(part):
    p = tn.Problem("p")
    p += x[0]
    p += part
    return p


def compiled(part):
    return lambda: compile_model(problem(part), {})


def fragment(part):
    return lambda: fragment_compile(part, {}, {}, VariableMap({}, 0, {}, {}))


@pytest.mark.parametrize("compile_it, message", [
    (compiled(ROOT * x[1]),
     "In objective: the coefficient of x[1] is complex: (1.2246467991473532e-16+2j) "
     "(in `(x[0]+((-4.0 POW 0.5)*x[1]))`)"),
    (compiled(tn.Constraint((i - 2) ** 0.5 * x[i] <= 1, "c", forall=i)),
     "In constraint `c` forall={'i': 0}: the coefficient of x[0] is complex: "
     "(8.659560562354934e-17+1.4142135623730951j) (in `((((i+-2) POW 0.5)*x[i]) - 1)`)"),
    (compiled(tn.Constraint(x[i] + (i - 3) ** 0.5 == 1, "c", forall=i)),
     "In constraint `c` forall={'i': 0}: the constant is complex: (-0.9999999999999999+1.7320508075688772j) "
     "(in `((x[i]+((i+-3) POW 0.5)) - 1)`)"),
    (compiled(tn.CustomPenaltyTerm(tn.sum(i, (i - 1) ** 0.5 * x[i]), "pen")),
     "In penalty `pen` : the coefficient of x[0] is complex: (6.123233995736766e-17+1j) "
     "(in `sum_{i}((((i+-1) POW 0.5)*x[i]))`)"),
    (fragment(ROOT * x[1]),
     "In objective: the coefficient of x[1] is complex: (1.2246467991473532e-16+2j) (in `((-4.0 POW 0.5)*x[1])`)"),
    (fragment(tn.Constraint(x[1] <= ROOT, "k")),
     "In constraint `k` : the constant is complex: (-1.2246467991473532e-16-2j) (in `(x[1] - (-4.0 POW 0.5))`)"),
], ids=["objective", "constraint", "constant", "penalty", "fragment objective", "fragment constraint"])
def test_a_complex_number_the_model_makes_is_refused_where_it_arises(compile_it, message):
    with pytest.raises(ValueError) as info:
        compile_it()
    assert str(info.value) == message


@pytest.mark.filterwarnings("error")  # no numpy warning on the way
@pytest.mark.parametrize("a", [[1, 4, 9], [1.0, 4.0, 9.0], (lambda np: np.array([1, 4, 9], dtype=np.int32)),
                               (lambda np: np.array([1.0, 4.0, 9.0]))], ids=["ints", "floats", "int32", "float64"])
@pytest.mark.parametrize("build, message", [
    (lambda a: tn.Constraint(tn.sum(i, (a[i] - 2) ** 0.5 * x[i]) <= 1, "c"),
     "In constraint `c` : the coefficient of x[0] is complex: (6.123233995736766e-17+1j) "
     "(in `(sum_{i}((((a[i]+-2) POW 0.5)*x[i])) - 1)`)"),
    (lambda a: tn.Constraint((a[i] - 2) ** 0.5 * x[i] <= 1, "c", forall=i),
     "In constraint `c` forall={'i': 0}: the coefficient of x[0] is complex: (6.123233995736766e-17+1j) "
     "(in `((((a[i]+-2) POW 0.5)*x[i]) - 1)`)"),
    (lambda a: tn.CustomPenaltyTerm(x[i] + (a[i] - 5) ** 0.5, "pen", forall=i),
     "In penalty `pen` forall={'i': 0}: the constant is complex: (1.2246467991473532e-16+2j) "
     "(in `(x[i]+((a[i]+-5) POW 0.5))`)"),
], ids=["sum", "forall", "constant"])
def test_a_negative_number_from_the_data_to_a_fractional_power_is_complex(a, build, message):
    import numpy as np

    data = {"a": a(np) if callable(a) else a}
    values = tn.Placeholder("a", ndim=1)
    with pytest.raises(ValueError) as info:
        compile_model(problem(build(values)), data)
    assert str(info.value) == message
