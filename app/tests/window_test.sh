#!/usr/bin/env bash
# The program under Xvfb: starts tavolk on a temporary profile, waits for its window and for
# the interface's first call, checks the window's icon, that the web view's folders are
# private (also when an earlier run left them open) and that the first screen was drawn
# with its style sheet (the screenshot is kept), checks that the tray icon appears with its
# menu once a panel's StatusNotifierWatcher does, checks that a second instance on the same
# profile stops at the profile lock, closes the window and expects exit code 0.
#
# usage: window_test.sh TAVOLK PROBE TRAY_WATCHER_PROBE ARTIFACTS_DIR
# Exit code 77 (skipped) when Xvfb, imagemagick or dbus-run-session is missing.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  for tool in Xvfb import convert dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  work=$(mktemp -d /tmp/tavolk-window.XXXXXX)
  xvfb_pid=
  cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  # -displayfd picks a free display number and writes it to the descriptor.
  exec 5> "$work/display"
  Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  # A session bus of its own, for the tray indicator and the accessibility bus.
  dbus-run-session -- "$0" --inner "$work" "$@"
  exit $?
fi

work=$2
tavolk=$3
probe=$4
watcher=$5
artifacts=$6
mkdir -p "$artifacts" "$work/config" "$work/data" "$work/cache" "$work/run"
chmod 700 "$work/run"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run" TAVOLK_TRACE_COMMANDS=1
# The web view's folders as an earlier version left them, open to every user of the machine.
web_data="$work/data/app.tavolk.desktop/webview"
web_cache="$work/cache/app.tavolk.desktop/webview"
mkdir -p -m 755 "$web_data" "$web_cache"
# A link planted at the tray icon's name: writing the icon must replace the link, not write
# through it into the file it names.
mkdir -p "$work/run/app.tavolk.desktop"
echo "not an icon" >"$work/link-target"
ln -s "$work/link-target" "$work/run/app.tavolk.desktop/tavolk-tray.png"

fail() {
  echo "FAILED: $*"
  echo "--- standard error of tavolk:"
  cat "$work/first.err" 2>/dev/null || true
  exit 1
}

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
  for _ in $(seq "$2"); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

"$tavolk" ignored-argument >"$work/first.out" 2>"$work/first.err" &
first=$!

"$probe" wait Tavolk 60 || fail "no window titled Tavolk appeared"
# The window icon, from the pixels the build decoded: its full size and not blank.
icon=$("$probe" icon Tavolk) || fail "the window has no icon"
echo "icon: $icon"
[[ "$icon" =~ ^128x128\ opaque\ [1-9][0-9]*$ ]] || fail "the window icon is not the 128 by 128 image: $icon"
# The interface's start-up calls initialize_settings through window.__TAVOLK_HOST__: its
# answer proves that the page's script ran and the bridge carried a call both ways.
wait_for "grep -Eq 'tavolk: (answered|failed) initialize_settings' '$work/first.err'" 600 ||
  fail "the interface never called initialize_settings"
# The local storage holds the interface's state (console drafts among it), which the profile
# keeps private: the web view's folders are its owner's only.
for folder in "$web_data" "$web_cache"; do
  mode=$(stat -c %a "$folder")
  [ "$mode" = 700 ] || fail "$folder has mode $mode, not 700"
done
[ "$(cat "$work/link-target")" = "not an icon" ] || fail "the tray icon was written through a link"
icon_file="$work/run/app.tavolk.desktop/tavolk-tray.png"
[ -f "$icon_file" ] && [ ! -L "$icon_file" ] || fail "the tray icon is not a file of its own"

# The first screen: the window region must hold drawn text in the interface's own colours,
# not the web view's blank white (a page without its style sheet is white too).
geometry=$("$probe" geometry Tavolk)
shot="$artifacts/tavolk-first-screen.png"
drawn() {
  import -window root "$shot" 2>/dev/null || return 1
  local corner colours
  corner=$(convert "$shot" -crop "$geometry" +repage -format '%[pixel:p{8,8}]' info:)
  colours=$(convert "$shot" -crop "$geometry" +repage -format '%k' info:)
  echo "window $geometry, corner $corner, $colours colours"
  [ "$corner" != "white" ] && [ "$corner" != "srgb(255,255,255)" ] && [ "$colours" -ge 16 ]
}
wait_for drawn 300 || fail "the first screen was not drawn (see $shot)"
echo "screenshot: $shot"

# No panel was running: the tray icon appears when one starts, with the menu of the loaded
# profile (no connections).
"$watcher" 60 >"$work/tray.out" 2>&1 || fail "the tray icon did not appear: $(cat "$work/tray.out")"
echo "tray: $(tr '\n' '|' <"$work/tray.out")"
for label in "Open Tavolk" "No connections" "Quit Tavolk"; do
  grep -qx "$label" "$work/tray.out" || fail "the tray menu has no \"$label\""
done

# A second instance on the same profile stops at the profile lock and leaves the first alone.
set +e
timeout 60 "$tavolk" >"$work/second.out" 2>"$work/second.err"
second_code=$?
set -e
echo "second instance: exit $second_code: $(cat "$work/second.err")"
[ "$second_code" -ne 0 ] && [ "$second_code" -ne 124 ] || fail "the second instance did not stop"
grep -q "Could not lock the local profile" "$work/second.err" ||
  fail "the second instance did not report the profile lock"
kill -0 "$first" 2>/dev/null || fail "the first instance ended with the second"

"$probe" close Tavolk
set +e
wait_for "! kill -0 $first 2>/dev/null" 300
wait "$first"
code=$?
set -e
[ "$code" -eq 0 ] || fail "closing the window ended tavolk with exit code $code"
echo "closed: exit code 0"
