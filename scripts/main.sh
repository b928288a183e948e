#!/usr/bin/env bash
# Builds the package into .venv and runs the example models.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
exec "$PY" examples/main.py "$@"
