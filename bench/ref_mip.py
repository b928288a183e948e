"""Plain-Python yardstick for bench/bench_mip.py: the MIP bridge's algorithm
written directly against python-mip (same names, same calls, same checks of
the terms), without any of the package's C++."""

from __future__ import annotations

import math

import numpy as np

import mip

import tessarin as tn
from tessarin_transpiler.core.compile.lower_to_subs import ProblemSense
from tessarin_transpiler.core.decode.decode import dict_to_record
from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr

from ref_evaluate import value


def _name(label, values):
    return f"{label}_" + "_".join(str(v) for v in values)


def _terms(poly, variables):
    for key, coefficient in poly.coeff.items():
        if not math.isfinite(coefficient):
            raise ValueError(f"The term {key!r} has a coefficient that is not finite")
        if not key:
            yield coefficient
            continue
        first = key[0]
        if any(k != first for k in key):
            raise ValueError(f"The term {key!r} is a product of different variables")
        var = variables[first]
        if len(key) > 1 and var.var_type != mip.BINARY:
            raise ValueError(f"The term {key!r} is a power of a non-binary variable")
        yield coefficient * var


def _constant(poly):
    if not math.isfinite(poly.constant):
        raise ValueError("The constant is not finite")
    return poly.constant


def transpile(compiled, relax_list=None, solver_name="CBC"):
    problem = compiled.problem
    sense = mip.MINIMIZE if problem.sense == ProblemSense.MINIMIZE else mip.MAXIMIZE
    model = mip.Model(name=problem.name, sense=sense, solver_name=solver_name)
    relax_list = relax_list or []
    var_map = compiled.var_map
    variables = {}
    for label in var_map.var_map:
        if "_" in label:
            raise ValueError(f"label {label!r} contains '_'")
    for label, subs_map in var_map.var_map.items():
        var_type = mip.CONTINUOUS if label in relax_list else None
        if label in var_map.integer_bound or label in var_map.continuous_bound:
            integer = label in var_map.integer_bound
            var_type = var_type or (mip.INTEGER if integer else mip.CONTINUOUS)
            bounds = (var_map.integer_bound if integer else var_map.continuous_bound)[label]
            for subs, bound in bounds.items():
                if not (math.isfinite(bound.lower) and math.isfinite(bound.upper)) or bound.lower > bound.upper:
                    raise ValueError(f"bad bounds for {label} {subs}")
                index = subs_map[subs]
                variables[index] = model.add_var(_name(label, subs), lb=bound.lower, ub=bound.upper,
                                                 var_type=var_type)
        else:
            var_type = var_type or mip.BINARY
            for subs, index in subs_map.items():
                variables[index] = model.add_var(_name(label, subs), lb=0, ub=1, var_type=var_type)
    objective = mip.xsum(_terms(compiled.objective, variables))
    objective += _constant(compiled.objective)
    sign = 1 if sense == mip.MINIMIZE else -1
    for instances in compiled.penalty.values():
        for poly in instances.values():
            objective.add_expr(mip.xsum(_terms(poly, variables)), sign)
            objective.add_const(sign * _constant(poly))
    model.objective = objective
    for label, instances in compiled.constraint.items():
        equal = problem.constraints[label].condition.kind == subs_expr.ConstraintKind.EQUAL
        for forall, poly in instances.items():
            if not any(poly.coeff.values()):
                c = _constant(poly)
                if abs(c) > 1e-9 if equal else c > 1e-9:
                    raise ValueError(f"constraint {label} {forall} cannot hold")
                continue
            linear = mip.xsum(_terms(poly, variables))
            rhs = -_constant(poly)
            model += (linear == rhs if equal else linear <= rhs, _name(label, forall))
    return model


def decode(status, model, compiled):
    table = compiled.var_map.var_map
    columns = []
    for var in model.vars:
        parts = var.name.split("_")
        subs = tuple(int(p) for p in parts[1:]) if len(parts) > 1 and parts[1] else ()
        columns.append((var, table[parts[0]][subs]))
    count = model.num_solutions
    if count > 1 and model.num_int == 0:
        count = 1
    results = [{index: (var.x if k == 0 else var.xi(k)) for var, index in columns} for k in range(count)]
    record = dict_to_record(results, compiled)
    objective = [value(s, compiled.objective) for s in results]
    penalty = {label: [sum(value(s, poly) for poly in instances.values()) for s in results]
               for label, instances in compiled.penalty.items()}
    violations, forall, values = {}, {}, [{} for _ in results]
    for label, instances in compiled.constraint.items():
        equal = compiled.problem.constraints[label].condition.kind == subs_expr.ConstraintKind.EQUAL
        forall[label] = np.array([list(k) for k in instances])
        violations[label] = []
        for i, solution in enumerate(results):
            vals = [float(value(solution, poly)) for poly in instances.values()]
            values[i][label] = np.array(vals)
            violations[label].append(sum(abs(v) for v in vals) if equal else sum(v for v in vals if v > 0))
    evaluation = tn.Evaluation(objective=objective, constraint_violations=violations,
                               constraint_forall=forall, constraint_values=values, penalty=penalty)
    return tn.SampleSet(record=record, evaluation=evaluation, measuring_time=tn.MeasuringTime())
