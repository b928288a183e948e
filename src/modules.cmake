# One line per extension module; see tt_add_module in the top-level CMakeLists.txt.
tt_add_module(tessarin_transpiler/core/substitute/poly_form.cpp)
tt_add_module(tessarin_transpiler/core/problem_data.cpp)
tt_add_module(tessarin_transpiler/_probe.cpp)
tt_add_module(tessarin_transpiler/core/substitute/substitutable_expr/expression.cpp)
tt_add_module(tessarin_transpiler/core/variable_map.cpp)
tt_add_module(tessarin_transpiler/core/substitute/substitutable_expr/variable.cpp tessarin_transpiler/core/substitute/substitutable_expr/variable_named.cpp tessarin_transpiler/core/substitute/substitutable_expr/variable_decision.cpp tessarin_transpiler/core/substitute/substitutable_expr/variable_access.cpp)
