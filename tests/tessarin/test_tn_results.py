"""Sample sets as the decoders build them."""

import numpy as np
import pytest

import tessarin as tn


@pytest.fixture
def sampleset():
    """Three samples of a 2-vector `x`; sample 1 violates `cap`."""
    solution = {"x": [(([0],), [1], (2,)), (([0, 1],), [1, 1], (2,)),
                      (([1],), [1], (2,))]}
    return tn.SampleSet(
        record=tn.Record(solution=solution, num_occurrences=[4, 1, 2]),
        evaluation=tn.Evaluation(
            energy=[-1.0, -3.0, -1.0], objective=[1.0, 3.0, 1.0],
            constraint_violations={"cap": [0.0, 1.0, 0.0]}),
        measuring_time=tn.MeasuringTime())


@pytest.mark.parametrize("kwargs", [
    dict(energy=[1.0], objective=[2.0], constraint_violations={"c": [0.0]}),
    dict(objective=[2.0], constraint_violations={"c": [0.0]},
         constraint_forall={"c": np.array([[0], [1]])},
         constraint_values=[{"c": np.zeros(2)}]),
])
def test_evaluation_takes_what_the_decoders_pass(kwargs):
    ev = tn.Evaluation(**kwargs)
    for key, value in kwargs.items():
        assert getattr(ev, key) is value
    empty = tn.Evaluation()
    assert (empty.energy, empty.constraint_values) == ([], [])


def test_result_classes_take_keywords_only():
    for cls, args in ((tn.Record, ({}, [])), (tn.Evaluation, ([],)),
                      (tn.SampleSet, (tn.Record(),))):
        with pytest.raises(TypeError):
            cls(*args)
    solution = {"x": []}
    assert tn.Record(solution=solution, num_occurrences=[]).solution is solution
    assert tn.MeasuringTime() is not tn.MeasuringTime()


def test_feasible_selects_whole_samples(sampleset):
    assert len(sampleset) == 3
    feasible = sampleset.feasible()
    assert feasible.record.num_occurrences == [4, 2]
    assert feasible.record.solution["x"] == [
        sampleset.record.solution["x"][0], sampleset.record.solution["x"][2]]
    assert feasible.evaluation.objective == [1.0, 1.0]
    assert feasible.evaluation.constraint_violations == {"cap": [0.0, 0.0]}

    assert len(tn.SampleSet().feasible()) == 0
