#!/usr/bin/env bash
# velk-app with velk-filter, both signed by one team: the application registers and hands over a
# block list, told first which of its paths the filter will not block; a velk-app of another team
# is not served, and told why. The filter runs in its bundle layout.
# A program blocked by a relative path, named to the flow source by its process ID, is dropped
# and reported (in JSON), and a second registration takes over from the first.
# Usage: filter_app_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
work=$(mktemp -d)
filter_pid=""
cleanup() {
  for pid in $filter_pid $demo_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

demo_pid=""
for program in velk-app velk-filter velk-codesign velk-flow-source; do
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

# A closed output ends velk-app at once (with status 0, as an interruption does), not at its next
# line, which may be long in coming: here none comes at all, as nothing has been dropped yet.
(timeout 60 "$work/a/velk-app" filter "$service" --json 2>"$work/head.err"
 echo $? >"$work/head.status") | head -1 >"$work/out"
line "read by head" '{"register":"YES"}'
[ "$(cat "$work/head.status")" = 0 ] ||
  fail "velk-app read by head exited $(cat "$work/head.status"): $(cat "$work/head.err")"

expect "another team" 3 "$work/b/velk-app" --block /opt/example/blocked --seconds 1
line "another team" "register: no answer"
grep -q '^block list' "$work/out" && fail "another team got as far as the block list"
grep -qF "is signed by team ABCDE12345 and this velk-app by team ZZZZZ99999" "$work/out" ||
  { fail "another team: no advice on the teams"; cat "$work/out"; }

# Before a block list is handed over, velk-app says for each path when the filter will not block
# the program meant by it: the filter leaves it out by its own rule (a system program), or it
# names a link, a folder or no file. The filter holds what velk-app said it would.
mkdir -p "$work/warn/folder"
cp "$(command -v sleep)" "$work/warn/real"
ln -s "$work/warn/real" "$work/warn/link"
system=$(realpath "$(command -v sleep)")
says() {  # what, the fixed text a line of the last output must hold
  grep -qF -- "$2" "$work/out" || { fail "$1: no '$2' in"; cat "$work/out"; }
}
expect "warnings" 0 "$work/a/velk-app" --block "$system" --block "$work/warn/link" \
  --block "$work/warn/folder" --block "$work/warn/none" --block "$work/warn/real" --seconds 2
says "a system program" "velk-app: --block $system: the filter leaves it out of its block list"
says "a link" "velk-app: --block $work/warn/link: it is a symbolic link to $work/warn/real:"
says "a folder" "velk-app: --block $work/warn/folder: it is a folder"
says "no file" "velk-app: --block $work/warn/none: no file is there now"
grep -qF -- "--block $work/warn/real:" "$work/out" && fail "a warning about a program that is blocked"
# Only the answers: the drop reports sent at registration and after the list hold no program.
printf '%s\n' "register: YES" "block list of 5 path(s), 4 program(s): YES" >"$work/expected"
grep -v '^velk-app: ' "$work/out" | diff "$work/expected" - >/dev/null ||
  { fail "not only the two answers"; cat "$work/out"; }
[ "$(grep -o 'Block list holds [0-9]* programs' "$work/filter.log" | tail -1)" = \
  "Block list holds 4 programs" ] || fail "the filter does not hold the 4 paths velk-app kept"
# Paths that are one program to the filter (the same text once made absolute, or once composed)
# are named, and counted once, as the filter counts them.
composed=$work/warn/caf$'\xc3\xa9' decomposed=$work/warn/cafe$'\xcc\x81'
(cd "$work" && exec "$work/a/velk-app" filter "$service" --block "$composed" --block "$decomposed" \
  --block warn/real --block "$work/warn/real" --seconds 1 >"$work/out" 2>&1)
says "composed alike" "--block $decomposed: the same program as --block $composed"
says "given twice" "--block $work/warn/real: given twice: the filter keeps it once"
line "one program" "block list of 4 path(s), 2 program(s): YES"
[ "$(grep -o 'Block list holds [0-9]* programs' "$work/filter.log" | tail -1)" = \
  "Block list holds 2 programs" ] || fail "the filter does not hold the 2 programs velk-app counted"
# A path that is not UTF-8 cannot be in a block list: velk-app says which and why, sends nothing.
lists_before=$(grep -c 'Block list holds' "$work/filter.log")
expect "a path that is not UTF-8" 2 "$work/a/velk-app" --block "$work/warn/sl"$'\xff'"p" --seconds 1
says "a path that is not UTF-8" "velk-app: cannot block $work/warn/sl\\xffp: the byte \\xff at offset"
says "a path that is not UTF-8" "is not UTF-8, and a block list holds UTF-8 text only"
grep -qF '[protobuf:runtime]' "$work/out" && fail "the protobuf runtime logged: $(cat "$work/out")"
[ "$(grep -c 'Block list holds' "$work/filter.log")" = "$lists_before" ] ||
  fail "a block list reached the filter"

# Blocked by a path relative to the working directory; the flow names the process by pid=.
mkdir "$work/bin"
cp "$(command -v sleep)" "$work/bin/velk-demo"
"$work/bin/velk-demo" 60 &
demo_pid=$!
(cd "$work" && exec "$work/a/velk-app" filter "$service" --block bin/velk-demo --seconds 20 --json \
  >"$work/json" 2>"$work/json.err") &
first=$!
for _ in $(seq 1 100); do grep -q blockList "$work/json" && break; sleep 0.1; done
grep -qxF '{"blockList":"YES"}' "$work/json" || fail "no JSON block-list answer: $(cat "$work/json")"
printf 'start\nflow id=6F1E5A2C-0D4B-4C8E-9A3F-2B7D1C0E5F02 pid=%s host=192.0.2.20 port=443\n' \
  "$demo_pid" | "$build/velk-flow-source" "$service" >"$work/flows" 2>&1 || fail "flow source failed"
[ "$(tail -1 "$work/flows")" = drop ] ||
  fail "the blocked program's flow was not dropped: $(cat "$work/flows")"
report="^{\"dropReport\":.*\"executablePath\":\"$work/bin/velk-demo\""
for _ in $(seq 1 100); do grep -q "$report" "$work/json" && break; sleep 0.1; done
grep -q "$report" "$work/json" || fail "no drop report naming $work/bin/velk-demo: $(cat "$work/json")"

# A second registration takes over: the first says so and ends with status 5.
expect "second application" 0 "$work/a/velk-app" --seconds 1
wait "$first"
status=$?
[ "$status" = 5 ] || fail "the first application exited $status after the take-over, not 5"
grep -q "another application registered with $service and took over" "$work/json.err" ||
  fail "the first application does not say it was taken over: $(cat "$work/json.err")"
# Its look at whether the filter still runs is no attack: the filter logs no refusal of it.
grep "Refused peer $first:" "$work/filter.log" &&
  fail "velk-filter logged the displaced application as a refused peer"
perl -MJSON::PP -ne 'eval { decode_json($_); 1 } or die "not one JSON object: $_"' "$work/json" ||
  fail "the --json output is not one JSON object per line"

# A runtime directory this user may not enter is no missing filter. (Root enters any folder with
# CAP_DAC_OVERRIDE, so as root velk-app runs without it.)
mkdir "$work/locked"
chmod 000 "$work/locked"
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --bounding-set -dac_override,-dac_read_search)
VELK_RUNTIME_DIR=$work/locked "${as_user[@]}" "$work/a/velk-app" filter "$service" >"$work/out" 2>&1
status=$?
[ "$status" = 3 ] || fail "a folder it may not enter: exit $status, expected 3"
says "a folder it may not enter" "velk-app: this user may not connect to $service in $work/locked"
grep -qF "no velk-filter serves" "$work/out" && fail "a folder it may not enter: said no filter serves"
chmod 700 "$work/locked"

# velk-app gives up being dumpable when it holds CAP_SYS_PTRACE (as root here, like velk-filter,
# which served it above): then a process of its user without the capability can neither attach to
# it nor see which program it runs (/proc/PID/exe, which the peer check reads). Without the
# capability it stays dumpable, as velk-inventory, which it starts with its own credentials, must
# check it.
without_ptrace=(setpriv --bounding-set -sys_ptrace)
exe_readable() {  # how velk-app is started...
  "$@" filter "$service" --seconds 2 >"$work/out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 200); do
    grep -qxF "register: YES" "$work/out" && break
    sleep 0.05
  done
  "${without_ptrace[@]}" readlink "/proc/$pid/exe" >/dev/null 2>&1
  local readable=$?
  wait "$pid"
  return $readable
}
if [ "$(id -u)" = 0 ]; then
  exe_readable "$work/a/velk-app" && fail "velk-app with CAP_SYS_PTRACE is still dumpable"
  exe_readable "${without_ptrace[@]}" "$work/a/velk-app" || fail "velk-app without CAP_SYS_PTRACE is not dumpable"
fi

[ "$failures" = 0 ] && echo "velk-app with velk-filter: all checks passed"
exit $((failures > 0))
