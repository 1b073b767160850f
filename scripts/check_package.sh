#!/usr/bin/env bash
# Builds the Debian package from a copy of this tree, checks it with lintian, then
# installs, runs and purges it in a clean Debian 12 root made for the check:
#   - apt-get installs the .deb with no build dependency on the root;
#   - `corrivan --help` and `corrivan-engine --version` work;
#   - the desktop entry is found by its id (gtk4-launch starts Corrivan through it), the
#     window shows the themed icon, and the engine it starts runs from /usr/bin;
#   - a machine made through the engine stays in the user's data folder after
#     `apt-get purge corrivan`, which leaves no file of the package behind.
#   sudo scripts/check_package.sh OUT_DIR [--no-build]
# Needs root (for the chroot), mmdebstrap and lintian, the build dependencies (or
# DEB_BUILD_PROFILES=nocheck with DEB_BUILD_OPTIONS=nocheck) and Debian's mirrors.
# DEB_BUILD_OPTIONS passes through: "nocheck" skips the suite, "parallel=N" sets the
# build's jobs. The package, lintian's report, the root's logs and a screenshot of the
# window (screen.xwd, and screen.png with netpbm) stay in OUT_DIR; the root itself is
# removed at the end. With --no-build the
# package already in OUT_DIR is checked again.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
build_package=true
[[ ${2:-} == --no-build ]] && build_package=false
version=$(sed -n '1s/^corrivan (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
id=app.corrivan.Corrivan
root=$out/root
mounted=()

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Everything started in the root is ended and its mounts undone, whatever happens.
cleanup() {
  if [[ -d $root/proc ]]; then
    for proc in /proc/[0-9]*; do
      [[ $(readlink "$proc/root" 2>/dev/null) == "$root" ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
    done
  fi
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"; done
  rm -rf "$root"
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

if $build_package; then
  step "building corrivan $version"
  rm -rf "$out/build" "$out"/corrivan[_-]*
  mkdir -p "$out/build/corrivan-$version"
  # The tree as it is, untracked files that git would take included.
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$out/build/corrivan-$version" -xf -
  (cd "$out/build/corrivan-$version" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log" >&2; fail "dpkg-buildpackage (whole log in $out/build.log)"; }
  mv "$out/build"/*.deb "$out/build"/*.buildinfo "$out/build"/*.changes "$out/"
  rm -rf "$out/build"
fi
deb=$out/corrivan_${version}_amd64.deb
changes=$out/corrivan_${version}_amd64.changes
[[ -f $deb && -f $changes ]] || fail "no $deb or $changes"
dpkg-deb --contents "$deb" >"$out/contents.txt"

step "lintian"
# Errors and warnings are shown, and fail; standard error holds only lintian's own notes.
lintian --fail-on error,warning "$deb" "$changes" >"$out/lintian.txt" 2>"$out/lintian.log" &&
  [[ ! -s $out/lintian.txt ]] || { cat "$out/lintian.txt" "$out/lintian.log" >&2; fail "lintian reports the above"; }
# For a person to read: what lintian says at its most particular.
lintian --display-info --pedantic --display-experimental "$deb" "$changes" >"$out/lintian-all.txt" 2>/dev/null || true

step "a clean Debian 12 root"
rm -rf "$root"
mmdebstrap --variant=minbase bookworm "$root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main" >"$out/mmdebstrap.log" 2>&1 ||
  { tail -n 30 "$out/mmdebstrap.log" >&2; fail "mmdebstrap"; }
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root dpkg-query -W -f '${Package}\n' | sort >"$out/root-packages-before.txt"

step "apt-get install ./corrivan_${version}_amd64.deb"
cp "$deb" "$root/tmp/"
in_root apt-get update -q >"$out/apt.log" 2>&1
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/${deb##*/}" >>"$out/apt.log" 2>&1 ||
  { tail -n 30 "$out/apt.log" >&2; fail "apt-get install"; }
rm "$root/tmp/${deb##*/}"
in_root dpkg-query -W -f '${Package}\n' | sort >"$out/root-packages-installed.txt"
# Nothing the build needs came along: no compiler, build tool or development package.
built_with=$(comm -13 "$out/root-packages-before.txt" "$out/root-packages-installed.txt" |
  grep -E -- '-dev$|^(g\+\+|gcc|cmake|ninja-build|debhelper|lld)(-[0-9]+)?$' || true)
[[ -z $built_with ]] || fail "installing the package pulled in build dependencies: $built_with"
in_root dpkg-query -L corrivan | sort >"$out/package-files.txt"

step "corrivan --help, corrivan-engine --version"
in_root corrivan --help >"$out/help.txt" || fail "corrivan --help"
grep -q '^Usage: corrivan' "$out/help.txt" || fail "corrivan --help printed: $(cat "$out/help.txt")"
[[ $(in_root corrivan-engine --version) == "corrivan-engine $version" ]] || fail "corrivan-engine --version"
in_root man -w corrivan >/dev/null 2>&1 || in_root test -f /usr/share/man/man1/corrivan.1.gz ||
  fail "no manual page for corrivan"

step "the desktop entry, the icon and the engine from /usr/bin"
# Tools to look with, installed after the check above that the package needs none of them.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  xvfb x11-utils libgtk-4-bin dbus curl ca-certificates >>"$out/apt.log" 2>&1 ||
  { tail -n 30 "$out/apt.log" >&2; fail "installing the check's tools"; }
in_root useradd --create-home --shell /bin/bash tester
user_env=(HOME=/home/tester XDG_RUNTIME_DIR=/home/tester/run XDG_DATA_DIRS=/usr/local/share:/usr/share
  GSK_RENDERER=cairo NO_AT_BRIDGE=1 GTK_A11Y=none)
in_root runuser -u tester -- mkdir -m 700 /home/tester/run /home/tester/fb
# Xvfb keeps its screen in an XWD file, read afterwards for the screenshot. It picks a
# free display itself: the host's X servers share the abstract socket names.
in_root runuser -u tester -- setsid sh -c 'exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
  -fbdir /home/tester/fb 3>/home/tester/display.part >/home/tester/xvfb.log 2>&1' &
disown
display=""
for _ in $(seq 300); do
  display=$(cat "$root/home/tester/display.part" 2>/dev/null) && [[ -n $display ]] && break
  sleep 0.1
done
[[ -n $display ]] || fail "Xvfb in the root did not start: $(cat "$root/home/tester/xvfb.log")"
# gtk4-launch finds the entry by its id in XDG_DATA_DIRS and runs its Exec line.
in_root runuser -u tester -- env "${user_env[@]}" DISPLAY=:$display setsid dbus-run-session -- \
  sh -c "gtk4-launch $id; exec sleep infinity" >"$out/session.log" 2>&1 &
disown
window=""
for _ in $(seq 900); do
  window=$(in_root env DISPLAY=:$display xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Corrivan".*/\1/p' |
    while read -r w; do
      in_root env DISPLAY=:$display xwininfo -id "$w" 2>/dev/null | grep -q "Map State: IsViewable" && echo "$w" && break
    done)
  [[ -n $window ]] && break
  sleep 0.2
done
[[ -n $window ]] || { cat "$out/session.log" >&2; fail "no Corrivan window appeared"; }
in_root env DISPLAY=:$display xprop -id "$window" _NET_WM_ICON >"$out/window-icon.txt" 2>&1 || true
grep -Eq 'Icon \([0-9]+ x [0-9]+\)' "$out/window-icon.txt" || fail "the window has no icon: $(head -3 "$out/window-icon.txt")"
handoff=$root/home/tester/run/corrivan/engine.json
for _ in $(seq 600); do [[ -s $handoff ]] && break; sleep 0.2; done
[[ -s $handoff ]] || fail "the window's engine wrote no engine.json"
engine_pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$handoff")
[[ -n $engine_pid && $(readlink "/proc/$engine_pid/exe") == "$root/usr/bin/corrivan-engine" ]] ||
  fail "the engine (pid $engine_pid) does not run /usr/bin/corrivan-engine"
url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$handoff")
token=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$handoff")

step "a machine in the user's data folder"
api() { in_root curl -sS -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$@"; }
api -X POST -d '{"template":"custom","name":"Kept machine","disk_gib":1}' "${url}api/vms" >"$out/create.json"
for _ in $(seq 300); do
  api "${url}api/vms" | grep -q '"Kept machine"' && break
  sleep 0.2
done
api "${url}api/vms" >"$out/vms.json"
grep -q '"Kept machine"' "$out/vms.json" || fail "the machine was not made: $(cat "$out/create.json")"
machines=$(ls "$root/home/tester/.local/share/corrivan/vms")
[[ -n $machines ]] || fail "no machine folder in the data folder"
# A screenshot for a person to look at (nothing checks it): the window has had a moment
# to list the new machine.
sleep 2
cp "$root/home/tester/fb/Xvfb_screen0" "$out/screen.xwd"
if command -v xwdtopnm >/dev/null && command -v pnmtopng >/dev/null; then
  xwdtopnm "$out/screen.xwd" 2>/dev/null | pnmtopng >"$out/screen.png"
fi

step "apt-get purge corrivan"
kill -TERM "$engine_pid"
for proc in /proc/[0-9]*; do
  [[ $(readlink "$proc/root" 2>/dev/null) == "$root" && $(readlink "$proc/exe") == "$root/usr/bin/corrivan" ]] &&
    kill -TERM "${proc#/proc/}"
done
for _ in $(seq 300); do
  pgrep_left=$(for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [[ $exe == "$root/usr/bin/corrivan" || $exe == "$root/usr/bin/corrivan-engine" ]] && echo "${proc#/proc/}"
  done)
  [[ -z $pgrep_left ]] && break
  sleep 0.1
done
[[ -z $pgrep_left ]] || fail "Corrivan did not stop: $pgrep_left"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q corrivan >>"$out/apt.log" 2>&1 || fail "apt-get purge"
[[ -z $(in_root dpkg-query -W -f '${db:Status-Abbrev}' corrivan 2>/dev/null) ]] || fail "dpkg still knows corrivan"
left=""
while read -r path; do
  [[ -e $root$path && ! -d $root$path ]] && left+=" $path"
done <"$out/package-files.txt"
[[ -z $left ]] || fail "purge left the package's files:$left"
[[ ! -e $root/usr/share/doc/corrivan ]] || fail "purge left /usr/share/doc/corrivan"
found=$(cd "$root" && find . -xdev -path ./home -prune -o -path ./proc -prune -o -iname '*corrivan*' -print)
[[ -z $found ]] || fail "purge left: $found"
for m in $machines; do
  [[ -f $root/home/tester/.local/share/corrivan/vms/$m/config.json ]] || fail "purge took the machine $m"
done
echo "corrivan $version: lintian clean; installs, runs from /usr/bin and purges clean in a fresh Debian 12 root"
