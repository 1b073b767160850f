# Sourced by the checks of the support scripts (bash): failures are counted as they
# come, and on exit what the check started is killed and its folder removed.
#   . checks.sh FOLDER     FOLDER: the check's temporary folder
#   started+=(PID)         a process to kill on exit, should it still run
#   fail TEXT              one failure; `finish` then prints "ok" or exits 1
#   descendants_of PID     every process below PID, one a line
#   end_and_expect_all_gone TEXT SIGNAL PID
#                          ends PID with SIGNAL; each process below it must end too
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
# Every process below PID, as it stands now.
descendants_of() {
  local -A kids=()
  local stat line fields pid queue=("$1")
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    read -r -a fields <<<"${line##*) }"
    pid=${stat#/proc/}
    kids[${fields[1]}]+=" ${pid%/stat}"
  done
  while ((${#queue[@]})); do
    for pid in ${kids[${queue[0]}]:-}; do
      echo "$pid"
      queue+=("$pid")
    done
    queue=("${queue[@]:1}")
  done
}
# Ends PID (a child of the check) with SIGNAL and fails, naming it, each process that
# was below it and still runs two minutes later; `below` holds them afterwards.
end_and_expect_all_gone() {
  local text=$1 signal=$2 runner=$3 pid deadline
  mapfile -t below < <(descendants_of "$runner")
  started+=("${below[@]}")
  kill "-$signal" "$runner"
  wait "$runner" 2>/dev/null
  deadline=$((SECONDS + 120))
  for pid in "${below[@]}"; do
    while running "$pid" && ((SECONDS < deadline)); do sleep 0.1; done
    running "$pid" && fail "$text: $(tr '\0' ' ' <"/proc/$pid/cmdline") still runs"
  done
}
