# One line per extension module; see tt_add_module in the top-level CMakeLists.txt.
tt_add_module(tessarin_transpiler/core/substitute/poly_form.cpp)
tt_add_module(tessarin_transpiler/core/problem_data.cpp)
tt_add_module(tessarin_transpiler/_probe.cpp)
