#!/usr/bin/env bash
# The inventory helper lives no longer than the velk-app that started it, however velk-app ends,
# and no helper socket file outlives velk-app: velk-app is ended by a signal while its helper
# runs, and then no helper process is left and the socket file is gone (one left by SIGKILL,
# which velk-app cannot clean up after, is removed by the next velk-app that runs).
# Usage: inventory_helper_lifetime_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in velk-app velk-inventory velk-codesign; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done
codesign=$build/velk-codesign
"$codesign" create-identity --team ABCDE12345 --directory "$work/team" >/dev/null || exit 1
source "$root/scripts/bundle.sh"
mkdir "$work/app"
cp "$build/velk-app" "$build/velk-inventory" "$work/app/"
velk_sign "$codesign" "$work/team" velk-app "$work/app/velk-app" || exit 1
velk_sign "$codesign" "$work/team" velk-inventory "$work/app/velk-inventory" || exit 1
export VELK_DEVELOPER_ROOT_CERTS=$work/team/developer-root.pem VELK_RUNTIME_DIR=$work/run
app=$work/app/velk-app helper_program=$work/app/velk-inventory

# velk-app prints the inventory before it stops its helper and removes the socket file. Its
# output goes to a pipe that is already full and never read, so once the helper is there it
# stays there: velk-app blocks in that write until it is ended.
mkfifo "$work/output"
exec 3<>"$work/output"
perl -e 'use Fcntl; fcntl(STDOUT, F_SETFL, O_NONBLOCK) or die;
         1 while syswrite(STDOUT, "x" x 4096); 1 while syswrite(STDOUT, "x");' >&3

helper_sockets() { find "$work/run" -name 'velk-inventory.*' 2>/dev/null; }
# Whether a process has ended: gone, or a zombie its new parent has yet to reap.
ended() {
  local state
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}
helper_of() {  # velk-app's process ID: its velk-inventory child, once there
  local child
  for child in $(pgrep -P "$1"); do
    [ "$(readlink "/proc/$child/exe")" = "$helper_program" ] && echo "$child"
  done
}

# signal, whether velk-app can remove its own socket file on that signal
for row in "KILL no" "TERM yes" "INT yes" "HUP yes"; do
  read -r signal cleans_up <<<"$row"
  # As from a terminal: a background job of a script would start with SIGINT ignored.
  perl -e '$SIG{$_} = "DEFAULT" for qw(INT HUP TERM); exec @ARGV or die' \
    "$app" inventory launchItems >"$work/output" 2>"$work/err" &
  app_pid=$!
  helper=""
  for _ in $(seq 1 600); do
    helper=$(helper_of "$app_pid")
    [ -n "$helper" ] && break
    sleep 0.05
  done
  if [ -z "$helper" ]; then
    fail "SIG$signal: velk-app started no helper: $(cat "$work/err")"
    kill "$app_pid"
    wait "$app_pid"
    app_pid=""
    continue
  fi
  [ -n "$(helper_sockets)" ] || fail "SIG$signal: no helper socket while the helper runs"
  kill "-$signal" "$app_pid"
  for _ in $(seq 1 600); do ended "$app_pid" && break; sleep 0.05; done
  ended "$app_pid" || { fail "SIG$signal: velk-app did not end"; kill -KILL "$app_pid"; }
  wait "$app_pid" 2>/dev/null
  status=$?
  app_pid=""
  [ "$status" = $((128 + $(kill -l "$signal"))) ] ||
    fail "SIG$signal: velk-app exited $status, not by the signal: $(cat "$work/err")"
  for _ in $(seq 1 600); do ended "$helper" && break; sleep 0.05; done
  ended "$helper" || fail "SIG$signal: the helper $helper still runs after velk-app ended"
  if [ "$cleans_up" = yes ]; then
    [ -z "$(helper_sockets)" ] || fail "SIG$signal: left $(helper_sockets)"
  else
    [ -n "$(helper_sockets)" ] || fail "SIG$signal: expected the killed velk-app's socket file"
    # The next velk-app removes it, and is answered (a complete inventory, or one that says why
    # it is not: a launch-item folder it may not read).
    "$app" inventory launchItems >/dev/null 2>&1
    status=$?
    [ "$status" = 0 ] || [ "$status" = 5 ] || fail "SIG$signal: the next velk-app exited $status"
    [ -z "$(helper_sockets)" ] || fail "SIG$signal: the next velk-app left $(helper_sockets)"
  fi
done
exec 3<&-

[ "$failures" = 0 ] && echo "inventory helper lifetime: all checks passed"
exit $((failures > 0))
