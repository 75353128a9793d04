#!/usr/bin/env bash
# velk-filter's start in its bundle layout. Without NEMachServiceName it has no XPC but still
# filters: a flow of a program on the block list restored from the policy file is dropped. When
# the flow source socket cannot be made, it says where and why and ends with a failure status
# instead of running on without flows.
# Usage: filter_start_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in velk-filter velk-flow-source velk-codesign; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done
source "$(dirname "$0")/../../scripts/bundle.sh"
id=com.velk.filter.start-e2e
bundle=$work/Velk.systemextension/Contents
mkdir -p "$bundle/MacOS" "$work/run" "$work/data/Velk" "$work/demo"
chmod 700 "$work/run"
cp "$build/velk-filter" "$bundle/MacOS/velk-filter"
velk_filter_info_plist "$id" "" >"$bundle/Info.plist"
"$build/velk-codesign" create-identity --team ABCDE12345 --directory "$work/team" >/dev/null ||
  exit 1
export VELK_DEVELOPER_ROOT_CERTS=$work/team/developer-root.pem VELK_RUNTIME_DIR=$work/run \
  XDG_DATA_HOME=$work/data

# A signed program to block, and the block list a container application once applied: an encoded
# EnforcementPolicy holding its path (field 1, one record).
demo=$work/demo/velk-demo
cp "$(command -v sleep)" "$demo"
velk_sign "$build/velk-codesign" "$work/team" velk-demo "$demo" >/dev/null || exit 1
((${#demo} < 128)) || { echo "FAIL: $demo is too long for a one-byte length"; exit 1; }
printf "\\x0a\\x$(printf %02x ${#demo})%s" "$demo" >"$work/data/Velk/enforcement-policy.pb"
"$demo" 60 & pids+=($!)
blocked_pid=$!
sleep 60 & pids+=($!)
allowed_pid=$!

"$bundle/MacOS/velk-filter" 2>"$work/log" & pids+=($!)
filter_pid=$!
for _ in $(seq 1 200); do [ -S "$work/run/$id.flows" ] && break; sleep 0.05; done
[ -S "$work/run/$id.flows" ] || { fail "no flow source socket"; cat "$work/log"; }
"$build/velk-flow-source" "$id" >"$work/out" 2>&1 <<SCRIPT
start
flow id=6F1E5A2C-0D4B-4C8E-9A3F-2B7D1C0E5F01 pid=$allowed_pid host=192.0.2.1 port=443
flow id=6F1E5A2C-0D4B-4C8E-9A3F-2B7D1C0E5F02 pid=$blocked_pid host=192.0.2.2 port=443
SCRIPT
printf '%s\n' started 'allow report=1 frequency=2' drop >"$work/expected"
diff "$work/expected" "$work/out" >/dev/null ||
  { fail "verdicts without XPC differ"; diff "$work/expected" "$work/out"; }
grep -q 'Fault .*NEMachServiceName is missing' "$work/log" || fail "no fault entry for the service"
grep -q 'Restored a block list of 1 programs' "$work/log" || fail "the block list was not restored"
[ -e "$work/run/$id" ] && fail "a Mach service socket was made without a service name"

# The flow source socket cannot be made: velk-filter names the path and the reason, and fails.
mkdir -m 777 "$work/open"
ln -s "$work/run" "$work/link"
refused() {  # what, runtime directory, the reason the log must give
  local status
  VELK_RUNTIME_DIR=$2 timeout 20 "$bundle/MacOS/velk-filter" 2>"$work/refused-log"
  status=$?
  [ "$status" = 1 ] || fail "$1: exit $status, expected 1"
  grep -qF "flow source at $2/$id.flows: $3" "$work/refused-log" ||
    { fail "$1: the path and reason are not logged"; cat "$work/refused-log"; }
}
refused "a second instance" "$work/run" "another process serves it already"
refused "a link" "$work/link" "the runtime directory $work/link is not a directory"
refused "a directory others can write" "$work/open" "the runtime directory $work/open must belong"
: >"$work/file"
refused "a directory that cannot be made" "$work/file/run" \
  "the runtime directory $work/file/run is not a directory (it may be a link, or lie under a file)"
kill -0 "$filter_pid" 2>/dev/null || fail "the first instance did not keep running"

[ "$failures" = 0 ] && echo "velk-filter start: all checks passed"
exit $((failures > 0))
