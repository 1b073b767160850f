#!/usr/bin/env bash
# ./test.sh's suite runner, killed (SIGKILL) or stopped (SIGTERM; an interrupt takes the same road) while a test runs: its
# displays, its session bus, ctest and the test end, and its display pool goes.
#   run_suite_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-suite-check.XXXXXX")
. "$here/checks.sh" "$tmp"

for signal in KILL TERM; do
  # A build whose one test says where it runs, then waits to be ended.
  build=$tmp/build-$signal
  said=$tmp/said-$signal
  mkdir -p "$build"
  echo "add_test(hold \"$here/own_display_test.sh\" hold \"$said\")" >"$build/CTestTestfile.cmake"
  "$here/run_suite.sh" "$build" >"$tmp/suite-$signal.log" 2>&1 &
  runner=$!
  started+=("$runner")
  deadline=$((SECONDS + 120))
  while [[ ! -s $said ]] && running "$runner" && ((SECONDS < deadline)); do sleep 0.1; done
  if [[ ! -s $said ]]; then
    fail "$signal: the test under run_suite.sh did not start: $(cat "$tmp/suite-$signal.log")"
    continue
  fi
  read -r program xauthority <"$said"
  pool=$(dirname "$xauthority")
  end_and_expect_all_gone "$signal, after run_suite.sh ended" "$signal" "$runner"
  deadline=$((SECONDS + 120))
  running "$program" && fail "$signal: the test still runs after run_suite.sh ended"
  pgrep -f "Xvfb.*-auth $xauthority" >/dev/null && fail "$signal: a display of the pool still runs"
  while [[ -e $pool ]] && ((SECONDS < deadline)); do sleep 0.1; done
  [[ -e $pool ]] && fail "$signal: the display pool $pool is still there"
done

finish
