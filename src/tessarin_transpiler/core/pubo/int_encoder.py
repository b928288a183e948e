"""The binary model family: binary polynomials and the encoding of integer
variables into bits.

- `BinaryModel`: a polynomial over 0/1 variables (`coeff`: index tuple ->
  coefficient, `constant`), with `normalize()`.
- `Int2BinaryEncoderDecoder`: how one integer variable is written with bits
  (an offset and one weight per bit) and read back from a binary sample.
- `LogEncoder`: the default, a bounded logarithmic encoding.
- `IntegerEncoder`: one per lowering; gives every integer variable of a
  variable map its bits (numbered after every decision variable), rewrites
  polynomials over integer variables into binary ones, and hands out the
  first free bit index `var_num` for slack bits.
"""

from __future__ import annotations

import math
import typing as typ

from tessarin_transpiler.core.substitute import SubstitutedExpression
from tessarin_transpiler.core.pubo import model_kernels

__all__ = ["BinaryModel", "Int2BinaryEncoderDecoder", "LogEncoder", "IntegerEncoder"]


def _times(a, b):
    """a * b as the polynomials compute it: the host's product, except that
    integers never wrap around (OverflowError where numpy's would)."""
    if type(a) in (int, float) and type(b) in (int, float):
        return a * b
    return model_kernels.times(a, b)


def _plus(a, b):
    """a + b, likewise."""
    if type(a) in (int, float) and type(b) in (int, float):
        return a + b
    return model_kernels.plus(a, b)


class BinaryModel:
    """A polynomial over binary variables.

    Attributes:
        coeff (dict[tuple[int, ...], float]): term key (variable indices in
            ascending order, each once) -> coefficient. The dict given to the
            constructor is kept itself, not copied; a model built by the
            lowering holds its terms natively and makes the dict when
            `coeff` is first read (the same dict from then on).
        constant: the constant term.

    A model also keeps `_scale`, the factor its values were divided by when
    normalised (1.0 until then, and again once `coeff` is assigned): the
    constraint's own values are the model's times `_scale`, which is how the
    squared penalty still finds integer constraints after normalisation.
    """

    __slots__ = ("_poly", "constant", "_pending", "_scale")

    def __init__(self, coeff: dict, constant) -> None:
        # The terms are held by a polynomial, which gives the native storage
        # and the dict-on-first-read behaviour. A model made by the lowering
        # may hold the square of a linear polynomial, its terms unreduced, or
        # no terms, as `_pending` instead (with `_poly` None until then): its
        # terms are then worked out when first needed (the builder reads
        # them from what is pending directly).
        self._poly = SubstitutedExpression(coeff, 0, 1)
        self.constant = constant
        self._pending = None
        self._scale = 1.0

    @property
    def coeff(self) -> dict:
        if self._pending is not None:
            model_kernels.realize(self)
        return self._poly.coeff

    @coeff.setter
    def coeff(self, value: dict) -> None:
        if self._poly is None:  # a model of the lowering whose terms were pending
            self._poly = SubstitutedExpression({}, 0, 1)
        self._pending = None
        self._poly.coeff = value
        self._scale = 1.0

    def normalize(self) -> float:
        """Scale the model in place so that its largest absolute coefficient is 1.

        Every coefficient and the constant are divided by the norm, the
        largest absolute value among the coefficients of the terms. Returns
        the norm (a float). A model whose norm is 0, or not a finite number
        (no terms, all coefficients zero, a NaN or infinite coefficient), is
        left as it is, and 1.0 is returned. `_scale` is multiplied by the
        norm.
        """
        if self._pending is not None:
            model_kernels.realize(self)
        norm = model_kernels.max_abs(self._poly)
        if not (norm > 0.0 and math.isfinite(norm)):
            return 1.0
        model_kernels.divide(self._poly, norm)
        self.constant = self.constant / norm
        self._scale = self._scale * norm
        return norm

    def __repr__(self) -> str:
        return f"BinaryModel(coeff={self.coeff!r}, constant={self.constant!r})"

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self.coeff == other.coeff and self.constant == other.constant

    __hash__ = None


class Int2BinaryEncoderDecoder:
    """How one integer variable is written with bits and read back.

    An encoding gives, for the variable's integer range [lower, upper], an
    offset and one weight per bit: the variable's value is the offset plus
    the sum of the weights of the bits that are 1. Subclasses implement
    `weights`; `decode` reads a sample back.
    """

    def weights(self, lower: int, upper: int) -> tuple[int, tuple[int, ...]]:
        """The (offset, bit weights) of a variable with integer bounds
        ``lower <= upper``."""
        raise NotImplementedError

    def decode(self, sample: dict, bits: tuple, weights: tuple, offset: int) -> int:
        """The value of the variable in ``sample`` (binary index -> value; an
        absent index is 0): ``offset`` plus the weights of the bits whose
        value is nonzero."""
        value = offset
        for bit, weight in zip(bits, weights):
            if sample.get(bit, 0):
                value += weight
        return value


class LogEncoder(Int2BinaryEncoderDecoder):
    """Bounded logarithmic encoding.

    For the range R = upper - lower the weights are 1, 2, 4, ..., 2^(b-2) and
    a last weight R - (2^(b-1) - 1), with b the number of binary digits of R
    (no bit at all when R = 0). Every bit pattern decodes to an integer in
    [lower, upper], and every integer there is reachable.
    """

    def weights(self, lower: int, upper: int) -> tuple[int, tuple[int, ...]]:
        span = upper - lower
        bits = span.bit_length()
        if bits == 0:
            return lower, ()
        head = tuple(1 << i for i in range(bits - 1))
        return lower, head + (span - ((1 << (bits - 1)) - 1),)

    def __repr__(self) -> str:
        return "LogEncoder()"


def _label(name: str, subscripts: tuple) -> str:
    return f"{name}[{', '.join(map(str, subscripts))}]" if subscripts else name


def _integer_range(name: str, subscripts: tuple, bound) -> tuple[int, int]:
    """The integer bounds (ceil of the lower, floor of the upper) of a
    variable; ValueError naming it for bounds that are not finite, in the
    wrong order or without an integer between them."""
    lower, upper = bound.lower, bound.upper
    label = _label(name, subscripts)
    try:
        finite = math.isfinite(lower) and math.isfinite(upper)
    except TypeError:
        raise ValueError(f"integer variable `{label}` has bounds that are not "
                         f"numbers: lower={lower}, upper={upper}") from None
    if not finite:
        raise ValueError(f"integer variable `{label}` needs finite bounds to be "
                         f"encoded, got lower={lower}, upper={upper}")
    if lower > upper:
        raise ValueError(f"integer variable `{label}` has a lower bound {lower} "
                         f"above its upper bound {upper}")
    low, high = math.ceil(lower), math.floor(upper)
    if low > high:
        raise ValueError(f"integer variable `{label}` has no integer value between "
                         f"its bounds {lower} and {upper}")
    return int(low), int(high)


class IntegerEncoder:
    """The bits of every integer variable of one variable map.

    Built once per lowering. Every integer variable (every entry of
    ``var_map.integer_bound``, in its order) gets its bits from the encoder
    that ``encoders`` holds under its name, numbered upwards from the first
    index that no decision variable uses.

    Attributes:
        var_num (int): the first binary index that no decision variable and
            no bit uses; whoever takes further bits (slack bits) takes them
            from here and increases it.
        encoded_int (dict[int, tuple]): variable index of each integer
            variable -> (bit indices, bit weights, offset), the extra
            arguments of its decoder's `decode`.
        encoder_decoder (dict[int, Int2BinaryEncoderDecoder]): variable index
            -> that variable's encoder.
    """

    def __init__(self, var_map, encoders: dict) -> None:
        self.var_map = var_map
        # the largest index in use (natively for dicts of dicts of ints)
        tables = var_map.var_map
        top = model_kernels.largest_index(tables)
        if top is None:
            top = -1
            for table in tables.values():
                if table:
                    largest = max(table.values())
                    if largest > top:
                        top = largest
        self.var_num = max([getattr(var_map, "var_num", 0), top + 1])
        self.encoded_int: dict[int, tuple] = {}
        self.encoder_decoder: dict[int, Int2BinaryEncoderDecoder] = {}
        for name, table in var_map.integer_bound.items():
            encoder = encoders[name]
            indices = var_map.var_map[name]
            for subscripts, bound in table.items():
                lower, upper = _integer_range(name, subscripts, bound)
                offset, weights = encoder.weights(lower, upper)
                bits = tuple(range(self.var_num, self.var_num + len(weights)))
                self.var_num += len(weights)
                index = indices[subscripts]
                self.encoded_int[index] = (bits, tuple(weights), offset)
                self.encoder_decoder[index] = encoder

    def encode(self, coeff: dict, constant) -> tuple[dict, typ.Any]:
        """Rewrite a polynomial over integer variables into one over bits.

        Every factor that is an encoded integer variable is replaced by its
        offset plus its weighted bits and the products are expanded; the
        other indices stay. Terms that lose every factor go to the constant.
        Returns (a new coefficient map, the new constant); the keys may hold
        repeated indices and are not sorted (the reduction follows). Nothing
        given is changed. Integers never wrap around: an OverflowError names
        the term whose encoding leaves the int64 range.
        """
        encoded = self.encoded_int
        out: dict = {}
        for key, value in coeff.items():
            try:
                partial = [((), value)]
                for index in key:
                    entry = encoded.get(index)
                    if entry is None:
                        partial = [(k + (index,), v) for k, v in partial]
                        continue
                    bits, weights, offset = entry
                    grown = []
                    for k, v in partial:
                        if offset != 0:
                            grown.append((k, _times(v, offset)))
                        for bit, weight in zip(bits, weights):
                            grown.append((k + (bit,), _times(v, weight)))
                    partial = grown
                for k, v in partial:
                    if not k:
                        constant = _plus(constant, v)
                    elif k in out:
                        out[k] = _plus(out[k], v)
                    else:
                        out[k] = v
            except OverflowError as e:
                raise OverflowError(f"{e} under the term {key!r}") from e
        return out, constant
