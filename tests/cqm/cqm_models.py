"""Small models for the CQM bridge tests, and the comparison of dimod models."""

import types

import tessarin as tn
from tessarin_transpiler.core.compile.compiled_model import CompiledInstance
from tessarin_transpiler.core.compile.lower_to_subs import Problem, ProblemSense
from tessarin_transpiler.core.substitute import SubstitutedExpression
from tessarin_transpiler.core.variable_map import VariableMap


def mixed_problem(sense=tn.ProblemSense.MINIMIZE):
    """x: binary (3,), y: integer scalar in [0, 5], z: continuous (2,) in
    [-1.5, 2.5]; squares, binary-integer products, a constant, constraints
    of every kind with and without forall, penalties with several and with
    no instances."""
    x = tn.BinaryVar("x", shape=(3,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    z = tn.ContinuousVar("z", shape=(2,), lower_bound=-1.5, upper_bound=2.5)
    i = tn.Element("i", 3)
    k = tn.Element("k", 2)
    none = tn.Element("n", 0)
    p = tn.Problem("mixed", sense=sense)
    p += 2 * tn.sum(i, x[i]) + 3 * y * y - x[0] * y + x[1] * x[1] + 0.5 * z[0] - z[1] + 7
    p += tn.Constraint(tn.sum(i, x[i]) == 1, "one")
    p += tn.Constraint(x[i] + y <= 3, "cap", forall=[i])
    p += tn.Constraint(y + z[k] >= 1, "ge", forall=[k])
    p += tn.CustomPenaltyTerm(x[i] * x[(i + 1) % 3] + 0.25 * x[i] - 1, "ring", forall=[i])
    p += tn.CustomPenaltyTerm(y * y - 2 * y, "square")
    p += tn.CustomPenaltyTerm(x[none], "nothing", forall=[none])
    return p


def hand_made(objective, constraints=(), penalties=(), integers=(), reals=(), binaries=4,
              sense=ProblemSense.MINIMIZE):
    """A compiled instance assembled by hand: binary variables b[0..binaries-1]
    (indices 0..), then integer variables i[k] and real variables r[k] with
    the given (lower, upper) bounds; `objective` and the polynomials are
    (coeff, constant) pairs; constraints are (label, kind, {forall: poly})."""
    vm = VariableMap({}, 0, {}, {})
    for k in range(binaries):
        vm.add_variable(label="b", subscripts=(k,))
    for k, (lo, up) in enumerate(integers):
        vm.add_int_variable(label="i", subscripts=(k,), lower=lo, upper=up)
    for k, (lo, up) in enumerate(reals):
        vm.add_cont_variable(label="r", subscripts=(k,), lower=lo, upper=up)

    def poly(pair):
        coeff, constant = pair
        return SubstitutedExpression(dict(coeff), constant, order=2)

    lowered = {label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=kind))
               for label, kind, _ in constraints}
    problem = Problem("hand", sense, None, lowered, {})
    return CompiledInstance(
        sense=sense, objective=poly(objective),
        constraint={label: {f: poly(p) for f, p in inst.items()} for label, _, inst in constraints},
        penalty={label: {f: poly(p) for f, p in inst.items()} for label, inst in penalties},
        var_map=vm, data=None, problem=problem, deci_var_shape={})


def _num(x):
    """A bias as a comparable value (NaN equal to NaN)."""
    return "nan" if x != x else x


def qm_image(qm):
    """Everything a quadratic model holds, in a comparable form: variables in
    order with vartype and bounds, linear biases in variable order,
    interactions regardless of direction, offset."""
    variables = [(v, qm.vartype(v), qm.lower_bound(v), qm.upper_bound(v)) for v in qm.variables]
    linear = [_num(qm.get_linear(v)) for v in qm.variables]
    quadratic = {}
    for u, v, bias in qm.iter_quadratic():
        quadratic[frozenset((u, v))] = _num(bias)
    return variables, linear, quadratic, _num(qm.offset)


def cqm_image(cqm):
    variables = [(v, cqm.vartype(v), cqm.lower_bound(v), cqm.upper_bound(v)) for v in cqm.variables]
    constraints = [(label, c.sense, c.rhs, qm_image(c.lhs)) for label, c in cqm.constraints.items()]
    return variables, constraints, qm_image(cqm.objective)


def builder_image(builder):
    return (cqm_image(builder._model), qm_image(builder._objective),
            [(label, qm_image(qm)) for label, qm in builder.custome_penalties.items()])


def _value(x):
    """A decoded number as a comparable value: its type and its repr (NaN
    equal to NaN, 0.0 apart from -0.0)."""
    return type(x).__name__, repr(x)


def sampleset_image(result):
    """Everything a decoded tn.SampleSet holds, in a comparable form."""
    solution = {name: [(tuple(map(tuple, subs)), [_value(v) for v in values], shape)
                       for subs, values, shape in rows]
                for name, rows in result.record.solution.items()}
    ev = result.evaluation
    return (solution, result.record.num_occurrences,
            [_value(v) for v in ev.energy], [_value(v) for v in ev.objective],
            {label: [_value(v) for v in vs] for label, vs in ev.constraint_violations.items()},
            {label: [_value(v) for v in vs] for label, vs in ev.penalty.items()})
