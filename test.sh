#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test (windows under Xvfb).
#   CORRIVAN_FUZZ=SECONDS ./test.sh   also runs each record fuzzer for that long.
#   CORRIVAN_BENCH=ON ./test.sh       also builds the benchmarks (no test runs them).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh

build=${CORRIVAN_BUILD_DIR:-build}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DCORRIVAN_WERROR=$werror -DCORRIVAN_BENCH="${CORRIVAN_BENCH:-OFF}" >/dev/null
cmake --build "$build"

export GSK_RENDERER=cairo
export NO_AT_BRIDGE=1
export GTK_A11Y=none
jobs=$(nproc)
(( jobs > 4 )) && jobs=4
status=0
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?

if [[ -n "${CORRIVAN_FUZZ:-}" && $status -eq 0 ]]; then
  ./scripts/fuzz.sh "${CORRIVAN_FUZZ}"
fi
exit $status
