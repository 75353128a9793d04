#!/usr/bin/env bash
# The inventory helper lives no longer than the velk-app that started it, however velk-app ends,
# and no helper socket file outlives velk-app: velk-app is ended by a signal while its helper
# is busy collecting, and then no helper process is left and the socket file is gone (one left
# by SIGKILL, which velk-app cannot clean up after, is removed by the next velk-app that runs).
# Usage: inventory_helper_lifetime_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
outer=""
cleanup() {
  [ -n "$outer" ] && kill "$outer" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in velk-app velk-inventory velk-codesign; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done
# The stand-in netstat needs a private mount namespace, and setpriv to end with its parent.
if [ "$(id -u)" != 0 ] && ! unshare --mount --map-root-user true 2>/dev/null; then
  echo "skipped: needs root or user namespaces for a private mount namespace"
  exit 0
fi
if ! setpriv --help 2>&1 | grep -q -- --pdeathsig; then
  echo "skipped: needs a setpriv with --pdeathsig (util-linux 2.33 or later)"
  exit 0
fi

codesign=$build/velk-codesign
"$codesign" create-identity --team ABCDE12345 --directory "$work/team" >/dev/null || exit 1
source "$root/scripts/bundle.sh"
mkdir "$work/app"
cp "$build/velk-app" "$build/velk-inventory" "$work/app/"
velk_sign "$codesign" "$work/team" velk-app "$work/app/velk-app" || exit 1
velk_sign "$codesign" "$work/team" velk-inventory "$work/app/velk-inventory" || exit 1
export VELK_DEVELOPER_ROOT_CERTS=$work/team/developer-root.pem VELK_RUNTIME_DIR=$work/run
app=$work/app/velk-app

# A netstat that never answers: it tells who started it (the helper) and waits, ending with it.
cat >"$work/netstat" <<SCRIPT
#!/bin/sh
echo \$PPID >"$work/helper.part" && mv "$work/helper.part" "$work/helper"
exec setpriv --pdeathsig KILL sleep 600
SCRIPT
chmod +x "$work/netstat"

helper_sockets() { find "$work/run" -name 'velk-inventory.*' 2>/dev/null; }
# Whether a process has ended: gone, or a zombie its new parent has yet to reap.
ended() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

# signal, whether velk-app can remove its own socket file on that signal
for row in "KILL no" "TERM yes" "INT yes" "HUP yes"; do
  read -r signal cleans_up <<<"$row"
  rm -f "$work/helper"
  bash "$root/scripts/with_stand_ins.sh" --place "$work/netstat" /usr/sbin/netstat \
    -- "$app" inventory listeningSockets >"$work/out" 2>"$work/err" &
  outer=$!
  for _ in $(seq 1 600); do [ -s "$work/helper" ] && break; sleep 0.05; done
  helper=$(cat "$work/helper" 2>/dev/null)
  if [ -z "$helper" ]; then
    fail "SIG$signal: the helper never ran netstat: $(cat "$work/err")"
    continue
  fi
  app_pid=$(awk '{print $4}' "/proc/$helper/stat")
  netstat_pid=$(pgrep -P "$helper")
  [ "$(readlink "/proc/$app_pid/exe")" = "$app" ] || fail "SIG$signal: $app_pid is not velk-app"
  [ -n "$(helper_sockets)" ] || fail "SIG$signal: no helper socket while the helper runs"
  kill "-$signal" "$app_pid"
  wait "$outer" 2>/dev/null
  outer=""
  for _ in $(seq 1 600); do ended "$helper" && { [ -z "$netstat_pid" ] || ended "$netstat_pid"; } && break; sleep 0.05; done
  ended "$helper" || fail "SIG$signal: the helper $helper still runs after velk-app ended"
  [ -z "$netstat_pid" ] || ended "$netstat_pid" || fail "SIG$signal: its netstat still runs"
  if [ "$cleans_up" = yes ]; then
    [ -z "$(helper_sockets)" ] || fail "SIG$signal: left $(helper_sockets)"
  else
    [ -n "$(helper_sockets)" ] || fail "SIG$signal: expected the killed velk-app's socket file"
    # The next velk-app removes it (kind 9 gets an empty reply at once: exit 4).
    "$app" inventory 9 >/dev/null 2>&1
    [ $? = 4 ] || fail "SIG$signal: the next velk-app did not run"
    [ -z "$(helper_sockets)" ] || fail "SIG$signal: the next velk-app left $(helper_sockets)"
  fi
done

[ "$failures" = 0 ] && echo "inventory helper lifetime: all checks passed"
exit $((failures > 0))
