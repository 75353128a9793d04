#!/usr/bin/env bash
# The kernel flow source end to end, as root, in two network namespaces the test makes: "local",
# where velk-filter runs with VELK_FLOW_SOURCE=kernel and the programs run, and "remote", with
# servers, joined by a veth pair. Real programs connect (copies of velk-net-probe under their own
# names); velk-app prints the flow events and drop reports. Checked: events name the program
# that connected (also one that exits at once, a thread, a forked child, UDP over IPv6); a
# blocked program's connect() is refused at once and a drop report names it; the scripted source
# is refused a second start; SIGTERM takes the rules away; after SIGKILL flows pass (the queue
# is bypassed) and the next start replaces the rules left behind; without CAP_NET_ADMIN the
# filter says why and serves the scripted source. No packet leaves the two namespaces.
# Usage: kernel_flow_source_e2e_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (network namespaces, netfilter rules)"; exit 77; }
for tool in ip iptables-nft-restore ip6tables-nft-restore; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup.sh)"; exit 77; }
done
for program in velk-app velk-filter velk-codesign velk-flow-source velk-net-probe; do
  [ -x "$build/$program" ] || { echo "FAIL: $build/$program is missing"; exit 1; }
done

source "$(dirname "$0")/../../scripts/netns_pair.sh"
# A run killed before its trap could clean up left its namespaces (and what ran in them): the
# next run takes them away.
velk_netns_sweep velkq

work=$(mktemp -d)
tag=velkq$$
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  velk_netns_pair_remove
  wait 2>/dev/null
  rm -rf "$work"
}
trap "cleanup 2>/dev/null" EXIT
trap 'exit 130' INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

velk_netns_pair_create "$tag" || exit 1

service=com.velk.kernel-e2e.$$
source "$(dirname "$0")/filter_scene.sh"
for name in allowed quick threaded forking udp6 blocked; do cp "$build/velk-net-probe" "$work/bin/$name"; done
sign blocked "$work/bin/blocked"

ip netns exec "$remote_ns" "$build/velk-net-probe" serve tcp 10.231.0.2 8080 >"$work/serve-tcp" 2>&1 &
pids+=($!)
ip netns exec "$remote_ns" "$build/velk-net-probe" serve udp fd00:231::2 5353 >"$work/serve-udp" 2>&1 &
pids+=($!)

filter_pid=""
start_filter() {  # log file
  VELK_FLOW_SOURCE=kernel nsenter --net="/run/netns/$local_ns" "$bundle/MacOS/velk-filter" 2>"$1" &
  filter_pid=$!
  pids+=("$filter_pid")
  for _ in $(seq 1 200); do
    grep -q "Kernel flow source on" "$1" && [ -S "$work/run/$service" ] && return 0
    grep -q "The kernel flow source is off" "$1" && break
    sleep 0.05
  done
  fail "velk-filter did not turn the kernel flow source on"
  cat "$1"
  return 1
}
chain_present() { in_local iptables-nft-save | grep -q "^:$service "; }
jumps() { in_local iptables-nft-save | grep -c -- "-j $service\$"; }

start_filter "$work/filter.log" || exit 1
chain_present || fail "no chain $service after the start"
# Attribution and blocking need the socket-owner look-up, which attaches to the cgroup2
# hierarchy: a machine without one cannot run this test; any other reason is a fault.
if grep -q "No socket-owner look-up is available" "$work/filter.log"; then
  if grep -q "No socket-owner look-up is available (no cgroup2" "$work/filter.log"; then
    echo "skipped: no cgroup2 hierarchy is mounted, which the socket-owner look-up needs"
    exit 77
  fi
  fail "velk-filter has no socket-owner look-up: $(grep 'socket-owner' "$work/filter.log")"
fi

"$work/app/velk-app" filter "$service" --block "$work/bin/blocked" --json --seconds 30 \
  >"$work/app.json" 2>"$work/app.err" &
app_pid=$!
pids+=("$app_pid")
for _ in $(seq 1 200); do grep -q blockList "$work/app.json" && break; sleep 0.05; done
grep -qxF '{"blockList":"YES"}' "$work/app.json" || fail "no block list: $(cat "$work/app.json" "$work/app.err")"
for _ in $(seq 1 100); do grep -q listening "$work/serve-tcp" && grep -q listening "$work/serve-udp" && break; sleep 0.05; done

probe() {  # name, expected output, arguments...
  local name=$1 want=$2
  shift 2
  local got
  got=$(in_local "$work/bin/$name" connect "$@" 2>&1)
  [ "$got" = "$want" ] || fail "$name connect $*: '$got', expected '$want'"
}
probe allowed ok tcp 10.231.0.2 8080
probe quick ok tcp 10.231.0.2 8080
probe threaded ok tcp 10.231.0.2 8080 --thread
probe forking ok tcp 10.231.0.2 8080 --fork
probe udp6 ok udp fd00:231::2 5353
# Refused, not timed out: the reject rule answers the dropped SYN at once.
probe blocked ECONNREFUSED tcp 10.231.0.2 8080
probe blocked ECONNREFUSED tcp 10.231.0.2 8080
# Loopback: both ends are flows of this machine.
nsenter --net="/run/netns/$local_ns" "$work/bin/allowed" serve tcp 127.0.0.1 9090 >"$work/serve-lo" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q listening "$work/serve-lo" && break; sleep 0.05; done
probe quick ok tcp 127.0.0.1 9090

event() {  # executable, pattern of the rest
  grep -q "\"flowEvent\":.*\"remoteAddress\":\"$2\".*\"executablePath\":\"$work/bin/$1\"" "$work/app.json"
}
expect_event() {  # what, executable, address, [direction]
  for _ in $(seq 1 100); do event "$2" "$3" && return; sleep 0.05; done
  fail "no flow event of $2 to $3: $1"
}
expect_event "a plain connect" allowed 10.231.0.2
expect_event "a program that exits at once" quick 10.231.0.2
expect_event "a connect from a thread" threaded 10.231.0.2
expect_event "a connect from a forked child" forking 10.231.0.2
expect_event "UDP over IPv6" udp6 fd00:231::2
expect_event "loopback, the connecting end" quick 127.0.0.1
grep -q "\"flowEvent\":.*\"direction\":\"FLOW_DIRECTION_INBOUND\".*\"executablePath\":\"$work/bin/allowed\"" "$work/app.json" ||
  fail "no inbound flow event of the loopback server: $(grep flowEvent "$work/app.json")"
grep -q "\"executablePath\":\"$work/bin/blocked\"" <(grep flowEvent "$work/app.json") &&
  fail "a flow event of the blocked program"
report="\"dropReport\":.*\"executablePath\":\"$work/bin/blocked\",\"droppedFlows\":\"2\""
for _ in $(seq 1 100); do grep -q "$report" "$work/app.json" && break; sleep 0.1; done
grep -q "$report" "$work/app.json" || fail "no drop report of 2 flows of the blocked program: $(grep dropReport "$work/app.json")"

# The scripted source shares the running filter: its start is refused, its flows still served.
printf 'start\nflow id=6F1E5A2C-0D4B-4C8E-9A3F-2B7D1C0E5F02 host=192.0.2.20 port=443\n' |
  "$build/velk-flow-source" "$service" >"$work/scripted" 2>/dev/null
printf '%s\n' 'refused already started' 'allow report=1 frequency=2' | diff - "$work/scripted" >/dev/null ||
  fail "the scripted source beside the kernel one: $(cat "$work/scripted")"

# SIGTERM stops the filter and takes the rules away.
kill -TERM "$filter_pid"
wait "$filter_pid" 2>/dev/null
chain_present && fail "the chain is left after SIGTERM"
[ "$(jumps)" = 0 ] || fail "jump rules are left after SIGTERM"
probe blocked ok tcp 10.231.0.2 8080

# After SIGKILL the rules stay, flows pass (bypass), and the next start replaces the rules.
start_filter "$work/filter2.log" || exit 1
kill -KILL "$filter_pid"
wait "$filter_pid" 2>/dev/null
chain_present || fail "SIGKILL took the chain away"
probe blocked ok tcp 10.231.0.2 8080
start_filter "$work/filter3.log" || exit 1
[ "$(jumps)" = 4 ] || fail "not one jump from each of the four chains after the restart: $(jumps)"
kill -TERM "$filter_pid"
wait "$filter_pid" 2>/dev/null
[ "$(jumps)" = 0 ] || fail "jump rules are left after the last stop"

# Without CAP_NET_ADMIN the filter says why at fault level and serves the scripted source alone.
VELK_FLOW_SOURCE=kernel nsenter --net="/run/netns/$local_ns" setpriv --bounding-set -net_admin \
  "$bundle/MacOS/velk-filter" 2>"$work/filter4.log" &
filter_pid=$!
pids+=("$filter_pid")
# The last filter's socket files are still there: wait for this one's listener.
for _ in $(seq 1 200); do grep -q "XPC listener started" "$work/filter4.log" && break; sleep 0.05; done
printf 'start\n' | "$build/velk-flow-source" "$service" >"$work/scripted" 2>/dev/null
[ "$(cat "$work/scripted")" = started ] || fail "the scripted source without CAP_NET_ADMIN: $(cat "$work/scripted")"
grep -q "Fault .*The kernel flow source is off: netfilter queue [0-9]*: reading a netfilter queue needs CAP_NET_ADMIN" \
  "$work/filter4.log" || fail "no fault saying why the kernel source is off: $(cat "$work/filter4.log")"
chain_present && fail "rules installed without CAP_NET_ADMIN"
kill -TERM "$filter_pid"
wait "$filter_pid" 2>/dev/null

[ "$failures" = 0 ] && echo "kernel flow source end to end: all checks passed"
exit $((failures > 0))
