#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring and a
# throw-away HOME, so the user's own keyring is never touched. Exits 77 (skipped) when
# dbus-run-session or gnome-keyring-daemon is missing.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool not found: the keyring test is skipped"
    exit 77
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/tavolk-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME/keyrings" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# The first unlock creates the login keyring with this password and leaves it unlocked, so
# libsecret stores and looks up in the default collection without a prompt. The daemon runs
# in the foreground of the session so that it can be stopped by its own id afterwards (a
# daemonized one outlives the session bus).
dbus-run-session -- sh -c '
  printf "test-keyring-password\n" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  daemon=$!
  trap "kill $daemon 2>/dev/null; wait $daemon 2>/dev/null" EXIT
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then
      echo "gnome-keyring-daemon did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  "$@"' sh "$@"
