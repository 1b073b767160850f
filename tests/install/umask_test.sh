#!/usr/bin/env bash
# Installs a build under umask 000 into a prefix that does not exist yet, as a
# packager's staging run might, and checks that nothing it made is writable by
# anyone but its owner: folders and programs 0755, other files 0644.
#   umask_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-install-umask.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
stage=$tmp/stage

if ! (umask 000 && cmake --install "$build" --prefix "$stage/usr" >"$tmp/install.log" 2>&1); then
  cat "$tmp/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi
[[ -x $stage/usr/bin/corrivan && -x $stage/usr/bin/corrivan-engine ]] || { echo "FAIL: the programs are not installed" >&2; exit 1; }
wrong=$(find "$stage" \( -type d ! -perm 0755 -o -type f -perm /111 ! -perm 0755 -o -type f ! -perm /111 ! -perm 0644 \) \
  -printf '%M /%P\n')
if [[ -n $wrong ]]; then
  echo "FAIL: after an install under umask 000, not 0755 (folders, programs) or 0644 (files):" >&2
  echo "$wrong" >&2
  exit 1
fi
