#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS (default 60).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${CORRIVAN_FUZZ_BUILD_DIR:-build-fuzz}

CORRIVAN_FUZZ=1 ./scripts/setup.sh
CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCORRIVAN_FUZZ=ON -DCORRIVAN_TESTS=OFF -DCORRIVAN_BENCH=OFF \
  -DCORRIVAN_WERROR=OFF >/dev/null

targets=()
for src in fuzz/*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$build" --target "${targets[@]}"

status=0
for name in "${targets[@]}"; do
  seeds="fuzz/corpus/${name%_fuzz}"
  work="$build/fuzz-corpus/$name"      # grows while fuzzing; the seeds in the tree stay as they are
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$work" "$artifacts"
  echo "Fuzzing $name for $seconds s"
  "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" || status=$?
done
exit $status
