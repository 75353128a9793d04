#!/usr/bin/env bash
# velk-app of another user with the root velk-filter, installed as the bundle installs it
# (set-group-ID to a group of its own, scripts/bundle.sh): served when the kernel started it
# hardened, refused (one log entry) when started from a copy without the bit, and out of reach of
# a tracer of its own user. That user's inventory still works: velk-inventory runs as the user,
# and velk-app leaves the hardened runtime before it starts it.
# Needs root (other users, a set-group-ID file). Usage: hardened_app_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: needs root (to run programs as other users and install velk-app set-group-ID)"
  exit 77
fi
work=$(mktemp -d)
filter_pid=""
app_pid=""
cleanup() {
  for pid in $app_pid $filter_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in velk-app velk-filter velk-inventory velk-codesign velk-xpc-peer; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done
user=64950 group=64991  # a throwaway user, and velk-app's group: numbers no account needs
codesign=$build/velk-codesign
"$codesign" create-identity --team ABCDE12345 --directory "$work/team" >/dev/null || exit 1
source "$(dirname "$0")/../../scripts/bundle.sh"
sign() { velk_sign "$codesign" "$work/team" "$1" "$2" >/dev/null || fail "signing $2"; }
service=com.velk.filter.hardened-e2e
contents=$work/Velk.app/Contents
filter_bundle=$contents/Library/SystemExtensions/$service.systemextension/Contents
helper_bundle=$contents/XPCServices/velk-inventory.xpc/Contents
mkdir -p "$contents/MacOS" "$filter_bundle/MacOS" "$helper_bundle/MacOS" "$work/plain" \
  "$work/run" "$work/data" "$work/own-run"
chmod 755 "$work"
chmod 711 "$work/run"
app=$contents/MacOS/velk-app
cp "$build/velk-app" "$app" && sign velk-app "$app"
cp "$build/velk-app" "$work/plain/velk-app" && sign velk-app "$work/plain/velk-app"
cp "$build/velk-inventory" "$helper_bundle/MacOS/velk-inventory" &&
  sign velk-inventory "$helper_bundle/MacOS/velk-inventory"
cp "$build/velk-filter" "$filter_bundle/MacOS/velk-filter" &&
  sign velk-filter "$filter_bundle/MacOS/velk-filter"
velk_harden "$app" "$group" || fail "velk_harden"
[ "$(stat -c %a:%g "$app")" = "2755:$group" ] || fail "velk-app is not set-group-ID: $(stat -c %A:%g "$app")"
velk_filter_info_plist "$service" >"$filter_bundle/Info.plist"
export VELK_DEVELOPER_ROOT_CERTS=$work/team/developer-root.pem VELK_RUNTIME_DIR=$work/run
export XDG_DATA_HOME=$work/data
chown "$user" "$work/own-run"
chmod 700 "$work/own-run"

# The filter's socket is one that other users may connect to.
(umask 000 && exec "$filter_bundle/MacOS/velk-filter") 2>"$work/filter.log" &
filter_pid=$!
for _ in $(seq 1 100); do [ -S "$work/run/$service" ] && break; sleep 0.1; done
[ -S "$work/run/$service" ] || { echo "FAIL: velk-filter did not start: $(cat "$work/filter.log")"; exit 1; }

as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }

as_user "$app" filter "$service" --seconds 1 >"$work/hardened.out" 2>&1
grep -qx "register: YES" "$work/hardened.out" ||
  fail "the hardened velk-app of another user was not served: $(cat "$work/hardened.out")"

as_user "$work/plain/velk-app" filter "$service" --seconds 1 >"$work/plain.out" 2>&1
grep -qx "register: no answer" "$work/plain.out" ||
  fail "velk-app started without the set-group-ID bit was served: $(cat "$work/plain.out")"
# Its advice comes from what its connection learnt: the filter logs this one attempt once (each
# refusal is logged before the connection closes, so before velk-app ends).
refusals=$(grep -c "Refused peer [0-9]*: code-signing requirement not satisfied" "$work/filter.log")
[ "$refusals" = 1 ] || fail "one attempt, $refusals refusals logged: $(cat "$work/filter.log")"

# Its own user cannot trace the hardened velk-app while it is registered.
as_user "$app" filter "$service" --seconds 30 >"$work/traced.out" 2>&1 &
app_pid=$!
for _ in $(seq 1 100); do grep -q "^register:" "$work/traced.out" && break; sleep 0.1; done
grep -qx "register: YES" "$work/traced.out" || fail "not registered: $(cat "$work/traced.out")"
outcome=$(as_user "$build/velk-xpc-peer" attach "$app_pid")
[ "$outcome" = "refused Operation not permitted" ] ||
  fail "a process of velk-app's user attached to it: $outcome"
kill "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=""

# The user's own inventory service checks a velk-app that left the hardened runtime for it, and
# answers (this user has no home folder, so the answer says the inventory is unavailable).
as_user env VELK_RUNTIME_DIR="$work/own-run" "$app" inventory launchItems --timeout 60 \
  >"$work/inventory.out" 2>&1
grep -q "^status: " "$work/inventory.out" ||
  fail "the user's velk-inventory did not answer: $(cat "$work/inventory.out")"

[ "$failures" = 0 ] && echo "hardened velk-app: all checks passed"
exit $((failures > 0))
