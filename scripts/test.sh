#!/usr/bin/env bash
# Builds the package and runs every test, on each CPython the package
# supports: 3.11 (the machine's python3, in .venv, built in build/cp311), then
# 3.12 and 3.13 where an interpreter is found (pyenv's versions or
# python3.12 / python3.13 on PATH), each in its own venv (.venv-3.12, ...) and
# build directory (build/cp312, ...). Extra arguments go to pytest.
#
#   TT_PYTHONS="3.11"       only these versions (space separated); the quick
#                           run before a merge is TT_PYTHONS=3.11
#   TT_REQUIRE_ALL=1        a missing interpreter fails instead of skipping
#   TT_BUILD_JOBS=N         parallel compile jobs (default: nproc)
set -uo pipefail
HERE="$(dirname "${BASH_SOURCE[0]}")"
VERSIONS="${TT_PYTHONS:-3.11 3.12 3.13}"
status=0
for v in $VERSIONS; do
    tag="cp${v/./}"
    echo "=== CPython $v"
    if [ "$v" = "3.11" ]; then
        ( source "$HERE/env.sh" && exec "$PY" -m pytest tests "$@" ) || status=1
        continue
    fi
    (
        TT_SKIP_DEFAULT=1 source "$HERE/env.sh"
        python="$(tt_find_python "$v")"
        if [ -z "$python" ]; then
            echo "no CPython $v found"
            [ "${TT_REQUIRE_ALL:-0}" = 1 ] && exit 1
            exit 0
        fi
        tt_prepare "$python" ".venv-$v" "build/$tag" || { echo "build for CPython $v failed" >&2; exit 1; }
        exec "$PY" -m pytest tests "$@"
    ) || status=1
done
exit $status
