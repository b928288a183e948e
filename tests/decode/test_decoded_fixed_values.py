"""A fixed value given as a numpy bool shows in every decoded answer as the
int it counts as (two numpy bools add up to a bool, not to 2), on every
road that decodes: dict_to_record, the MIP, CQM and binary decoders."""

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode.decode import dict_to_record
from tessarin_transpiler.core.dimod import as_dimod
from tessarin_transpiler.core.dimod.as_dimod import transpile_as_dimod_cqm
from tessarin_transpiler.core.mip.as_mip import transpile_as_mip
from tessarin_transpiler.core.pubo.as_pubo import transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result

from generic_ways import behind_wrapper

pytestmark = pytest.mark.usefixtures("substitution_way")


def _dict_to_record(ci, monkeypatch):
    return dict_to_record([{}], ci).solution


def _mip(ci, monkeypatch):
    builder = transpile_as_mip(ci)
    model = builder.get_model()
    model.verbose = 0
    return builder.decode_from_mip(model.optimize(), model).record.solution


def _cqm(ci, monkeypatch, reference=False):
    builder = transpile_as_dimod_cqm(ci)
    answer = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    if reference:  # rows read one by one
        behind_wrapper(monkeypatch, as_dimod, "eval_constraint")
    return builder.decode_from_cqm_result(answer).record.solution


def _cqm_reference(ci, monkeypatch):
    return _cqm(ci, monkeypatch, reference=True)


def _binary(ci, monkeypatch):
    builder = transpile_as_pubo(ci)
    return decode_from_dict_binary_result([{}], builder.bit_encoder, ci).record.solution


@pytest.mark.parametrize("road", [_dict_to_record, _mip, _cqm, _cqm_reference, _binary],
                         ids=lambda f: f.__name__.strip("_"))
def test_a_numpy_bool_fixed_value_shows_as_its_number(road, monkeypatch):
    x = tn.BinaryVar("x", shape=(3,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    w = tn.BinaryVar("w", shape=(2,))
    p = tn.Problem("p")
    p += x[0] + 2 * x[1] + x[2] + y - w[0] + w[1]
    p += tn.Constraint(x[0] + x[1] + x[2] <= 2, "c")
    fixed = {"x": {(0,): np.True_, (1,): np.False_, (2,): np.int8(1)}, "y": {(): np.True_}}
    ci = compile_model(p, {}, fixed_variables=fixed)
    solution = road(ci, monkeypatch)
    assert len(solution["x"]) >= 1
    # every row of the answer shows them: 1 as an int, zeros left out, other
    # numbers as given
    for subscripts, values, shape in solution["x"]:
        assert subscripts == ([0, 2],) and shape == (3,)  # (no row sets x: all of it is fixed)
        assert [(type(v), v) for v in values] == [(int, 1), (np.int8, 1)]
    assert {((), (type(v), v)) for subs, values, _ in solution["y"] for v in values} == {((), (int, 1))}
    assert fixed["x"][(0,)] is np.True_  # the caller's map keeps its own values
