# Sourced by the other scripts: creates or reuses .venv in the project root
# and builds the package into it (incremental: build/ persists between runs).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
PY="$ROOT/.venv/bin/python"
STAMP=.venv/.deps-stamp
REQ_HASH="$(cat pyproject.toml scripts/env.sh | sha1sum | cut -d' ' -f1)"
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$REQ_HASH" ]; then
    "$PY" -m pip install -q --upgrade pip
    "$PY" -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake \
        "numpy>=1.26" "pytest>=8" "hypothesis>=6" \
        "dimod>=0.12,<0.13" "mip==2.0.0" "dwave-samplers>=1.4"
    echo "$REQ_HASH" > "$STAMP"
fi
# One build per call; the persistent build directory keeps it incremental.
"$PY" -m pip install -q --no-build-isolation --no-deps . \
    -Cbuild-dir=build/cp311 -Ccmake.define.CMAKE_BUILD_PARALLEL_LEVEL=2
