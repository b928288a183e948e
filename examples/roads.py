"""What the example roads share: the small instances they solve, as
(problem, data) pairs, and the text of a decoded solution."""

from __future__ import annotations

import models


def knapsack():
    return models.knapsack(), {"v": [10, 13, 18, 31, 7, 15], "w": [11, 15, 20, 35, 10, 33], "W": 47}


def production():
    data = {"profit": [5, 4, 3], "use": [[2, 3, 1], [4, 1, 2]], "cap": [10, 11], "U": [4, 4, 4]}
    return models.production(), data


def solution_text(solution, k=0):
    """Sample k of {name: [(subscript lists, values, shape)]} as x[0]=1, ..."""
    parts = []
    for name, samples in solution.items():
        subs, values, _shape = samples[k]
        for position, value in enumerate(values):
            index = ", ".join(str(axis[position]) for axis in subs)
            parts.append(f"{name}[{index}]={value:g}" if index else f"{name}={value:g}")
    return ", ".join(parts) or "(all zero)"
