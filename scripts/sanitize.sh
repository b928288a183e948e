#!/usr/bin/env bash
# Builds the extension modules with the address and undefined-behaviour
# sanitizers (in .venv-asan, build dir build/asan) and runs the whole test
# suite against them. Extra arguments go to pytest.
#
# The interpreter itself is not instrumented, so the address sanitizer's
# runtime is preloaded; leak detection is off (the interpreter keeps much of
# what it allocates until exit, by design). Any report fails the run.
set -euo pipefail
TT_SKIP_DEFAULT=1 source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
tt_venv python3 .venv-asan
tt_build build/asan -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.CMAKE_CXX_FLAGS="$FLAGS" \
    -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
ASAN_LIB="$(${CXX:-g++} -print-file-name=libasan.so)"
UBSAN_LIB="$(${CXX:-g++} -print-file-name=libubsan.so)"
# Instrumented frames are larger: give the main thread the stack an
# uninstrumented build would have relative to its frames.
ulimit -s 65536 2>/dev/null || true
export LD_PRELOAD="$ASAN_LIB $UBSAN_LIB"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:verify_asan_link_order=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
exec "$PY" -m pytest tests -p no:cacheprovider "$@"
