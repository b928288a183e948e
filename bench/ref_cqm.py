"""The yardstick of bench_cqm.py: the constrained quadratic model built the
plain way, in Python, one dimod product per factor and one in-place sum per
term, from the compiled instance."""

from __future__ import annotations

import dimod


def expr_conversion(expr, var_map):
    qm = dimod.QuadraticModel()
    for key, coefficient in expr.coeff.items():
        term = dimod.QuadraticModel(offset=1)
        for index in key:
            term *= var_map[index]
        qm += term * coefficient
    qm += expr.constant
    return qm


def transpile(compiled):
    """(model, objective, penalties), the objective negated for a
    maximisation; the model's objective is the objective itself."""
    variables = {}
    vm = compiled.var_map
    for label, table in vm.var_map.items():
        if label in vm.integer_bound:
            for subs, index in table.items():
                bound = vm.integer_bound[label][subs]
                variables[index] = dimod.Integer((label, subs), lower_bound=bound.lower, upper_bound=bound.upper)
        elif label in vm.continuous_bound:
            for subs, index in table.items():
                bound = vm.continuous_bound[label][subs]
                variables[index] = dimod.Real((label, subs), lower_bound=bound.lower, upper_bound=bound.upper)
        else:
            for subs, index in table.items():
                variables[index] = dimod.Binary((label, subs))
    cqm = dimod.ConstrainedQuadraticModel()
    for label, instances in compiled.constraint.items():
        for forall, poly in instances.items():
            qm = expr_conversion(poly, variables)
            kind = compiled.problem.constraints[label].condition.kind.name
            comparison = qm == 0 if kind == "EQUAL" else qm <= 0
            cqm.add_constraint(comparison, label=label + "_" + str(forall))
    penalties = {}
    for label, instances in compiled.penalty.items():
        total = dimod.QuadraticModel(offset=0.0)
        for poly in instances.values():
            total += expr_conversion(poly, variables)
        penalties[label] = total
    objective = expr_conversion(compiled.objective, variables)
    if compiled.problem.sense.name != "MINIMIZE":
        objective *= -1
    cqm.set_objective(objective)
    return cqm, objective, penalties
