"""The builder of the final binary model from the parts of a lowering.

`transpile_as_pubo` hands a `PuboBuilder` the objective model, the linear and
squared penalty parts of every constraint instance, the custom-penalty models,
the encoders and the norms. The user then chooses the penalty weights and
obtains the binary model, as a dict or as numpy arrays.

The energy it builds, for a binary assignment x:

    E(x) = objective(x)
         + sum over constraint instances (c, f) of
               weight[c][f] * squared[c][f](x) + multiplier[c][f] * linear[c][f](x)
         + sum over custom-penalty instances (p, f) of
               custom_weight[p][f] * custom[p][f](x)

- `weight` (`penalty_weight`) defaults to 1.0 for every constraint instance.
- `multiplier` (`multipliers`) defaults to 0.0: under the augmented-Lagrangian
  method the linear part is the constraint's own model g, and the multiplier
  is the Lagrange multiplier of g. Under the squared-penalty method the linear
  parts are empty. A constraint kept unsquared (`square_penalty` False) has an
  empty squared part and its model as the linear part: there the linear part
  is the penalty and takes `weight` instead of the multiplier.
- `custom_weight` (`custom_penalty_weight`) defaults to 1.0.

Every model is the normalised one when the lowering normalised (the default):
its largest absolute coefficient is 1, and `obj_norm`, `const_norm` and
`pena_norm` keep the factors (the objective's value is its model's value
times `obj_norm`). A weight may be given as one number for everything, or as
a dict from label to a number or to a dict from forall tuple to a number;
labels and instances not named there take the default.
"""

from __future__ import annotations

import math
import numbers
import typing as typ

from tessarin_transpiler.core.pubo import model_kernels
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel

__all__ = ["PuboBuilder"]

Weight = typ.Union[float, dict]


def _weight_of(weights, label, forall, default: float, what: str) -> float:
    value = weights
    if isinstance(weights, dict):
        value = weights.get(label, default)
        if isinstance(value, dict):
            value = value.get(forall, default)
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"the {what} of `{label}` must be a real number, not "
                        f"{type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"the {what} of `{label}` must be a finite number, got {value!r}")
    return value


def _check_instance_keys(argument: str, label, per_instance: dict) -> None:
    """TypeError naming the label and the key for a key of a per-instance
    weight table that is not a tuple: instances are keyed by their forall
    tuples, so such a key names none and its weight would go unused."""
    for key in per_instance:
        if not isinstance(key, tuple):
            raise TypeError(f"{argument}[{label!r}] has the key {key!r}, which is not a tuple: "
                            f"the instances of `{label}` are keyed by their forall tuples; write {(key,)!r} "
                            f"for the forall {key!r}")


def _is_empty(model) -> bool:
    """No terms and a zero constant."""
    if type(model) is BinaryModel:
        count = model_kernels.model_term_count(model)
    else:
        count = len(model.coeff)
    return count == 0 and model.constant == 0


class PuboBuilder:
    """The parts of a lowered instance, and the binary model built from them.

    Attributes (as `transpile_as_pubo` gives them):
        objective (BinaryModel): the objective model (negated for a
            maximisation problem).
        linear_penalty (dict[str, dict[tuple, BinaryModel]]): constraint label
            -> forall tuple -> linear part.
        penalty (dict[str, dict[tuple, BinaryModel]]): the squared parts, alike.
        custom_penalty (dict[str, dict[tuple, BinaryModel]]): custom-penalty
            label -> forall tuple -> model.
        bit_encoder (dict[str, IntegerEncoder]): integer-variable name -> the
            shared encoder (for decoding samples).
        constraint_expr (dict[str, Constraint]): the lowered constraints.
        obj_norm (float), const_norm, pena_norm: the norms of the models.

    See the module's documentation for the energy and the weights.
    """

    def __init__(self, *, objective, linear_penalty, penalty, custom_penalty,
                 bit_encoder, constraint_expr, obj_norm, const_norm, pena_norm) -> None:
        self.objective = objective
        self.linear_penalty = linear_penalty
        self.penalty = penalty
        self.custom_penalty = custom_penalty
        self.bit_encoder = bit_encoder
        self.constraint_expr = constraint_expr
        self.obj_norm = obj_norm
        self.const_norm = const_norm
        self.pena_norm = pena_norm

    def __repr__(self) -> str:
        count = sum(len(v) for v in self.penalty.values())
        return (f"PuboBuilder(constraints={len(self.penalty)} labels, {count} instances, "
                f"custom_penalty={len(self.custom_penalty)} labels, "
                f"integer variables={list(self.bit_encoder)})")

    # ----------------------------------------------------------- the parts

    def _parts(self, penalty_weight: Weight, multipliers: Weight | None,
               custom_penalty_weight: Weight) -> list:
        """(model, weight, origin text) of every part of the energy."""
        parts = [(self.objective, 1.0, "the objective")]
        for label, instances in self.penalty.items():
            linear = self.linear_penalty.get(label, {})
            for forall, squared in instances.items():
                weight = _weight_of(penalty_weight, label, forall, 1.0, "penalty weight")
                origin = f"constraint `{label}` {forall}"
                parts.append((squared, weight, origin + " (squared part)"))
                lin = linear.get(forall)
                if lin is None:
                    continue
                if _is_empty(squared):
                    factor = weight
                else:
                    factor = 0.0 if multipliers is None else _weight_of(
                        multipliers, label, forall, 0.0, "multiplier")
                parts.append((lin, factor, origin + " (linear part)"))
        for label, instances in self.custom_penalty.items():
            for forall, model in instances.items():
                weight = _weight_of(custom_penalty_weight, label, forall, 1.0,
                                    "custom penalty weight")
                parts.append((model, weight, f"penalty `{label}` {forall}"))
        return parts

    def _check_labels(self, penalty_weight, multipliers, custom_penalty_weight) -> None:
        """KeyError (the label itself) for a label of a weight map that names
        no constraint (`penalty_weight`, `multipliers`) or no custom penalty
        (`custom_penalty_weight`); TypeError for a per-instance key that is
        not a forall tuple (it could name no instance). A tuple that names
        no instance is let through: a weight table may cover instances that
        pinning removed."""
        constraints = None
        for argument, weights in (("penalty_weight", penalty_weight), ("multipliers", multipliers),
                                  ("custom_penalty_weight", custom_penalty_weight)):
            if not isinstance(weights, dict):
                continue
            if argument == "custom_penalty_weight":
                known, what = self.custom_penalty, "custom penalty"
            else:
                if constraints is None:
                    constraints = {**dict.fromkeys(self.penalty), **dict.fromkeys(self.linear_penalty),
                                   **dict.fromkeys(self.constraint_expr)}
                known, what = constraints, "constraint"
            for label, per_instance in weights.items():
                if label not in known:
                    error = KeyError(label)
                    error.add_note(f"{argument} names {label!r}, which is no {what} of this model; "
                                   f"its {what} labels are {list(known)}")
                    raise error
                if isinstance(per_instance, dict):
                    _check_instance_keys(argument, label, per_instance)

    def _assemble(self, form: str, penalty_weight, multipliers, custom_penalty_weight):
        self._check_labels(penalty_weight, multipliers, custom_penalty_weight)
        if _native_way_open(self):
            # the same parts, weights, errors and sums, gathered natively
            done = model_kernels.assemble_builder(
                self.objective, self.penalty, self.linear_penalty, self.custom_penalty,
                penalty_weight, multipliers, custom_penalty_weight, form,
                _weight_of, _is_empty, BinaryModel)
            if done is not None:
                return done
        return model_kernels.assemble(self._parts(penalty_weight, multipliers, custom_penalty_weight), form)

    # ----------------------------------------------------------- the model

    def get_model(self, penalty_weight: Weight = 1.0, multipliers: Weight | None = None,
                  custom_penalty_weight: Weight = 1.0) -> tuple[dict, float]:
        """The binary model as (dict from index tuple to coefficient, constant).

        Keys hold each variable index once, in ascending order; coefficients
        and the constant are floats. Raises ValueError when a coefficient,
        constant or weight is NaN or infinite, naming where it comes from.
        """
        return self._assemble("dict", penalty_weight, multipliers, custom_penalty_weight)

    def get_quadratic_arrays(self, penalty_weight: Weight = 1.0, multipliers: Weight | None = None,
                             custom_penalty_weight: Weight = 1.0):
        """The binary model as numpy arrays (rows, cols, values, constant).

        Term k is values[k] * x[rows[k]] * x[cols[k]] with rows[k] <= cols[k]
        (rows[k] == cols[k] for a linear term); int64 indices, float64 values.
        Raises ValueError naming the order for a model with terms of more
        than two variables.
        """
        (rows, cols, values), constant = self._assemble(
            "quadratic", penalty_weight, multipliers, custom_penalty_weight)
        return rows, cols, values, constant

    def get_bqm(self, penalty_weight: Weight = 1.0, multipliers: Weight | None = None,
                custom_penalty_weight: Weight = 1.0):
        """The binary model as a `dimod.BinaryQuadraticModel` (vartype BINARY).

        Its variables are the binary indices that occur in the model's terms
        (decision variables, encoder bits and slack bits), labelled by the
        index itself (an int), in ascending order; its offset is the model's
        constant. A sampler's `dimod.SampleSet` of it goes to
        `decode_from_dict_binary_result` as it is. Weights as in `get_model`.

        Raises:
            ValueError: the model has terms of more than two variables (the
                message names its order), or a number that is not finite.
            KeyError: a weight's label names no constraint or custom penalty.
        """
        import dimod
        import numpy as np

        ((lin_idx, lin_vals), (pairs, values)), constant = self._assemble(
            "bqm", penalty_weight, multipliers, custom_penalty_weight)
        rows, cols = pairs[:, 0], pairs[:, 1]  # rows[k] < cols[k]
        size = max(int(lin_idx.max()) if len(lin_idx) else -1, int(cols.max()) if len(cols) else -1) + 1
        present = np.zeros(size, dtype=bool)
        present[lin_idx] = True
        present[rows] = True
        present[cols] = True
        labels = np.flatnonzero(present)
        if len(labels) != size:  # indices that occur in no term are left out
            position = np.cumsum(present) - 1
            lin_idx, rows, cols = position[lin_idx], position[rows], position[cols]
        linear = np.zeros(len(labels))
        linear[lin_idx] = lin_vals  # one linear term per index
        return dimod.BinaryQuadraticModel.from_numpy_vectors(
            linear, (rows, cols, values), constant, dimod.BINARY, variable_order=labels.tolist())

    def get_arrays(self, penalty_weight: Weight = 1.0, multipliers: Weight | None = None,
                   custom_penalty_weight: Weight = 1.0):
        """The binary model of any order as ({order: (indices, values)}, constant).

        For each order present, `indices` is an int64 array of shape
        (terms, order), each row the ascending variable indices of one term,
        and `values` the float64 coefficients.
        """
        return self._assemble("arrays", penalty_weight, multipliers, custom_penalty_weight)


_OWN = (PuboBuilder._parts, _weight_of, _is_empty, BinaryModel, model_kernels)


def _native_way_open(builder) -> bool:
    """Whether the parts of `builder` can be gathered natively: it is exactly
    a PuboBuilder and the names `_assemble` and `_parts` use are still this
    module's own."""
    return (type(builder) is PuboBuilder
            and (PuboBuilder._parts, _weight_of, _is_empty,
                 BinaryModel, model_kernels) == _OWN)
