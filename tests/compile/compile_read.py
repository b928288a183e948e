"""Reading compiled polynomials by variable name instead of number, and the
host's own arithmetic errors to compare the compile's with."""


def names(var_map):
    """index -> (label, subscripts)"""
    return {index: (label, subs)
            for label, table in var_map.var_map.items()
            for subs, index in table.items()}


def readable(poly, var_map):
    """The polynomial as {((label, subs), ...): coefficient}, plus the constant
    under the key ()."""
    inverse = names(var_map)
    out = {tuple(inverse[k] for k in key): value for key, value in poly.coeff.items()}
    if poly.constant != 0:
        out[()] = poly.constant
    return out


def numbering(var_map):
    """[(label, subs)] in the order of their numbers."""
    inverse = names(var_map)
    return [inverse[k] for k in sorted(inverse)]


def host_error(step):
    """The error (type, message) of the host's own arithmetic in `step`."""
    try:
        step()
    except ArithmeticError as e:
        return type(e), str(e)
    raise AssertionError("no error")
