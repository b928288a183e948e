"""Bad input fails where the model is written, with a message that says why."""

import pytest

import tessarin as tn

a, b = tn.Placeholder("a"), tn.Placeholder("b")
M = tn.Placeholder("M", ndim=2)
v = tn.Placeholder("v", ndim=1)
z = tn.BinaryVar("z")
x = tn.BinaryVar("x", shape=(3, 4))
i = tn.Element("i", belong_to=5)
row = tn.Element("row", belong_to=M)
cond = a <= b


CASES = {
    # names
    "placeholder name": (lambda: tn.Placeholder(3), TypeError,
                         "name of a placeholder must be a str, got int"),
    "empty name": (lambda: tn.Placeholder(""), ValueError, "must not be empty"),
    "element name": (lambda: tn.Element(None, 3), TypeError,
                     "name of an element must be a str, got NoneType"),
    "variable name": (lambda: tn.BinaryVar(b"x"), TypeError,
                      "decision variable must be a str, got bytes"),
    "placeholder ndim bool": (lambda: tn.Placeholder("p", ndim=True),
                              TypeError, "non-negative int, got True"),
    "placeholder ndim negative": (lambda: tn.Placeholder("p", ndim=-1),
                                  TypeError, "non-negative int, got -1"),
    # subscripts
    "too many subscripts": (lambda: M[0, 1, 2], ValueError,
                            r"`M` has 2 axis\(es\) but 3 subscript\(s\)"),
    "subscript a scalar": (lambda: a[0], ValueError,
                           r"`a` has 0 axis\(es\) but 1"),
    "subscript a scalar variable": (lambda: z[0], ValueError,
                                    r"`z` has 0 axis\(es\)"),
    "too many via chaining": (lambda: x[0][1][2], ValueError,
                              r"`x` has 2 axis\(es\) but 3"),
    "subscript a range element": (lambda: i[0], ValueError,
                                  r"`i` has 0 axis\(es\)"),
    "slice": (lambda: M[0:2], TypeError, "slices are not supported"),
    "float subscript": (lambda: M[1.5], TypeError,
                        "subscript 0 must be an integer, got 1.5"),
    "array as subscript": (lambda: x[M[0]], ValueError,
                           r"`M\[0\]` has 1 axis\(es\)"),
    "condition as subscript": (lambda: M[cond], TypeError,
                               "a condition cannot be used as an expression"),
    "subscript an expression": (lambda: tn.Subscript(a + b, [0]), TypeError,
                                "only placeholders, decision variables"),
    # lengths
    "axis out of range": (lambda: M.len_at(2), ValueError,
                          r"axis 2 is out of range for `M` with 2 axis\(es\)"),
    "axis of a scalar": (lambda: tn.ArrayLength(a, 0), ValueError,
                         "axis 0 is out of range"),
    "axis not int": (lambda: M.len_at("0"), TypeError, "axis must be an int"),
    "length of an expression": (lambda: tn.ArrayLength(a + b, 0), TypeError,
                                "the length is defined for placeholders"),
    # element domains
    "element over a variable": (lambda: tn.Element("j", x), TypeError,
                                "cannot run over the decision variable `x`"),
    "element over a subscripted variable": (
        lambda: tn.Element("j", x[0]), TypeError,
        r"decision variable `x\[0\]`"),
    "element over a condition": (lambda: tn.Element("j", cond), TypeError,
                                 "condition cannot be used as an expression"),
    "element over a 3-tuple": (lambda: tn.Element("j", (0, 1, 2)), ValueError,
                               r"tuple domain is \(start, end\)"),
    "element over a stepped range": (lambda: tn.Element("j", range(0, 6, 2)),
                                     ValueError, "only ranges with step 1"),
    "element over a string": (lambda: tn.Element("j", "abc"), TypeError,
                              "expected an expression or a number, got str"),
    # decision variables
    "float shape": (lambda: tn.BinaryVar("y", shape=(2.5,)), TypeError,
                    "axis 0 of the shape must be an integer"),
    "negative shape": (lambda: tn.BinaryVar("y", shape=(3, -1)), ValueError,
                       "axis 1 of the shape is negative"),
    "array shape": (lambda: tn.BinaryVar("y", shape=(M,)), ValueError,
                    r"`M` has 2 axis\(es\)"),
    "variable in shape": (lambda: tn.BinaryVar("y", shape=(z,)), ValueError,
                          "shape may not hold decision variables"),
    "condition in shape": (lambda: tn.BinaryVar("y", shape=(cond,)), TypeError,
                           "condition cannot be used as an expression"),
    "bound with wrong axes": (
        lambda: tn.IntegerVar("y", shape=(3,), lower_bound=0, upper_bound=M),
        ValueError, r"upper bound of `y` has 2 axis\(es\); give a scalar"),
    "variable in bound": (
        lambda: tn.IntegerVar("y", lower_bound=z, upper_bound=3),
        ValueError, "lower bound of `y` may not hold decision variables"),
    "condition as bound": (
        lambda: tn.ContinuousVar("y", shape=(2,), lower_bound=0,
                                 upper_bound=cond),
        TypeError, "condition cannot be used as an expression"),
    "missing bounds": (lambda: tn.IntegerVar("y", shape=3), TypeError,
                       "lower_bound"),
    "scalar continuous variable": (
        lambda: tn.ContinuousVar("y", lower_bound=0, upper_bound=1),
        ValueError, r"continuous variable `y` needs a shape: .* "
                    r"shape=\(1,\), \.\.\.\) and use y\[0\]"),
    # a bound is read at the variable's own subscripts, never at an element's
    "bound subscripted by an element": (
        lambda: tn.IntegerVar("y", shape=(5,), lower_bound=0, upper_bound=v[i]),
        ValueError, r"upper bound of `y` uses the element `i`, whose value "
                    r"depends on where `y` is used; .* write upper_bound=v, "
                    r"not upper_bound=v\[i\]$"),
    "bound from a row of data by an element": (
        lambda: tn.ContinuousVar("y", shape=(5,), lower_bound=2 * M[0, i],
                                 upper_bound=9),
        ValueError, r"lower bound of `y` uses the element `i`.* as in "
                    r"lower_bound=M\[0\]$"),
    "bare element as bound": (
        lambda: tn.IntegerVar("y", shape=(5,), lower_bound=0, upper_bound=i),
        ValueError, "upper bound of `y` uses the element `i`"),
    "element over an array as bound": (
        lambda: tn.IntegerVar("y", shape=(3,), lower_bound=row[0],
                              upper_bound=9),
        ValueError, "lower bound of `y` uses the element `row`"),
    "element in the bound of a scalar": (
        lambda: tn.IntegerVar("y", lower_bound=0, upper_bound=v[i]),
        ValueError, "the bound of a scalar variable is a number or an "
                    "expression of data without elements"),
    # expressions and conditions in the wrong place
    "condition plus number": (lambda: cond + 1, TypeError,
                              "`a <= b` cannot be used as an expression"),
    "number times condition": (lambda: 2 * cond, TypeError,
                               "cannot be used as an expression"),
    "expression times condition": (lambda: z * cond, TypeError,
                                   "a condition cannot be used as an expression"),
    "negated condition": (lambda: -cond, TypeError,
                          "cannot be used as an expression"),
    "array in arithmetic": (lambda: M + 1, ValueError,
                            r"`M` has 2 axis\(es\); subscript it"),
    "string operand": (lambda: z + "1", TypeError,
                       "expected an expression or a number, got str"),
    "bool operand": (lambda: True * z, TypeError, "a bool cannot be used"),
    "divide by a variable": (lambda: a / z, TypeError,
                             "cannot divide by `z`: it holds decision"),
    "divide by zero": (lambda: z / 0, ZeroDivisionError, "literal 0"),
    "condition in a sum": (lambda: tn.sum(i, cond), TypeError,
                           "operand of sum: a condition cannot"),
    "expression as sum condition": (
        lambda: tn.sum(i, z, condition=a + b), TypeError,
        "condition of sum: an expression cannot be used as a condition"),
    "sum over a number": (lambda: tn.sum(3, z), TypeError,
                          "sum runs over a tn.Element, got int"),
    "sum with two conditions": (lambda: tn.sum((i, cond), z, cond), TypeError,
                                r"`i` or `\(i, condition\)`"),
    "expression in &": (lambda: cond & a, TypeError,
                        "right side of &: an expression cannot be used"),
    "bool in |": (lambda: cond | True, TypeError,
                  "expected a condition, got bool"),
    "empty max": (lambda: tn.max(), ValueError, "at least one operand"),
    "operator list not iterable": (lambda: tn.AddOp(a), TypeError,
                                   "takes a list of operands"),
}


@pytest.mark.parametrize("build, exc, message", CASES.values(), ids=CASES)
def test_model_error(build, exc, message):
    with pytest.raises(exc, match=message):
        build()


@pytest.mark.parametrize("bound", [
    tn.sum(i, v[i]),                        # the element is the sum's own
    tn.max(v[0], tn.sum(i, v[i], i != 2)),
    v[0] + 1,
    v,
])
def test_bound_without_free_elements_is_kept(bound):
    y = tn.IntegerVar("y", shape=(5,), lower_bound=0, upper_bound=bound)
    assert y.upper_bound is bound
