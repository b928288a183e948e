"""Python code that runs in the middle of a compile (a node written in
Python, a replaced module name) may change any list it can reach, as another
thread may while a long call lets it run: the compile holds what it reads
further on. Each case runs in a child process (a compile that read a list
freed under it would take the test run down with it)."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import tessarin as tn
from tessarin_transpiler.core.substitute import substitutable_expr as se
from tessarin_transpiler.exceptions import SubstituteError
"""

CASES = {
    # the subscripts of a pinned variable, a list the node holds, emptied
    # while its first subscript is substituted
    "pinned subscripts": (
        """
        from tessarin_transpiler.core.compile.lower_to_subs import convert_problem_to_substutitable
        from tessarin_transpiler.core.compile.compile import fixed_vars_from_pinning_constraint
        from tessarin_transpiler.core.problem_data import InstanceData
        x = tn.BinaryVar("x", shape=(3, 3))
        p = tn.Problem("p")
        p += x[0, 0]
        p += tn.Constraint(x[1, 2] == 1, "pin")
        low = convert_problem_to_substutitable(p)
        subs = low.constraints["pin"].condition.left.subscripts
        class Emptying(se.SubstitutableExpr):
            def _substitute(self, var_map, problem_data):
                subs.clear()
                return se.Number(1).substitute(var_map, problem_data)
        subs[0] = Emptying()
        fixed, rest = fixed_vars_from_pinning_constraint(low, InstanceData({}, {}, [], indices={}))
        print(fixed, list(rest))
        """,
        "{'x': {(1, 2): 1}} []\n",
    ),
    # a forall combination given as a list, emptied while its instance is
    # substituted, which then fails: the error names the combination
    "forall combination": (
        """
        import tessarin_transpiler.core.compile.compile as compile_module
        combos = [[0]]
        compile_module.expand_forall = lambda forall, data: combos
        class Failing(se.SubstitutableExpr):
            def _substitute(self, var_map, problem_data):
                combos[0].clear()
                raise SubstituteError("no value")
        i = tn.Element("i", 1)
        x = tn.BinaryVar("x", shape=(1,))
        low = tn.Constraint(x[i] <= 1, "c", forall=[i])
        from tessarin_transpiler.core.compile.lower_to_subs import convert_problem_to_substutitable
        p = tn.Problem("p")
        p += x[0]
        p += low
        sub = convert_problem_to_substutitable(p)
        sub.constraints["c"].condition.left = Failing()
        from tessarin_transpiler.core.problem_data import InstanceData
        from tessarin_transpiler.core.variable_map import VariableMap
        try:
            compile_module.constraint_substitute(sub.constraints["c"], InstanceData({}, {}, [], indices={}),
                                                 VariableMap({}, 0, {}, {}))
        except SubstituteError as e:
            print(e)
        """,
        "In constraint `c`: In constraint `c` forall={'i': 0}: no value\n",
    ),
    # a fragment's constraints read through a mapping whose items are
    # lists, each emptied (and its label, held by nothing else, let go)
    # while its constraint is substituted
    "fragment items": (
        """
        import tessarin_transpiler.core.compile.fragment_compile as fc
        from tessarin_transpiler.core.variable_map import VariableMap
        own_convert, own_substitute = fc.convert_problem_to_substutitable, fc.constraint_substitute
        pairs = []
        class Items(dict):
            def items(self):
                pairs.extend([label.upper().lower(), c] for label, c in dict.items(self))
                return pairs
        def convert(problem):
            low = own_convert(problem)
            low.constraints = Items(low.constraints)
            return low
        def substitute(c, data, var_map):
            for pair in pairs:
                pair.clear()
            global junk
            junk = [str(k) * 3 for k in range(1000)]  # (takes the memory of what was let go)
            return own_substitute(c, data, var_map)
        fc.convert_problem_to_substutitable, fc.constraint_substitute = convert, substitute
        x = tn.BinaryVar("x", shape=(2,))
        ci = fc.fragment_compile(tn.Constraint(x[0] + x[1] <= 1, "c"), {}, {}, VariableMap({}, 0, {}, {}))
        print(list(ci.constraint), list(ci.constraint["c"]))
        """,
        "['c'] [()]\n",
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_compile_holds_what_python_code_mid_call_may_change(case):
    code, expected = CASES[case]
    child = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                           text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, expected), child.stderr
