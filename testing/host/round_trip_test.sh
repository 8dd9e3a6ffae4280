#!/bin/sh
# A scripted round trip through tavolk-test-host with curl: the ready line, the token guard
# (403, and nothing runs), a refused command, a call over the size limit, the settings
# initialization, a connection saved with a sentinel password (never seen again anywhere), a
# session of the fake engine, a console run, an export, a host command, and the tray events on
# the event stream.
# Usage: round_trip_test.sh PATH-TO-tavolk-test-host. Exits 77 (skipped) without curl.
set -u

host_program=$1
command -v curl >/dev/null 2>&1 || { echo "curl is missing: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavolk-host-test.XXXXXX")
host_pid=
events_pid=
cleanup() {
  [ -n "$events_pid" ] && kill "$events_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    echo "     expected: $2"
    echo "     actual:   $3"
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/downloads"
TAVOLK_TEST_FAKE_ENGINE=1 "$host_program" --profile-dir "$work/profile" \
  --downloads-dir "$work/downloads" --secrets memory >"$work/stdout" 2>"$work/stderr" &
host_pid=$!

tries=0
until [ -s "$work/stdout" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 300 ] || ! kill -0 "$host_pid" 2>/dev/null; then
    echo "FAIL the test host printed no address"; cat "$work/stderr"; exit 1
  fi
  sleep 0.1
done
sleep 0.1
check "exactly one ready line" 1 "$(wc -l <"$work/stdout" | tr -d ' ')"
url=$(cat "$work/stdout")
case "$url" in
  http://127.0.0.1:*/\?token=*) echo "ok   ready line $url" | sed 's/token=.*/token=.../' ;;
  *) echo "FAIL ready line: $url"; exit 1 ;;
esac
origin=${url%%/\?token=*}
token=${url##*token=}

invoke() {  # invoke COMMAND JSON-ARGS [TOKEN]
  curl -s -X POST -H "Content-Type: application/json" -H "X-Tavolk-Token: ${3-$token}" \
    --data "$2" "$origin/__invoke/$1"
}
status() {  # status METHOD PATH [HEADER]
  # A POST carries an empty body, as a page's fetch sends it (Content-Length: 0).
  if [ "$1" = POST ]; then
    curl -s -o /dev/null -w '%{http_code}' -X POST --data '' ${3:+-H "$3"} "$origin$2"
  else
    curl -s -o /dev/null -w '%{http_code}' ${3:+-H "$3"} "$origin$2"
  fi
}

# The token guard: nothing runs without it.
check "wrong token on a command" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Tavolk-Token: nope' \
     --data '{"ui":{"values":{}},"generation":null}' "$origin/__invoke/initialize_settings")"
check "no token on a command" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' -X POST --data '{}' "$origin/__invoke/list_connections")"
check "wrong token on the events" 403 "$(status GET '/__events?token=nope')"
check "wrong token on the tray" 403 "$(status POST /__tray/new 'X-Tavolk-Token: nope')"

# A refused command: the profile was not initialized (the forbidden call did not run).
check "refused before initialization" \
  '{"err":{"message":"invalid input: The local profile is unavailable until settings recovery finishes","host_key":null}}' \
  "$(invoke list_connections '{}')"
check "unknown command" '{"err":"Command Connect not found"}' "$(invoke Connect '{"id":"x"}')"
check "argument error" \
  '{"err":"invalid args `id` for command `connect`: command connect missing required key id"}' \
  "$(invoke connect '{}')"
# curl sends --data as a form; one over the server's form limit is refused before any
# handler runs, and still answered like every other bad call.
big=$(head -c 9000 /dev/zero | tr '\0' a)
check "a large body without a JSON type" \
  '{"err":"The host received a call too large to read"}' \
  "$(curl -s -X POST -H "X-Tavolk-Token: $token" --data "$big" "$origin/__invoke/list_connections")"
# A call longer than any command takes is refused before it is read or parsed.
head -c $((67108864 + 1048576 + 1)) /dev/zero | tr '\0' ' ' >"$work/oversized.json"
check "a call over the size limit" \
  '{"err":"The call is larger than 65 MiB, more than any command takes; nothing was run"}' \
  "$(curl -s -X POST -H 'Content-Type: application/json' -H "X-Tavolk-Token: $token" \
     --data-binary @"$work/oversized.json" "$origin/__invoke/run_console")"
rm -f "$work/oversized.json"
check "telemetry status" \
  '"enabled":false,"available":false' \
  "$(invoke telemetry_status '{}' | sed 's/^{"ok":{\("enabled":false,"available":false\).*/\1/')"

check "initialize_settings" '{"ok":null}' "$(invoke initialize_settings '{"ui":{"values":{}},"generation":null}')"
check "empty list" '{"ok":[]}' "$(invoke list_connections '{}')"

sentinel="Sentinel-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
saved=$(invoke save_connection '{"config":{"id":"","name":"Fake","engine":"mongodb","environment":"local","host":"fake.invalid","port":27017,"read_only":false},"password":"'"$sentinel"'","sshSecret":null}')
id=$(printf '%s' "$saved" | sed -n 's/^{"ok":{"id":"\([0-9a-f-]*\)".*/\1/p')
check "save_connection answers an id" 36 "${#id}"
check "list holds it" 1 "$(invoke list_connections '{}' | grep -o '"id":"'"$id"'"' | wc -l | tr -d ' ')"

check "connect" \
  '{"ok":{"connection_id":"'"$id"'","server":{"engine":"mongodb","flavor":"Fake","version":"1.0"},"views":[{"id":"overview","title":"Overview"},{"id":"sessions","title":"Sessions"},{"id":"console","title":"Console"}],"read_only":true}}' \
  "$(invoke connect '{"id":"'"$id"'"}')"
check "run_console" \
  '{"ok":{"documents":[{"input":"db.x.find()"}],"truncated":false,"duration_ms":1,"read_only":true}}' \
  "$(invoke run_console '{"id":"'"$id"'","input":"db.x.find()"}')"
check "history recorded" 1 \
  "$(invoke query_library '{}' | grep -o '"input":"db.x.find()"' | wc -l | tr -d ' ')"
check "disconnect" '{"ok":null}' "$(invoke disconnect '{"id":"'"$id"'"}')"

exported=$(invoke export_results '{"format":"csv","columns":["a"],"rows":[["=1+1"]]}')
file=$(printf '%s' "$exported" | sed -n 's/^{"ok":"\(.*\)"}$/\1/p')
case "$file" in
  "$work/downloads/Tavolk/result-"*-0.csv) echo "ok   export path" ;;
  *) echo "FAIL export path: $exported"; failures=$((failures + 1)) ;;
esac
check "export content" "$(printf '"a"\r\n"'"'"'=1+1"\r\n')" "$(cat "$file" 2>/dev/null)"

check "host command clipboard" '{"ok":null}' "$(invoke 'clipboard|write_text' '{"text":"copied"}')"
check "host command read back" '{"ok":"copied"}' "$(invoke 'clipboard|read_text' '{}')"
check "host command outside the table" '{"err":"Command shell|execute not allowed by ACL"}' \
  "$(invoke 'shell|execute' '{}')"

# The tray events on the event stream.
curl -s -N "$origin/__events?token=$token" >"$work/events" &
events_pid=$!
tries=0
until grep -q connected "$work/events" 2>/dev/null; do
  tries=$((tries + 1)); [ $tries -gt 100 ] && break; sleep 0.05
done
check "tray new" 204 "$(status POST /__tray/new "X-Tavolk-Token: $token")"
check "tray select" 204 "$(status POST /__tray/select/abc-1 "X-Tavolk-Token: $token")"
tries=0
until grep -q 'abc-1' "$work/events" 2>/dev/null; do
  tries=$((tries + 1)); [ $tries -gt 100 ] && break; sleep 0.05
done
check "event stream" "$(printf 'event: tray:new-connection\ndata: null\nevent: tray:select-connection\ndata: "abc-1"')" \
  "$(grep -v '^:' "$work/events" | grep -v '^$')"

# The sentinel password went to the secret store only.
check "sentinel nowhere in the profile" 0 "$(grep -rl "$sentinel" "$work/profile" | wc -l | tr -d ' ')"
check "sentinel nowhere in the output" 0 \
  "$(cat "$work/stdout" "$work/stderr" "$work/events" | grep -c "$sentinel")"
check "sentinel not in the list" 0 "$(invoke list_connections '{}' | grep -c "$sentinel")"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; stderr of the host:"; cat "$work/stderr"
  exit 1
fi
echo "all checks passed"
