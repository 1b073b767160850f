#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each on its corpus for SECONDS (default 60),
# all at once, each with a log of its own; then says how many inputs each ran, or
# shows the end of the log of each that failed.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${CORRIVAN_FUZZ_BUILD_DIR:-build-fuzz}

CORRIVAN_FUZZ=1 ./scripts/setup.sh
CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCORRIVAN_FUZZ=ON -DCORRIVAN_TESTS=OFF -DCORRIVAN_BENCH=OFF \
  -DCORRIVAN_WERROR=OFF >/dev/null

targets=()
for src in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$build" --target "${targets[@]}"

pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done' EXIT
for name in "${targets[@]}"; do
  seeds="fuzz/corpus/${name%_fuzz}"
  work="$build/fuzz-corpus/$name"      # grows while fuzzing; the seeds in the tree stay as they are
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$work" "$artifacts"
  "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" >"$build/$name.log" 2>&1 &
  pids+=($!)
done
echo "Fuzzing ${targets[*]} for $seconds s each"

status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  log="$build/$name.log"
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    corpus=$(find "$build/fuzz-corpus/$name" -type f | wc -l)
    echo "$name: ${runs:-?} inputs run in $seconds s, $corpus in its corpus, no failure"
  else
    status=1
    echo "$name FAILED (log: $log; the input that failed is in $build/fuzz-artifacts/$name):"
    tail -n 60 "$log"
  fi
done
pids=()
exit $status
