#!/usr/bin/env bash
# Blocking end to end: velk-filter with its flow source and a registered velk-app of its team.
# Programs on the block list get "drop", counted under the listed path, whatever they do to hide:
# a damaged signature trailer, no signature, their file removed after they started. A program
# whose path, host and host name are not UTF-8 is allowed and its event decodes, with U+FFFD for
# each ill-formed sequence. Nothing is logged by the protobuf runtime.
# Usage: block_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
work=$(mktemp -d)
filter_pid="" app_pid="" programs=()
cleanup() {
  for pid in "${programs[@]}" $app_pid $filter_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in velk-app velk-filter velk-codesign velk-flow-source; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done
service=com.velk.filter.block-e2e
source "$(dirname "$0")/filter_scene.sh"

# The programs, each a copy of sleep.
sleep_program=$(realpath "$(command -v sleep)")
damaged=$work/bin/damaged deleted=$work/bin/deleted unsigned=$work/bin/unsigned
ill_formed=$work/bin/sl$'\xff'p
for file in "$damaged" "$deleted" "$unsigned" "$ill_formed"; do cp "$sleep_program" "$file"; done
sign blocked "$damaged"
sign blocked "$deleted"
sign sleeper "$ill_formed"
# A footer that starts like a signature's and goes on with garbage.
printf 'VELKSIG1\xff\xff\xff\xff\xff\xff\xff\xff' >>"$damaged"

"$bundle/MacOS/velk-filter" 2>"$work/filter.log" &
filter_pid=$!
for _ in $(seq 1 200); do
  [ -S "$work/run/$service" ] && [ -S "$work/run/$service.flows" ] && break
  sleep 0.05
done
[ -S "$work/run/$service.flows" ] || { fail "velk-filter does not serve $service"; cat "$work/filter.log"; exit 1; }

"$work/app/velk-app" filter "$service" --block "$damaged" --block "$deleted" --block "$unsigned" \
  --seconds 6 >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 1 200); do
  grep -q '^block list' "$work/app.out" && break
  sleep 0.05
done
grep -qxF "block list of 3 path(s): YES" "$work/app.out" || { fail "no block list"; cat "$work/app.out"; }

start() {  # program: starts it and waits until it runs that program; sets $started
  "$1" 60 &
  started=$!
  programs+=("$started")
  for _ in $(seq 1 200); do
    [ "$(readlink "/proc/$started/exe")" = "$1" ] && return
    sleep 0.01
  done
  fail "$1 did not start"
}
start "$damaged"; damaged_pid=$started
start "$deleted"; deleted_pid=$started
start "$unsigned"; unsigned_pid=$started
start "$ill_formed"; ill_formed_pid=$started
rm "$deleted"

flow() {  # pid [fields]
  echo "flow id=$(cat /proc/sys/kernel/random/uuid) pid=$1 port=443 protocol=6 ${2:-host=192.0.2.1}"
}
{
  echo start
  flow "$damaged_pid"
  flow "$deleted_pid"
  flow "$unsigned_pid"
  flow "$ill_formed_pid" "host=%FFexample hostname=%C3%28"
} >"$work/flows"
"$build/velk-flow-source" "$service" "$work/flows" >"$work/verdicts" 2>"$work/flows.err" ||
  fail "flow source exited $?: $(cat "$work/flows.err")"
printf '%s\n' started drop drop drop 'allow report=1 frequency=2' >"$work/expected"
diff "$work/expected" "$work/verdicts" >/dev/null ||
  { fail "verdicts differ"; diff "$work/expected" "$work/verdicts"; }

wait "$app_pid"
status=$?
app_pid=""
[ "$status" = 0 ] || fail "velk-app exited $status: $(cat "$work/app.err")"
for path in "$damaged" "$deleted" "$unsigned"; do
  grep -q "executable_path: \"$path\" dropped_flows: 1 " "$work/app.out" ||
    { fail "no drop counted for $path"; cat "$work/app.out"; }
done
# U+FFFD as it is: velk-app prints UTF-8 text without escapes.
fffd=$'\xef\xbf\xbd'
event=$(grep '^flow event' "$work/app.out")
[ "$(grep -c '^flow event' <<<"$event")" = 1 ] || { fail "not one flow event"; cat "$work/app.out"; }
for want in "executable_path: \"$work/bin/sl${fffd}p\"" "process_name: \"sl${fffd}p\"" \
    "remote_hostname: \"${fffd}\\(\"" "remote_address: \"${fffd}example\""; do
  grep -qE -- "$want" <<<"$event" || fail "the event lacks $want: $event"
done
grep -q 'undecodable' "$work/app.out" && fail "an undecodable message: $(cat "$work/app.out")"
grep -qF '[protobuf:runtime]' "$work/filter.log" "$work/app.err" &&
  fail "the protobuf runtime logged: $(grep -hF '[protobuf:runtime]' "$work/filter.log" "$work/app.err")"

[ "$failures" = 0 ] && echo "blocking end to end: all checks passed"
exit $((failures > 0))
