"""Expression and condition objects of the modeling library.

Every object here is a plain Python tree. The compiler walks it through the
public attributes listed in each class docstring; those attributes are plain
instance attributes (assignable), while the constructors and the operator
sugar check what a modeller writes and fail with a clear message at once.

Conventions
-----------
* ``ndim`` is the number of array axes an object still has: 0 for anything
  usable as a number, ``k`` for a ``k``-dimensional placeholder or variable,
  one less per subscript.
* Python numbers (int, float, numpy scalars) are accepted wherever an
  expression goes and are wrapped into :class:`NumberLit`.
* Arithmetic and comparisons need scalar operands (``ndim == 0``).
* No class of one operator group derives from another class of the same
  group: the compiler picks the kind by the first ``isinstance`` that holds.
"""

from __future__ import annotations

import numbers

__all__ = [
    "Expr", "Condition", "Range",
    "NumberLit", "Placeholder", "Element", "Subscript", "ArrayLength",
    "BinaryVar", "IntegerVar", "ContinuousVar",
    "AddOp", "MulOp", "MaxOp", "MinOp",
    "LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "FloorDivOp", "AbsOp",
    "ModOp", "PowOp", "SumOp", "ProdOp",
    "EqualOp", "NotEqualOp", "LessThanEqualOp", "LessThanOp",
    "GreaterThanEqualOp", "GreaterThanOp",
    "AndOp", "OrOp", "XorOp",
    "sum", "prod", "log", "log2", "log10", "ceil", "floor", "max", "min",
]


# ---------------------------------------------------------------------------
# helpers


def _describe(value) -> str:
    if isinstance(value, (Expr, Condition)):
        return f"{type(value).__name__} `{value}`"
    return f"{type(value).__name__} {value!r}"


def _to_expr(value, what: str = "operand") -> "Expr":
    """Return ``value`` as an expression, wrapping Python numbers."""
    if isinstance(value, Expr):
        return value
    if isinstance(value, Condition):
        raise TypeError(
            f"{what}: a condition cannot be used as an expression "
            f"(got `{value}`)")
    if isinstance(value, bool):
        raise TypeError(f"{what}: a bool cannot be used as an expression")
    if isinstance(value, numbers.Real):
        return NumberLit(value)
    raise TypeError(
        f"{what}: expected an expression or a number, got {_describe(value)}")


def _to_scalar(value, what: str = "operand") -> "Expr":
    expr = _to_expr(value, what)
    if expr.ndim != 0:
        raise ValueError(
            f"{what}: `{expr}` has {expr.ndim} axis(es); subscript it "
            f"down to a single entry before using it in an expression")
    return expr


def _to_condition(value, what: str = "condition") -> "Condition":
    if isinstance(value, Condition):
        return value
    if isinstance(value, Expr):
        raise TypeError(
            f"{what}: an expression cannot be used as a condition "
            f"(got `{value}`); compare it with ==, !=, <, <=, > or >=")
    raise TypeError(f"{what}: expected a condition, got {_describe(value)}")


def _comparable(value) -> bool:
    return isinstance(value, (Expr, Condition, numbers.Real))


def _check_name(name, what: str) -> str:
    if type(name) is not str:
        raise TypeError(
            f"the name of {what} must be a str, got {type(name).__name__}")
    if not name:
        raise ValueError(f"the name of {what} must not be empty")
    return name


def _has_decision_var(expr) -> bool:
    stack = [expr]
    while stack:
        node = stack.pop()
        if isinstance(node, _DecisionVar):
            return True
        stack.extend(node._children())
    return False


def _free_elements(expr) -> list:
    """The elements that ``expr`` uses outside every sum or product over
    them, in the order met (each once)."""
    found = {}
    stack = [(expr, frozenset())]
    while stack:
        node, bound = stack.pop()
        if isinstance(node, _ReductionOp):
            # the index's domain is read outside the reduction
            inner = bound | {node.index.name}
            kids = [(kid, bound) for kid in node.index._children()]
            kids.append((node.operand, inner))
            if node.condition is not None:
                kids.append((node.condition, inner))
            stack.extend(reversed(kids))
            continue
        if isinstance(node, Element) and node.name not in bound:
            found.setdefault(node.name, node)
        stack.extend((kid, bound) for kid in reversed(node._children()))
    return list(found.values())


def _array_form(expr, elements) -> str:
    """How the array behind ``expr`` reads without the given elements: the
    first subscripted array in ``expr`` that they index, with its subscripts
    cut before the first one that uses them (``d[k]`` gives ``d``)."""
    names = {e.name for e in elements}
    stack = [expr]
    while stack:
        node = stack.pop()
        if isinstance(node, Subscript):
            kept = []
            for s in node.subscripts:
                if any(e.name in names for e in _free_elements(s)):
                    head = str(node.variable)
                    if kept:
                        head += f"[{', '.join(map(_bare, kept))}]"
                    return head
                kept.append(s)
        stack.extend(reversed(node._children()))
    return "U (a placeholder array)"


def _bare(expr) -> str:
    """Text of ``expr`` where brackets already delimit it: a sum loses its
    own parentheses."""
    text = str(expr)
    if isinstance(expr, AddOp) and text.startswith("(") and text.endswith(")"):
        return text[1:-1]
    return text


def _wrap_parens(expr: "Expr") -> str:
    """Text of ``expr`` as a factor or operand of a tighter operator."""
    text = str(expr)
    if isinstance(expr, (MulOp, PowOp, ModOp)) or (
            isinstance(expr, NumberLit) and text.startswith("-")):
        return f"({text})"
    return text


# ---------------------------------------------------------------------------
# base classes


class Expr:
    """Base of every expression. Carries the arithmetic and comparison sugar."""

    # numpy scalars hand binary operations back to us instead of building
    # object arrays.
    __array_ufunc__ = None
    ndim: int = 0

    # Expressions are used as dict keys; `==` builds a condition, so the hash
    # stays the identity hash.
    __hash__ = object.__hash__

    def _children(self):
        return ()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"

    def __iter__(self):
        raise TypeError(
            f"`{self}` is not iterable; run over an array with tn.Element")

    def __format__(self, spec):
        return format(str(self), spec)

    # arithmetic ------------------------------------------------------------
    def __add__(self, other):
        return _add(self, other)

    def __radd__(self, other):
        return _add(other, self)

    def __sub__(self, other):
        return _add(self, _neg(_to_scalar(other)))

    def __rsub__(self, other):
        return _add(other, _neg(_to_scalar(self)))

    def __neg__(self):
        return _neg(_to_scalar(self))

    def __pos__(self):
        return _to_scalar(self)

    def __mul__(self, other):
        return _mul(self, other)

    def __rmul__(self, other):
        return _mul(other, self)

    def __truediv__(self, other):
        return _mul(self, _reciprocal(other))

    def __rtruediv__(self, other):
        return _mul(other, _reciprocal(self))

    def __floordiv__(self, other):
        return FloorDivOp(self / other)

    def __rfloordiv__(self, other):
        return FloorDivOp(other / self)

    def __pow__(self, other):
        return PowOp(self, other)

    def __rpow__(self, other):
        return PowOp(other, self)

    def __mod__(self, other):
        return ModOp(self, other)

    def __rmod__(self, other):
        return ModOp(other, self)

    def __abs__(self):
        return AbsOp(self)

    # comparisons -----------------------------------------------------------
    # Equality with something that is neither a number, an expression nor a
    # condition falls back to identity, so generic code (`x == None`,
    # membership tests) keeps working.
    def __eq__(self, other):
        if not _comparable(other):
            return NotImplemented
        return EqualOp(self, other)

    def __ne__(self, other):
        if not _comparable(other):
            return NotImplemented
        return NotEqualOp(self, other)

    def __le__(self, other):
        return LessThanEqualOp(self, other)

    def __lt__(self, other):
        return LessThanOp(self, other)

    def __ge__(self, other):
        return GreaterThanEqualOp(self, other)

    def __gt__(self, other):
        return GreaterThanOp(self, other)


class Condition:
    """Base of every condition: comparisons and their logical combinations."""

    __array_ufunc__ = None
    __hash__ = object.__hash__

    def _children(self):
        return ()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self})"

    def __bool__(self):
        raise TypeError(
            f"the condition `{self}` has no truth value while the model is "
            f"written; combine conditions with &, | and ^ (not and/or/not), "
            f"and give them to tn.Constraint, forall or tn.sum")

    def _not_a_number(self, *_):
        raise TypeError(
            f"the condition `{self}` cannot be used as an expression; "
            f"arithmetic needs expressions")

    __add__ = __radd__ = __sub__ = __rsub__ = _not_a_number
    __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _not_a_number
    __pow__ = __rpow__ = __mod__ = __rmod__ = _not_a_number
    __neg__ = __pos__ = __abs__ = _not_a_number

    def __and__(self, other):
        return _logical(AndOp, self, other)

    def __rand__(self, other):
        return _logical(AndOp, other, self)

    def __or__(self, other):
        return _logical(OrOp, self, other)

    def __ror__(self, other):
        return _logical(OrOp, other, self)

    def __xor__(self, other):
        return _logical(XorOp, self, other)

    def __rxor__(self, other):
        return _logical(XorOp, other, self)


# ---------------------------------------------------------------------------
# leaves


class NumberLit(Expr):
    """A number. Attribute read by the compiler: ``value`` (held unchanged)."""

    def __init__(self, value):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(
                f"NumberLit holds a real number, got {_describe(value)}")
        self.value = value

    def __str__(self) -> str:
        return str(self.value)


class _ArrayLike(Expr):
    """Shared by the objects that may still have axes left."""

    def len_at(self, axis: int) -> "Expr":
        """The length of this array along ``axis`` as an expression."""
        return ArrayLength(self, axis)

    @property
    def shape(self) -> tuple:
        """One length expression per axis: ``a.shape[k] == a.len_at(k)``."""
        return tuple(self.len_at(k) for k in range(self.ndim))

    def __getitem__(self, key):
        subscripts = list(key) if isinstance(key, tuple) else [key]
        return Subscript(self, subscripts)


class Placeholder(_ArrayLike):
    """Named instance data: a number or an ``ndim``-dimensional array.

    Attributes read by the compiler: ``name`` (str), ``ndim`` (int).
    The length along an axis is ``p.len_at(axis)`` (also ``p.shape[axis]``).
    """

    def __init__(self, name: str, ndim: int = 0):
        self.name = _check_name(name, "a placeholder")
        if type(ndim) is not int or ndim < 0:
            raise TypeError(
                f"ndim of placeholder `{name}` must be a non-negative int, "
                f"got {ndim!r}")
        self.ndim = ndim

    def __str__(self) -> str:
        return self.name


class Range:
    """The integers from ``start`` (inclusive) to ``end`` (exclusive).

    Attributes read by the compiler: ``start``, ``end`` (expressions).
    """

    __array_ufunc__ = None

    def __init__(self, start, end):
        self.start = _to_scalar(start, "start of a range")
        self.end = _to_scalar(end, "end of a range")

    def __str__(self) -> str:
        return f"[{_bare(self.start)}, {_bare(self.end)})"

    def __repr__(self) -> str:
        return f"Range({self})"


def _is_array_domain(domain: Expr) -> bool:
    return domain.ndim > 0


class Element(_ArrayLike):
    """An index that runs over a domain.

    ``belong_to`` may be

    * a :class:`Range` (or a ``(start, end)`` tuple, or a step-1 Python
      ``range``): the element takes the integers from start to end - 1;
    * a number or scalar expression ``n``: it takes 0 to n - 1;
    * an array (a placeholder, a subscript of one, or another element over an
      array) with at least one axis: it runs over the array's first axis and
      stands for the entry at the current position, so an element over a
      2-d edge list ``E`` is a pair ``e`` with ``e[0]`` and ``e[1]``.

    Attributes read by the compiler: ``name``, ``belong_to``, ``ndim``.
    """

    def __init__(self, name: str, belong_to):
        self.name = _check_name(name, "an element")
        if isinstance(belong_to, range):
            if belong_to.step != 1:
                raise ValueError(
                    f"element `{name}`: only ranges with step 1 are supported")
            belong_to = Range(belong_to.start, belong_to.stop)
        elif isinstance(belong_to, tuple):
            if len(belong_to) != 2:
                raise ValueError(
                    f"element `{name}`: a tuple domain is (start, end), "
                    f"got {len(belong_to)} items")
            belong_to = Range(*belong_to)
        if isinstance(belong_to, Range):
            self.belong_to = belong_to
            self.ndim = 0
            return
        domain = _to_expr(belong_to, f"domain of element `{name}`")
        root = domain.variable if isinstance(domain, Subscript) else domain
        if isinstance(root, _DecisionVar):
            raise TypeError(
                f"element `{name}` cannot run over the decision variable "
                f"`{domain}`; use a range, a number or a placeholder array")
        self.belong_to = domain
        self.ndim = domain.ndim - 1 if _is_array_domain(domain) else 0

    @property
    def is_over_array(self) -> bool:
        return not isinstance(self.belong_to, Range) and \
            _is_array_domain(self.belong_to)

    def domain_text(self) -> str:
        """``i in [0, n)`` or ``e in E``: how the element runs."""
        dom = self.belong_to
        if isinstance(dom, Range) or self.is_over_array:
            return f"{self.name} in {dom}"
        return f"{self.name} in [0, {dom})"

    def __str__(self) -> str:
        return self.name

    def __repr__(self) -> str:
        return f"Element({self.domain_text()})"

    def _children(self):
        if isinstance(self.belong_to, Range):
            return (self.belong_to.start, self.belong_to.end)
        return (self.belong_to,)


class Subscript(_ArrayLike):
    """``variable[subscripts...]``.

    ``variable`` is a placeholder, a decision variable or an element over an
    array; subscripting a subscript appends to its subscripts, so ``x[i][j]``
    and ``x[i, j]`` build the same tree.

    Attributes read by the compiler: ``variable``, ``subscripts`` (list),
    ``ndim`` (axes left).
    """

    def __init__(self, variable, subscripts):
        if isinstance(variable, Subscript):
            subscripts = list(variable.subscripts) + list(subscripts)
            variable = variable.variable
        if not isinstance(variable, (Placeholder, _DecisionVar, Element)):
            raise TypeError(
                f"only placeholders, decision variables and elements over "
                f"arrays can be subscripted, got {_describe(variable)}")
        subs = []
        for k, s in enumerate(subscripts):
            if isinstance(s, slice):
                raise TypeError(f"`{variable}`: slices are not supported")
            if isinstance(s, numbers.Real) and not isinstance(
                    s, (bool, numbers.Integral)):
                raise TypeError(
                    f"`{variable}`: subscript {k} must be an integer, got {s!r}")
            subs.append(_to_scalar(s, f"subscript {k} of `{variable}`"))
        if len(subs) > variable.ndim:
            raise ValueError(
                f"`{variable}` has {variable.ndim} axis(es) but "
                f"{len(subs)} subscript(s) were given")
        self.variable = variable
        self.subscripts = subs
        self.ndim = variable.ndim - len(subs)

    def len_at(self, axis: int) -> Expr:
        if isinstance(self.variable, _DecisionVar):
            _check_axis(self, axis)
            return self.variable.shape[len(self.subscripts) + axis]
        return ArrayLength(self, axis)

    def __str__(self) -> str:
        return f"{self.variable}[{', '.join(map(_bare, self.subscripts))}]"

    def _children(self):
        return (self.variable, *self.subscripts)


def _check_axis(array, axis):
    if type(axis) is not int:
        raise TypeError(f"axis must be an int, got {axis!r}")
    if not 0 <= axis < array.ndim:
        raise ValueError(
            f"axis {axis} is out of range for `{array}` with "
            f"{array.ndim} axis(es)")


class ArrayLength(Expr):
    """The length of an array along an axis.

    Attributes read by the compiler: ``array``, ``axis`` (int).
    """

    def __init__(self, array, axis: int = 0):
        if not isinstance(array, (Placeholder, Subscript, Element,
                                  _DecisionVar)):
            raise TypeError(
                f"the length is defined for placeholders, subscripts of them "
                f"and elements over arrays, got {_describe(array)}")
        _check_axis(array, axis)
        self.array = array
        self.axis = axis

    def __str__(self) -> str:
        return f"len({self.array}, axis={self.axis})"

    def _children(self):
        return (self.array,)


# ---------------------------------------------------------------------------
# decision variables


def _shape(shape, name):
    if isinstance(shape, (tuple, list)):
        items = shape
    else:
        items = (shape,)
    out = []
    for k, s in enumerate(items):
        if isinstance(s, numbers.Real) and not isinstance(
                s, (bool, numbers.Integral)):
            raise TypeError(
                f"variable `{name}`: axis {k} of the shape must be an integer "
                f"or an expression, got {s!r}")
        if isinstance(s, numbers.Integral) and not isinstance(s, bool) and s < 0:
            raise ValueError(
                f"variable `{name}`: axis {k} of the shape is negative ({s})")
        expr = _to_scalar(s, f"axis {k} of the shape of `{name}`")
        if _has_decision_var(expr):
            raise ValueError(
                f"variable `{name}`: the shape may not hold decision variables")
        out.append(expr)
    return tuple(out)


class _DecisionVar(_ArrayLike):
    """Shared by the three kinds of decision variable (not a handler class)."""

    # `shape` is a plain tuple of the dimension expressions here, not the
    # computed lengths of an array of data.
    shape = None

    def __init__(self, name, shape):
        self.name = _check_name(name, "a decision variable")
        self.shape = _shape(shape, name)
        self.ndim = len(self.shape)

    def len_at(self, axis: int) -> Expr:
        _check_axis(self, axis)
        return self.shape[axis]

    def __str__(self) -> str:
        return self.name

    def __repr__(self) -> str:
        dims = ", ".join(map(str, self.shape))
        return f"{type(self).__name__}({self.name}, shape=({dims}))"

    def _children(self):
        return ()

    def _bound(self, value, what):
        bound = _to_expr(value, f"{what} bound of `{self.name}`")
        if _has_decision_var(bound):
            raise ValueError(
                f"the {what} bound of `{self.name}` may not hold decision "
                f"variables")
        free = _free_elements(bound)
        if free:
            text = (f"the {what} bound of `{self.name}` uses the element "
                    f"`{free[0]}`, whose value depends on where "
                    f"`{self.name}` is used")
            if self.ndim == 0:
                raise ValueError(
                    f"{text}; the bound of a scalar variable is a number or "
                    f"an expression of data without elements")
            array = _array_form(bound, free)
            how = (f"write {what}_bound={array}, not {what}_bound={bound}"
                   if isinstance(bound, Subscript) else
                   f"give the data as an array, as in {what}_bound={array}")
            raise ValueError(
                f"{text}; a bound is a number or an array with one entry per "
                f"entry of `{self.name}`, read at the variable's own "
                f"subscripts: {how}")
        if bound.ndim not in (0, self.ndim):
            raise ValueError(
                f"the {what} bound of `{self.name}` has {bound.ndim} axis(es); "
                f"give a scalar or an array with one entry per variable "
                f"({self.ndim} axes)")
        return bound


class BinaryVar(_DecisionVar):
    """A 0/1 decision variable, scalar or an array of the given ``shape``.

    Attributes read by the compiler: ``name``, ``shape`` (tuple of
    expressions), ``ndim``; ``lower_bound`` 0 and ``upper_bound`` 1.
    """

    def __init__(self, name: str, shape=()):
        super().__init__(name, shape)
        self.lower_bound = NumberLit(0)
        self.upper_bound = NumberLit(1)


class IntegerVar(_DecisionVar):
    """An integer decision variable with bounds.

    ``lower_bound`` and ``upper_bound`` are numbers or scalar expressions of
    data, or arrays of data with the variable's number of axes (one bound per
    entry, e.g. a placeholder ``U`` with ``ndim == len(shape)``).
    """

    def __init__(self, name: str, shape=(), *, lower_bound, upper_bound):
        super().__init__(name, shape)
        self.lower_bound = self._bound(lower_bound, "lower")
        self.upper_bound = self._bound(upper_bound, "upper")


class ContinuousVar(_DecisionVar):
    """A real-valued decision variable with bounds (as :class:`IntegerVar`).

    It is always an array: give it a shape (``shape=(1,)`` and ``c[0]`` for a
    single value).
    """

    def __init__(self, name: str, shape=(), *, lower_bound, upper_bound):
        super().__init__(name, shape)
        if not self.shape:
            raise ValueError(
                f"continuous variable `{name}` needs a shape: a continuous "
                f"variable is an array (for one value write "
                f"tn.ContinuousVar({name!r}, shape=(1,), ...) and use "
                f"{name}[0])")
        self.lower_bound = self._bound(lower_bound, "lower")
        self.upper_bound = self._bound(upper_bound, "upper")


# ---------------------------------------------------------------------------
# operators


def _terms(terms, what):
    if isinstance(terms, (Expr, Condition)) or not hasattr(terms, "__iter__"):
        raise TypeError(f"{what} takes a list of operands, got {_describe(terms)}")
    return [_to_scalar(t, f"operand {k} of {what}") for k, t in enumerate(terms)]


class _NaryOp(Expr):
    def __init__(self, terms):
        self.terms = _terms(terms, type(self).__name__)

    def _children(self):
        return tuple(self.terms)


def _is_minus_one(value) -> bool:
    try:
        return bool(value == -1)
    except Exception:  # pragma: no cover - exotic number types
        return False


class AddOp(_NaryOp):
    """A sum of terms. Attribute read by the compiler: ``terms`` (list)."""

    def __str__(self) -> str:
        if not self.terms:
            return "(0)"
        parts = [str(self.terms[0])]
        for term in self.terms[1:]:
            text = str(term)
            if isinstance(term, (NumberLit, MulOp)) and text.startswith("-"):
                parts.append(f" - {text[1:]}")
            else:
                parts.append(f" + {text}")
        return "(" + "".join(parts) + ")"


def _product_text(terms) -> str:
    if not terms:
        return "1"
    first = terms[0]
    out = str(first) if isinstance(first, NumberLit) else _wrap_parens(first)
    for term in terms[1:]:
        if (isinstance(term, PowOp) and isinstance(term.exponent, NumberLit)
                and _is_minus_one(term.exponent.value)):
            out += f" / {_wrap_parens(term.base)}"
        else:
            out += f" * {_wrap_parens(term)}"
    return out


class MulOp(_NaryOp):
    """A product of terms. Attribute read by the compiler: ``terms``."""

    def __str__(self) -> str:
        terms = self.terms
        if (len(terms) >= 2 and isinstance(terms[0], NumberLit)
                and _is_minus_one(terms[0].value)):
            if len(terms) == 2:
                return f"-{_wrap_parens(terms[1])}"
            return f"-{_product_text(terms[1:])}"
        return _product_text(terms)


class MaxOp(_NaryOp):
    """The largest of the terms. Attribute read by the compiler: ``terms``."""

    def __str__(self) -> str:
        return f"max({', '.join(map(_bare, self.terms))})"


class MinOp(_NaryOp):
    """The smallest of the terms. Attribute read by the compiler: ``terms``."""

    def __str__(self) -> str:
        return f"min({', '.join(map(_bare, self.terms))})"


class _UnaryOp(Expr):
    _fn = ""

    def __init__(self, operand):
        self.operand = _to_scalar(operand, f"operand of {self._fn}")

    def __str__(self) -> str:
        return f"{self._fn}({_bare(self.operand)})"

    def _children(self):
        return (self.operand,)


class LnOp(_UnaryOp):
    """Natural logarithm. Attribute read by the compiler: ``operand``."""
    _fn = "ln"


class Log2Op(_UnaryOp):
    """Base-2 logarithm. Attribute read by the compiler: ``operand``."""
    _fn = "log2"


class Log10Op(_UnaryOp):
    """Base-10 logarithm. Attribute read by the compiler: ``operand``."""
    _fn = "log10"


class CeilOp(_UnaryOp):
    """Smallest integer not below the operand. Reads ``operand``."""
    _fn = "ceil"


class FloorOp(_UnaryOp):
    """Largest integer not above the operand. Reads ``operand``."""
    _fn = "floor"


class FloorDivOp(FloorOp):
    """``a // b``: a floor whose operand is the quotient ``a / b``, taken as
    Python's ``//`` takes it (``3 // 0.1`` is 29.0, where the floor of
    ``3 / 0.1`` is 30). Reads ``operand``, as :class:`FloorOp`."""
    floor_division = True


class AbsOp(_UnaryOp):
    """Absolute value. Attribute read by the compiler: ``operand``."""
    _fn = "abs"


class ModOp(Expr):
    """Remainder of ``left`` divided by ``right``. Reads ``left``, ``right``."""

    def __init__(self, left, right):
        self.left = _to_scalar(left, "dividend of %")
        self.right = _to_scalar(right, "divisor of %")

    def __str__(self) -> str:
        return f"{_wrap_parens(self.left)} mod {_wrap_parens(self.right)}"

    def _children(self):
        return (self.left, self.right)


class PowOp(Expr):
    """``base`` raised to ``exponent``. Reads ``base``, ``exponent``."""

    def __init__(self, base, exponent):
        self.base = _to_scalar(base, "base of **")
        self.exponent = _to_scalar(exponent, "exponent of **")

    def __str__(self) -> str:
        return f"{_wrap_parens(self.base)}^{_wrap_parens(self.exponent)}"

    def _children(self):
        return (self.base, self.exponent)


class _ReductionOp(Expr):
    _fn = ""

    def __init__(self, index, operand, condition=None):
        if not isinstance(index, Element):
            raise TypeError(
                f"{self._fn} runs over a tn.Element, got {_describe(index)}")
        self.index = index
        self.operand = _to_scalar(operand, f"operand of {self._fn}")
        self.condition = (None if condition is None else
                          _to_condition(condition, f"condition of {self._fn}"))

    def __str__(self) -> str:
        head = self.index.domain_text()
        if self.condition is not None:
            head += f", {self.condition}"
        return f"{self._fn}_{{{head}}}({_bare(self.operand)})"

    def _children(self):
        kids = [self.index, self.operand]
        if self.condition is not None:
            kids.append(self.condition)
        return tuple(kids)


class SumOp(_ReductionOp):
    """Sum of ``operand`` over the values of ``index`` where ``condition``
    holds (``None``: everywhere). Reads ``index``, ``operand``, ``condition``.
    """
    _fn = "sum"


class ProdOp(_ReductionOp):
    """Product over an element, as :class:`SumOp`."""
    _fn = "prod"


# ---------------------------------------------------------------------------
# conditions


class _Compare(Condition):
    _op = ""

    def __init__(self, left, right):
        self.left = _to_scalar(left, f"left side of {self._op}")
        self.right = _to_scalar(right, f"right side of {self._op}")

    def __str__(self) -> str:
        return f"{self.left} {self._op} {self.right}"

    def _children(self):
        return (self.left, self.right)


class EqualOp(_Compare):
    """``left == right``. Reads ``left``, ``right``."""
    _op = "=="


class NotEqualOp(_Compare):
    """``left != right``. Reads ``left``, ``right``."""
    _op = "!="


class LessThanEqualOp(_Compare):
    """``left <= right``. Reads ``left``, ``right``."""
    _op = "<="


class LessThanOp(_Compare):
    """``left < right``. Reads ``left``, ``right``."""
    _op = "<"


class GreaterThanEqualOp(_Compare):
    """``left >= right``. Reads ``left``, ``right``."""
    _op = ">="


class GreaterThanOp(_Compare):
    """``left > right``. Reads ``left``, ``right``."""
    _op = ">"


class _Logical(Condition):
    _word = ""

    def __init__(self, terms):
        if isinstance(terms, (Expr, Condition)) or not hasattr(terms, "__iter__"):
            raise TypeError(
                f"{type(self).__name__} takes a list of conditions, "
                f"got {_describe(terms)}")
        self.terms = [_to_condition(t, f"term {k} of {self._word}")
                      for k, t in enumerate(terms)]

    def __str__(self) -> str:
        return "(" + f" {self._word} ".join(map(str, self.terms)) + ")"

    def _children(self):
        return tuple(self.terms)


class AndOp(_Logical):
    """All terms hold. Attribute read by the compiler: ``terms``."""
    _word = "and"


class OrOp(_Logical):
    """At least one term holds. Attribute read by the compiler: ``terms``."""
    _word = "or"


class XorOp(_Logical):
    """An odd number of terms hold. Attribute read by the compiler: ``terms``."""
    _word = "xor"


def _logical(cls, left, right):
    what = {AndOp: "&", OrOp: "|", XorOp: "^"}[cls]
    left = _to_condition(left, f"left side of {what}")
    right = _to_condition(right, f"right side of {what}")
    return _joined(cls, left, right)


def _joined(cls, left, right):
    """``cls`` over the terms of both sides, a side of type ``cls`` giving its
    own terms in place (so that chains stay flat)."""
    terms = []
    for side in (left, right):
        terms.extend(side.terms if type(side) is cls else [side])
    return cls(terms)


# ---------------------------------------------------------------------------
# arithmetic building blocks


def _add(left, right):
    left = _to_scalar(left, "left side of +")
    right = _to_scalar(right, "right side of +")
    return _joined(AddOp, left, right)


def _mul(left, right):
    left = _to_scalar(left, "left side of *")
    right = _to_scalar(right, "right side of *")
    return _joined(MulOp, left, right)


def _neg(expr: Expr) -> Expr:
    if isinstance(expr, NumberLit):
        return NumberLit(-expr.value)
    if type(expr) is MulOp and expr.terms:
        first, rest = expr.terms[0], expr.terms[1:]
        if isinstance(first, NumberLit):
            if _is_minus_one(first.value) and rest:
                return rest[0] if len(rest) == 1 else MulOp(rest)
            return MulOp([NumberLit(-first.value), *rest])
        return MulOp([NumberLit(-1), *expr.terms])
    return MulOp([NumberLit(-1), expr])


def _reciprocal(divisor) -> Expr:
    divisor = _to_scalar(divisor, "divisor of /")
    if isinstance(divisor, NumberLit):
        if divisor.value == 0:
            raise ZeroDivisionError("division by the literal 0")
        return NumberLit(1 / divisor.value)
    if _has_decision_var(divisor):
        raise TypeError(
            f"cannot divide by `{divisor}`: it holds decision variables; "
            f"only data may stand in a divisor")
    return PowOp(divisor, NumberLit(-1))


# ---------------------------------------------------------------------------
# functions


def _reduction(cls, index, operand, condition):
    if isinstance(index, tuple):
        if len(index) != 2 or condition is not None:
            raise TypeError(
                f"tn.{cls._fn}: give the index as `i` or `(i, condition)`")
        index, condition = index
    return cls(index, operand, condition)


def sum(index, operand, condition=None):  # noqa: A001 - modelling vocabulary
    """``tn.sum(i, x[i])``: sum over an element, optionally only where
    ``condition`` holds (``tn.sum(i, x[i], i != j)`` or
    ``tn.sum((i, i != j), x[i])``)."""
    return _reduction(SumOp, index, operand, condition)


def prod(index, operand, condition=None):
    """Product over an element; same forms as :func:`sum`."""
    return _reduction(ProdOp, index, operand, condition)


def log(x):
    """Natural logarithm."""
    return LnOp(x)


def log2(x):
    return Log2Op(x)


def log10(x):
    return Log10Op(x)


def ceil(x):
    return CeilOp(x)


def floor(x):
    return FloorOp(x)


def _varargs(args, what):
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        args = args[0]
    if not args:
        raise ValueError(f"tn.{what} needs at least one operand")
    return list(args)


def max(*args):  # noqa: A001
    """``tn.max(a, b, ...)`` or ``tn.max([a, b, ...])``."""
    return MaxOp(_varargs(args, "max"))


def min(*args):  # noqa: A001
    """``tn.min(a, b, ...)`` or ``tn.min([a, b, ...])``."""
    return MinOp(_varargs(args, "min"))
