#!/bin/sh
# Run by ctest in a sanitized build before the first test and after the last. The
# engine and the application write their sanitizer reports into FOLDER (their own
# output is a log no test shows); a report there after the run is a finding.
#   sanitizer_reports.sh FOLDER before   removes the reports of earlier runs
#   sanitizer_reports.sh FOLDER after    shows every report and fails if there is any
set -u
folder=$1
when=$2
if [ "$when" = before ]; then
  rm -rf "$folder"
  mkdir -p "$folder"
  exit 0
fi
found=0
for report in "$folder"/*; do
  [ -f "$report" ] || continue
  found=$((found + 1))
  echo "== ${report##*/}"
  cat "$report"
done
[ "$found" -eq 0 ] || echo "$found sanitizer reports from the engine or the application"
[ "$found" -eq 0 ]
