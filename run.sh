#!/usr/bin/env bash
# Installs what is missing, builds, then starts Corrivan (which starts its engine).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
build=${CORRIVAN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
# Only the two programs: the tests and benchmarks are test.sh's business.
cmake --build "$build" --target corrivan corrivan-engine
exec "$build/bin/corrivan" "$@"
