# Sourced by the other scripts: creates or reuses a virtual environment and
# builds the package into it (incremental: each build directory persists
# between runs).
#
#   tt_prepare PYTHON VENV BUILD_DIR   venv VENV made with PYTHON, deps
#                                      installed once (tt_venv), package
#                                      built in BUILD_DIR (tt_build); sets
#                                      PY to VENV's python
#   tt_find_python X.Y                 prints an interpreter of CPython X.Y
#                                      (pyenv's versions, then PATH), or
#                                      nothing
#
# Sourcing it prepares CPython 3.11 (the machine's python3) in .venv and
# build/cp311, unless TT_SKIP_DEFAULT=1.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

tt_venv() {
    local python="$1" venv="$2"
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv" || return 1
    fi
    PY="$ROOT/$venv/bin/python"
    local stamp="$venv/.deps-stamp"
    local req_hash
    req_hash="$(cat pyproject.toml scripts/env.sh | sha1sum | cut -d' ' -f1)"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$req_hash" ]; then
        "$PY" -m pip install -q --upgrade pip || return 1
        "$PY" -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake \
            "numpy>=1.26" "pytest>=8" "hypothesis>=6" \
            "dimod>=0.12,<0.13" "mip==2.0.0" "dwave-samplers>=1.4" || return 1
        echo "$req_hash" > "$stamp"
    fi
}

# tt_build BUILD_DIR [more -C settings...]: builds the package into $PY's venv.
tt_build() {
    local build_dir="$1"
    shift
    # One build per call; the persistent build directory keeps it incremental.
    "$PY" -m pip install -q --no-build-isolation --no-deps . \
        -Cbuild-dir="$build_dir" -Ccmake.define.TT_TEST_MODULES=ON \
        -Ccmake.define.CMAKE_BUILD_PARALLEL_LEVEL="${TT_BUILD_JOBS:-$(nproc)}" "$@" || return 1
}

tt_prepare() {
    tt_venv "$1" "$2" && tt_build "$3"
}

tt_find_python() {
    local want="$1" p root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then root="$(pyenv root)"; fi
    if [ -d "$root/versions" ]; then
        for p in $(ls -d "$root"/versions/"$want".*/bin/python"$want" 2>/dev/null | sort -V -r); do
            if "$p" -c 'pass' >/dev/null 2>&1; then echo "$p"; return 0; fi
        done
    fi
    if p="$(command -v "python$want")" && "$p" -c 'pass' >/dev/null 2>&1; then
        echo "$p"; return 0
    fi
    return 0
}

if [ "${TT_SKIP_DEFAULT:-0}" != 1 ]; then
    tt_prepare python3 .venv build/cp311 || { echo "build for CPython 3.11 failed" >&2; exit 1; }
fi
