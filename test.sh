#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test (windows under Xvfb).
#   CORRIVAN_FUZZ=SECONDS ./test.sh   also builds the fuzzers and runs each for that long.
#   CORRIVAN_BENCH=ON ./test.sh       also builds the benchmarks (no test runs them).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh

build=${CORRIVAN_BUILD_DIR:-build}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DCORRIVAN_WERROR=$werror -DCORRIVAN_BENCH="${CORRIVAN_BENCH:-OFF}" >/dev/null
cmake --build "$build"

status=0
./tests/support/run_suite.sh "$build" || status=$?

if [[ -n "${CORRIVAN_FUZZ:-}" ]]; then
  ./scripts/fuzz.sh "${CORRIVAN_FUZZ}" || status=1
fi
exit $status
