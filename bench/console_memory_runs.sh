#!/bin/sh
# Memory given back after console runs: 800 PostgreSQL console runs one after another through
# tavolk-test-host (without TLS: the host trusts the system store only; 50 statements x 1000
# rows each, a 3 MB answer), each on a fresh HTTP connection so that the runs land on the
# host's many threads as the page's calls do. Every run also records its input in the query
# history and rewrites queries.json whole; the history keeps the last 500 runs, so it grows
# for 500 runs and then stays as it is.
#
# Prints the host's resident set at start, after 20 and 500 runs and at the end, its peak,
# and two checks of the level: the end within the start-up figure plus twice the largest
# answer plus the history file (the history is held in memory as well), and, past 500 runs,
# no more than 1 MiB gained after the 500th (the history has stopped growing, so anything
# more is kept from the runs). Also the largest transient of a run (its peak resident set,
# reset before it through clear_refs, less the resident set before it), against its bound of
# 1.2 times the run's answer and the history file it rewrote, and that of the first 20 runs
# apart.
#
# Needs the test server: source DIR/services.env after `scripts/services start DIR postgres`.
# Usage: console_memory_runs.sh PATH-TO-tavolk-test-host [RUNS]   (exit 1 over a bound)
set -u

host_program=$1
runs=${2:-800}
command -v curl >/dev/null 2>&1 || { echo "curl is missing"; exit 1; }
[ -n "${TAVOLK_PG_PORT:-}" ] || { echo "TAVOLK_PG_* not set; start scripts/services"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavolk-console-memory.XXXXXX")
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$host_program" --profile-dir "$work/profile" --secrets memory >"$work/stdout" 2>"$work/stderr" &
host_pid=$!
tries=0
until [ -s "$work/stdout" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 300 ] || ! kill -0 "$host_pid" 2>/dev/null; then
    echo "the test host printed no address"; cat "$work/stderr"; exit 1
  fi
  sleep 0.1
done
url=$(cat "$work/stdout")
origin=${url%%/\?token=*}
token=${url##*token=}

invoke() {  # invoke COMMAND JSON-ARGS (or @FILE)
  curl -s -X POST -H "Content-Type: application/json" -H "X-Tavolk-Token: $token" \
    --data "$2" "$origin/__invoke/$1"
}
kib() {  # kib FIELD: a field of the host's /proc status in KiB
  sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$host_pid/status"
}

sleep 0.5  # the ready line is printed before the listener's threads have all started
start_kib=$(kib VmRSS)

invoke initialize_settings '{"ui":{"values":{}},"generation":null}' >/dev/null
saved=$(invoke save_connection '{"config":{"id":"","name":"Bench","engine":"postgres","environment":"local","host":"'"$TAVOLK_PG_HOST"'","port":'"$TAVOLK_PG_PORT"',"username":"'"$TAVOLK_PG_ADMIN_USER"'","database":"'"$TAVOLK_PG_PLAIN_DATABASE"'","read_only":false},"password":"'"$TAVOLK_PG_ADMIN_PASSWORD"'","sshSecret":null}')
id=$(printf '%s' "$saved" | sed -n 's/^{"ok":{"id":"\([0-9a-f-]*\)".*/\1/p')
[ -n "$id" ] || { echo "save_connection failed: $saved"; exit 1; }
connected=$(invoke connect '{"id":"'"$id"'"}')
case "$connected" in '{"ok":'*) ;; *) echo "connect failed: $connected"; exit 1 ;; esac

# What the first use loads (libpq, OpenSSL, the session and its sampler), apart from what
# the runs keep: one small run.
printf '{"id":"%s","input":"SELECT 1"}' "$id" >"$work/small.json"
invoke run_console @"$work/small.json" >/dev/null
sleep 0.5
connected_kib=$(kib VmRSS)

statement="SELECT g, 'row ' || g AS label, g * 1.5 AS half, md5(g::text) AS hash FROM generate_series(1, 1000) g;\\n"
input=
i=0
while [ $i -lt 50 ]; do input="$input$statement"; i=$((i + 1)); done
printf '{"id":"%s","input":"%s"}' "$id" "$input" >"$work/run.json"

largest=0
after_20=
after_500=
transient=0
transient_bound=0
history=0
run=1
while [ $run -le "$runs" ]; do
  echo 5 >"/proc/$host_pid/clear_refs"  # the peak resident set starts again from here
  before_kib=$(kib VmRSS)
  size=$(curl -s -o "$work/answer" -w '%{size_download}' -X POST \
    -H "Content-Type: application/json" -H "X-Tavolk-Token: $token" \
    --data @"$work/run.json" "$origin/__invoke/run_console")
  if ! head -c 40 "$work/answer" | grep -q '^{"ok":{"statements":\[{'; then
    echo "run $run failed: $(head -c 300 "$work/answer")"; exit 1
  fi
  [ "$size" -gt "$largest" ] && largest=$size
  history=$(stat -c %s "$work/profile/queries.json" 2>/dev/null || echo 0)
  grown=$(($(kib VmHWM) - before_kib))
  if [ "$grown" -gt "$transient" ]; then
    transient=$grown
    transient_bound=$(((size + history) * 12 / 10 / 1024))
  fi
  [ $run -eq 20 ] && transient_20=$transient && transient_bound_20=$transient_bound
  [ $run -eq 20 ] && after_20=$(kib VmRSS)
  [ $run -eq 500 ] && after_500=$(kib VmRSS)
  run=$((run + 1))
done
sleep 0.5  # a trim scheduled after the last answer
end_kib=$(kib VmRSS)
bound_kib=$((start_kib + (2 * largest + history) / 1024))
levelled=true
[ -n "$after_500" ] && [ $((end_kib - after_500)) -gt 1024 ] && levelled=false

echo "console memory: $runs PostgreSQL console runs through the test host, largest answer" \
  "$((largest / 1024)) KiB, history file $((history / 1024)) KiB"
printf '%12s %12s %12s %12s %12s %12s\n' "start MiB" "connected" "after 20" "after 500" \
  "end MiB" "bound MiB"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '%12s %12s %12s %12s %12s %12s   %s\n' "$(mib "$start_kib")" "$(mib "$connected_kib")" \
  "$(mib "${after_20:-0}")" "$([ -n "$after_500" ] && mib "$after_500" || echo -)" \
  "$(mib "$end_kib")" "$(mib "$bound_kib")" \
  "$([ "$end_kib" -le "$bound_kib" ] && echo "within the bound" || echo "OVER THE BOUND")"
[ -n "$after_500" ] && echo "after the 500th run: $(mib $((end_kib - after_500))) MiB more" \
  "$($levelled && echo "(levelled: at most 1 MiB)" || echo "(NOT LEVELLED: over 1 MiB)")"
printf '%12s %12s %12s %12s\n' "transient" "bound MiB" "first 20" "bound MiB"
printf '%12s %12s %12s %12s   %s\n' "$(mib "$transient")" "$(mib "$transient_bound")" \
  "$(mib "${transient_20:-0}")" "$(mib "${transient_bound_20:-0}")" \
  "$([ "$transient" -le "$transient_bound" ] && echo "within the bound" || echo "OVER THE BOUND")"
[ "$end_kib" -le "$bound_kib" ] && [ "$transient" -le "$transient_bound" ] && $levelled
