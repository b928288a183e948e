"""Compilation core: instance data, variable map, compiled instance, nodes."""

from tessarin_transpiler._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "InstanceData": "tessarin_transpiler.core.problem_data",
    "VariableMap": "tessarin_transpiler.core.variable_map",
    "CompiledInstance": "tessarin_transpiler.core.compile.compiled_model",
    "substitutable_expr": "tessarin_transpiler.core.substitute.substitutable_expr:",
})
