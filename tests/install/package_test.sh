#!/usr/bin/env bash
# Checks of the Debian packaging that need no package build (the package build itself,
# lintian and a clean install are scripts/check_package.sh's):
#   package_test.sh version BUILD_DIR      the programs, debian/changelog and the newest
#                                          AppStream release name one version
#   package_test.sh man BUILD_DIR          each manual page lists exactly the options its
#                                          program's --help prints, and groff finds nothing
#                                          to warn about
#   package_test.sh build-depends          debian/control's build dependencies hold what
#                                          scripts/setup.sh installs for the suite, so the
#                                          package build runs it with the same tools
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
check=$1
build=${2:-}
. "$source_dir/tests/support/checks.sh" "$(mktemp -d "${TMPDIR:-/tmp}/corrivan-package.XXXXXX")"

check_version() {
  local engine changelog release
  engine=$("$build/bin/corrivan-engine" --version)
  engine=${engine#corrivan-engine }
  changelog=$(sed -n '1s/^corrivan (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
  release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$source_dir/data/app.corrivan.Corrivan.metainfo.xml" |
    head -n1)
  [[ -n $engine ]] || fail "corrivan-engine --version names no version"
  [[ $changelog == "$engine" ]] || fail "debian/changelog's newest entry is '$changelog', the programs report '$engine'"
  [[ $release == "$engine" ]] || fail "the metadata's newest release is '$release', the programs report '$engine'"
  local page
  for page in corrivan corrivan-engine; do
    grep -q "^\.TH .* \"Corrivan $engine\"" "$build/share/man/man1/$page.1" ||
      fail "$page.1 does not name version $engine"
  done
}

# The options of a --help text (its lines that start with blanks and a dash), one a line.
help_options() {
  grep -E '^ +-' | grep -oE '(^| |, )--?[a-z][a-z-]*' | sed 's/^[ ,]*//' | sort -u
}

# The options a manual page lists as items of its OPTIONS section, one a line.
man_options() {
  groff -man -Tutf8 -P-cbou "$1" 2>/dev/null |
    sed -n '/^OPTIONS$/,/^[A-Z]/p' | grep -E '^ {7}-' | grep -oE '(^| |, )--?[a-z][a-z-]*' | sed 's/^[ ,]*//' |
    sort -u
}

check_man() {
  local program page warnings
  for program in corrivan corrivan-engine; do
    page=$build/share/man/man1/$program.1
    [[ -f $page ]] || { fail "$page is not generated"; continue; }
    warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns of $program.1: $warnings"
    local printed listed
    printed=$("$build/bin/$program" --help | help_options)
    listed=$(man_options "$page")
    [[ -n $printed ]] || fail "$program --help printed no option"
    [[ $printed == "$listed" ]] ||
      fail "$program.1 lists options [$(echo $listed)], $program --help prints [$(echo $printed)]"
  done
}

# Package names of a list whose entries may carry a version, an architecture or a
# build profile ("cmake (>= 3.25)", "xvfb <!nocheck>"), one a line.
names_only() { sed -e 's/[ (<:].*//' | sed '/^$/d' | sort -u; }

check_build_depends() {
  local setup control
  # setup.sh's default list, comments and the fuzzers' branch left out.
  setup=$(sed -n '/^packages=(/,/^)/p' "$source_dir/scripts/setup.sh" | sed -e 's/#.*//' -e '1d;$d' |
    tr -s ' ' '\n' | names_only)
  control=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$source_dir/debian/control" | sed -e '1d' -e '/^[A-Z]/d' |
    tr ',' '\n' | sed 's/^ *//' | names_only)
  [[ -n $setup && -n $control ]] || fail "no package list read from setup.sh or debian/control"
  local name
  for name in $setup; do
    # A package build has g++ from build-essential, which Build-Depends never name; the
    # benchmarks are not built in a package, and Google Benchmark serves them alone.
    [[ $name == g++ || $name == libbenchmark-dev ]] && continue
    grep -qxF "$name" <<<"$control" || fail "setup.sh installs $name, debian/control's Build-Depends lack it"
  done
  for name in $control; do
    [[ $name == debhelper-compat ]] && continue
    grep -qxF "$name" <<<"$setup" || fail "debian/control builds with $name, setup.sh does not install it"
  done
}

case $check in
version) check_version ;;
man) check_man ;;
build-depends) check_build_depends ;;
*) fail "unknown check $check" ;;
esac
finish
