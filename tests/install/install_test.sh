#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a desktop finds there:
# both programs and their manual pages, a desktop entry and software-centre metadata that validate, an icon
# where the entry's Icon= name resolves in the icon theme, and the installed
# application showing that icon as its window icon with nothing but the prefix to
# find it in (a second run with the icon removed from the prefix shows none, so the
# icon cannot have come from the source or build tree).
#   install_test.sh BUILD_DIR      (needs an X display, as the window tests do)
set -euo pipefail

build=$1
id=app.corrivan.Corrivan
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-install.XXXXXX")
prefix=$tmp/prefix
app_pid=""
session_pid=""

# The session (its bus, the application) runs in a process group of its own: the
# application is asked to quit, and whatever is left after that is killed.
stop_app() {
  if [[ -n $session_pid ]]; then
    kill -TERM "${app_pid:-$session_pid}" 2>/dev/null || true
    local deadline=$((SECONDS + 20))
    while kill -0 "$session_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL -- "-$session_pid" 2>/dev/null || true
    wait "$session_pid" 2>/dev/null || true
  fi
  app_pid=""
  session_pid=""
}
cleanup() {
  stop_app
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "cmake --install"; }

for program in corrivan corrivan-engine; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is not installed"
  [[ -f $prefix/share/man/man1/$program.1 ]] || fail "share/man/man1/$program.1 is not installed"
done

desktop=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
[[ -f $desktop ]] || fail "share/applications/$id.desktop is not installed"
[[ -f $metainfo ]] || fail "share/metainfo/$id.metainfo.xml is not installed"

# Hints count too: the entry is clean today and should stay so.
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[[ -z $report ]] || fail "desktop-file-validate: $report"
appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 || { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate"; }
grep -q "<id>$id</id>" "$metainfo" || fail "metadata id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metadata does not launch $id.desktop"

entry_value() { sed -n "s/^$1=//p" "$desktop" | head -n1; }
[[ $(entry_value Icon) == "$id" ]] || fail "Icon= is '$(entry_value Icon)', not the application id"
[[ $(entry_value Exec) == corrivan* ]] || fail "Exec= does not start corrivan"

# The icon sits in a folder of the hicolor theme (one its index lists), under the
# prefix's share/icons, as the icon theme layout asks.
theme_dirs=$(sed -n 's/^Directories=//p' /usr/share/icons/hicolor/index.theme | tr ',' '\n')
icons=()
while IFS= read -r -d '' file; do icons+=("$file"); done < <(find "$prefix/share/icons" -name "$id.*" -print0)
((${#icons[@]} > 0)) || fail "no icon named $id under share/icons"
for file in "${icons[@]}"; do
  rel=${file#"$prefix/share/icons/hicolor/"}
  [[ $rel != "$file" ]] || fail "$file is not in the hicolor theme"
  grep -qxF "$(dirname "$rel")" <<<"$theme_dirs" || fail "$(dirname "$rel") is not a hicolor theme folder"
  [[ $file == *.svg || $file == *.png ]] || fail "$file is neither SVG nor PNG"
done

# Runs the installed application in a private session with no engine to find, waits
# until its main window is on screen, and writes what xprop says of its icon to FILE.
window_icon() {
  local out=$1
  local home=$tmp/home pidfile=$tmp/app.pid
  rm -rf "$home" "$pidfile"
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  env -u CORRIVAN_ENGINE_URL -u CORRIVAN_ENGINE_TOKEN -u CORRIVAN_RUN_DIR -u FLATPAK_ID \
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" XDG_DATA_DIRS=/usr/share \
    CORRIVAN_ENGINE="$tmp/no-engine-here" \
    setsid dbus-run-session -- sh -c 'echo $$ >"$1.part" && mv "$1.part" "$1" && exec "$2"' sh "$pidfile" \
    "$prefix/bin/corrivan" >"$tmp/app.log" 2>&1 </dev/null &
  session_pid=$!
  local deadline=$((SECONDS + 90)) window=""
  while [[ -z $window ]]; do
    ((SECONDS < deadline)) || { cat "$tmp/app.log" >&2; fail "no window of the installed corrivan appeared"; }
    kill -0 "$session_pid" 2>/dev/null || { cat "$tmp/app.log" >&2; fail "the installed corrivan exited"; }
    [[ -z $app_pid && -s $pidfile ]] && app_pid=$(cat "$pidfile")
    if [[ -n $app_pid ]]; then
      # Windows of other tests on the same display come and go: errors are ignored.
      for candidate in $(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Corrivan".*/\1/p'); do
        xprop -id "$candidate" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $app_pid" || continue
        xwininfo -id "$candidate" 2>/dev/null | grep -q "Map State: IsViewable" || continue
        window=$candidate
        break
      done
    fi
    [[ -n $window ]] || sleep 0.1
  done
  # The icon is set when the window is realized, before it is mapped. Read whole: a
  # reader that stops early would end xprop with SIGPIPE, a failure under pipefail.
  xprop -id "$window" _NET_WM_ICON >"$tmp/xprop.txt" 2>&1 || true
  head -n 3 "$tmp/xprop.txt" >"$out"
  stop_app
}

window_icon "$tmp/icon"
grep -Eq 'Icon \([0-9]+ x [0-9]+\)' "$tmp/icon" || fail "the installed corrivan's window has no icon: $(cat "$tmp/icon")"

rm -f "${icons[@]}"
window_icon "$tmp/icon"
grep -q 'not found' "$tmp/icon" || fail "with the icon gone from the prefix the window still has one: $(cat "$tmp/icon")"
