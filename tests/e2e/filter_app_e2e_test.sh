#!/usr/bin/env bash
# velk-app with velk-filter, both signed by one team: the application registers and hands over a
# block list; a velk-app of another team is not served. The filter runs in its bundle layout.
# Usage: filter_app_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
work=$(mktemp -d)
filter_pid=""
cleanup() {
  if [ -n "$filter_pid" ]; then kill "$filter_pid" 2>/dev/null; wait "$filter_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in velk-app velk-filter velk-codesign; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done
codesign=$build/velk-codesign
"$codesign" create-identity --team ABCDE12345 --directory "$work/team-a" >/dev/null || exit 1
"$codesign" create-identity --team ZZZZZ99999 --directory "$work/team-b" >/dev/null || exit 1
source "$(dirname "$0")/../../scripts/bundle.sh"
sign() { velk_sign "$codesign" "$work/$2" "$1" "$3" || fail "signing $3"; }  # identifier, team, file
service=com.velk.filter.app-e2e
bundle=$work/Velk.systemextension/Contents
mkdir -p "$bundle/MacOS" "$work/a" "$work/b" "$work/run" "$work/data"
chmod 700 "$work/run"
cp "$build/velk-filter" "$bundle/MacOS/velk-filter"
cp "$build/velk-app" "$work/a/velk-app"
cp "$build/velk-app" "$work/b/velk-app"
sign velk-filter team-a "$bundle/MacOS/velk-filter"
sign velk-app team-a "$work/a/velk-app"
sign velk-app team-b "$work/b/velk-app"
velk_filter_info_plist "$service" >"$bundle/Info.plist"
cat "$work/team-a/developer-root.pem" "$work/team-b/developer-root.pem" >"$work/roots.pem"
export VELK_DEVELOPER_ROOT_CERTS=$work/roots.pem VELK_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data

"$bundle/MacOS/velk-filter" 2>"$work/filter.log" &
filter_pid=$!
for _ in $(seq 1 200); do
  [ -S "$work/run/$service" ] && break
  sleep 0.05
done
[ -S "$work/run/$service" ] || { fail "velk-filter does not serve $service"; cat "$work/filter.log"; }

expect() {  # what, expected exit status, velk-app, arguments...
  local what=$1 want=$2 app=$3
  shift 3
  "$app" filter "$service" "$@" >"$work/out" 2>&1
  local got=$?
  [ "$got" = "$want" ] || { fail "$what: exit $got, expected $want"; cat "$work/out"; }
}
line() {  # what, the exact line the last output must hold
  grep -qxF -- "$2" "$work/out" || { fail "$1: no line '$2' in"; cat "$work/out"; }
}

expect "own team" 0 "$work/a/velk-app" --block /opt/example/blocked --block /opt/other --seconds 1
line "own team" "register: YES"
line "own team" "block list of 2 path(s): YES"

expect "another team" 3 "$work/b/velk-app" --block /opt/example/blocked --seconds 1
line "another team" "register: no answer"
grep -q '^block list' "$work/out" && fail "another team got as far as the block list"

[ "$failures" = 0 ] && echo "velk-app with velk-filter: all checks passed"
exit $((failures > 0))
