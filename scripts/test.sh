#!/usr/bin/env bash
# Builds the package into .venv and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
exec "$PY" -m pytest tests "$@"
