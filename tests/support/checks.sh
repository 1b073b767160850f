# Sourced by the checks of the support scripts (bash): failures are counted as they
# come, and on exit what the check started is killed and its folder removed.
#   . checks.sh FOLDER     FOLDER: the check's temporary folder
#   started+=(PID)         a process to kill on exit, should it still run
#   fail TEXT              one failure; `finish` then prints "ok" or exits 1
checks_folder=$1
started=()
failures=0
checks_cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$checks_folder"
}
trap checks_cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  ((failures == 0)) && echo "ok"
  exit $((failures > 0))
}
# Running and not a zombie (a killed child stays one until it is reaped).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [[ -n $state && $state != Z ]]
}
