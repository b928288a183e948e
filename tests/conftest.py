"""Fixtures shared by the test folders."""

import sys

import pytest


@pytest.fixture
def python_calls():
    """python_calls(nodes, var_map, problem_data) -> the names of the Python
    functions that run while each node is substituted in turn."""

    def substitute_all(nodes, var_map, problem_data):
        called = []

        def profile(frame, event, arg):
            if event == "call":
                called.append(frame.f_code.co_name)

        sys.setprofile(profile)
        try:
            for node in nodes:
                node.substitute(var_map, problem_data)
        finally:
            sys.setprofile(None)
        return called

    return substitute_all
