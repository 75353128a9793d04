#!/usr/bin/env bash
# Sets the machine up, builds, and runs the system end to end on this machine:
# - velk-app asks velk-inventory for each kind of inventory, in a private mount namespace where
#   the netstat and systemextensionsctl stand-ins answer at their macOS paths;
# - when the flow source is built, velk-filter runs in its bundle, velk-app registers with it and
#   hands it a block list, and the flow source plays one allowed and one blocked flow: velk-app
#   prints the flow events and the drop report that the filter sends;
# - as root, velk-filter then sees real flows (VELK_FLOW_SOURCE=kernel) in a network namespace
#   this script makes, with a server in a second one: a program exchanges 1 MiB each way with
#   it, velk-app prints its opened, statistics and closed events with the real byte counts, then
#   the program is blocked and its next connection is refused at once. Nothing outside the two
#   namespaces changes; they go, with all that ran in them, when the script ends or is stopped.
# Programs are signed into their bundle layout under build/run with a development identity made
# once in build/identity. Exits 0 when every step did what it should.
set -euo pipefail
usage="usage: scripts/run.sh
Builds velk, signs the programs into build/run/Velk.app with a development identity, and runs
the system end to end: each kind of inventory, then flows through velk-filter. Programs still
running from an earlier build/run (started by hand) are stopped first, and named."
case "$*" in
  "") ;;
  -h | --help) echo "$usage"; exit 0 ;;
  *) printf 'run.sh: takes no arguments, not %s\n%s\n' "'$*'" "$usage" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" build "" programs
build=$root/build
team=VELKDEV001
identity=$build/identity
codesign=$build/velk-codesign
if [ ! -f "$identity/identity.cert.pem" ]; then
  echo "== development identity of team $team in $identity"
  "$codesign" create-identity --team "$team" --directory "$identity"
fi
export VELK_DEVELOPER_ROOT_CERTS=$identity/developer-root.pem

stage=$build/run
# Programs a person started from the signed copies of the last run (README, "Using the tools by
# hand") would lose their executables when the copies are replaced: stop them first, and say so.
# Their block list and sockets live in build/by-hand, which this script leaves alone.
running() {  # pid: still running (not gone, nor ended and waiting to be reaped)
  local state
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}
stop_running_from() {  # folder
  local link exe pid stopping=()
  for link in /proc/[0-9]*/exe; do
    exe=$(readlink "$link" 2>/dev/null) || continue
    case "$exe" in "$1"/*) ;; *) continue ;; esac
    pid=${link#/proc/} pid=${pid%/exe}
    echo "== stopping process $pid (${exe#"$root"/}): this run replaces the programs it runs from"
    kill "$pid" 2>/dev/null && stopping+=("$pid")
  done
  for pid in "${stopping[@]}"; do
    for _ in $(seq 1 100); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then
      echo "== process $pid did not stop; killing it"
      kill -KILL "$pid" 2>/dev/null
    fi
  done
  return 0
}
[ ! -d "$stage" ] || stop_running_from "$stage"
rm -rf "$stage"
app_bundle=$stage/Velk.app/Contents
helper_bundle=$app_bundle/XPCServices/velk-inventory.xpc/Contents
filter_bundle=$app_bundle/Library/SystemExtensions/com.velk.filter.systemextension/Contents
mkdir -p "$app_bundle/MacOS" "$helper_bundle/MacOS" "$filter_bundle/MacOS" "$stage/runtime" \
  "$stage/data"
chmod 700 "$stage/runtime"
export VELK_RUNTIME_DIR=$stage/runtime XDG_DATA_HOME=$stage/data
source "$root/scripts/bundle.sh"
sign() { velk_sign "$codesign" "$identity" "$1" "$2"; }  # identifier, file
app=$app_bundle/MacOS/velk-app
helper=$helper_bundle/MacOS/velk-inventory
filter=$filter_bundle/MacOS/velk-filter
cp "$build/velk-app" "$app" && sign velk-app "$app"
# Another user's velk-app is served by the root velk-filter only when it runs hardened.
velk_harden "$app" ||
  echo "== velk-app is not installed set-group-ID (that takes root): only a velk-filter of your own user serves it"
cp "$build/velk-inventory" "$helper" && sign velk-inventory "$helper"

pids=()
local_ns="" remote_ns=""
source "$root/scripts/netns_pair.sh"
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  velk_netns_pair_remove 2>/dev/null
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

# velk-filter on this machine's own flows, inside two network namespaces made for it.
real_flows() {
  echo "== velk-filter on real flows (VELK_FLOW_SOURCE=kernel, in network namespaces velkrun$$-local and -remote)"
  velk_netns_sweep velkrun
  velk_netns_pair_create "velkrun$$" || { failed+=("network namespaces"); return; }
  local download=$stage/demo/velk-download log=$stage/kernel-filter.log out=$stage/real-app.out
  cp "$build/velk-net-probe" "$download" && sign velk-download "$download"
  in_remote "$build/velk-net-probe" serve-echo 10.231.0.2 8080 >"$stage/serve.out" 2>&1 & pids+=($!)
  VELK_FLOW_SOURCE=kernel in_local "$filter" 2>"$log" & local kernel_filter_pid=$!
  pids+=("$kernel_filter_pid")
  for _ in $(seq 1 100); do
    grep -qs "Kernel flow source on" "$log" && grep -qs "XPC listener started" "$log" && break
    sleep 0.1
  done
  if ! grep -q "Kernel flow source on" "$log"; then
    cat "$log"
    failed+=("kernel flow source")
    return
  fi
  grep -E "Fault|No .* available" "$log" || true
  "$app" filter "$service" --seconds 60 >"$out" 2>&1 & local app_pid=$!
  pids+=("$app_pid")
  for _ in $(seq 1 100); do grep -q '^register' "$out" && grep -q listening "$stage/serve.out" && break; sleep 0.1; done
  # 1 MiB each way, and more as long as no statistics event was printed, so that one is.
  rm -f "$stage/statistics-seen"
  in_local "$download" exchange 10.231.0.2 8080 1048576 --until "$stage/statistics-seen" \
    >"$stage/download.out" & local download_pid=$!
  pids+=("$download_pid")
  for _ in $(seq 1 100); do grep -q 'event_kind: FLOW_EVENT_KIND_STATISTICS' "$out" && break; sleep 0.1; done
  touch "$stage/statistics-seen"
  wait "$download_pid" || failed+=("download")
  for _ in $(seq 1 50); do grep -q 'event_kind: FLOW_EVENT_KIND_CLOSED' "$out" && break; sleep 0.1; done
  kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true
  echo "-- velk-download: $(cat "$stage/download.out")"
  echo "-- velk-app"
  cat "$out"
  local kind
  for kind in OPENED STATISTICS CLOSED; do
    grep -q "event_kind: FLOW_EVENT_KIND_$kind.*$download" "$out" || failed+=("real flow: $kind")
  done
  local sent received
  read -r _ sent _ received <"$stage/download.out" || true
  grep -q "bytes_sent: ${sent:-?} bytes_received: ${received:-?} .*event_kind: FLOW_EVENT_KIND_CLOSED" "$out" ||
    failed+=("real flow: closed with ${sent:-?} bytes sent and ${received:-?} received")

  echo "== velk-app filter --block $download; velk-download tries again"
  "$app" filter "$service" --block "$download" --seconds 60 >"$out" 2>&1 & app_pid=$!
  pids+=("$app_pid")
  for _ in $(seq 1 100); do grep -q '^block list' "$out" && break; sleep 0.1; done
  local refused
  refused=$(in_local "$download" exchange 10.231.0.2 8080 1 2>&1) || true
  echo "-- velk-download: $refused"
  [ "$refused" = ECONNREFUSED ] || failed+=("blocked real flow: $refused")
  for _ in $(seq 1 100); do grep -q "^drop report:.*$download" "$out" && break; sleep 0.1; done
  kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true
  echo "-- velk-app"
  cat "$out"
  grep -q "^drop report:.*$download" "$out" || failed+=("real drop report")
  kill "$kernel_filter_pid" 2>/dev/null; wait "$kernel_filter_pid" 2>/dev/null || true
  velk_netns_pair_remove
  local_ns="" remote_ns=""
}
# Something for each inventory to show: a launch agent (placed in the namespace only) whose program
# is a signed copy of sleep, and a signed program of this run listening on a loopback port.
demo=$stage/demo/velk-demo listener=$stage/demo/velk-listener
mkdir -p "$stage/demo"
cp "$(command -v sleep)" "$demo" && sign velk-demo "$demo"
cp "$(command -v perl)" "$listener" && sign velk-listener "$listener"
cat >"$stage/demo/com.velk.demo.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>com.velk.demo</string>
  <key>ProgramArguments</key><array><string>$demo</string><string>60</string></array>
  <key>RunAtLoad</key><true/>
</dict></plist>
PLIST
"$listener" -MIO::Socket::INET -e '
  my $s = IO::Socket::INET->new(Listen => 5, LocalAddr => "127.0.0.1", LocalPort => 0,
                                Proto => "tcp") or die "listen: $!";
  open(my $out, ">", "$ARGV[0].part") or die; print $out $s->sockport, "\n"; close $out;
  rename("$ARGV[0].part", $ARGV[0]) or die; sleep 600;' "$stage/demo/port" & pids+=($!)
for _ in $(seq 1 100); do [ -s "$stage/demo/port" ] && break; sleep 0.1; done

failed=()
port=$(<"$stage/demo/port")
kinds=(launchItems listeningSockets systemExtensions)
if [ "$(id -u)" != 0 ]; then
  # An ordinary user's mount namespace needs a user namespace, in which every file of root's
  # belongs to nobody: velk-inventory's peer check then refuses velk-app, whose libraries are
  # root's files.
  echo "== velk-app inventory: not run: placing the stand-ins takes root (run.sh as root shows them)"
  kinds=()
fi
for kind in "${kinds[@]}"; do
  case $kind in  # what the inventory must show of this run's own, and the program behind it
    launchItems) about=" (the launch agent com.velk.demo)" want=$demo ;;
    listeningSockets) about=" (velk-listener on 127.0.0.1:$port)" want=$listener ;;
    *) about="" want="" ;;
  esac
  echo "== velk-app inventory $kind$about"
  bash "$root/scripts/with_stand_ins.sh" \
    --place "$build/velk-netstat" /usr/sbin/netstat \
    --place "$build/velk-systemextensionsctl" /usr/bin/systemextensionsctl \
    --place "$stage/demo/com.velk.demo.plist" /Library/LaunchAgents/com.velk.demo.plist \
    -- "$app" inventory "$kind" >"$stage/inventory.out" || failed+=("inventory $kind")
  cat "$stage/inventory.out"
  [ -z "$want" ] || grep -qF "path: \"$want\"" "$stage/inventory.out" || failed+=("$kind: $want")
done

if [ ! -x "$build/velk-flow-source" ] || [ ! -x "$build/velk-filter" ]; then
  echo "== velk-filter: not run (velk-filter or the flow source is not built)"
else
  echo "== velk-filter with velk-app filter and the flow source"
  # velk-app reaches the extension by its Mach service, the flow source by its bundle identifier.
  service=com.velk.filter bundle_id=com.velk.filter
  cp "$build/velk-filter" "$filter" && sign velk-filter "$filter"
  velk_filter_info_plist "$bundle_id" "$service" >"$filter_bundle/Info.plist"
  # Two processes the flows come from: an unsigned one, and a signed one that gets blocked.
  sleep 60 & unsigned_pid=$!; pids+=("$unsigned_pid")
  "$demo" 60 & blocked_pid=$!; pids+=("$blocked_pid")
  "$filter" 2>"$stage/filter.log" & scripted_filter_pid=$!; pids+=("$scripted_filter_pid")
  for _ in $(seq 1 100); do [ -S "$VELK_RUNTIME_DIR/$bundle_id.flows" ] && break; sleep 0.1; done
  "$app" filter "$service" --block "$demo" --seconds 6 >"$stage/app.out" 2>&1 & app_pid=$!
  pids+=("$app_pid")
  for _ in $(seq 1 100); do grep -q '^block list' "$stage/app.out" && break; sleep 0.1; done
  allowed=6F1E5A2C-0D4B-4C8E-9A3F-2B7D1C0E5F01
  blocked=6F1E5A2C-0D4B-4C8E-9A3F-2B7D1C0E5F02
  "$build/velk-flow-source" "$bundle_id" >"$stage/flows.out" 2>&1 <<SCRIPT || failed+=("flow source")
start
flow id=$allowed pid=$unsigned_pid host=192.0.2.10 port=443 protocol=6
report event=3 out=120 in=4800 id=$allowed host=192.0.2.10 port=443
flow id=$blocked pid=$blocked_pid host=192.0.2.20 port=443 protocol=6
SCRIPT
  wait "$app_pid" || failed+=("velk-app filter")
  echo "-- flow source (one response per request)"
  cat "$stage/flows.out"
  echo "-- velk-app"
  cat "$stage/app.out"
  grep -q '^register: YES' "$stage/app.out" || failed+=("register:")
  grep -q '^flow event:' "$stage/app.out" || failed+=("flow events")
  grep -q "^drop report:.*$demo" "$stage/app.out" || failed+=("drop report")
  grep -qx drop "$stage/flows.out" || failed+=("blocked flow")
  kill "$scripted_filter_pid" 2>/dev/null && wait "$scripted_filter_pid" 2>/dev/null || true

  if [ "$(id -u)" != 0 ]; then
    echo "== velk-filter on real flows: not run: network namespaces, netfilter rules and eBPF take root (run.sh as root shows them)"
  else
    real_flows
  fi
fi

if ((${#failed[@]})); then
  echo "run: failed: ${failed[*]}"
  exit 1
fi
echo "run: the system ran end to end"
