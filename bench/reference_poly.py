"""The polynomial's add, mul and power written the straightforward way in
plain Python on dicts, with the same algorithms as SubstitutedExpression.
The benchmarks measure against it (bench_poly.py directly; ref_nodes.py and
ref_leaves.py build their polynomials with it) and tests/poly checks the
native arithmetic against it: values, value types and warnings."""


class RefPoly:
    __slots__ = ("coeff", "constant", "order")

    def __init__(self, coeff, constant, order):
        self.coeff = coeff
        self.constant = constant
        self.order = order

    def add(self, other):
        coeff = self.coeff
        for key, value in other.coeff.items():
            if key in coeff:
                coeff[key] = coeff[key] + value
            else:
                coeff[key] = value
        self.constant = self.constant + other.constant
        self.order = max(self.order, other.order)

    def mul(self, other):
        new = {}
        if self.constant != 0.0:
            for key, value in other.coeff.items():
                new[key] = value * self.constant
        if other.constant != 0.0:
            for key, value in self.coeff.items():
                new[key] = value * other.constant + new.get(key, 0.0)
        for k1, v1 in self.coeff.items():
            for k2, v2 in other.coeff.items():
                key = tuple(sorted(k1 + k2))
                if key in new:
                    new[key] = new[key] + v1 * v2
                else:
                    new[key] = v1 * v2
        self.coeff = new
        self.constant = self.constant * other.constant
        self.order = self.order + other.order

    def power(self, exponent):
        n = int(exponent)
        if not self.coeff:
            self.constant = self.constant ** float(exponent)
            return
        if n == 0:
            self.coeff, self.constant, self.order = {}, 1, 0
            return
        if n == 1:
            return
        constant = self.constant
        new_constant = constant**2  # before the terms, as the native code does
        new = {}
        pairs = list(self.coeff.items())
        m = len(pairs)
        for i in range(m):
            key, value = pairs[i]
            contrib = 2 * value * constant
            new[key] = new[key] + contrib if key in new else contrib
            for j in range(i + 1, m):
                key2, value2 = pairs[j]
                k = tuple(sorted(key + key2))
                contrib = 2 * value * value2
                new[k] = new[k] + contrib if k in new else contrib
            k = tuple(sorted(key + key))
            contrib = value**2
            new[k] = new[k] + contrib if k in new else contrib
        result = RefPoly(new, new_constant, self.order * 2)
        for _ in range(n - 2):
            result.mul(self)
        self.coeff, self.constant, self.order = result.coeff, result.constant, result.order
