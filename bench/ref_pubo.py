"""Plain-Python yardstick of the binary lowering: the same binary model that
transpile_as_pubo(relax_method=SquaredPenalty, normalize=False) and
PuboBuilder.get_model(penalty_weight=lam) give, for compiled instances whose
constraints are linear, written the way Python code would write it."""

from __future__ import annotations


def reduced(key):
    return tuple(sorted(set(key)))


def lower_plain(ci, lam):
    """{reduced key: coefficient}, constant."""
    q = {}
    sign = -1.0 if ci.sense.name == "MAXIMIZE" else 1.0
    for key, c in ci.objective.coeff.items():
        k = reduced(key)
        q[k] = q.get(k, 0.0) + sign * float(c)
    offset = float(ci.objective.constant)  # the constant keeps its sign
    used = [i for t in ci.var_map.var_map.values() for i in t.values()]
    var_num = max([ci.var_map.var_num, max(used, default=-1) + 1])
    for label, instances in ci.constraint.items():
        equality = ci.problem.constraints[label].condition.kind.name == "EQUAL"
        for poly in instances.values():
            items = {}
            for key, c in poly.coeff.items():
                k = reduced(key)
                items[k] = items.get(k, 0.0) + float(c)
            items = [(k[0], c) for k, c in items.items()]
            m = float(poly.constant)
            const = m
            if not equality:
                lower = sum(c for _, c in items if c < 0)
                upper = -m
                n = len(items)
                integral = all(c.is_integer() for _, c in items) and m.is_integer()
                if n and upper >= lower and integral and upper - lower <= 2.0 ** 53:
                    # integers: the slack counts in steps of 1 up to U - L
                    span = int(upper - lower)
                    bits = span.bit_length()
                    weights = [2 ** i for i in range(bits - 1)] + [span - (2 ** (bits - 1) - 1)] if bits else []
                    items += [(var_num + i, -float(w)) for i, w in enumerate(weights)]
                    var_num += bits
                    const = -lower
                elif n and upper >= lower:
                    bits = n.bit_length()
                    step = (upper - lower) / (2 ** bits - 1)
                    items += [(var_num + i, -step * 2 ** i) for i in range(bits)]
                    var_num += bits
                    const = -lower
                elif n:
                    const = m
                else:
                    const = -lower if upper >= lower else m
            offset += lam * const * const
            for a in range(len(items)):
                i, ci_ = items[a]
                q[(i,)] = q.get((i,), 0.0) + lam * (ci_ * ci_ + 2.0 * ci_ * const)
                two = 2.0 * lam * ci_
                for j, cj in items[a + 1:]:
                    k = (i, j) if i < j else (j, i)
                    q[k] = q.get(k, 0.0) + two * cj
    return q, offset
