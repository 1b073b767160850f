#!/usr/bin/env bash
# Installs what is missing, builds, then starts Corrivan (which starts its engine).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
build=${CORRIVAN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build"
exec "$build/bin/corrivan" "$@"
