#!/usr/bin/env bash
# How long a good velk-app waits to be served while 1,000 hostile connections are open, against the
# real velk-filter (at a descriptor limit of 1,024) and the real velk-inventory, for each kind of
# hostile connection a user without the signing key can make:
#   silent     the connecting process becomes the signed velk-app, a child keeps the sockets and
#              never answers a hello
#   userns     the same in user and PID namespaces of the attacker's making, the child answering
#              every hello with credentials that name velk-app
#   rewritten  a signed app that wrote into the code of a library it maps, answering every hello
# Every round starts 10 attacking processes of 100 connections each and, at once, the good client,
# whose connection so queues behind the hostile ones; a second good client follows while they
# are still open. The good client is velk-app itself for the filter (the time until it prints
# "register: YES", its start included) and, for the inventory service, which velk-app starts for
# itself alone, the test peer signed as velk-app asking for the launch items (the time until it
# prints the reply). The hostile velk-app processes run velk-app's inventory with a helper that
# never answers, so that they live; the rewritten kind is the test peer signed as velk-app, which
# velk-app cannot be made into without a library left mapped. The floor is the same client's wait
# with nothing hostile open, measured in the same run.
#
# Usage: bench/xpc_hostile_peers.sh [BUILD_DIR [ROUNDS]]   (a normal build: scripts/setup.sh build "")
# Prints each round's waits and, per service and kind, the worst wait, the floor and the most
# descriptors and threads the service held. Figures, never a pass or fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
attackers=10
connections=100
stage=$(mktemp -d /tmp/velk-hostile.XXXXXX)
services=()  # velk-filter and velk-inventory
hostile=()   # the attacking processes of the current round
cleanup() {
  for group in "${hostile[@]}"; do kill -9 -- "-$group" 2>/dev/null || true; done
  for pid in "${services[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT

source "$root/scripts/bundle.sh"
codesign=$build/velk-codesign
"$codesign" create-identity --team VELKBENCH2 --directory "$stage/identity" >/dev/null
export VELK_DEVELOPER_ROOT_CERTS=$stage/identity/developer-root.pem
export VELK_RUNTIME_DIR=$stage/runtime XDG_DATA_HOME=$stage/data VELK_LOG_LEVEL=fault
mkdir -p "$VELK_RUNTIME_DIR" "$XDG_DATA_HOME"
chmod 700 "$VELK_RUNTIME_DIR"
sign() { velk_sign "$codesign" "$stage/identity" "$1" "$2" >/dev/null; }

filter_service=com.velk.filter
contents=$stage/Velk.app/Contents
filter_bundle=$contents/Library/SystemExtensions/$filter_service.systemextension/Contents
mkdir -p "$contents/MacOS" "$filter_bundle/MacOS" "$contents/XPCServices/velk-inventory.xpc/Contents/MacOS"
app=$contents/MacOS/velk-app
filter=$filter_bundle/MacOS/velk-filter
inventory=$contents/XPCServices/velk-inventory.xpc/Contents/MacOS/velk-inventory
peer=$stage/peer/velk-app  # the test peer, signed as velk-app
mkdir -p "$stage/peer"
cp "$build/velk-app" "$app" && sign velk-app "$app"
cp "$build/velk-filter" "$filter" && sign velk-filter "$filter"
cp "$build/velk-inventory" "$inventory" && sign velk-inventory "$inventory"
cp "$build/velk-xpc-peer" "$peer" && sign velk-app "$peer"
velk_filter_info_plist "$filter_service" >"$filter_bundle/Info.plist"
attacker=$build/velk-xpc-peer  # the attacker's own, unsigned
printf '#!/bin/sh\nexec sleep 3600\n' >"$stage/never-answers"
chmod +x "$stage/never-answers"
living_app=("$app" inventory launchItems --helper "$stage/never-answers" --timeout 3600)
# The attackers read this until the round ends (the script keeps both ends open).
mkfifo "$stage/hold"
exec 7<>"$stage/hold"

(ulimit -n 1024 && exec "$filter") 2>"$stage/filter.log" &
services+=($!)
filter_pid=$!
inventory_service=velk-inventory.bench
"$peer" listen-exec "$inventory_service" "$inventory" 2>"$stage/inventory.log" &
services+=($!)
inventory_pid=$!
for socket in "$filter_service" "$inventory_service"; do
  for _ in $(seq 1 100); do [ -S "$VELK_RUNTIME_DIR/$socket" ] && break; sleep 0.05; done
  [ -S "$VELK_RUNTIME_DIR/$socket" ] || { echo "no service at $socket" >&2; exit 1; }
done

# Milliseconds until the good client's first line; the line must say it was served.
good_client() {  # filter|inventory
  local start end line
  start=$(date +%s%N)
  if [ "$1" = filter ]; then
    coproc CLIENT { "$app" filter "$filter_service" --seconds 1 2>/dev/null; }
  else
    coproc CLIENT { "$peer" inventory "$inventory_service" 1 2>/dev/null; }
  fi
  # velk-app may print the drop report the filter sends on registration first.
  while read -r line <&"${CLIENT[0]}"; do
    case $line in "register: "* | "reply "* | "error "*) break ;; esac
  done || line=""
  end=$(date +%s%N)
  wait "$CLIENT_PID" 2>/dev/null || true
  case $line in
    "register: YES" | "reply "*) echo $(((end - start) / 1000000)) ;;
    *) echo "not-served($line)" ;;
  esac
}

# Each attacker in a process group of its own (its velk-app, the app's helper and the child that
# keeps the sockets join it), so that the round ends with all of them.
start_attack() {  # kind service
  hostile=()
  local i
  for i in $(seq 1 "$attackers"); do
    case $1 in
      silent | userns)
        # A runtime folder of its own for the app's helper socket, which is named after the
        # app's process ID: 1 in every PID namespace of the userns kind.
        mkdir -p -m 700 "$stage/own.$i"
        setsid "$attacker" hostile "$1" "$2" "$connections" \
          /usr/bin/env VELK_RUNTIME_DIR="$stage/own.$i" "${living_app[@]}" <"$stage/hold" \
          >"$stage/closed.$i" 2>/dev/null &
        ;;
      rewritten)
        setsid "$peer" hostile rewritten "$2" "$connections" <"$stage/hold" >"$stage/closed.$i" 2>/dev/null &
        ;;
    esac
    hostile+=($!)
  done
}

stop_attack() {
  local group
  for group in "${hostile[@]}"; do kill -9 -- "-$group" 2>/dev/null || true; done
  wait "${hostile[@]}" 2>/dev/null || true
  hostile=()
  sleep 6  # past the hello deadline: the service has let go of everything
}

peak() {  # pid seconds: the most descriptors and threads the process held, sampled every 10 ms
  local fds=0 threads=0 n t
  local until=$(($(date +%s%N) + $2 * 1000000000))
  while [ "$(date +%s%N)" -lt "$until" ]; do
    n=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    t=$(ls "/proc/$1/task" 2>/dev/null | wc -l)
    ((n > fds)) && fds=$n
    ((t > threads)) && threads=$t
    sleep 0.01
  done
  echo "$fds $threads"
}

for service in filter inventory; do
  if [ "$service" = filter ]; then name=$filter_service pid=$filter_pid; else name=$inventory_service pid=$inventory_pid; fi
  floor=10000
  for _ in $(seq 1 "$rounds"); do
    wait_ms=$(good_client "$service")
    [[ $wait_ms =~ ^[0-9]+$ ]] && ((wait_ms < floor)) && floor=$wait_ms
  done
  for kind in silent userns rewritten; do
    worst=0 fds=0 threads=0 unserved=0
    for round in $(seq 1 "$rounds"); do
      peak "$pid" 3 >"$stage/peak" &
      sampler=$!
      start_attack "$kind" "$name"
      first=$(good_client "$service")
      sleep 1
      second=$(good_client "$service")
      wait "$sampler"
      read -r f t <"$stage/peak"
      ((f > fds)) && fds=$f
      ((t > threads)) && threads=$t
      closed=$(cat "$stage"/closed.* 2>/dev/null | grep -c '^closed' || true)
      echo "$service $kind round $round: good client waited ${first} ms, then ${second} ms; $closed of $((attackers * connections)) hostile connections closed by the service so far"
      for w in "$first" "$second"; do
        if [[ $w =~ ^[0-9]+$ ]]; then ((w > worst)) && worst=$w; else unserved=$((unserved + 1)); fi
      done
      stop_attack
    done
    echo "== $service, 1,000 $kind connections: worst wait ${worst} ms (floor ${floor} ms with none open), $unserved not served; the service held at most $fds descriptors and $threads threads"
  done
done
