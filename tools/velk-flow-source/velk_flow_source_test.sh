#!/usr/bin/env bash
# velk-filter end to end under the flow source: the extension in its bundle layout starts the
# provider its Info.plist names, answers new flows with verdicts and takes reports; the flow
# source makes a flow's audit token from a process ID and refuses, by line number, what it
# cannot send. Unsigned, it runs without its XPC listener (which the
# flow source does not need); signed by a team, it listens and refuses a peer that is not the
# container application of that team.
set -u
tool=$1
filter=$(dirname "$tool")/velk-filter
work=$(mktemp -d)
filter_pid=
cleanup() {
  if [ -n "$filter_pid" ]; then kill "$filter_pid" 2>/dev/null; wait "$filter_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

codesign=$(dirname "$tool")/velk-codesign
peer=$(dirname "$tool")/velk-xpc-peer
for program in "$filter" "$codesign" "$peer"; do
  [ -x "$program" ] || { echo "FAIL: no $program beside $tool"; exit 1; }
done
bundle=$work/Velk.systemextension
mkdir -p "$bundle/Contents/MacOS" "$work/run" "$work/data"
chmod 700 "$work/run"
cp "$filter" "$bundle/Contents/MacOS/velk-filter"
source "$(dirname "$0")/../../scripts/bundle.sh"
velk_filter_info_plist com.velk.filter.e2e >"$bundle/Contents/Info.plist"
export VELK_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data VELK_LOG_LEVEL=info

"$tool" com.velk.filter.e2e </dev/null >/dev/null 2>&1 && fail "reached a filter that is not running"
# A runtime directory this user may not enter is said to be that. (Root enters any folder with
# CAP_DAC_OVERRIDE, so as root the tool runs without it.)
mkdir -m 000 "$work/locked"
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --bounding-set -dac_override,-dac_read_search)
VELK_RUNTIME_DIR=$work/locked "${as_user[@]}" "$tool" com.velk.filter.e2e </dev/null 2>"$work/err"
grep -qF "this user may not connect there" "$work/err" || fail "a locked folder: $(cat "$work/err")"
chmod 700 "$work/locked"

"$bundle/Contents/MacOS/velk-filter" 2>"$work/log" &
filter_pid=$!
for _ in $(seq 1 200); do
  [ -S "$work/run/com.velk.filter.e2e.flows" ] && break
  sleep 0.05
done
[ -S "$work/run/com.velk.filter.e2e.flows" ] || { fail "no flow source socket"; cat "$work/log"; exit 1; }

id=0A1B2C3D-4E5F-6789-ABCD-EF0123456789
sleep 30 &
sleeper=$!
cat >"$work/script" <<SCRIPT
# a comment and a blank line are skipped

start
flow id=$id process=$(printf '%064d' 7) host=192.0.2.1 port=443 protocol=6
flow id=$id socket=0
flow id=$id pid=$sleeper host=192.0.2.1 port=443
report event=3 out=100 in=2000 id=$id host=192.0.2.1 port=443
report event=4 out=1 in=1 noflow
flow id=not-a-uuid
flow id=$id host=192.0.2.1 port=99999
flow id=$id pid=999999999
flow id=$id direction=7
report event=9 out=1 in=1 noflow
stop 3
SCRIPT
"$tool" com.velk.filter.e2e "$work/script" >"$work/out" 2>"$work/err"
status=$?
kill "$sleeper"
[ "$status" = 1 ] || fail "a script with refused lines exited $status"
printf '%s\n' started 'allow report=1 frequency=2' 'allow report=1 frequency=2' \
  'allow report=1 frequency=2' ok ok stopped >"$work/expected"
diff "$work/expected" "$work/out" >/dev/null || { fail "responses differ"; diff "$work/expected" "$work/out"; }
# Each refused line is named with its number and what is wrong with it.
for expected in 'line 9: id: "not-a-uuid" is not a UUID' 'line 10: port: not a number' \
  'line 11: pid: no running process' 'line 12: direction: 7 is no direction' \
  'line 13: event: 9 is no report event'; do
  grep -qF "$expected" "$work/err" || fail "no report \"$expected\" in: $(cat "$work/err")"
done
[ "$(wc -l <"$work/err")" = 5 ] || fail "other complaints: $(cat "$work/err")"

grep -q 'Metadata-only content filter started' "$work/log" || fail "no start entry"
grep -q 'Content filter stopped with reason 3' "$work/log" || fail "no stop entry"
grep -q 'Cannot authenticate IPC without a signed Team identity' "$work/log" || fail "no IPC fault"

kill "$filter_pid"; wait "$filter_pid" 2>/dev/null; filter_pid=

# Signed by a team, the extension serves its Mach service, but only to the team's "velk-app".
"$codesign" create-identity --team ABCDE12345 --directory "$work/team" >/dev/null 2>&1 ||
  fail "create-identity"
velk_sign "$codesign" "$work/team" velk-filter "$bundle/Contents/MacOS/velk-filter" \
  >/dev/null 2>&1 || fail "sign"
VELK_DEVELOPER_ROOT_CERTS=$work/team/developer-root.pem "$bundle/Contents/MacOS/velk-filter" \
  2>"$work/signed-log" &
filter_pid=$!
for _ in $(seq 1 200); do
  [ -S "$work/run/com.velk.filter.e2e" ] && break
  sleep 0.05
done
[ -S "$work/run/com.velk.filter.e2e" ] || fail "no XPC listener of the signed extension"
grep -q 'Flow metadata XPC listener started' "$work/signed-log" || fail "no listener entry"
"$peer" client com.velk.filter.e2e 1 >"$work/peer-out" 2>&1
[ $? = 3 ] || fail "an unsigned peer was served: $(cat "$work/peer-out")"

if [ "$failures" -ne 0 ]; then cat "$work/log" "$work/signed-log"; exit 1; fi
